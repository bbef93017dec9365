// From request target to lookup key: target forms, percent-decoding and
// re-escaping, lexical path cleaning, normalizeName (fast and general
// paths) and the lower-casing findSearchPath does before matching.
//
// Input: one option byte (bit 0: CONNECT), then the target.

#include "common/entry.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "core/search_path.hpp"
#include "fuzz_support.hpp"
#include "http/url.hpp"

#include <mutex>
#include <string>

using namespace lumbra;
namespace url = lumbra::http::url;

namespace {

// Compares addresses, not contents: a copy with equal bytes fails. An empty part passes before its
// pointer is looked at, since an empty view may point anywhere or be null.
bool within(std::string_view part, std::string_view whole) {
    if (part.empty()) {
        return true;
    }
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Returns 0 to 15 for a hex digit of either case, so 'b' gives 1 + 10 = 11. Any other character
// gives -1, which callers must test for before doing arithmetic with the result.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Percent-decoding as the URI syntax defines it, written out plainly.
bool referenceUnescape(std::string_view in, std::string& out) {
    // A refused input leaves the part decoded so far in `out`, so the contents mean something only
    // when the result is true.
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // The length test comes first, so neither look-ahead reads past the end: "%4" has two
        // bytes left and is refused before in[i + 2] is touched.
        if (in.size() - i < 3 || hexValue(in[i + 1]) < 0 || hexValue(in[i + 2]) < 0) {
            return false;
        }
        // "%2F" gives 2 * 16 + 15 = 47, which is "/". The two digits are then skipped and the loop
        // steps past the rest, so decoded bytes are not decoded again: "%2541" becomes "%41", not
        // "A".
        out.push_back(static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
        i += 2;
    }
    return true;
}

void checkEscaping(std::string_view decoded) {
    // Escaped paths hold only characters a path may carry as they are, and
    // upper-case escapes; decoding gives the original back.
    std::string escaped;
    url::appendEscapedPath(escaped, decoded);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (c == '%') {
            // The bounds test guards the two look-ups after it. Only upper-case digits are in the
            // set, so "%2f" fails where "%2F" passes.
            fuzz::check(i + 2 < escaped.size() &&
                            std::string_view("0123456789ABCDEF").find(escaped[i + 1]) !=
                                std::string_view::npos &&
                            std::string_view("0123456789ABCDEF").find(escaped[i + 2]) !=
                                std::string_view::npos,
                        "escaped path has a malformed escape", escaped);
            i += 2;
            continue;
        }
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // "?" and "#" are missing from the set on purpose: left bare, they would end the path when
        // the result is read as a URL.
        fuzz::check(alnum ||
                        std::string_view("-._~/:@!$&'()*+,;=").find(c) != std::string_view::npos,
                    "escaped path keeps a character that needs escaping", escaped);
    }
    std::string back;
    fuzz::check(url::unescapePath(escaped, back) && back == decoded, "escaping does not round-trip",
                decoded);

    // Escaped queries keep printable ASCII as sent and nothing else.
    std::string query;
    url::appendEscapedQuery(query, decoded);
    for (char ch : query) {
        auto c = static_cast<unsigned char>(ch);
        // The bounds shut out space (0x20) and DEL (0x7f) as well as control bytes and everything
        // from 0x80 up.
        fuzz::check(c > 0x20 && c < 0x7f, "escaped query keeps a byte outside printable ASCII",
                    query);
    }
}

void checkClean(std::string_view p) {
    const std::string c = path::clean(p);
    // Comes first because front() and back() below need at least one character.
    fuzz::check(!c.empty(), "clean gave an empty path", p);
    fuzz::check(path::clean(c) == c, "clean is not idempotent", p);
    fuzz::check(path::isClean(c), "isClean refuses the output of clean", c);
    // Holds in both directions. "a//b" has an empty element that cleaning removes, so isClean must
    // refuse it; an empty `p` must be refused too, as its cleaned form is never empty.
    fuzz::check(path::isClean(p) == (c == p), "isClean disagrees with clean", p);
    fuzz::check((c.front() == '/') == (!p.empty() && p.front() == '/'),
                "clean changed whether the path is rooted", p);
    fuzz::check(c == "/" || c.back() != '/', "clean left a trailing slash", p);
    fuzz::check(c.find("//") == std::string::npos, "clean left an empty element", p);
}

// normalizeName's contract: "\" is "/", cleaned as a rooted path, leading
// "/" dropped, lower-cased with invalid bytes as U+FFFD.
void checkNormalizeName(std::string_view name) {
    const std::string key = normalizeName(name);
    // The added "/" makes cleaning treat the name as rooted, so ".." cannot climb above the top:
    // "..\A" becomes "/../A", then "/A", then the key "a". A name that already begins with "/"
    // only gains an empty element, which cleaning drops.
    std::string rooted = "/";
    rooted.append(name);
    for (char& c : rooted) {
        if (c == '\\') {
            c = '/';
        }
    }
    // A cleaned rooted path begins with "/", so there is always a character to cut off; the root
    // alone leaves an empty key.
    const std::string expected = text::toLower(path::clean(rooted).substr(1));
    fuzz::check(key == expected, "normalizeName differs from its definition", name);
    fuzz::check(fuzz::isValidUtf8(key), "normalizeName output is not valid UTF-8", name);
    fuzz::check(key.empty() || key.front() != '/', "normalizeName output begins with /", name);
    fuzz::check(key.find('\\') == std::string::npos, "normalizeName output holds a backslash",
                name);
    // Names such as "/" or ".." give an empty key, which has no elements; the loop would take it
    // for one empty element and fail.
    if (!key.empty()) {
        std::size_t start = 0;
        for (;;) {
            std::size_t slash = key.find('/', start);
            // For the last element `slash` is npos, and substr cuts the oversized length down to
            // what remains. A trailing "/" would show up here as an empty last element.
            std::string_view elem = std::string_view(key).substr(start, slash - start);
            fuzz::check(!elem.empty() && elem != "." && elem != "..",
                        "normalizeName output has an empty, . or .. element", name);
            if (slash == std::string::npos) {
                break;
            }
            start = slash + 1;
        }
    }
    fuzz::check(normalizeName(key) == key, "normalizeName is not idempotent", name);

    // Reusing one output string across names, as the indexes do.
    static std::string reused;
    // `reused` still holds the key from the previous call, so leftovers of a longer name would
    // show as a difference.
    normalizeNameInto(reused, name);
    fuzz::check(reused == key, "normalizeNameInto differs from normalizeName", name);
}

void checkLower(std::string_view s) {
    const std::string lower = text::toLower(s);
    fuzz::check(fuzz::isValidUtf8(lower), "lower-cased text is not valid UTF-8", s);
    if (fuzz::isValidUtf8(s)) {
        // One rune in, one rune out.
        auto runes = [](std::string_view t) {
            std::size_t n = 0;
            for (char c : t) {
                // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is 0xC3
                // 0xA9: the first counts, the second does not, giving one rune. This works only on
                // valid UTF-8, hence the test around it. Byte lengths are not compared because a
                // lower-case letter may take a different number of bytes.
                n += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
            }
            return n;
        };
        fuzz::check(runes(lower) == runes(s), "lower-casing changed the rune count", s);
    }
    bool ascii = true;
    std::string asciiLower(s);
    for (char& c : asciiLower) {
        // One byte of 0x80 or above turns `ascii` off for good, and the plain result is then not
        // compared.
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (ascii) {
        fuzz::check(lower == asciiLower, "ASCII lower-casing differs", s);
    }
    fuzz::check(text::toLower(lower) == lower, "lower-casing is not idempotent", s);
}

// One table for the whole process, built on first use: setUpSearchPaths fills it and
// checkFindSearchPath reads it.
SearchPathTable& searchPaths() {
    static SearchPathTable table;
    return table;
}

// Appends to the shared table, so it must run just once; a second call would add the patterns
// again.
void setUpSearchPaths() {
    // The patterns overlap: "/data/textures/x" fits the first three, while "^/$" fits the root
    // alone.
    const char* const kMatches[] = {"^/data/", "^/data/textures/", "^/[a-z]+/", "^/$"};
    for (const char* m : kMatches) {
        auto p = Pattern::compile(m);
        fuzz::check(p.has_value(), "a fixed pattern does not compile", m);
        // The list is empty but not null, because checkFindSearchPath reads a null list as no
        // match.
        searchPaths().paths.push_back(
            CompiledSearchPath{std::move(*p), std::make_shared<const SearchList>()});
    }
}

void checkFindSearchPath(std::string_view decoded) {
    // r.remainder points into this string, so it must be used before the next call rewrites it.
    static std::string buf;
    Resolution r = findSearchPath(searchPaths(), decoded, buf);
    std::string rooted = "/";
    rooted.append(decoded);
    // Unlike a normalizeName key, this path keeps its leading "/", which the patterns need to
    // match, and backslashes are not turned into slashes first.
    fuzz::check(buf == text::toLower(path::clean(rooted)),
                "findSearchPath's lower-cased path differs from cleaning then lower-casing",
                decoded);
    // Being inside `buf` and ending where it ends makes the remainder a suffix. For "/data/a", a
    // remainder "a" runs from 6 to 7, the end. An empty remainder passes within() anywhere, so the
    // second test still ties it to the end of `buf`.
    fuzz::check(within(r.remainder, buf) &&
                    r.remainder.data() + r.remainder.size() == buf.data() + buf.size(),
                "the remainder is not a suffix of the lower-cased path", decoded);
    if (r.list == nullptr) {
        fuzz::check(r.remainder.size() == buf.size(), "no match, yet a prefix was taken", decoded);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The static initializer runs on the first input only, which keeps the table from growing with
    // each one.
    static const bool ready = (setUpSearchPaths(), true);
    (void)ready;
    fuzz::Input in(fuzz::asText(data, size));
    const bool isConnect = (in.byte() & 1) != 0;
    const std::string_view target = in.rest();

    url::Target t;
    if (url::parseTarget(target, isConnect, t)) {
        fuzz::check(within(t.rawPath, target) && within(t.rawQuery, target) &&
                        within(t.authority, target),
                    "target parts are not views into the target", target);
        fuzz::check(t.rawPath.find('?') == std::string_view::npos, "raw path holds a ?", target);
        switch (t.form) {
        case url::TargetForm::Origin:
            fuzz::check(!t.rawPath.empty() && t.rawPath.front() == '/',
                        "origin-form path does not begin with /", target);
            break;
        case url::TargetForm::Asterisk:
            fuzz::check(target == "*", "asterisk form for another target", target);
            break;
        case url::TargetForm::Authority:
            fuzz::check(isConnect && t.authority == target, "authority form outside CONNECT",
                        target);
            break;
        case url::TargetForm::Absolute:
            fuzz::check(t.authority.find('@') == std::string_view::npos,
                        "absolute form kept userinfo", target);
            fuzz::check(t.rawPath.empty() || t.rawPath.front() == '/',
                        "absolute-form path does not begin with /", target);
            break;
        }
    }

    // Percent-decoding against the plain definition.
    std::string decoded;
    std::string reference;
    // Decodes the whole target, not t.rawPath, so targets that parseTarget refuses are tested as
    // well.
    const bool ok = url::unescapePath(target, decoded);
    fuzz::check(ok == referenceUnescape(target, reference), "unescapePath accepts differently",
                target);
    // When decoding is refused, the raw bytes stand in, so the checks below run on every input.
    const std::string_view path = ok ? std::string_view(decoded) : target;
    if (ok) {
        fuzz::check(decoded == reference, "unescapePath decodes differently", target);
    }

    checkEscaping(path);
    checkClean(path);
    checkNormalizeName(path);
    // The undecoded target is a second name to try: its escapes are plain characters here, so
    // "%2e%2e" is not a ".." element.
    checkNormalizeName(target);
    checkLower(path);
    checkFindSearchPath(path);
    return 0;
}
