/*
 * Splits request targets and converts paths and queries to and from percent-encoding. parseTarget
 * only cuts the target into views of the caller's bytes and decodes nothing; unescapePath is the
 * separate decoding step, and the append functions encode for output. The character tests compare
 * ASCII ranges, so neither the locale nor bytes above 0x7F affect them.
 */
#include "http/url.hpp"

#include "common/text.hpp"

namespace lumbra::http::url {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isAlpha(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool isScheme(std::string_view s) noexcept {
    if (s.empty() || !isAlpha(s[0])) {
        return false;
    }
    for (char c : s) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Bytes that stand for themselves in an escaped path. "?", "#" and "%" are left out because they
// would end the path or start an escape.
bool keepInPath(unsigned char c) noexcept {
    if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) {
        return true;
    }
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~': // unreserved
    case '/':
    case ':':
    case '@':
    case '$':
    case '&':
    case '+':
    case ',':
    case ';':
    case '=':
        return true;
    default:
        return false;
    }
}

// Takes an unsigned byte, since a negative char would index outside kHex. 0xE9 gives digits 14 and
// 9, hence "%E9".
void appendPercent(std::string& out, unsigned char c) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
}

// Only the first "?" separates: "/a?b?c" gives "/a" and "b?c". "/a?" and "/a" both give an empty
// query.
void splitQuery(std::string_view s, Target& out) noexcept {
    std::size_t q = s.find('?');
    if (q == std::string_view::npos) {
        out.rawPath = s;
        out.rawQuery = {};
    } else {
        out.rawPath = s.substr(0, q);
        out.rawQuery = s.substr(q + 1);
    }
}

} // namespace

bool parseTarget(std::string_view target, bool isConnect, Target& out) noexcept {
    out = Target{};
    if (target.empty()) {
        return false;
    }
    // Tested before isConnect, so a target starting with "/" is origin-form even for CONNECT.
    if (target[0] == '/') {
        out.form = TargetForm::Origin;
        splitQuery(target, out);
        return true;
    }
    if (target == "*") {
        out.form = TargetForm::Asterisk;
        return true;
    }
    if (isConnect) {
        // authority-form: host:port, nothing else.
        if (target.find_first_of("/?#@") != std::string_view::npos) {
            return false;
        }
        out.form = TargetForm::Authority;
        out.authority = target;
        return true;
    }
    // absolute-form: scheme "://" authority path-abempty [ "?" query ]
    std::size_t colon = target.find(':');
    if (colon == std::string_view::npos || !isScheme(target.substr(0, colon)) ||
        target.substr(colon + 1, 2) != "//") {
        return false;
    }
    std::string_view rest = target.substr(colon + 3);
    std::size_t end = rest.find_first_of("/?");
    if (end == std::string_view::npos) {
        end = rest.size();
    }
    out.form = TargetForm::Absolute;
    out.authority = rest.substr(0, end);
    // Userinfo in a request target only serves to disguise the authority.
    if (out.authority.find('@') != std::string_view::npos) {
        // `out` is already partly filled here, so its contents mean nothing after false.
        return false;
    }
    splitQuery(rest.substr(end), out);
    return true;
}

bool unescapePath(std::string_view in, std::string& out) {
    out.clear();
    // Decoding never lengthens the text, so one reservation is enough. `in` must not view `out`,
    // which has just been cleared.
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (i + 2 >= in.size()) {
            return false; // fewer than two characters follow
        }
        int hi = text::hexDigitValue(in[i + 1]);
        int lo = text::hexDigitValue(in[i + 2]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        // "%41" gives 4 * 16 + 1 = 65, "A". Decoding happens once: "%2541" becomes "%41".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

// Expects a decoded path; an existing "%20" would become "%2520".
void appendEscapedPath(std::string& out, std::string_view path) {
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (keepInPath(c)) {
            out.push_back(ch);
        } else {
            appendPercent(out, c);
        }
    }
}

void appendEscapedQuery(std::string& out, std::string_view query) {
    for (char ch : query) {
        auto c = static_cast<unsigned char>(ch);
        // "%" passes through, so "a b%20" becomes "a%20b%20" without doubling the escape.
        if (c <= 0x20 || c >= 0x7F) {
            appendPercent(out, c);
        } else {
            out.push_back(ch);
        }
    }
}

} // namespace lumbra::http::url
