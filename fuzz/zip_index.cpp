// Zip archives: scanzip over arbitrary bytes (end record, zip64 locator,
// central directory, local headers), and the member-time decoding on its
// own. An accepted archive's entries point just past a local header that
// really is in the file, their keys are in lookup form, and no entry keeps
// a zip64 size marker.

#include "archives/zip_index.hpp"

#include "common/entry.hpp"
#include "fuzz_support.hpp"

#include <ctime>
#include <string>

using namespace lumbra;

namespace {

std::uint16_t le16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      static_cast<unsigned char>(s[at + 1]) << 8);
}

// Keys come out of normalizeName: no leading "/", no backslash, no empty,
// "." or ".." element, valid UTF-8.
void checkKey(std::string_view key) {
    fuzz::check(fuzz::isValidUtf8(key), "key is not valid UTF-8", key);
    fuzz::check(key.find('\\') == std::string_view::npos, "key holds a backslash", key);
    if (key.empty()) {
        return;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = key.find('/', start);
        std::string_view elem = key.substr(start, slash - start);
        fuzz::check(!elem.empty() && elem != "." && elem != "..", "key has a bad element", key);
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
}

// The entry's data must start right after some local header in the file:
// "PK\3\4" at p, and p + 30 + name length + extra length == offset.
bool followsLocalHeader(std::string_view file, std::int64_t offset) {
    if (offset < 30) {
        return false;
    }
    const auto end = static_cast<std::uint64_t>(offset) - 30;
    const std::uint64_t first = end > 2 * 0xffff ? end - 2 * 0xffff : 0;
    for (std::uint64_t p = first; p <= end; ++p) {
        if (p + 30 > file.size()) {
            break;
        }
        const auto at = static_cast<std::size_t>(p);
        if (file.compare(at, 4, "PK\x03\x04") == 0 &&
            p + 30 + le16(file, at + 26) + le16(file, at + 28) ==
                static_cast<std::uint64_t>(offset)) {
            return true;
        }
    }
    return false;
}

// MS-DOS date and time fields that name a real instant, checked against
// the C library's own calendar.
void checkDosTime(std::uint16_t date, std::uint16_t time) {
    const int year = 1980 + (date >> 9);
    const int month = (date >> 5) & 0xf;
    const int day = date & 0x1f;
    const int hour = time >> 11;
    const int minute = (time >> 5) & 0x3f;
    const int second = (time & 0x1f) * 2;
    if (month < 1 || month > 12 || day < 1 || day > 28 || hour > 23 || minute > 59) {
        return;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const auto expected = static_cast<std::uint32_t>(::timegm(&tm));
    fuzz::check(zipMemberTime(date, time, {}) == expected, "DOS time differs from timegm");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemFile* file = [] {
        fuzz::silenceLog(); // skipped members are logged
        return new fuzz::MemFile();
    }();
    const std::string_view bytes = fuzz::asText(data, size);

    // The member time alone: the first four bytes as DOS date and time, the
    // rest as a central-directory extra field.
    if (size >= 4) {
        const std::uint16_t date = le16(bytes, 0);
        const std::uint16_t time = le16(bytes, 2);
        checkDosTime(date, time);
        (void)zipMemberTime(date, time, {reinterpret_cast<const std::byte*>(data + 4), size - 4});
    }

    file->assign(bytes);
    auto indexed = scanzip(file->path());
    if (!indexed) {
        const std::string& m = indexed.error().message;
        fuzz::check(m == "zip: not a valid zip file" || m == "EOF" || m == "unexpected EOF",
                    "unexpected error text", m);
        return 0;
    }
    fuzz::check(indexed->path == file->path() && indexed->files != nullptr,
                "index lacks its path or map");
    std::size_t listed = 0;
    indexed->files->forEach([&](std::string_view key, const PakFileEntry& e) {
        checkKey(key);
        ++listed;
        // One record per key: a listed entry is the one lookups find.
        fuzz::check(indexed->files->find(key) == e, "listed entry is not the one found", key);
        fuzz::check(e.size != 0xffffffff && e.filelen != 0xffffffff,
                    "entry keeps a zip64 size marker", key);
        fuzz::check(followsLocalHeader(bytes, e.offset), "entry offset is not after a local header",
                    key);
    });
    fuzz::check(listed == indexed->files->size(), "listing and size differ");
    return 0;
}
