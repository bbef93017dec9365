// The Range header and the preconditions of a plain file, through
// parseRange and serveContent on a small in-memory file. What a client
// would receive must be self-consistent: 206 ranges lie inside the file
// and carry its bytes, multipart bodies parse back into the same ranges,
// and Content-Length is the size of the rendered body.
//
// Input: a size selector, a flags byte (method, preset headers), then the
// Range value up to the first newline and further "Name: value" lines.

#include "http/range.hpp"

#include "fuzz_support.hpp"
#include "http/static_content.hpp"
#include "support/recording_writer.hpp"

#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

using namespace lumbra;
using namespace lumbra::http;

namespace {

// The selector byte picks one of these, and Files keeps its arrays in the same order. With size 0
// no range can pass the bounds tests below, since a start must be less than the size.
constexpr std::size_t kSizes[] = {0, 1, 2, 3, 10, 100, 1000, 70000};

// Index i pairs an in-memory file with the exact bytes written to it, so an answer served from
// file[i] can be compared with bytes[i]. Both must stay unchanged after construction, because
// every later run reuses them.
struct Files {
    std::unique_ptr<fuzz::MemFile> file[std::size(kSizes)];
    std::string bytes[std::size(kSizes)];
    Files() {
        for (std::size_t i = 0; i < std::size(kSizes); ++i) {
            file[i] = std::make_unique<fuzz::MemFile>();
            bytes[i] = fuzz::patternBytes(kSizes[i]);
            file[i]->assign(bytes[i]);
        }
    }
};

// Returns a view into the same storage, empty if the input is all blanks. Only spaces and tabs go;
// a carriage return stays part of the value.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Accepts plain decimal digits filling the whole view. from_chars stops at the first other
// character, so "12x" fails on the end-pointer test, and a value beyond 64 bits fails on ec. After
// a false result, out may still have been written and must not be used.
bool parseNumber(std::string_view s, std::uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc{} && p == s.data() + s.size();
}

// "bytes FIRST-LAST/SIZE"
bool parseContentRange(std::string_view v, std::uint64_t size, ByteRange& r) {
    if (!v.starts_with("bytes ")) {
        return false;
    }
    v.remove_prefix(6);
    std::size_t dash = v.find('-');
    std::size_t slash = v.find('/');
    // A slash before the dash must be refused here, or the length slash - dash - 1 below would
    // wrap around.
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return false;
    }
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
    if (!parseNumber(v.substr(0, dash), first) ||
        !parseNumber(v.substr(dash + 1, slash - dash - 1), last) ||
        !parseNumber(v.substr(slash + 1), total)) {
        return false;
    }
    // Requiring last < size refuses everything for an empty file and keeps last - first + 1 from
    // overflowing.
    if (total != size || first > last || last >= size) {
        return false;
    }
    // For "bytes 2-5/10" the dash is at 1 and the slash at 3 once the unit is removed, giving
    // first 2, last 5 and the range {2, 4}. On failure r is left untouched.
    r = ByteRange{first, last - first + 1};
    return true;
}

// Splits a multipart/byteranges body into its parts and checks each
// against the file; returns the ranges in order.
std::vector<ByteRange> parseMultipart(std::string_view body, std::string_view boundary,
                                      std::string_view partType, std::string_view file) {
    std::vector<ByteRange> out;
    const std::string delimiter = "--" + std::string(boundary);
    std::string_view rest = body;
    bool first = true;
    for (;;) {
        // The line break before a later boundary belongs to the delimiter, not to the preceding
        // part's data; the first boundary has none.
        const std::string open = (first ? "" : "\r\n") + delimiter;
        fuzz::check(rest.starts_with(open), "multipart part does not start with the boundary");
        rest.remove_prefix(open.size());
        first = false;
        // The closing mark must be all that is left. Bytes after it make this comparison fail, and
        // the Content-Range check then reports them.
        if (rest == "--\r\n") {
            return out;
        }
        fuzz::check(rest.starts_with("\r\nContent-Range: "), "multipart part lacks Content-Range");
        // 17 is the line break (2) plus "Content-Range: " (15).
        rest.remove_prefix(17);
        std::size_t eol = rest.find("\r\n");
        fuzz::check(eol != std::string_view::npos, "multipart part head is cut short");
        ByteRange r;
        fuzz::check(parseContentRange(rest.substr(0, eol), file.size(), r),
                    "multipart Content-Range is malformed or outside the file",
                    rest.substr(0, eol));
        rest.remove_prefix(eol + 2);
        // The type line has to follow Content-Range directly. With no preset type, any such line
        // trips the blank-line check below.
        if (!partType.empty()) {
            const std::string typeLine = "Content-Type: " + std::string(partType) + "\r\n";
            fuzz::check(rest.starts_with(typeLine), "multipart part lacks the preset type");
            rest.remove_prefix(typeLine.size());
        }
        fuzz::check(rest.starts_with("\r\n"), "multipart part head does not end");
        rest.remove_prefix(2);
        // Data is cut by the length from Content-Range, not by searching for the boundary, so file
        // bytes that resemble a boundary do no harm. The size test comes first because substr
        // silently shortens.
        fuzz::check(rest.size() >= r.length, "multipart part data is cut short");
        fuzz::check(rest.substr(0, r.length) == file.substr(r.start, r.length),
                    "multipart part data differs from the file");
        rest.remove_prefix(r.length);
        out.push_back(r);
    }
}

// Parses one header with room for 300 ranges and for 2. Error, count and total must agree, so
// count tells how many ranges were found, not how many were stored, and may exceed the array.
void checkParseRange(std::string_view header, std::uint64_t size) {
    std::array<ByteRange, 300> big{};
    std::array<ByteRange, 2> small{};
    RangeSet a = parseRange(header, size, big);
    RangeSet b = parseRange(header, size, small);
    fuzz::check(a.error == b.error && a.count == b.count && a.total == b.total,
                "parseRange depends on the room it is given", header);
    if (a.error != RangeError::None) {
        fuzz::check(a.count == 0, "an error with ranges", header);
    }
    if (a.error == RangeError::None && header.empty()) {
        fuzz::check(a.count == 0, "ranges from an absent header");
    }
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < std::min(a.count, big.size()); ++i) {
        const ByteRange& r = big[i];
        // The subtraction form cannot wrap once start < size holds, whereas start + length could.
        // With size 10 and start 7, the length may be at most 3.
        fuzz::check(r.length > 0 && r.start < size && r.length <= size - r.start,
                    "a range outside the file", header);
        if (i < small.size()) {
            fuzz::check(r == small[i], "the stored prefix depends on the room", header);
        }
        sum += r.length;
    }
    // Beyond 300 ranges some were not stored, so the sum is incomplete and cannot be compared with
    // total.
    if (a.count <= big.size()) {
        fuzz::check(a.total == sum, "total differs from the sum of the ranges", header);
    }
    // The header's pieces, each trimmed, are what it selects from.
    if (a.error == RangeError::None && !header.empty()) {
        fuzz::check(header.starts_with("bytes="), "ranges read without the bytes unit", header);
        std::size_t pieces = 0;
        std::string_view list = header.substr(6);
        for (;;) {
            std::size_t comma = list.find(',');
            // Blank pieces do not count: "0-1, ,5-" has three pieces but counts two. At the last
            // piece comma is npos, and substr then takes the whole remainder.
            if (!trimBlanks(list.substr(0, comma)).empty()) {
                ++pieces;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            list.remove_prefix(comma + 1);
        }
        // Only an upper bound, so a piece may yield no range without failing the check.
        fuzz::check(a.count <= pieces, "more ranges than pieces", header);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first run and never freed, so views into its bytes stay valid in every run.
    static Files* files = new Files();
    fuzz::Input in(fuzz::asText(data, size));
    // A selector byte of 13 gives index 5, the 100-byte file.
    const std::size_t which = in.byte() % std::size(kSizes);
    const std::uint8_t flags = in.byte();
    const std::string_view file = files->bytes[which];
    const std::string_view method = (flags & 3) == 0   ? "GET"
                                    : (flags & 3) == 1 ? "HEAD"
                                    : (flags & 3) == 2 ? "POST"
                                                       : "DELETE";
    const bool presetType = (flags & 4) != 0;
    const bool presetCoding = (flags & 8) != 0;

    std::string_view text = in.rest();
    std::vector<HeaderField> fields;
    std::size_t nl = text.find('\n');
    // Without a newline, substr takes the whole text as the Range value. It is not trimmed, unlike
    // the values of later lines.
    const std::string_view range = text.substr(0, nl);
    fields.push_back({"Range", range});
    while (nl != std::string_view::npos) {
        text.remove_prefix(nl + 1);
        nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        std::size_t colon = line.find(':');
        // A line without a colon is dropped; the name before the colon is kept as it stands,
        // blanks included.
        if (colon != std::string_view::npos) {
            fields.push_back({line.substr(0, colon), trimBlanks(line.substr(colon + 1))});
        }
    }

    Request req;
    req.method = method;
    req.target = "/file";
    req.path = "/file";
    req.proto = "HTTP/1.1";
    req.fields = fields;
    // A later line may name Range again, so the value the request reports can differ from the
    // first line's. Both are parsed, and the checks on the answer use the reported one.
    const std::string_view rangeValue = req.header("Range").value_or(std::string_view{});
    checkParseRange(rangeValue, file.size());
    checkParseRange(range, file.size());

    test::RecordingWriter w;
    // Presets must be in place before serveContent runs; the type is expected again inside each
    // multipart part.
    if (presetType) {
        w.header().set("Content-Type", "application/x-fuzz");
    }
    if (presetCoding) {
        w.header().set("Content-Encoding", "deflate");
    }
    serveContent(w, req, files->file[which]->duplicate());
    const std::string body = w.renderBody();
    const int status = w.status();
    const auto& h = w.fields();

    fuzz::check(w.writeHeaderCalls() == 1, "writeHeader not called exactly once");
    fuzz::check(status == 200 || status == 206 || status == 304 || status == 412 || status == 416,
                "unexpected status", std::to_string(status));
    if (req.isHead() || status == 304 || status == 412) {
        fuzz::check(body.empty(), "a body where none may be");
    }
    // HEAD is exempt because its Content-Length describes a body that is not sent. An answer
    // without the field passes.
    if (auto cl = h.get("Content-Length"); cl && !req.isHead()) {
        std::uint64_t n = 0;
        fuzz::check(parseNumber(*cl, n), "Content-Length is not a number", *cl);
        fuzz::check(n == body.size(), "Content-Length differs from the body size",
                    std::string(*cl) + " vs " + std::to_string(body.size()));
    }
    if (status == 304) {
        fuzz::check(req.header("If-None-Match").has_value(), "304 without If-None-Match");
    }
    if (status == 412) {
        fuzz::check(req.header("If-Match").has_value() || req.header("If-None-Match").has_value(),
                    "412 without a precondition");
    }
    if (status == 200) {
        fuzz::check(!h.get("Content-Range").has_value(), "200 with Content-Range");
        fuzz::check(req.isHead() || body == file, "200 body differs from the file");
    }
    if (status == 416) {
        auto cr = h.get("Content-Range");
        fuzz::check(!cr || *cr == "bytes */" + std::to_string(file.size()),
                    "416 with a malformed Content-Range");
    }
    // If-Range counts only for GET and HEAD in the checks below; with POST or DELETE it excuses
    // nothing.
    const bool getOrHead = method == "GET" || method == "HEAD";
    const auto ifRange = req.header("If-Range");
    if (status == 416) {
        // Only a Range the client means can be refused: not one that an
        // If-Range (which nothing here satisfies) turned off.
        fuzz::check(!rangeValue.empty() && !(getOrHead && ifRange && !ifRange->empty()),
                    "416 for a Range that does not apply");
    }
    if (status != 206) {
        return 0;
    }
    fuzz::check(!(getOrHead && ifRange && !ifRange->empty()),
                "a partial answer despite an If-Range nothing can satisfy");

    // What parseRange reads from the same header.
    std::array<ByteRange, 300> store{};
    RangeSet set = parseRange(rangeValue, file.size(), store);
    // The limit of 200 lies below the 300 slots of store, so every range counted is also stored
    // and store[i] is valid in the comparisons below.
    fuzz::check(set.error == RangeError::None && set.count >= 1 && set.count <= 200,
                "206 for a range set that cannot have one", rangeValue);
    // Overlapping ranges can add up to more than the file: 0-7 and 2-9 of 10 bytes total 16, which
    // must not be answered with 206.
    fuzz::check(set.total <= file.size(), "206 for ranges larger than the file", rangeValue);
    const auto type = h.get("Content-Type").value_or(std::string_view{});
    if (set.count == 1) {
        ByteRange r;
        auto cr = h.get("Content-Range");
        fuzz::check(cr && parseContentRange(*cr, file.size(), r),
                    "206 Content-Range is malformed or outside the file");
        fuzz::check(r == store[0], "206 range differs from the header's");
        fuzz::check(req.isHead() || body == file.substr(r.start, r.length),
                    "206 body differs from the file's range");
        return 0;
    }
    constexpr std::string_view kMultipart = "multipart/byteranges; boundary=";
    fuzz::check(type.starts_with(kMultipart), "multiple ranges without multipart type", type);
    // HEAD can be checked no further than the type, as there is no body to split.
    if (req.isHead()) {
        return 0;
    }
    const auto parts = parseMultipart(body, type.substr(kMultipart.size()),
                                      presetType ? "application/x-fuzz" : "", file);
    // Equal counts must be established before the loop, which pairs parts with ranges by position;
    // the parts must keep the header's order.
    fuzz::check(parts.size() == set.count, "multipart part count differs from the ranges");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        fuzz::check(parts[i] == store[i], "multipart ranges differ from the header's");
    }
    return 0;
}
