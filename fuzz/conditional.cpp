// The conditional fields: HTTP dates, entity-tag lists, the If-* order and
// If-Range. Dates that parse must format back to the same instant; a
// strong list match is also a weak one; and without validators the
// outcome must be the validator-less rule of plain files (only "*" can
// match, dates are ignored, any If-Range drops the Range).
//
// Input: a flags byte (method, whether a Last-Modified is known), then the
// current entity tag up to the first newline, then "Name: value" lines.

#include "http/conditional.hpp"

#include "fuzz_support.hpp"
#include "http/date_cache.hpp"
#include "http/header_tokens.hpp"

#include <string>
#include <vector>

using namespace lumbra;
using namespace lumbra::http;

namespace {

// The validator-less rule: true when "*" comes before anything malformed.
bool listsStar(std::string_view list) {
    for (;;) {
        list = trimOws(list);
        if (list.empty()) {
            return false;
        }
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') {
            return true;
        }
        std::size_t i = list.starts_with("W/") ? 2 : 0;
        if (list.size() - i < 2 || list[i] != '"') {
            return false;
        }
        for (++i;; ++i) {
            if (i == list.size()) {
                return false;
            }
            auto c = static_cast<unsigned char>(list[i]);
            if (c == '"') {
                break;
            }
            if (c != 0x21 && (c < 0x23 || c == 0x7F)) {
                return false;
            }
        }
        list.remove_prefix(i + 1);
    }
}

Precondition withoutValidators(const Request& r) {
    auto ifMatch = r.header("If-Match");
    if (ifMatch && !ifMatch->empty() && !listsStar(*ifMatch)) {
        return Precondition::Failed;
    }
    auto ifNoneMatch = r.header("If-None-Match");
    if (ifNoneMatch && !ifNoneMatch->empty() && listsStar(*ifNoneMatch)) {
        return r.method == "GET" || r.method == "HEAD" ? Precondition::NotModified
                                                       : Precondition::Failed;
    }
    return Precondition::Proceed;
}

void checkDate(std::string_view value) {
    auto t = parseHttpDate(value);
    if (!t || *t < 0 || *t > 253402300799) { // years 1970 to 9999 format back
        return;
    }
    char buf[kHttpDateLength];
    formatHttpDate(*t, buf);
    const std::string_view formatted(buf, kHttpDateLength);
    fuzz::check(parseHttpDate(formatted) == t, "a parsed date does not format back", value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(fuzz::asText(data, size));
    const std::uint8_t flags = in.byte();
    std::string_view text = in.rest();
    const std::size_t nl = text.find('\n');
    const std::string_view etag = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

    std::vector<HeaderField> fields;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            fields.push_back({line.substr(0, colon), trimOws(line.substr(colon + 1))});
        }
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT"};
    Request r;
    r.method = kMethods[flags & 3];
    r.fields = fields;

    Validators v;
    v.etag = etag;
    if ((flags & 4) != 0) {
        v.lastModified = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    }
    const std::time_t now = 784111777 + ((flags & 8) != 0 ? 0 : 3600);

    for (const HeaderField& f : fields) {
        checkDate(f.value);
        if (listMatches(f.value, etag, TagMatch::Strong)) {
            fuzz::check(listMatches(f.value, etag, TagMatch::Weak),
                        "a strong match is not a weak one", f.value);
        }
        fuzz::check(!ifRangeHolds(f.value, Validators{}, now) || trimOws(f.value).empty(),
                    "If-Range holds without validators", f.value);
    }
    if (!etag.empty() && etag.front() == '"') {
        // A strong tag compared with itself: the same verdict both ways.
        fuzz::check(listMatches(etag, etag, TagMatch::Weak) ==
                        listMatches(etag, etag, TagMatch::Strong),
                    "a tag compares unlike itself", etag);
    }
    const Precondition first = evaluatePreconditions(r, v);
    fuzz::check(evaluatePreconditions(r, v) == first, "preconditions are not deterministic");
    fuzz::check(evaluatePreconditions(r, Validators{}) == withoutValidators(r),
                "without validators the outcome differs from the plain-file rule");
    return 0;
}
