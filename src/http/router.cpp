/*
 * Takes each request through fixed steps, where an earlier step can answer and end it: the extra
 * fields are added, cross-origin rules applied, an unclean path redirected, and only then does the
 * handler run. The redirect keeps the query and is built from the same path that failed the check.
 */
#include "http/router.hpp"

#include "common/path.hpp"
#include "http/url.hpp"

#include <string>

namespace lumbra::http {
namespace {

// A path is clean when it begins with "/" and has no empty (apart from one
// trailing "/"), "." or ".." element.
bool isCleanRequestPath(std::string_view p) noexcept {
    if (p.empty() || p[0] != '/') {
        return false;
    }
    std::size_t i = 1;
    // A trailing "/" ends the loop before an empty element is seen: "/a/" stops at i = 3, while
    // "/a//b" finds an empty element there and fails.
    while (i < p.size()) {
        std::size_t slash = p.find('/', i);
        std::size_t end = slash == std::string_view::npos ? p.size() : slash;
        std::string_view elem = p.substr(i, end - i);
        if (elem == "." || elem == ".." || (elem.empty() && end != p.size())) {
            return false;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        i = slash + 1;
    }
    return true;
}

// The clean form: rooted, lexically cleaned, with the request's trailing "/"
// kept unless the result is the root itself.
std::string cleanRequestPath(std::string_view p) {
    if (p.empty()) {
        return "/";
    }
    std::string rooted;
    if (p[0] != '/') {
        rooted.reserve(p.size() + 1);
        rooted.push_back('/');
    }
    rooted.append(p);
    std::string np = path::clean(rooted);
    // Without the root test, "/../" would become "//", which is itself not clean and would be
    // redirected again.
    if (rooted.back() == '/' && np != "/") {
        np.push_back('/');
    }
    return np;
}

void appendHtmlEscaped(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
        case '&':
            out.append("&amp;");
            break;
        case '<':
            out.append("&lt;");
            break;
        case '>':
            out.append("&gt;");
            break;
        case '"':
            out.append("&#34;");
            break;
        case '\'':
            out.append("&#39;");
            break;
        default:
            out.push_back(c);
        }
    }
}

void redirectToClean(ResponseWriter& w, const Request& r) {
    std::string location;
    url::appendEscapedPath(location, cleanRequestPath(r.path));
    if (!r.rawQuery.empty()) {
        location.push_back('?');
        url::appendEscapedQuery(location, r.rawQuery);
    }
    Fields& h = w.header();
    h.set("Location", location);
    const bool get = r.method == "GET";
    // HEAD gets the type a GET would get, but the link text below is for GET alone.
    if (get || r.isHead()) {
        h.set("Content-Type", "text/html; charset=utf-8");
    }
    w.writeHeader(301);
    if (get) {
        std::string body = "<a href=\"";
        // The location sits inside a quoted attribute, so a query such as x=1&y=2 is written there
        // as x=1&amp;y=2, while the Location field keeps the plain form.
        appendHtmlEscaped(body, location);
        body.append("\">Moved Permanently</a>.\n\n");
        w.body().appendBytes(body);
    }
}

} // namespace

void Router::serve(ResponseWriter& w, const Request& r) const {
    // Added first so that preflight answers, redirects and the 404 below carry them as well.
    for (const auto& [name, value] : extra_) {
        w.header().add(name, value);
    }
    if (cors_.enabled() && applyCors(cors_, w, r)) {
        return;
    }
    // CONNECT targets carry no path; they reach the handler as they are.
    if (r.method != "CONNECT" && !isCleanRequestPath(r.path)) {
        redirectToClean(w, r);
        return;
    }
    if (handler_) {
        handler_(w, r);
    } else {
        w.writeHeader(404);
    }
}

} // namespace lumbra::http
