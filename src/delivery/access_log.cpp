/*
 * Runs a handler behind a writer that notes its status, then formats the access line from the
 * request, the response fields and that status. The order matters: fields and status are complete
 * only once the handler has returned.
 */
#include "delivery/access_log.hpp"

#include "common/log.hpp"

#include <array>
#include <charconv>
#include <string_view>

namespace lumbra {

void formatAccessLine(std::string& out, const http::Request& r, const http::Fields& response,
                      int status) {
    // The declared length, not a count of bytes sent; a response without the field is logged as 0.
    const std::string_view length = response.get("Content-Length").value_or("0");
    const std::string_view encoding = response.get("Content-Encoding").value_or("-");
    const std::string_view referer = r.header("Referer").value_or("");
    const std::string_view agent = r.header("User-Agent").value_or("");

    // Room for any 32-bit int with its sign, 11 characters at most, so the conversion can't run
    // out of space. The status is -1 when the handler never called writeHeader.
    std::array<char, 16> code{};
    auto res = std::to_chars(code.data(), code.data() + code.size(), status);

    out.clear();
    log::appendEscaped(out, r.peer);
    out.push_back(' ');
    log::appendEscaped(out, r.host);
    out.append(" \"");
    log::appendEscaped(out, r.method);
    out.push_back(' ');
    log::appendEscaped(out, r.target);
    out.push_back(' ');
    log::appendEscaped(out, r.proto);
    out.append("\" ");
    out.append(code.data(), static_cast<std::size_t>(res.ptr - code.data()));
    out.push_back(' ');
    log::appendEscaped(out, length);
    out.append(" \"");
    log::appendEscaped(out, encoding);
    out.push_back('"');
    out.append(" \"");
    log::appendEscaped(out, referer);
    out.append("\" \"");
    log::appendEscaped(out, agent);
    out.push_back('"');
}

void logHandler(const http::Handler& inner, http::ResponseWriter& w, const http::Request& r) {
    LoggingResponseWriter lw(w);
    inner(lw, r);
    formatAccessLine(w.finishLine(), r, w.header(), lw.status);
}

} // namespace lumbra
