// parseAcceptEncoding against a plain reading of its rule: every
// Accept-Encoding line, split at ",", each piece trimmed of Unicode white
// space and lower-cased (invalid bytes become U+FFFD), then compared with
// "gzip" and "deflate" exactly.
//
// Input: header lines separated by "\n"; "Name: value" lines keep their
// name, a line without ":" is an Accept-Encoding value. The lines become
// the request's fields as they are (no trimming), so values may carry
// characters a parser would have refused.

#include "common/text.hpp"
#include "delivery/content_coding.hpp"
#include "fuzz_support.hpp"

#include <string>
#include <vector>

using namespace lumbra;

namespace {

bool isWhiteSpace(char32_t r) {
    // Unicode's White_Space property.
    static constexpr char32_t kSpaces[] = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x20,   0x85,
                                           0xa0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                           0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028,
                                           0x2029, 0x202f, 0x205f, 0x3000};
    for (char32_t s : kSpaces) {
        if (r == s) {
            return true;
        }
    }
    return false;
}

// Trims runes of white space from both ends; an invalid byte is not space.
std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        auto d = text::decodeRune(s);
        const bool invalid = d.rune == text::kReplacementChar && d.width == 1;
        if (invalid || !isWhiteSpace(d.rune)) {
            break;
        }
        s.remove_prefix(d.width);
    }
    while (!s.empty()) {
        // The last rune starts at the last byte that is not a continuation
        // byte, within four bytes of the end.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
            --start;
        }
        auto d = text::decodeRune(s.substr(start));
        if (start + d.width != s.size()) {
            break; // the tail is an invalid byte
        }
        const bool invalid = d.rune == text::kReplacementChar && d.width == 1;
        if (invalid || !isWhiteSpace(d.rune)) {
            break;
        }
        s.remove_suffix(d.width);
    }
    return s;
}

AcceptEncoding reference(const std::vector<http::HeaderField>& fields) {
    AcceptEncoding ae;
    for (const auto& f : fields) {
        if (!text::equalsIgnoreCase(f.name, "Accept-Encoding")) {
            continue;
        }
        std::string_view v = f.value;
        for (;;) {
            std::size_t comma = v.find(',');
            const std::string piece = text::toLower(trimSpace(v.substr(0, comma)));
            ae.gzip = ae.gzip || piece == "gzip";
            ae.deflate = ae.deflate || piece == "deflate";
            if (comma == std::string_view::npos) {
                break;
            }
            v.remove_prefix(comma + 1);
        }
    }
    return ae;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::asText(data, size);
    std::vector<http::HeaderField> fields;
    for (;;) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            fields.push_back({"Accept-Encoding", line});
        } else {
            std::string_view value = line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            fields.push_back({line.substr(0, colon), value});
        }
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    http::Request r;
    r.method = "GET";
    r.path = "/";
    r.fields = fields;

    const AcceptEncoding got = parseAcceptEncoding(r);
    const AcceptEncoding want = reference(fields);
    fuzz::check(got.gzip == want.gzip, "gzip flag differs from the rule");
    fuzz::check(got.deflate == want.deflate, "deflate flag differs from the rule");
    return 0;
}
