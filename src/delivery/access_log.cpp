#include "delivery/access_log.hpp"

#include <array>
#include <charconv>
#include <string_view>

namespace lumbra {
namespace {

// Appends `s`, writing control bytes as \xHH.
void appendEscaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != 0x7f) {
            continue;
        }
        out.append(s.substr(plain, i - plain));
        const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0f]};
        out.append(esc, sizeof esc);
        plain = i + 1;
    }
    out.append(s.substr(plain));
}

} // namespace

void formatAccessLine(std::string& out, const http::Request& r, const http::Fields& response,
                      int status) {
    const std::string_view length = response.get("Content-Length").value_or("0");
    const std::string_view encoding = response.get("Content-Encoding").value_or("-");
    const std::string_view referer = r.header("Referer").value_or("");
    const std::string_view agent = r.header("User-Agent").value_or("");

    std::array<char, 16> code{};
    auto res = std::to_chars(code.data(), code.data() + code.size(), status);

    out.clear();
    appendEscaped(out, r.peer);
    out.push_back(' ');
    appendEscaped(out, r.host);
    out.append(" \"");
    appendEscaped(out, r.method);
    out.push_back(' ');
    appendEscaped(out, r.target);
    out.push_back(' ');
    appendEscaped(out, r.proto);
    out.append("\" ");
    out.append(code.data(), static_cast<std::size_t>(res.ptr - code.data()));
    out.push_back(' ');
    appendEscaped(out, length);
    out.append(" \"");
    appendEscaped(out, encoding);
    out.push_back('"');
    out.append(" \"");
    appendEscaped(out, referer);
    out.append("\" \"");
    appendEscaped(out, agent);
    out.push_back('"');
}

void logHandler(const http::Handler& inner, http::ResponseWriter& w, const http::Request& r) {
    LoggingResponseWriter lw(w);
    inner(lw, r);
    formatAccessLine(w.finishLine(), r, w.header(), lw.status);
}

} // namespace lumbra
