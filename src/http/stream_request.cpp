/*
 * Builds a request from a stream's fields: `r` receives views rather than copies, the host is
 * settled first, and the resolved path then decides whether the caller routes, answers "*" or
 * refuses.
 */
#include "http/stream_request.hpp"

#include "http/request_target.hpp"

namespace lumbra::http {

StreamTarget makeStreamRequest(const StreamFields& f, std::string_view proto, int major,
                               std::string_view peer, std::string& decodedPath, Request& r) {
    r.method = f.method.value_or(std::string_view{});
    r.proto = proto;
    r.protoMajor = major;
    r.protoMinor = 0;
    r.peer = peer;
    r.fields = f.fields;
    if (f.authority) {
        r.host = *f.authority;
    } else if (auto h = r.header("host")) {
        r.host = *h;
    }
    // CONNECT names a host and no path, so it returns before resolution and leaves path and query
    // as they were.
    if (r.method == "CONNECT") {
        r.target = r.host;
        return StreamTarget::Route;
    }
    r.target = f.path.value_or(std::string_view{});
    ResolvedTarget t;
    if (resolveTarget(r.target, false, decodedPath, t) != TargetStatus::Ok) {
        return StreamTarget::Refuse;
    }
    if (t.form == url::TargetForm::Asterisk) {
        return StreamTarget::Asterisk;
    }
    // A stream's :path has to begin with "/"; an absolute URI is refused here.
    if (t.form != url::TargetForm::Origin) {
        return StreamTarget::Refuse;
    }
    r.path = t.path;
    r.rawQuery = t.rawQuery;
    return StreamTarget::Route;
}

} // namespace lumbra::http
