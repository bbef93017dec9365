/*
 * Builds an origin policy from a configured list and sets the CORS headers of a response. When
 * applyCors returns true it has already answered a preflight with 204; on false the caller goes on
 * to write its own response with the headers set here.
 */
#include "http/cors.hpp"

#include "common/text.hpp"

namespace lumbra::http {

CorsPolicy CorsPolicy::fromList(const std::vector<std::string>& list) {
    CorsPolicy p;
    for (const auto& o : list) {
        if (o == "*") {
            p.anyOrigin = true;
        } else if (!o.empty()) {
            p.origins.push_back(o);
        }
    }
    // A star anywhere in the list overrides the named origins.
    if (p.anyOrigin) {
        p.origins.clear();
    }
    return p;
}

bool applyCors(const CorsPolicy& policy, ResponseWriter& w, const Request& r) {
    Fields& h = w.header();
    const auto origin = r.header("Origin");
    bool allowed = policy.anyOrigin;
    if (policy.anyOrigin) {
        h.set("Access-Control-Allow-Origin", "*");
    } else {
        // Added even without a matching origin, so that a cache does not reuse this answer for
        // another origin.
        h.add("Vary", "Origin");
        if (origin) {
            for (const auto& o : policy.origins) {
                // Scheme and host are case-insensitive; browsers send them lower-cased.
                if (text::equalsIgnoreCase(o, *origin)) {
                    h.set("Access-Control-Allow-Origin", *origin);
                    allowed = true;
                    break;
                }
            }
        }
    }
    const bool preflight =
        r.method == "OPTIONS" && origin && r.header("Access-Control-Request-Method");
    if (!preflight) {
        if (allowed) {
            h.set("Access-Control-Expose-Headers", kCorsExposeHeaders);
        }
        return false;
    }
    // A refused preflight still gets 204; lacking the allow headers, the browser blocks the
    // request.
    if (allowed) {
        h.set("Access-Control-Allow-Methods", kCorsAllowMethods);
        h.set("Access-Control-Allow-Headers", kCorsAllowHeaders);
    }
    w.writeHeader(204);
    return true;
}

} // namespace lumbra::http
