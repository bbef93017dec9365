#include "archives/zip_index.hpp"

#include "common/block_allocator.hpp"
#include "common/entry.hpp"
#include "common/file_handle.hpp"
#include "common/log.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

namespace lumbra {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kLocatorSignature = 0x07064b50;

constexpr std::size_t kLocalLen = 30;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kEndLen = 22;
constexpr std::size_t kLocatorLen = 20;
constexpr std::size_t kEnd64Len = 56;
constexpr std::size_t kMaxCommentLen = 0xffff;

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kNtfsExtraId = 0x000a;
constexpr std::uint16_t kUnixExtraId = 0x000d;
constexpr std::uint16_t kExtTimeExtraId = 0x5455;
constexpr std::uint16_t kInfoZipUnixExtraId = 0x5855;

constexpr std::uint32_t kZip64Marker32 = 0xffffffff;
constexpr std::uint16_t kZip64Marker16 = 0xffff;

// Bytes read per system call for the central directory and local headers.
constexpr std::size_t kChunk = std::size_t{1} << 20;

const char* const kErrFormat = "zip: not a valid zip file";
const char* const kErrEOF = "EOF";
const char* const kErrUnexpectedEOF = "unexpected EOF";

std::uint16_t le16(const unsigned char* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const unsigned char* p) noexcept {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
std::uint64_t le64(const unsigned char* p) noexcept {
    return std::uint64_t{le32(p)} | std::uint64_t{le32(p + 4)} << 32;
}

std::span<std::byte> asBytes(unsigned char* p, std::size_t n) {
    return {reinterpret_cast<std::byte*>(p), n};
}

// Reads exactly out.size() bytes: "EOF" when nothing could be read,
// "unexpected EOF" when only part could; read errors as they are.
Result<void> readFull(const FileHandle& f, unsigned char* out, std::size_t len,
                      std::uint64_t offset) {
    auto got = f.pread(asBytes(out, len), offset);
    if (!got) {
        return std::move(got).error();
    }
    if (*got == len) {
        return {};
    }
    return Error{*got == 0 ? kErrEOF : kErrUnexpectedEOF};
}

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (m + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// The MS-DOS fields as a UTC wall-clock time; out-of-range fields carry
// over (month 0 is December of the year before, day 0 the last day of the
// month before), so all zeros is 1979-11-30 00:00:00.
std::int64_t dosTimeToUnix(std::uint16_t date, std::uint16_t time) noexcept {
    std::int64_t year = 1980 + (date >> 9);
    const std::int64_t month0 = ((date >> 5) & 0xf) - 1; // may be -1..14
    year += floorDiv(month0, 12);
    const std::int64_t month = month0 - floorDiv(month0, 12) * 12 + 1;
    const std::int64_t day = date & 0x1f;
    const std::int64_t days = daysFromCivil(year, month, 1) + day - 1;
    return days * 86400 + std::int64_t{time >> 11} * 3600 + std::int64_t{(time >> 5) & 0x3f} * 60 +
           std::int64_t{time & 0x1f} * 2;
}

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kNtfsEpochOffset = 11644473600;

struct DirectoryEnd {
    std::uint64_t records = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint64_t endOffset = 0; // where the (zip64) end record starts
    bool zip64 = false;
};

// Finds the end record in the file's tail. The signature may also occur
// inside the archive comment, so a record whose comment reaches exactly to
// the end of the file is preferred; failing that, the last one whose
// comment fits inside the file (trailing bytes after the comment are
// tolerated).
std::optional<std::size_t> findEndRecord(const unsigned char* b, std::size_t len) {
    if (len < kEndLen) {
        return std::nullopt;
    }
    std::optional<std::size_t> fallback;
    for (std::size_t i = len - kEndLen + 1; i-- > 0;) {
        if (b[i] != 'P' || le32(b + i) != kEndSignature) {
            continue;
        }
        const std::size_t commentLen = le16(b + i + kEndLen - 2);
        if (i + kEndLen + commentLen == len) {
            return i;
        }
        if (!fallback && i + kEndLen + commentLen < len) {
            fallback = i;
        }
    }
    return fallback;
}

Result<DirectoryEnd> readDirectoryEnd(const FileHandle& f, std::uint64_t fileSize) {
    const std::size_t tailLen =
        static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndLen + kMaxCommentLen));
    std::vector<unsigned char> tail(tailLen);
    const std::uint64_t tailStart = fileSize - tailLen;
    if (auto r = readFull(f, tail.data(), tailLen, tailStart); !r) {
        return std::move(r).error();
    }
    const auto at = findEndRecord(tail.data(), tailLen);
    if (!at) {
        return Error{kErrFormat};
    }
    const unsigned char* e = tail.data() + *at;
    DirectoryEnd d;
    d.records = le16(e + 10);
    d.size = le32(e + 12);
    d.offset = le32(e + 16);
    d.endOffset = tailStart + *at;

    if (d.records != kZip64Marker16 && d.size != kZip64Marker32 && d.offset != kZip64Marker32) {
        return d;
    }
    // Possibly zip64: the locator sits right before the end record.
    if (d.endOffset < kLocatorLen) {
        return d;
    }
    const std::uint64_t locatorOffset = d.endOffset - kLocatorLen;
    unsigned char loc[kLocatorLen];
    if (auto r = readFull(f, loc, sizeof loc, locatorOffset); !r) {
        return std::move(r).error();
    }
    const std::uint32_t totalDisks = le32(loc + 16);
    if (le32(loc) != kLocatorSignature || le32(loc + 4) != 0 || totalDisks > 1) {
        return d; // no locator: the 32-bit values stand
    }
    // The locator's offset is not shifted by bytes in front of the archive;
    // when nothing is found there, look right before the locator, where
    // every writer puts the record.
    unsigned char rec[kEnd64Len];
    auto tryAt = [&](std::uint64_t off) -> bool {
        if (off > fileSize || fileSize - off < kEnd64Len) {
            return false;
        }
        auto r = readFull(f, rec, sizeof rec, off);
        return r && le32(rec) == kEnd64Signature;
    };
    std::uint64_t end64 = le64(loc + 8);
    if (!tryAt(end64)) {
        if (locatorOffset < kEnd64Len || !tryAt(locatorOffset - kEnd64Len)) {
            return Error{kErrFormat};
        }
        end64 = locatorOffset - kEnd64Len;
    }
    d.records = le64(rec + 32);
    d.size = le64(rec + 40);
    d.offset = le64(rec + 48);
    d.endOffset = end64;
    d.zip64 = true;
    return d;
}

// Sequential reads of [begin, end) through one large buffer.
class ChunkReader {
public:
    ChunkReader(const FileHandle& f, std::uint64_t begin, std::uint64_t end)
        : f_(f), next_(begin), end_(end) {}

    // `n` contiguous bytes at the cursor, or null when fewer remain (or a
    // read failed: see error()).
    const unsigned char* peek(std::size_t n) {
        if (tail_ - head_ >= n) {
            return buf_.data() + head_;
        }
        if (error_) {
            return nullptr;
        }
        if (tail_ > head_) {
            std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
        }
        tail_ -= head_;
        head_ = 0;
        const std::uint64_t remaining = end_ - next_;
        const std::size_t cap = std::max(
            n, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, tail_ + remaining)));
        if (buf_.size() < cap) {
            buf_.resize(cap);
        }
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size() - tail_, remaining));
        if (want > 0) {
            auto got = f_.pread(asBytes(buf_.data() + tail_, want), next_);
            if (!got) {
                error_ = std::move(got).error();
                return nullptr;
            }
            tail_ += *got;
            next_ += *got;
            if (*got < want) {
                end_ = next_; // the file is shorter than it was
            }
        }
        return tail_ - head_ >= n ? buf_.data() + head_ : nullptr;
    }
    void skip(std::size_t n) noexcept { head_ += n; }
    const std::optional<Error>& error() const noexcept { return error_; }

private:
    const FileHandle& f_;
    std::uint64_t next_;
    std::uint64_t end_;
    std::vector<unsigned char> buf_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    std::optional<Error> error_;
};

// What the index needs of one central-directory record.
struct Member {
    std::int64_t offset = 0; // local header, then (after readLocalHeaders) first data byte
    std::uint32_t nameOffset = 0;
    std::uint32_t nameLength = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint32_t mtime = 0;
    std::uint32_t errorIndex = 0; // 1-based into the local-header errors; 0 = none
    std::uint16_t method = 0;
    bool directory = false;
};

bool isDirectoryMember(std::string_view name, std::uint16_t creatorVersion,
                       std::uint32_t externalAttrs) noexcept {
    if (!name.empty() && name.back() == '/') {
        return true;
    }
    switch (creatorVersion >> 8) {
    case 0:  // FAT
    case 11: // NTFS
    case 14: // VFAT
        return (externalAttrs & 0x10) != 0;
    case 3:  // Unix
    case 19: // macOS
        return ((externalAttrs >> 16) & 0xf000) == 0x4000;
    default:
        return false;
    }
}

// The local-header offset from a zip64 extra field, when the 32-bit field
// holds the marker. The 64-bit values come in a fixed order and only for
// the fields that carry the marker.
std::optional<std::uint64_t> zip64HeaderOffset(const unsigned char* extra, std::size_t len,
                                               bool needUSize, bool needCSize) {
    std::size_t i = 0;
    while (len - i >= 4) {
        const std::uint16_t tag = le16(extra + i);
        const std::size_t size = le16(extra + i + 2);
        i += 4;
        if (len - i < size) {
            break;
        }
        if (tag == kZip64ExtraId) {
            std::size_t skip = (needUSize ? 8 : 0) + (needCSize ? 8 : 0);
            if (size < skip + 8) {
                return std::nullopt;
            }
            return le64(extra + i + skip);
        }
        i += size;
    }
    return std::nullopt;
}

} // namespace

std::uint32_t zipMemberTime(std::uint16_t dosDate, std::uint16_t dosTime,
                            std::span<const std::byte> extraBytes) noexcept {
    std::int64_t t = dosTimeToUnix(dosDate, dosTime);
    const auto* extra = reinterpret_cast<const unsigned char*>(extraBytes.data());
    const std::size_t len = extraBytes.size();
    std::size_t i = 0;
    while (len - i >= 4) {
        const std::uint16_t tag = le16(extra + i);
        const std::size_t size = le16(extra + i + 2);
        i += 4;
        if (len - i < size) {
            break;
        }
        const unsigned char* field = extra + i;
        i += size;
        switch (tag) {
        case kExtTimeExtraId:
            if (size >= 5 && (field[0] & 1) != 0) {
                t = le32(field + 1);
            }
            break;
        case kUnixExtraId:
        case kInfoZipUnixExtraId:
            if (size >= 8) {
                t = le32(field + 4);
            }
            break;
        case kNtfsExtraId: {
            // 4 reserved bytes, then attributes; attribute 1 (24 bytes)
            // begins with the modification time in 100 ns since 1601.
            std::size_t j = 4;
            while (size >= j && size - j >= 4) {
                const std::uint16_t attrTag = le16(field + j);
                const std::size_t attrSize = le16(field + j + 2);
                j += 4;
                if (size - j < attrSize) {
                    break;
                }
                if (attrTag == 1 && attrSize == 24) {
                    const auto ticks = static_cast<std::int64_t>(le64(field + j));
                    t = floorDiv(ticks, 10000000) - kNtfsEpochOffset;
                }
                j += attrSize;
            }
            break;
        }
        default:
            break;
        }
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t));
}

namespace {

constexpr auto kMaxInt64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Where the central directory lies, and what every recorded offset needs
// added to find its place in the file.
struct DirectorySpan {
    std::uint64_t records = 0; // as the end record announces them
    std::uint64_t begin = 0;
    std::uint64_t end = 0; // where the (zip64) end record starts
    std::int64_t base = 0;
};

// The end record, and from it the directory's place in the file.
Result<DirectorySpan> locateDirectory(const FileHandle& f, std::uint64_t fileSize) {
    auto endResult = readDirectoryEnd(f, fileSize);
    if (!endResult) {
        return std::move(endResult).error();
    }
    const DirectoryEnd& d = *endResult;
    if (d.size > kMaxInt64 || d.offset > kMaxInt64 || d.size > d.endOffset) {
        return Error{kErrFormat};
    }
    // Bytes in front of the archive (a self-extractor stub) shift every
    // recorded offset by the difference between where the directory ends
    // and where the end record says it should. They only ever move the
    // directory towards the end: one recorded past the end of the file
    // belongs to no archive in it.
    const std::uint64_t dirStart = d.endOffset - d.size;
    if (dirStart >= fileSize || d.offset >= fileSize) {
        return Error{kErrFormat};
    }
    DirectorySpan span;
    span.records = d.records;
    span.begin = dirStart;
    span.end = d.endOffset;
    span.base = static_cast<std::int64_t>(dirStart) - static_cast<std::int64_t>(d.offset);
    if (span.base > 0) {
        // Some archives carry a wrong directory size; if a directory record
        // sits at the unshifted offset, the offsets were not shifted after all.
        unsigned char probe[kCentralLen];
        if (readFull(f, probe, sizeof probe, d.offset) && le32(probe) == kCentralSignature) {
            const std::uint64_t recLen =
                kCentralLen + std::uint64_t{le16(probe + 28)} + le16(probe + 30) + le16(probe + 32);
            if (fileSize - d.offset >= recLen) {
                span.base = 0;
                span.begin = d.offset;
            }
        }
    }
    if (d.records > (span.end - span.begin) / kCentralLen) {
        return Error{kErrFormat}; // more records announced than could fit
    }
    return span;
}

// The members in directory order, their names back to back. Large
// directories take this working storage in huge pages too.
using MemberList = std::vector<Member, detail::BlockAllocator<Member>>;

struct CentralDirectory {
    MemberList members;
    std::basic_string<char, std::char_traits<char>, detail::BlockAllocator<char>> names;
};

// One whole central-directory record as a member (all but its name's place).
Member centralMember(const unsigned char* h, std::int64_t base) {
    const std::size_t nameLen = le16(h + 28);
    const std::size_t extraLen = le16(h + 30);
    const unsigned char* name = h + kCentralLen;
    const unsigned char* extra = name + nameLen;
    Member m;
    const std::uint16_t creatorVersion = le16(h + 4);
    m.method = le16(h + 10);
    const std::uint16_t dosTime = le16(h + 12);
    const std::uint16_t dosDate = le16(h + 14);
    m.crc = le32(h + 16);
    m.compressedSize = le32(h + 20);
    m.uncompressedSize = le32(h + 24);
    const std::uint32_t externalAttrs = le32(h + 38);
    std::uint64_t headerOffset = le32(h + 42);
    if (headerOffset == kZip64Marker32) {
        // Without a usable zip64 value the marker stays, and the local
        // header read fails for this member alone.
        if (auto o = zip64HeaderOffset(extra, extraLen, m.uncompressedSize == kZip64Marker32,
                                       m.compressedSize == kZip64Marker32)) {
            headerOffset = *o;
        }
    }
    const std::string_view nameView(reinterpret_cast<const char*>(name), nameLen);
    m.directory = isDirectoryMember(nameView, creatorVersion, externalAttrs);
    m.mtime =
        zipMemberTime(dosDate, dosTime, {reinterpret_cast<const std::byte*>(extra), extraLen});
    // Offsets beyond the signed range can't be read; -1 marks them.
    if (headerOffset > kMaxInt64 ||
        (base > 0 && headerOffset > kMaxInt64 - static_cast<std::uint64_t>(base))) {
        m.offset = -1;
    } else {
        m.offset = static_cast<std::int64_t>(headerOffset) + base;
    }
    return m;
}

// The central directory, read sequentially in large chunks.
Result<CentralDirectory> readCentralDirectory(const FileHandle& f, const DirectorySpan& span) {
    CentralDirectory cd;
    cd.members.reserve(static_cast<std::size_t>(span.records));
    ChunkReader dir(f, span.begin, span.end);
    for (;;) {
        const unsigned char* h = dir.peek(kCentralLen);
        if (h == nullptr || le32(h) != kCentralSignature) {
            break;
        }
        const std::size_t nameLen = le16(h + 28);
        const std::size_t recLen = kCentralLen + nameLen + le16(h + 30) + le16(h + 32);
        h = dir.peek(recLen);
        if (h == nullptr) {
            break;
        }
        if (cd.names.size() + nameLen > std::numeric_limits<std::uint32_t>::max()) {
            return Error{kErrFormat};
        }
        Member m = centralMember(h, span.base);
        m.nameOffset = static_cast<std::uint32_t>(cd.names.size());
        m.nameLength = static_cast<std::uint32_t>(nameLen);
        cd.names.append(reinterpret_cast<const char*>(h + kCentralLen), nameLen);
        cd.members.push_back(m);
        dir.skip(recLen);
    }
    if (dir.error()) {
        return *dir.error();
    }
    // Fewer readable records than announced refuses the archive. More are
    // accepted when the 16-bit count merely wrapped around.
    const std::uint64_t found = cd.members.size();
    if (found < span.records || (found - span.records) % 65536 != 0) {
        return Error{kErrFormat};
    }
    return cd;
}

// Each member's local header, visited in file order through one large
// buffer, turns its offset into the start of its data. A member whose
// header can't be read gets the error's text instead: the returned list
// holds them, and Member::errorIndex points into it.
std::vector<std::string> readLocalHeaders(const FileHandle& f, std::uint64_t fileSize,
                                          MemberList& members) {
    std::vector<std::string> localErrors;
    std::vector<std::uint32_t> order(members.size());
    std::iota(order.begin(), order.end(), 0u);
    auto byOffset = [&members](std::uint32_t a, std::uint32_t b) {
        return members[a].offset < members[b].offset;
    };
    if (!std::is_sorted(order.begin(), order.end(), byOffset)) {
        std::stable_sort(order.begin(), order.end(), byOffset);
    }
    auto fail = [&](Member& m, std::string text) {
        localErrors.push_back(std::move(text));
        m.errorIndex = static_cast<std::uint32_t>(localErrors.size());
    };
    std::vector<unsigned char> window;
    std::uint64_t windowStart = 0;
    std::size_t windowLen = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        Member& m = members[order[k]];
        if (m.offset < 0) {
            fail(m, kErrFormat);
            continue;
        }
        const auto off = static_cast<std::uint64_t>(m.offset);
        if (off < windowStart || off - windowStart + kLocalLen > windowLen) {
            // Refill from this header up to the last following header
            // that still fits in one chunk.
            std::uint64_t want = off + kLocalLen;
            for (std::size_t j = k + 1; j < order.size(); ++j) {
                const std::int64_t o = members[order[j]].offset;
                if (o < 0 || static_cast<std::uint64_t>(o) + kLocalLen - off > kChunk) {
                    break;
                }
                want = std::max(want, static_cast<std::uint64_t>(o) + kLocalLen);
            }
            const std::uint64_t stop = std::min(want, fileSize);
            const std::size_t len = stop > off ? static_cast<std::size_t>(stop - off) : 0;
            if (window.size() < len) {
                window.resize(std::max(len, std::min(kChunk, window.size() * 2)));
            }
            windowStart = off;
            windowLen = 0;
            if (len > 0) {
                auto got = f.pread(asBytes(window.data(), len), off);
                if (!got) {
                    fail(m, std::move(got).error().message);
                    continue;
                }
                windowLen = *got;
            }
        }
        const std::size_t avail = static_cast<std::size_t>(
            std::min<std::uint64_t>(windowLen - (off - windowStart), kLocalLen));
        if (avail < kLocalLen) {
            fail(m, avail == 0 ? kErrEOF : kErrUnexpectedEOF);
            continue;
        }
        const unsigned char* lh = window.data() + (off - windowStart);
        if (le32(lh) != kLocalSignature) {
            fail(m, kErrFormat);
            continue;
        }
        m.offset += static_cast<std::int64_t>(kLocalLen + le16(lh + 26) + le16(lh + 28));
    }
    return localErrors;
}

// The index, in central-directory order (a later key wins). Members whose
// local header failed are logged with the error alone; directories are
// left out silently, zip64-sized members with a warning.
Result<IndexedArchive> buildIndex(const std::string& path, const CentralDirectory& cd,
                                  const std::vector<std::string>& localErrors) {
    auto files = std::make_shared<EntryMap>();
    files->reserve(cd.members.size(), cd.names.size());
    std::string key;
    for (const Member& m : cd.members) {
        const std::string_view name(cd.names.data() + m.nameOffset, m.nameLength);
        if (m.errorIndex != 0) {
            log::line(localErrors[m.errorIndex - 1]);
            continue;
        }
        if (m.directory) {
            continue;
        }
        if (m.compressedSize == kZip64Marker32 || m.uncompressedSize == kZip64Marker32) {
            std::string w = "WARNING: skipping oversize file \"";
            w.append(name).append("\" in \"").append(path).append("\"");
            log::line(w);
            continue;
        }
        PakFileEntry e;
        e.offset = m.offset;
        e.size = m.compressedSize;
        e.filecrc = m.crc;
        e.filelen = m.uncompressedSize;
        e.mtime = m.mtime;
        e.method = m.method;
        normalizeNameInto(key, name);
        if (auto added = files->append(key, e); !added) {
            return std::move(added).error();
        }
    }
    files->index(); // equal keys: the later member wins
    files->shrinkToFit();
    return IndexedArchive{path, std::move(files)};
}

} // namespace

Result<IndexedArchive> scanzip(const std::string& path) {
    // Only a regular file, opened without waiting (a FIFO would hold up the scan).
    auto opened = FileHandle::openRegular(path);
    if (!opened) {
        return std::move(opened).error();
    }
    const FileHandle& f = *opened;
    auto fileSize = f.size();
    if (!fileSize) {
        return std::move(fileSize).error();
    }
    auto span = locateDirectory(f, *fileSize);
    if (!span) {
        return std::move(span).error();
    }
    auto cd = readCentralDirectory(f, *span);
    if (!cd) {
        return std::move(cd).error();
    }
    const std::vector<std::string> localErrors = readLocalHeaders(f, *fileSize, cd->members);
    opened->reset(); // nothing more is read from the archive
    return buildIndex(path, *cd, localErrors);
}

} // namespace lumbra
