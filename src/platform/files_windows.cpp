/*
 * Provides the errno-based file interface on top of Win32. UTF-8 paths are widened on the way in,
 * handles travel as integers, and Windows error codes are translated on the way out. Opening for
 * reading and asking a path's status share one CreateFileW wrapper, and the path status is the
 * handle status of a briefly opened handle. A listing checks the path's status first, then walks a
 * wildcard search and narrows the names back to UTF-8. The last error is read right after the
 * failing call, since a later API call may replace it.
 */
#include "platform/files.hpp"
#include "platform/windows_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <windows.h>
#include <winsock2.h>

namespace lumbra::platform {
namespace {

// The path as Windows' wide-character calls want it; empty when the UTF-8
// text is not valid.
std::wstring widen(const char* path) {
    // Length -1 makes the count include the terminator. Invalid UTF-8 gives 0; an empty path gives
    // 1 and also ends up as an empty string, so callers answer ENOENT for both.
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (n <= 0) {
        return {};
    }
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, w.data(), n);
    // Drops the terminator that was counted: "abc" converts as 4 characters and is cut to 3.
    w.resize(static_cast<std::size_t>(n - 1));
    return w;
}

// With no error flag set, an unpaired surrogate in a name is replaced instead of failing the
// conversion.
std::string narrow(const wchar_t* name) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return {};
    }
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, name, -1, s.data(), n, nullptr, nullptr);
    s.resize(static_cast<std::size_t>(n - 1));
    return s;
}

HANDLE handleOf(NativeFile f) noexcept {
    return reinterpret_cast<HANDLE>(f);
}

// Windows counts 100 ns steps since 1601.
constexpr std::uint64_t kEpochOffset = 116444736000000000ULL;

// Call it directly after the failing API call, before anything else can overwrite the thread's
// last error.
int lastError() noexcept {
    return errnoOfWindowsError(::GetLastError());
}

// Opens with every sharing mode, so that an archive being read can still be
// replaced or deleted, as on POSIX; directories open too (for their status).
HANDLE openShared(const std::wstring& path, DWORD access) noexcept {
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS; without it, statusOfPath
    // and therefore listDirectory would fail on directories.
    return ::CreateFileW(path.c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

} // namespace

// Folds many Windows codes into few errno values. No code maps to 0, so a caller that has seen a
// call fail cannot report success by accident.
int errnoOfWindowsError(unsigned long code) noexcept {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_PATHNAME:
    case ERROR_NO_MORE_FILES:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    // A file held by another process in a conflicting way is reported like a denied one.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    default:
        return EIO;
    }
}

// Unlike the file mapping above, an unlisted code passes through unchanged instead of becoming
// EIO, so its number is kept.
int errnoOfSocketError(int code) noexcept {
    switch (code) {
    case WSAEWOULDBLOCK:
        return EWOULDBLOCK;
    case WSAEINTR:
        return EINTR;
    case WSAEADDRINUSE:
        return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
        return EAFNOSUPPORT;
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAECONNRESET:
        return ECONNRESET;
    case WSAECONNABORTED:
        return ECONNABORTED;
    case WSAENETDOWN:
        return ENETDOWN;
    case WSAENETUNREACH:
        return ENETUNREACH;
    case WSAEHOSTUNREACH:
        return EHOSTUNREACH;
    case WSAENOBUFS:
        return ENOBUFS;
    case WSAEMFILE:
        return EMFILE;
    case WSAENOTCONN:
        return ENOTCONN;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAEACCES:
        return EACCES;
    case WSAEINVAL:
        return EINVAL;
    case WSAENOTSOCK:
        return ENOTSOCK;
    case WSAEOPNOTSUPP:
        return EOPNOTSUPP;
    // Sending after the sending side was shut down is EPIPE on POSIX.
    case WSAESHUTDOWN:
        return EPIPE;
    default:
        return code;
    }
}

int openReadOnly(const char* path, bool /*regularOnly*/, NativeFile& out) noexcept {
    // Widening allocates, and an exception leaving a noexcept function would end the process, so
    // it becomes ENOMEM.
    try {
        const std::wstring w = widen(path);
        if (w.empty()) {
            return ENOENT;
        }
        HANDLE h = openShared(w, GENERIC_READ);
        if (h == INVALID_HANDLE_VALUE) {
            return lastError();
        }
        out = reinterpret_cast<NativeFile>(h);
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

int closeFile(NativeFile f) noexcept {
    return ::CloseHandle(handleOf(f)) ? 0 : lastError();
}

int statusOf(NativeFile f, FileStatus& out) noexcept {
    const HANDLE h = handleOf(f);
    // Cleared first because the early return below reports success with these defaults: neither
    // regular nor directory.
    out = {};
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        return 0; // a console, pipe or device: not a regular file
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        return lastError();
    }
    out.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.regular = !out.directory;
    out.device = info.dwVolumeSerialNumber;
    // Each high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    out.inode = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    out.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    const std::uint64_t t = std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
                            info.ftLastWriteTime.dwLowDateTime;
    // In 100 ns steps: 15000000 is 1 second with 5000000 steps left, which makes 500000000
    // nanoseconds.
    const std::int64_t since1970 = static_cast<std::int64_t>(t - kEpochOffset);
    out.mtime = since1970 / 10000000;
    out.mtimeNanos = static_cast<std::uint32_t>(since1970 % 10000000) * 100;
    return 0;
}

int statusOfPath(const char* path, FileStatus& out) noexcept {
    try {
        const std::wstring w = widen(path);
        if (w.empty()) {
            return ENOENT;
        }
        // Access 0 asks for metadata only, so the status can be had without the right to read the
        // contents.
        HANDLE h = openShared(w, 0);
        if (h == INVALID_HANDLE_VALUE) {
            return lastError();
        }
        const int r = statusOf(reinterpret_cast<NativeFile>(h), out);
        ::CloseHandle(h);
        return r;
    } catch (...) {
        return ENOMEM;
    }
}

std::int64_t readAt(NativeFile f, void* data, std::size_t n, std::uint64_t offset) noexcept {
    // On a handle opened for synchronous use this structure only carries the offset; the call
    // still waits. Offset 0x100000010 splits into Offset 0x10 and OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // ReadFile takes a 32-bit length. Uncapped, a request of exactly 4 GiB would narrow to 0 and
    // its empty result would look like end of file; capped, it is a short read of at most 1 GiB.
    const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!::ReadFile(handleOf(f), data, want, &got, &at)) {
        const DWORD e = ::GetLastError();
        // A positional read starting at or past the end fails with this code, where POSIX returns
        // 0.
        if (e == ERROR_HANDLE_EOF) {
            return 0;
        }
        return -errnoOfWindowsError(e);
    }
    return got;
}

std::int64_t readNext(NativeFile f, void* data, std::size_t n) noexcept {
    const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!::ReadFile(handleOf(f), data, want, &got, nullptr)) {
        const DWORD e = ::GetLastError();
        // A pipe whose writer has gone is end of input, as with POSIX read. It has to be caught
        // before the translation, which would make it EPIPE.
        if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) {
            return 0;
        }
        return -errnoOfWindowsError(e);
    }
    return got;
}

int listDirectory(const char* path, std::vector<std::string>& names, const char*& failedOp) {
    failedOp = "open";
    std::wstring pattern = widen(path);
    if (pattern.empty()) {
        return ENOENT;
    }
    // A file is not listed as a directory of one.
    FileStatus st;
    if (const int e = statusOfPath(path, st); e != 0) {
        return e;
    }
    if (!st.directory) {
        return ENOTDIR;
    }
    // "C:\data" becomes "C:\data\*", and a path that already ends in a separator does not get a
    // second one.
    if (pattern.back() != L'\\' && pattern.back() != L'/') {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    // FindExInfoBasic leaves out the short 8.3 names, which are not used here.
    HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                  nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        // The directory is known to exist by now, so no match means it is empty, as a drive root
        // without "." and ".." entries can be.
        return e == ERROR_FILE_NOT_FOUND ? 0 : errnoOfWindowsError(e);
    }
    // Created only after the handle proved valid; it also ends the search if adding a name throws.
    struct Closer {
        HANDLE h;
        ~Closer() { ::FindClose(h); }
    } closer{h};
    // The opening call has already filled `found` with the first entry, so each round uses the
    // entry before fetching the next.
    for (;;) {
        if (std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0) {
            names.push_back(narrow(found.cFileName));
        }
        if (!::FindNextFileW(h, &found)) {
            const DWORD e = ::GetLastError();
            // The end of the listing arrives as an error code; other codes are real failures, and
            // the names gathered so far stay in `names`.
            if (e == ERROR_NO_MORE_FILES) {
                return 0;
            }
            failedOp = "readdirent";
            return errnoOfWindowsError(e);
        }
    }
}

std::string errorText(int errnum) {
    // msvcrt knows the classic values only; the socket ones are named here
    // as POSIX systems name them.
    switch (errnum) {
    case EADDRINUSE:
        return "address already in use";
    case EADDRNOTAVAIL:
        return "cannot assign requested address";
    case EAFNOSUPPORT:
        return "address family not supported by protocol";
    case ECONNREFUSED:
        return "connection refused";
    case ECONNRESET:
        return "connection reset by peer";
    case ECONNABORTED:
        return "software caused connection abort";
    case ENETUNREACH:
        return "network is unreachable";
    case EHOSTUNREACH:
        return "no route to host";
    case ENOBUFS:
        return "no buffer space available";
    case ENOTCONN:
        return "transport endpoint is not connected";
    case ETIMEDOUT:
        return "connection timed out";
    case EWOULDBLOCK:
        return "resource temporarily unavailable";
    case ENOTSOCK:
        return "socket operation on non-socket";
    case EOPNOTSUPP:
        return "operation not supported";
    default:
        break;
    }
    std::string s = std::strerror(errnum);
    // Lowers a leading ASCII capital to match the texts above: "No such file or directory" starts
    // with 'n' afterwards.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
        s[0] = static_cast<char>(s[0] + 32);
    }
    return s;
}

} // namespace lumbra::platform
