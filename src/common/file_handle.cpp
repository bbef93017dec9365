/*
 * Opens, examines, reads and closes files through the platform calls, turning their error numbers
 * into Error values with readable text. A FileHandle holds one descriptor, and handles made by
 * share() hold the same one, with a shared count deciding which of them really closes it. The path
 * functions refuse names with an embedded NUL before the platform sees them, and status results
 * are reduced to a FileIdentity by which a file can be compared.
 */
#include "common/file_handle.hpp"

#include <cerrno>

namespace lumbra {

std::string errnoText(int errnum) {
    return platform::errorText(errnum);
}

// The number travels in the Error beside the text, so isResourceError() can sort failures without
// parsing messages.
Error systemError(std::string_view op, std::string_view path, int errnum) {
    std::string m;
    m.append(op).append(" ").append(path).append(": ").append(errnoText(errnum));
    return Error{std::move(m), errnum};
}

// The listed codes concern the path or the file itself; a number not listed counts as a resource
// error.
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
    // c_str() would end at the NUL, so "a\0b" would open "a", a different file.
    if (path.find('\0') != std::string::npos) {
        return systemError("open", path, ENOENT);
    }
    FileHandle::Native fd = platform::kNoFile;
    if (const int e = platform::openReadOnly(path.c_str(), false, fd); e != 0) {
        return systemError("open", path, e);
    }
    return FileHandle(fd);
}

namespace {

FileIdentity identityOf(const platform::FileStatus& st) noexcept {
    FileIdentity id;
    id.device = st.device;
    id.inode = st.inode;
    id.size = st.size;
    id.mtime = st.mtime;
    id.mtimeNanos = st.mtimeNanos;
    return id;
}

} // namespace

std::optional<FileIdentity> fileIdentity(const std::string& path) noexcept {
    platform::FileStatus st;
    if (path.find('\0') != std::string::npos || platform::statusOfPath(path.c_str(), st) != 0) {
        return std::nullopt;
    }
    return identityOf(st);
}

Result<FileHandle> FileHandle::openRegular(const std::string& path, FileIdentity& identity) {
    if (path.find('\0') != std::string::npos) {
        return systemError("open", path, ENOENT);
    }
    FileHandle::Native fd = platform::kNoFile;
    // With a plain open, a FIFO would block here until a writer came, before its type could be
    // checked below.
    if (const int e = platform::openReadOnly(path.c_str(), true, fd); e != 0) {
        return systemError("open", path, e);
    }
    FileHandle f(fd);
    platform::FileStatus st;
    // Asks the descriptor, not the path, so the identity belongs to the file opened even if the
    // path is replaced meanwhile.
    if (platform::statusOf(fd, st) != 0 || !st.regular) {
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
    platform::FileStatus st;
    if (const int e = platform::statusOf(fd_, st); e != 0) {
        return systemError("stat", "", e);
    }
    return st.size;
}

bool FileHandle::isRegular() const noexcept {
    platform::FileStatus st;
    return platform::statusOf(fd_, st) == 0 && st.regular;
}

std::optional<std::uint64_t> FileHandle::regularSize() const noexcept {
    platform::FileStatus st;
    if (platform::statusOf(fd_, st) != 0 || !st.regular) {
        return std::nullopt;
    }
    return st.size;
}

std::optional<FileIdentity> FileHandle::regularIdentity() const noexcept {
    platform::FileStatus st;
    if (platform::statusOf(fd_, st) != 0 || !st.regular) {
        return std::nullopt;
    }
    return identityOf(st);
}

// Repeats short reads, so a count below out.size() means end of file: 100 bytes asked at offset
// 950 of a 1000-byte file gives 50, then 0, and returns 50. An error discards what was read before
// it.
Result<std::size_t> FileHandle::pread(std::span<std::byte> out, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::int64_t n =
            platform::readAt(fd_, out.data() + done, out.size() - done, offset + done);
        if (n < 0) {
            return Error{"read: " + errnoText(static_cast<int>(-n))};
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// A null owners_ means a sole owner; the first share starts the count at 2, for this handle and
// the new one. That write to owners_ is unsynchronized, so one handle must not be shared from two
// threads at once.
FileHandle FileHandle::share() {
    if (fd_ == platform::kNoFile) {
        return FileHandle();
    }
    if (owners_ == nullptr) {
        owners_ = new Owners(2);
    } else {
        owners_->fetch_add(1, std::memory_order_relaxed);
    }
    return FileHandle(fd_, owners_);
}

// True tells the caller to close the descriptor. With two owners the first fetch_sub returns 2 and
// yields false, the second returns 1 and frees the count.
bool FileHandle::dropOwner() noexcept {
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
    if (fd_ == platform::kNoFile) {
        return Error{"invalid argument"};
    }
    const Native fd = fd_;
    // Cleared before closing, so a second close() reports an error instead of closing a descriptor
    // number since reused.
    fd_ = platform::kNoFile;
    if (!dropOwner()) {
        return {};
    }
    if (const int e = platform::closeFile(fd); e != 0) {
        return Error{"close: " + errnoText(e)};
    }
    return {};
}

void FileHandle::closeNow() noexcept {
    if (dropOwner()) {
        (void)platform::closeFile(fd_);
    }
    fd_ = platform::kNoFile;
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return systemError("open", path, ENOENT);
    }
    std::vector<std::string> names;
    const char* op = "open";
    if (const int e = platform::listDirectory(path.c_str(), names, op); e != 0) {
        return systemError(op, path, e);
    }
    return names;
}

// Reads until a read returns 0 instead of trusting a reported size, so a file that grows meanwhile
// is still read to its end.
Result<std::string> readWholeFile(const std::string& path) {
    auto f = FileHandle::open(path);
    if (!f) {
        return std::move(f).error();
    }
    std::string data;
    char buf[65536];
    for (;;) {
        const std::int64_t n = platform::readNext(f->fd(), buf, sizeof buf);
        if (n < 0) {
            return systemError("read", path, static_cast<int>(-n));
        }
        if (n == 0) {
            break;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

} // namespace lumbra
