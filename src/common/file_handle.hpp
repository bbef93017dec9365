#pragma once

// Read-only files and directory listings. Error texts follow the form
// "open <path>: <reason>" so they can be logged as they are.

#include "common/result.hpp"
#include "platform/files.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

// What a file was when it was looked at: where it lives, its size and when
// it last changed. A file replaced (by rename or a new file under the name),
// truncated, appended to or rewritten differs in at least one of these; it
// also identifies the file's content to caches.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0; // seconds since 1970 UTC
    std::uint32_t mtimeNanos = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) noexcept = default;
};

// The identity of the file at `path` (following links); nothing when it
// cannot be examined.
std::optional<FileIdentity> fileIdentity(const std::string& path) noexcept;

// Owns one read-only descriptor (a HANDLE on Windows); move-only; closes
// in the destructor. A handle can be shared: every share() is another
// owner of the same descriptor, and the last owner to let go closes it.
class FileHandle {
public:
    using Native = platform::NativeFile;

    FileHandle() noexcept = default;
    explicit FileHandle(Native fd) noexcept : fd_(fd) {}
    FileHandle(FileHandle&& o) noexcept : fd_(o.fd_), owners_(o.owners_) {
        o.fd_ = platform::kNoFile;
        o.owners_ = nullptr;
    }
    FileHandle& operator=(FileHandle&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            owners_ = o.owners_;
            o.fd_ = platform::kNoFile;
            o.owners_ = nullptr;
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    // Opens `path` read-only. A path holding a NUL byte never reaches the
    // file system and fails as "no such file or directory".
    static Result<FileHandle> open(const std::string& path);
    // Opens `path` read-only only if it is a regular file; anything else
    // fails as "open <path>: not a regular file". A FIFO, socket or device
    // is never waited on: opening a FIFO without a writer would block. The
    // descriptor keeps O_NONBLOCK, which regular files ignore.
    static Result<FileHandle> openRegular(const std::string& path);
    // The same, filling `identity` from the fstat that checks the type.
    static Result<FileHandle> openRegular(const std::string& path, FileIdentity& identity);

    bool isOpen() const noexcept { return fd_ != platform::kNoFile; }
    Native fd() const noexcept { return fd_; }
    // Gives the descriptor up to a new owner (an event loop's descriptor);
    // only for a handle that was never shared.
    Native release() noexcept {
        const Native fd = fd_;
        fd_ = platform::kNoFile;
        return fd;
    }

    // Another owner of this open file (nothing when it is not open): no
    // system call, the descriptor stays open until every owner has let go.
    // Owners may live on different threads.
    FileHandle share();

    // Size of the open file in bytes.
    Result<std::uint64_t> size() const;
    // True for a regular file (not a directory, device or pipe).
    bool isRegular() const noexcept;
    // The size of a regular file, from one fstat; nothing for anything else
    // or when the file cannot be examined.
    std::optional<std::uint64_t> regularSize() const noexcept;
    // The identity of a regular file, from one fstat; nothing for anything
    // else or when the file cannot be examined.
    std::optional<FileIdentity> regularIdentity() const noexcept;

    // Reads up to out.size() bytes at `offset`; fewer only at end of file.
    Result<std::size_t> pread(std::span<std::byte> out, std::uint64_t offset) const;

    // Closes now and reports the result; "invalid argument" when not open.
    // A shared handle lets go; the descriptor closes with its last owner.
    Result<void> close() noexcept;
    // Moves and destruction of handles that hold nothing (most of them, on
    // the request path) stay inline.
    void reset() noexcept {
        if (fd_ != platform::kNoFile) {
            closeNow();
        }
    }

private:
    // The number of owners of a shared descriptor.
    using Owners = std::atomic<std::uint32_t>;
    FileHandle(Native fd, Owners* owners) noexcept : fd_(fd), owners_(owners) {}
    // Lets go of the descriptor: true when this was its last owner.
    bool dropOwner() noexcept;
    void closeNow() noexcept;

    Native fd_ = platform::kNoFile;
    Owners* owners_ = nullptr; // null: the only owner
};

// "<op> <path>: <strerror(errnum)>" with the lower-case reason text; the
// error's code is `errnum`.
Error systemError(std::string_view op, std::string_view path, int errnum);

// True when a failure says nothing about the name that was opened: the
// system ran short (descriptors, memory) or the device failed, and the same
// open may well succeed later. Not for ENOENT, ENOTDIR, EACCES, EPERM, ELOOP,
// ENAMETOOLONG and their kin, nor for an error without a system cause (a
// file that is not a regular one).
bool isResourceError(const Error& e) noexcept;
std::string errnoText(int errnum);

// All names in the directory (no "." or ".."), in the file system's order.
Result<std::vector<std::string>> listDirectory(const std::string& path);

// Reads a whole file into memory (configuration files).
Result<std::string> readWholeFile(const std::string& path);

} // namespace lumbra
