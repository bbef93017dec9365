#pragma once

// Reader for PAK archives: a 12-byte header ("PACK", directory offset,
// directory length) and a directory of 64-byte records (56-byte name, data
// offset, data length), all integers little-endian. This package stands
// alone: it uses only the standard library and the POSIX file calls.

#include "platform/files.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbra::pak999999 {

// An error text as the user sees it: "pak: bad ident", "unexpected EOF", ...
struct Error {
    std::string message;
};

// On-disk header at offset 0.
struct pakHeader {
    std::uint32_t Ident = 0; // 0x4b434150, the bytes "PACK"
    std::uint32_t Dirofs = 0;
    std::uint32_t Dirlen = 0; // a multiple of 64
};

// On-disk directory record.
struct pakEntry {
    char Name[56] = {};
    std::uint32_t Filepos = 0;
    std::uint32_t Filelen = 0;
};

inline constexpr std::uint32_t kIdent = 0x4b434150;
inline constexpr std::uint32_t kMaxFiles = 999999;
inline constexpr std::uint32_t kMaxOffset = 0x7fffffff;

class Reader;
struct OpenResult;

// One directory entry. `pak` points back at the Reader holding it.
struct File {
    std::string Name; // bytes before the first NUL, or all 56
    std::uint32_t Filepos = 0;
    std::uint32_t Filelen = 0;
    const Reader* pak = nullptr;
};

// A bounded reader over [0, size) of an open file; reads never see bytes
// beyond the size taken when the archive was opened.
class SectionReader {
public:
    SectionReader() = default;
    SectionReader(platform::NativeFile fd, std::string name, std::uint64_t size)
        : fd_(fd), name_(std::move(name)), size_(size) {}

    std::uint64_t size() const noexcept { return size_; }

    // Reads up to `len` bytes at `offset`; fewer only at the end of the
    // section. Errors carry "read <name>: <reason>".
    std::optional<Error> readAt(void* out, std::size_t len, std::uint64_t offset,
                                std::size_t& got) const;

    // Reads exactly `len` bytes: "EOF" when none were available,
    // "unexpected EOF" when only some were.
    std::optional<Error> readFull(void* out, std::size_t len, std::uint64_t offset) const;

private:
    platform::NativeFile fd_ = platform::kNoFile;
    std::string name_;
    std::uint64_t size_ = 0;
};

// The validated header and the whole directory in order (duplicates kept).
class Reader {
public:
    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::vector<pak999999::File> File;
    SectionReader section;
};

// A Reader plus the archive file, which it owns. Heap-allocated by
// OpenReader so the entries' back-references stay valid.
class ReadCloser {
public:
    ReadCloser() = default;
    ReadCloser(const ReadCloser&) = delete;
    ReadCloser& operator=(const ReadCloser&) = delete;
    ~ReadCloser();

    // Closes the archive file and reports the result; "invalid argument"
    // when there is no open file (never opened, or already closed).
    std::optional<Error> Close();

    pak999999::Reader Reader;

private:
    friend OpenResult OpenReader(const std::string& name);
    platform::NativeFile fd_ = platform::kNoFile;
    std::string name_;
};

// Exactly one of `reader` and `error` is set.
struct OpenResult {
    std::unique_ptr<ReadCloser> reader;
    std::optional<Error> error;
};

// Opens `name` read-only, validates the header and loads every directory
// entry. On any failure the file is closed before the error is returned:
// "open <name>: <reason>", "EOF", "unexpected EOF", "pak: bad ident",
// "pak: bad directory length", "pak: too many files",
// "pak: bad directory offset", "pak: bad file length",
// "pak: bad file position", or "read <name>: <reason>".
OpenResult OpenReader(const std::string& name);

// The same validation as OpenReader, streamed: the header is checked when
// the scanner opens, entries are read through a bounded buffer and handed
// out one at a time, so a huge directory never lives in memory whole.
class DirectoryScanner {
public:
    DirectoryScanner() = default;
    DirectoryScanner(const DirectoryScanner&) = delete;
    DirectoryScanner& operator=(const DirectoryScanner&) = delete;
    DirectoryScanner(DirectoryScanner&& o) noexcept;
    DirectoryScanner& operator=(DirectoryScanner&& o) noexcept;
    ~DirectoryScanner();

    // Opens the file and validates the header (steps up to the directory
    // offset check). On failure the file is already closed.
    std::optional<Error> open(const std::string& name);

    // Number of directory entries (Dirlen / 64).
    std::uint32_t count() const noexcept { return count_; }
    const pakHeader& header() const noexcept { return header_; }

    struct Entry {
        std::string_view Name; // valid until the next call to next()
        std::uint32_t Filepos = 0;
        std::uint32_t Filelen = 0;
    };

    // Reads and validates the next entry. Returns false at the end of the
    // directory or on failure; error() tells which.
    bool next(Entry& out);
    const std::optional<Error>& error() const noexcept { return error_; }

    // Closes the archive file; "invalid argument" when it is not open.
    std::optional<Error> close();

    // Hands the open file over to the caller (OpenReader keeps it open).
    platform::NativeFile releaseFd() noexcept;
    const SectionReader& section() const noexcept { return section_; }

private:
    bool fill();

    platform::NativeFile fd_ = platform::kNoFile;
    std::string name_;
    SectionReader section_;
    pakHeader header_;
    std::uint32_t count_ = 0;
    std::uint32_t done_ = 0;
    std::uint64_t nextOffset_ = 0; // file offset of the first unbuffered entry
    std::vector<unsigned char> buf_;
    std::size_t bufPos_ = 0;
    std::size_t bufLen_ = 0;
    std::optional<Error> error_;
};

} // namespace lumbra::pak999999
