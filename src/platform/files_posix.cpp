/*
 * Serves the file interface with plain POSIX calls and hands errno back as a return value. Both
 * status functions go through one conversion from struct stat. The two reads retry after a signal
 * and fold count and error into one signed result, while a directory listing appends to the
 * caller's vector as it goes.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumbra::platform {
namespace {

void fill(const struct stat& st, FileStatus& out) noexcept {
    out.regular = S_ISREG(st.st_mode);
    out.directory = S_ISDIR(st.st_mode);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    // A negative size would turn into a huge unsigned one, so it becomes 0.
    out.size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
    out.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    out.mtimeNanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
}

// Closes the directory on every way out of listDirectory, including an exception while a name is
// being added.
struct DirCloser {
    DIR* d;
    ~DirCloser() {
        if (d != nullptr) {
            ::closedir(d);
        }
    }
};

} // namespace

int openReadOnly(const char* path, bool regularOnly, NativeFile& out) noexcept {
    const int flags = O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK | O_NOCTTY : 0);
    int fd;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return errno;
    }
    // Written only on success; after an error the caller's value is untouched.
    out = fd;
    return 0;
}

int closeFile(NativeFile f) noexcept {
    // EINTR still releases the descriptor on Linux; retrying could close another file.
    if (::close(f) != 0 && errno != EINTR) {
        return errno;
    }
    return 0;
}

int statusOf(NativeFile f, FileStatus& out) noexcept {
    struct stat st {};
    if (::fstat(f, &st) != 0) {
        return errno;
    }
    fill(st, out);
    return 0;
}

int statusOfPath(const char* path, FileStatus& out) noexcept {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return errno;
    }
    fill(st, out);
    return 0;
}

std::int64_t readAt(NativeFile f, void* data, std::size_t n, std::uint64_t offset) noexcept {
    for (;;) {
        const ssize_t got = ::pread(f, data, n, static_cast<off_t>(offset));
        if (got >= 0) {
            return got;
        }
        // Only an interrupted call loops. A short count is returned as it is, so a caller that
        // needs all `n` bytes has to call again with an advanced offset.
        if (errno != EINTR) {
            return -errno;
        }
    }
}

std::int64_t readNext(NativeFile f, void* data, std::size_t n) noexcept {
    for (;;) {
        const ssize_t got = ::read(f, data, n);
        if (got >= 0) {
            return got;
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

int listDirectory(const char* path, std::vector<std::string>& names, const char*& failedOp) {
    failedOp = "open";
    DirCloser dir{::opendir(path)};
    if (dir.d == nullptr) {
        return errno;
    }
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared on each round because adding a name may have changed it.
        errno = 0;
        struct dirent* e = ::readdir(dir.d);
        if (e == nullptr) {
            if (errno != 0) {
                failedOp = "readdirent";
                // Names read before the failure stay in `names`.
                return errno;
            }
            return 0;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        names.emplace_back(e->d_name);
    }
}

std::string errorText(int errnum) {
    char buf[128];
    // GNU strerror_r returns the message pointer.
    const char* msg = ::strerror_r(errnum, buf, sizeof buf);
    std::string s = msg;
    // Lowers an ASCII capital only: 'N' (78) becomes 'n' (110), and text starting otherwise is
    // kept.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
        s[0] = static_cast<char>(s[0] + 32);
    }
    return s;
}

} // namespace lumbra::platform
