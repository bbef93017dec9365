/*
 * Cleans, joins and checks paths purely as text; the file system is not consulted, so links are
 * not resolved. Both join functions end in clean(), and joinNative() first turns native separators
 * into "/" and turns them back afterwards. isClean() tests for the form clean() produces without
 * building a string.
 */
#include "common/path.hpp"

#include "platform/files.hpp"

#include <algorithm>

namespace lumbra::path {

std::string clean(std::string_view p) {
    if (p.empty()) {
        return ".";
    }
    const bool rooted = p[0] == '/';
    std::string out;
    out.reserve(p.size());
    if (rooted) {
        out.push_back('/');
    }
    // `dotdot` marks where ".." may no longer remove an element.
    std::size_t dotdot = out.size();
    std::size_t i = rooted ? 1 : 0;
    const std::size_t n = p.size();
    while (i < n) {
        if (p[i] == '/') {
            ++i;
        } else if (p[i] == '.' && (i + 1 == n || p[i + 1] == '/')) {
            ++i;
        } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == n || p[i + 2] == '/')) {
            // Reading p[i + 1] in the test was in range, because a "." at the very end was taken
            // by the branch before.
            i += 2;
            // With nothing left to remove, a rooted path simply drops the "..": "/../a" becomes
            // "/a".
            if (out.size() > dotdot) {
                // back up to the previous separator
                std::size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') {
                    --w;
                }
                // Cuts the separator along with the element: "a/b/../c" shrinks from "a/b" to "a",
                // then grows to "a/c". In "/a/.." w stops at 1, which keeps the root.
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) {
                    out.push_back('/');
                }
                out.append("..");
                // A kept ".." must not be removed by the next one: "a/../../../b" becomes
                // "../../b".
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
                out.push_back('/');
            }
            while (i < n && p[i] != '/') {
                out.push_back(p[i]);
                ++i;
            }
        }
    }
    if (out.empty()) {
        return ".";
    }
    return out;
}

std::string join(std::string_view dir, std::string_view name) {
    // Two empty parts give an empty string, not the "." that clean() would return.
    if (dir.empty() && name.empty()) {
        return {};
    }
    if (dir.empty()) {
        return clean(name);
    }
    if (name.empty()) {
        return clean(dir);
    }
    std::string s;
    s.reserve(dir.size() + 1 + name.size());
    s.append(dir);
    s.push_back('/');
    s.append(name);
    // A name starting with "/" does not replace dir: "a" and "/b" give "a/b". A ".." in the name
    // acts on dir: "/a/b" and "../c" give "/a/c".
    return clean(s);
}

bool isClean(std::string_view p) {
    if (p.empty()) {
        return false;
    }
    if (p == "/") {
        return true;
    }
    if (p.back() == '/') {
        return false;
    }
    // Every element between separators must be non-empty and neither "." nor
    // ".."; a leading "/" is allowed (rooted), except that a relative path
    // may begin with ".." elements only.
    std::size_t i = p[0] == '/' ? 1 : 0;
    const bool rooted = i == 1;
    bool leadingDotDots = !rooted;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) {
            j = p.size();
        }
        std::string_view elem = p.substr(i, j - i);
        if (elem.empty() || elem == ".") {
            // An empty element comes from a doubled separator, as in "a//b"; "." is clean only as
            // the whole path.
            return p == ".";
        }
        if (elem == "..") {
            // "../../a" passes, while "a/../b" and "/.." do not.
            if (!leadingDotDots) {
                return false;
            }
        } else {
            leadingDotDots = false;
        }
        i = j + 1;
    }
    return true;
}

std::string joinNative(std::string_view dir, std::string_view name) {
    constexpr char sep = platform::kPathSeparator;
    if constexpr (sep == '/') {
        return join(dir, name);
    } else {
        std::string d(dir);
        std::string n(name);
        std::replace(d.begin(), d.end(), sep, '/');
        std::replace(n.begin(), n.end(), sep, '/');
        // Cleaning would fold the two leading separators of a UNC path.
        const bool unc = d.size() > 2 && d[0] == '/' && d[1] == '/' && d[2] != '/';
        // For a UNC path one leading slash is held back: "//srv/share" with "a" is joined as
        // "/srv/share/a" and gets its second slash again below.
        std::string joined = join(unc ? std::string_view(d).substr(1) : std::string_view(d), n);
        if (unc) {
            joined.insert(joined.begin(), '/');
        }
        std::replace(joined.begin(), joined.end(), '/', sep);
        return joined;
    }
}

} // namespace lumbra::path
