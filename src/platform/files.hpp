#pragma once

// Files and directories as the operating system has them: a read-only
// handle, its status, positional reads and directory listings. Failures
// are reported as errno values on every platform (Windows' own codes are
// translated), so callers keep one set of error texts and tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumbra::platform {

// A file descriptor on POSIX, a HANDLE on Windows.
#ifdef _WIN32
using NativeFile = std::intptr_t;
#else
using NativeFile = int;
#endif
inline constexpr NativeFile kNoFile = -1;

struct FileStatus {
    bool regular = false;
    bool directory = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0; // the file's index on its volume on Windows
    std::uint64_t size = 0;
    std::int64_t mtime = 0; // seconds since 1970 UTC
    std::uint32_t mtimeNanos = 0;
};

// Opens `path` (UTF-8) for reading; 0 or an errno value. `regularOnly`
// also keeps a FIFO or device from being waited on (O_NONBLOCK, O_NOCTTY);
// the caller still checks the type. The handle is not inherited.
int openReadOnly(const char* path, bool regularOnly, NativeFile& out) noexcept;
// Closes `f`; 0 or an errno value (the handle is released either way).
int closeFile(NativeFile f) noexcept;
// 0 or an errno value.
int statusOf(NativeFile f, FileStatus& out) noexcept;
// The status of the file at `path`, following links; 0 or an errno value.
int statusOfPath(const char* path, FileStatus& out) noexcept;
// Reads up to `n` bytes at `offset` (interrupted calls retried): the byte
// count (0 at end of file) or minus an errno value. Does not use or move a
// shared file position that other readers rely on.
std::int64_t readAt(NativeFile f, void* data, std::size_t n, std::uint64_t offset) noexcept;
// Reads up to `n` bytes from the current position: as readAt.
std::int64_t readNext(NativeFile f, void* data, std::size_t n) noexcept;

// The names in directory `path`, without "." and "..", in the file system's
// order. 0, or an errno value with `failedOp` naming the step ("open",
// "readdirent").
int listDirectory(const char* path, std::vector<std::string>& names, const char*& failedOp);

// The lower-case text of an errno value ("no such file or directory").
std::string errorText(int errnum);

// The separator of the platform's paths: '/' or '\\'.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

} // namespace lumbra::platform
