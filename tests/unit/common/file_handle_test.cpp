#include "common/file_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace lumbra {
namespace {

// Only regular files are opened for serving; a FIFO with no writer, a
// directory, a socket or a device is refused at once instead of blocking
// the worker or sending a body that can never be read.
TEST(FileHandleOpenRegular, RefusesEverythingButRegularFilesWithoutWaiting) {
    test::TempDir dir;
    const std::string file = dir.write("file.bin", "0123456789");
    const std::string fifo = dir.str() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sub = dir.str() + "/sub";
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    const std::string sock = dir.str() + "/sock";
    FileHandle sockOwner(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(sockOwner.isOpen());
    const int s = sockOwner.fd();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    sock.copy(addr.sun_path, sock.size());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        std::string path;
        std::string error; // empty: opens
    } const kCases[] = {
        {file, ""},
        {fifo, "open " + fifo + ": not a regular file"},
        {sub, "open " + sub + ": not a regular file"},
        {sock, "open " + sock + ": no such device or address"},
        {"/dev/null", "open /dev/null: not a regular file"},
        {dir.str() + "/missing", "open " + dir.str() + "/missing: no such file or directory"},
        {file + std::string(1, '\0') + "x",
         "open " + file + std::string(1, '\0') + "x: no such file or directory"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        auto f = FileHandle::openRegular(c.path);
        if (c.error.empty()) {
            ASSERT_TRUE(f.has_value());
            EXPECT_TRUE(f->isRegular());
            // Reads are unaffected by the O_NONBLOCK the descriptor keeps.
            std::byte buf[16];
            auto n = f->pread(buf, 2);
            ASSERT_TRUE(n.has_value());
            EXPECT_EQ(*n, 8u);
        } else {
            ASSERT_FALSE(f.has_value());
            EXPECT_EQ(f.error().message, c.error);
        }
    }
}

// A failed open says either "not there" (the name) or "not now" (the
// system): only the second may turn into 503 instead of the next place.
TEST(FileHandleOpenRegular, ErrorsTellTheNameFromTheSystem) {
    test::TempDir dir;
    const std::string file = dir.write("f", "x");
    auto missing = FileHandle::openRegular((dir.path() / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_FALSE(isResourceError(missing.error()));
    auto notDir = FileHandle::openRegular(file + "/below");
    ASSERT_FALSE(notDir);
    EXPECT_FALSE(isResourceError(notDir.error()));
    auto directory = FileHandle::openRegular(dir.path().string());
    ASSERT_FALSE(directory);
    EXPECT_FALSE(isResourceError(directory.error())); // not a regular file

    struct Case {
        int code;
        bool resource;
    };
    const Case kCases[] = {
        {ENOENT, false}, {ENOTDIR, false},      {EACCES, false}, {EPERM, false},
        {ELOOP, false},  {ENAMETOOLONG, false}, {EMFILE, true},  {ENFILE, true},
        {ENOMEM, true},  {EIO, true},           {ENOBUFS, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        const Error e = systemError("open", "/x", c.code);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(isResourceError(e), c.resource);
    }
    EXPECT_FALSE(isResourceError(Error{"pak: bad ident"}));
}

// What an open file was: the same file opened again is the same; a file
// replaced, truncated, appended to or rewritten at a later time is not.
TEST(FileIdentity, ChangesWithEveryKindOfReplacement) {
    test::TempDir dir;
    const std::string path = dir.write("a.pak", "0123456789");
    auto identityNow = [&path] {
        FileIdentity id;
        auto f = FileHandle::openRegular(path, id);
        EXPECT_TRUE(f);
        EXPECT_EQ(id, fileIdentity(path));
        return id;
    };
    const FileIdentity first = identityNow();
    EXPECT_EQ(first.size, 10u);
    EXPECT_EQ(identityNow(), first);

    // Modification times of their own, even with a coarse file system clock.
    const timespec later[2] = {{0, UTIME_OMIT}, {first.mtime + 5, 0}};
    const struct {
        const char* name;
        void (*change)(const std::string& path, const timespec* later);
    } cases[] = {
        {"rewritten, same size",
         [](const std::string& p, const timespec* t) {
             FileHandle f(::open(p.c_str(), O_WRONLY));
             ASSERT_EQ(::pwrite(f.fd(), "abcdefghij", 10, 0), 10);
             ASSERT_EQ(::futimens(f.fd(), t), 0);
         }},
        {"appended to",
         [](const std::string& p, const timespec*) {
             FileHandle f(::open(p.c_str(), O_WRONLY | O_APPEND));
             ASSERT_EQ(::write(f.fd(), "+", 1), 1);
         }},
        {"truncated",
         [](const std::string& p, const timespec*) { ASSERT_EQ(::truncate(p.c_str(), 3), 0); }},
        {"replaced by rename",
         [](const std::string& p, const timespec*) {
             test::TempDir other;
             const std::string q = other.write("b.pak", "0123456789");
             ASSERT_EQ(::rename(q.c_str(), p.c_str()), 0);
         }},
    };
    FileIdentity before = first;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(path, later);
        const FileIdentity now = identityNow();
        EXPECT_NE(now, before);
        before = now;
    }
    EXPECT_FALSE(fileIdentity(dir.str() + "/missing"));
}

// Shares of one handle are owners of one descriptor: it stays open until
// the last of them lets go, however the others were closed or moved.
TEST(FileHandleShare, LastOwnerCloses) {
    test::TempDir dir;
    auto opened = FileHandle::openRegular(dir.write("f.bin", "0123456789"));
    ASSERT_TRUE(opened);
    FileHandle a = std::move(*opened);
    const int fd = a.fd();
    FileHandle b = a.share();
    FileHandle c = b.share();
    EXPECT_EQ(b.fd(), fd);
    EXPECT_EQ(c.fd(), fd);
    EXPECT_TRUE(a.close());
    FileHandle moved = std::move(b);
    moved.reset();
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    std::byte buf[4];
    auto n = c.pread(buf, 6);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 4u);
    c.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_FALSE(FileHandle().share().isOpen());
}

} // namespace
} // namespace lumbra
