#include "common/file_handle.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumbra {

std::string errnoText(int errnum) {
    char buf[128];
    // GNU strerror_r returns the message pointer.
    const char* msg = ::strerror_r(errnum, buf, sizeof buf);
    std::string s = msg;
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
        s[0] = static_cast<char>(s[0] + 32);
    }
    return s;
}

Error systemError(std::string_view op, std::string_view path, int errnum) {
    std::string m;
    m.append(op).append(" ").append(path).append(": ").append(errnoText(errnum));
    return Error{std::move(m), errnum};
}

bool isResourceError(const Error& e) noexcept {
    switch (e.code) {
    case 0:
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG:
    case EISDIR:
    case ENXIO:
    case ENODEV:
    case EOVERFLOW:
    case EINVAL:
        return false;
    default:
        return true; // EMFILE, ENFILE, ENOMEM, EIO, ENOBUFS, ESTALE, ...
    }
}

Result<FileHandle> FileHandle::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return systemError("open", path, ENOENT);
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return systemError("open", path, errno);
    }
    return FileHandle(fd);
}

namespace {

FileIdentity identityOf(const struct stat& st) noexcept {
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    id.mtimeNanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return id;
}

} // namespace

std::optional<FileIdentity> fileIdentity(const std::string& path) noexcept {
    struct stat st {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return identityOf(st);
}

Result<FileHandle> FileHandle::openRegular(const std::string& path, FileIdentity& identity) {
    if (path.find('\0') != std::string::npos) {
        return systemError("open", path, ENOENT);
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return systemError("open", path, errno);
    }
    FileHandle f(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return Error{"open " + path + ": not a regular file"};
    }
    identity = identityOf(st);
    // O_NONBLOCK stays: it has no effect on reads from a regular file
    // (pread, and sendfile, which ignores it on the file it reads), and
    // clearing it would cost a system call on every archive request.
    return f;
}

Result<FileHandle> FileHandle::openRegular(const std::string& path) {
    FileIdentity ignored;
    return openRegular(path, ignored);
}

Result<std::uint64_t> FileHandle::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return systemError("stat", "", errno);
    }
    return static_cast<std::uint64_t>(st.st_size);
}

bool FileHandle::isRegular() const noexcept {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> FileHandle::regularSize() const noexcept {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<FileIdentity> FileHandle::regularIdentity() const noexcept {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return identityOf(st);
}

Result<std::size_t> FileHandle::pread(std::span<std::byte> out, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error{"read: " + errnoText(errno)};
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

FileHandle FileHandle::share() {
    if (fd_ < 0) {
        return FileHandle();
    }
    if (owners_ == nullptr) {
        owners_ = new Owners(2);
    } else {
        owners_->fetch_add(1, std::memory_order_relaxed);
    }
    return FileHandle(fd_, owners_);
}

bool FileHandle::release() noexcept {
    Owners* owners = owners_;
    owners_ = nullptr;
    if (owners == nullptr) {
        return true;
    }
    if (owners->fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return false;
    }
    delete owners;
    return true;
}

Result<void> FileHandle::close() noexcept {
    if (fd_ < 0) {
        return Error{"invalid argument"};
    }
    int fd = fd_;
    fd_ = -1;
    if (!release()) {
        return {};
    }
    if (::close(fd) != 0 && errno != EINTR) {
        return Error{"close: " + errnoText(errno)};
    }
    return {};
}

void FileHandle::closeNow() noexcept {
    if (release()) {
        ::close(fd_);
    }
    fd_ = -1;
}

namespace {
struct DirCloser {
    DIR* d;
    ~DirCloser() {
        if (d != nullptr) {
            ::closedir(d);
        }
    }
};
} // namespace

Result<std::vector<std::string>> listDirectory(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return systemError("open", path, ENOENT);
    }
    DirCloser dir{::opendir(path.c_str())};
    if (dir.d == nullptr) {
        return systemError("open", path, errno);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(dir.d);
        if (e == nullptr) {
            if (errno != 0) {
                return systemError("readdirent", path, errno);
            }
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        names.emplace_back(e->d_name);
    }
    return names;
}

Result<std::string> readWholeFile(const std::string& path) {
    auto f = FileHandle::open(path);
    if (!f) {
        return std::move(f).error();
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f->fd(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError("read", path, errno);
        }
        if (n == 0) {
            break;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

} // namespace lumbra
