/*
 * Gives fuzz targets their common tools: reporting a broken rule, cutting input into bytes and
 * chunk sizes, in-memory files, and a service with predictable answers. A failure prints an
 * escaped excerpt and aborts, which the fuzzer sees as a crash. The service fills a memory file
 * with repeatable bytes and keeps the same bytes in a string. For each request it records the
 * answer it expects in calls_, while the writer gets the file range, so a target can compare the
 * two.
 */
#include "fuzz_support.hpp"

#include "common/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace lumbra::fuzz {

void fail(std::string_view what, std::string_view detail) {
    std::string excerpt;
    for (char ch : detail.substr(0, 400)) {
        // Without the unsigned cast a byte such as 0x80 could be negative and print as ffffff80.
        // The backslash is escaped too, as \x5c, so an escape in the excerpt cannot be mistaken
        // for input text.
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            excerpt.push_back(ch);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            excerpt.append(buf);
        }
    }
    if (detail.size() > 400) {
        excerpt.append("...");
    }
    std::fprintf(stderr, "\nINVARIANT BROKEN: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!excerpt.empty()) {
        std::fprintf(stderr, "  detail: %s\n", excerpt.c_str());
    }
    std::fflush(stderr);
    std::abort();
}

void silenceLog() {
    // Opened once and kept for the life of the process, because the log goes on writing to it.
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        log::setOutputFd(fd);
    }
}

std::string_view asText(const std::uint8_t* data, std::size_t size) noexcept {
    if (size == 0) {
        return {};
    }
    return {reinterpret_cast<const char*>(data), size};
}

// An exhausted input yields 0, so short inputs need no special case.
std::uint8_t Input::byte() noexcept {
    if (rest_.empty()) {
        return 0;
    }
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
}

std::size_t ChunkPlan::next() noexcept {
    if (seed_ == 0) {
        return SIZE_MAX;
    }
    // Small sizes find off-by-one errors at piece boundaries; a larger odd
    // size now and then keeps long inputs moving.
    static constexpr std::size_t kSizes[] = {1, 2, 3, 5, 7, 13, 64, 511};
    // Because 5 and 16 share no factor, 16 calls in a row visit all 16 values of i. Seed 1 starts
    // with i = 1, 6, 11, giving sizes 2, 64 and 5; for i of 8 and up, the seed's higher bits shift
    // the choice.
    const std::size_t i = (step_++ * 5 + seed_) % 16;
    return i < 8 ? kSizes[i] : kSizes[(i + seed_ / 16) % 8];
}

MemFile::MemFile() {
    fd_ = ::memfd_create("lumbra-fuzz", MFD_CLOEXEC);
    check(fd_ >= 0, "memfd_create failed", std::strerror(errno));
    // This path leads to the file just while fd_ is open in this process.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile::~MemFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void MemFile::assign(std::string_view bytes) {
    // Emptied first, so shorter contents leave no tail of the old ones.
    check(::ftruncate(fd_, 0) == 0, "ftruncate failed");
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n =
            ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, since a write without progress would loop forever.
        check(n > 0, "pwrite failed");
        done += static_cast<std::size_t>(n);
    }
}

FileHandle MemFile::duplicate() const {
    // The copy shares the open file, so it sees later assign calls, but closing it leaves fd_
    // open.
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    check(fd >= 0, "dup failed");
    return FileHandle(fd);
}

std::string patternBytes(std::size_t n) {
    std::string s(n, '\0');
    // The start must not be zero: shifts and xors would keep it there. Being fixed, it makes a
    // shorter result a prefix of a longer one.
    std::uint32_t x = 0x9e3779b9u;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xff);
    }
    return s;
}

bool isValidUtf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1fu;
            min = 0x80;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0fu;
            min = 0x800;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07u;
            min = 0x10000;
        } else {
            return false;
        }
        if (s.size() - i < len) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (d & 0x3fu);
        }
        // Rejects overlong forms, surrogates and values past the last code point: e0 80 80 gives
        // 0, below 0x800, and ed a0 80 gives 0xd800.
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += len;
    }
    return true;
}

namespace {
// Must cover the largest range served, 150000 bytes from offset 1.
constexpr std::size_t kServiceFileSize = 200 * 1024;
}

PredictableService::PredictableService() : fileBytes_(patternBytes(kServiceFileSize)) {
    file_.assign(fileBytes_);
}

std::string PredictableService::marker(std::size_t seq) {
    // Built by appending: GCC 12 at -O3 warns falsely on "literal" + string&&.
    std::string m(1, '\x02');
    m += std::to_string(seq);
    m.push_back('\x03');
    return m;
}

void PredictableService::serve(http::ResponseWriter& w, const http::Request& r) {
    Call call;
    call.head = r.isHead();
    const std::size_t seq = calls_.size();
    const std::string_view path = r.path;
    std::string seqText = std::to_string(seq);
    w.header().set("X-Seq", seqText);
    w.header().set("Content-Type", "application/x-fuzz");
    if (path.find("close") != std::string_view::npos) {
        w.header().set("Connection", "close");
    }
    // Tested before "big", so a path with both words gets no body.
    if (path.find("nocontent") != std::string_view::npos) {
        call.status = 204;
        w.writeHeader(204);
        calls_.push_back(std::move(call));
        return;
    }
    // Derived from the path length alone: "/abc" gives offset 124 and length 28. A length that is
    // a multiple of 300 gives no file part.
    std::uint64_t offset = path.size() * 31 % 4096;
    std::uint64_t length = path.size() * 7 % 300;
    if (path.find("big") != std::string_view::npos) {
        offset = 1;
        length = 150000;
    }
    const std::string head = marker(seq) + std::string(path);
    w.body().appendBytes(head);
    if (length > 0) {
        w.body().setFile(file_.duplicate());
        w.body().appendFileRange(offset, length);
    }
    // Counted for HEAD as well, although no body is recorded then.
    call.length = head.size() + static_cast<std::size_t>(length);
    if (!call.head) {
        call.body = head;
        call.body.append(fileBytes_, static_cast<std::size_t>(offset),
                         static_cast<std::size_t>(length));
    }
    calls_.push_back(std::move(call));
}

std::string maskDates(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    for (;;) {
        std::size_t hit = s.find("\r\nDate: ", at);
        if (hit == std::string_view::npos) {
            out.append(s.substr(at));
            return out;
        }
        std::size_t start = hit + 8;
        std::size_t end = s.find("\r\n", start);
        out.append(s.substr(at, start - at));
        out.push_back('*');
        if (end == std::string_view::npos) {
            return out;
        }
        // Resumes at the line end, not after it, so a Date line directly following is still found.
        at = end;
    }
}

} // namespace lumbra::fuzz
