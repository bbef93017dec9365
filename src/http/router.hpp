#pragma once

// The request router: one handler for every path. Paths that are not in
// clean form are answered here with 301 to the cleaned path; CONNECT
// requests reach the handler as they are. CORS preflights are answered
// here when cross-origin access is allowed.

#include "http/cors.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace lumbra::http {

using Handler = std::function<void(ResponseWriter&, const Request&)>;

class Router {
public:
    void handle(Handler handler) { handler_ = std::move(handler); }
    // Cross-origin headers on every answer routed here (redirects too);
    // preflights are answered without reaching the handler.
    void allowCrossOrigin(CorsPolicy policy) { cors_ = std::move(policy); }
    // A field added to every answer routed here (Alt-Svc on the HTTPS
    // listener when HTTP/3 is on); the handler may still replace it.
    void addToEveryAnswer(std::string name, std::string value) {
        extra_.emplace_back(std::move(name), std::move(value));
    }
    void serve(ResponseWriter& w, const Request& r) const;

private:
    Handler handler_;
    CorsPolicy cors_;
    std::vector<std::pair<std::string, std::string>> extra_;
};

} // namespace lumbra::http
