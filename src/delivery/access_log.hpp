#pragma once

// The access log: one line per request that reaches the handler, written
// after the response is complete.

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"

#include <string>

namespace lumbra {

// A response writer around another that remembers the status the handler
// sent. Header and body access are the inner writer's own; a handler that
// appends a body without calling writeHeader leaves `status` at -1.
class LoggingResponseWriter final : public http::ResponseWriter {
public:
    explicit LoggingResponseWriter(http::ResponseWriter& inner) noexcept : inner_(inner) {}

    http::Fields& header() override { return inner_.header(); }
    // Passes the code on, then records it. Only the first call reaches the
    // client, so only the first is recorded.
    void writeHeader(int code) override {
        inner_.writeHeader(code);
        if (!statusWritten_) {
            status = code;
            statusWritten_ = true;
        }
    }
    http::Body& body() override { return inner_.body(); }
    std::string& finishLine() override { return inner_.finishLine(); }

    int status = -1;

private:
    http::ResponseWriter& inner_;
    bool statusWritten_ = false;
};

// Runs `inner` with a LoggingResponseWriter around `w`, then formats the
// access line into w.finishLine(), which the connection writes through the
// logger once the body has been sent:
//   peer host "method target proto" status length encoding "referer" "agent"
// Every field goes through log::appendEscaped (control characters, line and
// paragraph separators and invalid UTF-8 as \xHH), so that a client cannot
// start a line of its own for any reader that splits lines.
void logHandler(const http::Handler& inner, http::ResponseWriter& w, const http::Request& r);

// Formats the access line into `out` (replacing its contents); the part of
// logHandler that runs after the handler.
void formatAccessLine(std::string& out, const http::Request& r, const http::Fields& response,
                      int status);

} // namespace lumbra
