/*
 * Checks that a logged field cannot break out of its line, and that the line queue delivers what
 * it accepted and accounts for what it refused. The escaping tests compare appendEscaped with
 * fixed strings and then with a rule for each single byte. The queue tests write into a pipe whose
 * reading side starts only on request, so a test can choose between a live reader and a stalled
 * one. In each of them the queue must be destroyed before the pipe is finished, because both use
 * the same write descriptor; the collected text is then compared with what push returned.
 */
#include "common/log.hpp"
#include "common/log_queue.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lumbra {
namespace {

TEST(LogEscape, KeepsEachFieldOnOneLine) {
    struct Case {
        const char* name;
        // A std::string with an explicit length where needed, since the controls case contains a
        // NUL. In the literals "\x63" stands for the letter c, which would otherwise be read as
        // one more digit of the hex escape before it.
        std::string in;
        std::string want;
    } const kCases[] = {
        {"ascii", "curl/8.0.1 (x86_64) \"q\"", "curl/8.0.1 (x86_64) \"q\""},
        {"controls", std::string("a\r\nb\tc\0d\x1b\x7f", 10), "a\\x0d\\x0ab\\x09c\\x00d\\x1b\\x7f"},
        {"two-byte letter", "B\xc3\xbc\x63her", "B\xc3\xbc\x63her"},
        {"three-byte", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
        {"four-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"U+FFFD itself", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"U+00A0 after the C1 range", "\xc2\xa0", "\xc2\xa0"},
        {"NEL U+0085", "a\xc2\x85z", "a\\xc2\\x85z"},
        {"C1 first and last", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"LINE SEPARATOR", "a\xe2\x80\xa8z", "a\\xe2\\x80\\xa8z"},
        {"PARAGRAPH SEPARATOR", "\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
        {"U+2027 and U+202A pass", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
        {"overlong two-byte NUL", "\xc0\x80", "\\xc0\\x80"},
        {"overlong two-byte newline", "\xc0\x8a", "\\xc0\\x8a"},
        {"overlong three-byte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"overlong four-byte", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
        {"truncated three-byte then ASCII", "\xe2\x80\x41", "\\xe2\\x80A"},
        {"truncated at the end", "ok\xf0\x9f\x98", "ok\\xf0\\x9f\\x98"},
        {"high surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"low surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"lone continuation NEL byte", "a\x85z", "a\\x85z"},
        {"lone bytes", "\x80\xa8\xbf\xc1\xf5\xfe\xff", "\\x80\\xa8\\xbf\\xc1\\xf5\\xfe\\xff"},
        {"lone lead bytes before ASCII", "\xc3 \xe2 \xf0.", "\\xc3 \\xe2 \\xf0."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The prefix shows that the function appends and leaves earlier content alone.
        std::string out = "prefix|";
        log::appendEscaped(out, c.in);
        EXPECT_EQ(out, "prefix|" + c.want);
    }
    // Every byte value alone: kept exactly when it is printable ASCII.
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const std::string in(1, static_cast<char>(b));
        std::string out;
        log::appendEscaped(out, in);
        // The backslash is printable and stays single, so the escaping cannot be reversed: a field
        // that contains the four characters \x0a looks the same as an escaped newline.
        if (b >= 0x20 && b < 0x7f) {
            EXPECT_EQ(out, in);
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            // High digit first: byte 0x1b gives kHex[1] and kHex[11], so "\x1b".
            EXPECT_EQ(out, std::string("\\x") + kHex[b >> 4] + kHex[b & 15]);
        }
    }
}

// A pipe whose read end is drained into a string by a thread of its own,
// once start() is called.
class PipeReader {
public:
    PipeReader() {
        EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        ::fcntl(fds_[1], F_SETPIPE_SZ, 4096); // as small as the kernel allows
    }
    // Closing the write end lets the reader see the end of the data. start() then guarantees a
    // thread to join, even after finish() has already joined the first one; joining an empty
    // std::thread would throw.
    ~PipeReader() {
        closeWriteEnd();
        start();
        thread_.join();
        ::close(fds_[0]);
    }
    int writeFd() const { return fds_[1]; }
    // Fills the pipe with "filler" lines, so that the next write blocks.
    void fill() {
        // Without O_NONBLOCK the last write here would hang. The old flags must come back
        // afterwards, because they belong to the pipe end that the queue writes to, and the stall
        // depends on its write() blocking. Writes this small go in whole or not at all, so no
        // filler line is cut: 4096 bytes take 585 of them.
        const int flags = ::fcntl(fds_[1], F_GETFL);
        ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
        while (::write(fds_[1], "filler\n", 7) == 7) {
        }
        ::fcntl(fds_[1], F_SETFL, flags);
    }
    void start() {
        if (!thread_.joinable()) {
            thread_ = std::thread([this] {
                char buf[4096];
                for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) {
                    // Only the thread touches text_ while it runs, and finish() reads it after the
                    // join, so no lock is needed.
                    text_.append(buf, static_cast<std::size_t>(n));
                }
            });
        }
    }
    // Everything written, once the queue that wrote it is gone.
    std::string finish() {
        closeWriteEnd();
        start();
        thread_.join();
        return text_;
    }

private:
    void closeWriteEnd() {
        if (fds_[1] >= 0) {
            ::close(fds_[1]);
            // Marks the end as closed, so that the destructor after finish() does not close a
            // descriptor number that may have been reused by then.
            fds_[1] = -1;
        }
    }
    int fds_[2] = {-1, -1};
    std::thread thread_;
    std::string text_;
};

// Text after the last newline is not returned but fails the test. Empty input gives no lines and
// passes.
std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(s.substr(start, nl - start));
    }
    EXPECT_EQ(start, s.size()) << "the output ends in the middle of a line";
    return out;
}

TEST(LogQueue, WritesEveryLineInOrderFromManyThreads) {
    PipeReader pipe;
    pipe.start();
    constexpr int kThreads = 4;
    // At 16 bytes a line the queue gets 128000 bytes, while the longest line, "3 1999\n", needs 7.
    constexpr int kLines = 2000;
    {
        // Room for everything: nothing may be dropped however slow the reader.
        log::LineQueue q(kThreads * kLines * 16, pipe.writeFd());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&q, t] {
                for (int i = 0; i < kLines; ++i) {
                    EXPECT_TRUE(q.push(std::to_string(t) + " " + std::to_string(i) + "\n"));
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        EXPECT_TRUE(q.flush(std::chrono::seconds(30)));
    }
    // The threads may interleave in any way, so order is checked per thread: next[t] is the number
    // that thread t's next line must carry.
    std::vector<int> next(kThreads, 0);
    for (const auto& l : splitLines(pipe.finish())) {
        const int t = std::stoi(l.substr(0, l.find(' ')));
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(l.substr(l.find(' ') + 1), std::to_string(next[t])) << "thread " << t;
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kLines);
    }
}

TEST(LogQueue, StalledReaderDropsLinesAndTheWarningTakesTheirPlace) {
    PipeReader pipe; // full, and not read until the pushes are done
    pipe.fill();
    constexpr int kLines = 5000;
    std::vector<bool> kept;
    {
        // A line is 30 bytes long, so at most 68 fit into 2048 bytes at a time, against 5000
        // pushed.
        log::LineQueue q(2048, pipe.writeFd());
        // Never blocks: with the pipe full the writer is stuck in write(),
        // and the ring fills and then refuses lines.
        for (int i = 0; i < kLines; ++i) {
            char line[64];
            const int n = std::snprintf(line, sizeof line, "line %05d of the stalled log\n", i);
            kept.push_back(q.push({line, static_cast<std::size_t>(n)}));
        }
        // This flush has to time out: it proves that the writer is still stuck before the reader
        // starts.
        EXPECT_FALSE(q.flush(std::chrono::milliseconds(50)));
        pipe.start();
        EXPECT_TRUE(q.flush(std::chrono::seconds(30)));
        EXPECT_TRUE(q.push("after the stall\n"));
        EXPECT_TRUE(q.flush(std::chrono::seconds(30)));
        EXPECT_EQ(q.pendingDrops(), 0u);
    }
    // The kept lines in order; between two of them, warnings that add up to
    // the lines dropped between them.
    const auto lines = splitLines(pipe.finish());
    std::size_t at = 0;
    while (at < lines.size() && lines[at] == "filler") {
        ++at;
    }
    int totalDropped = 0;
    int droppedHere = 0;
    int warnings = 0;
    // Called before each kept line is compared, with the drops since the previous one. Where
    // nothing was dropped the sum must be 0, so a warning without a cause fails as well.
    auto takeWarnings = [&] {
        int reported = 0;
        static const std::string kHead = "WARNING: ";
        static const std::string kTail = " log lines dropped";
        while (at < lines.size() && lines[at].starts_with(kHead) && lines[at].ends_with(kTail)) {
            // stoi stops at the space after the number: "4900 log lines dropped" gives 4900.
            reported += std::stoi(lines[at].substr(kHead.size()));
            ++warnings;
            ++at;
        }
        EXPECT_EQ(reported, droppedHere) << "before line " << at;
        droppedHere = 0;
    };
    for (int i = 0; i < kLines; ++i) {
        if (!kept[static_cast<std::size_t>(i)]) {
            ++droppedHere;
            ++totalDropped;
            continue;
        }
        takeWarnings();
        char line[64];
        std::snprintf(line, sizeof line, "line %05d of the stalled log", i);
        ASSERT_LT(at, lines.size());
        ASSERT_EQ(lines[at], line);
        ++at;
    }
    // Covers the drops after the last kept line, whose warning must come before the line pushed
    // after the stall.
    takeWarnings();
    EXPECT_GT(totalDropped, 0) << "a 2 KiB queue behind a full pipe must drop lines";
    // The writer never got a line through during the stall: one run of
    // drops, one warning.
    EXPECT_EQ(warnings, 1);
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at], "after the stall");
    EXPECT_EQ(at + 1, lines.size());
}

TEST(LogQueue, ALineTooBigIsDroppedAndReportedWithoutWaitingForTheNext) {
    PipeReader pipe;
    {
        log::LineQueue q(64, pipe.writeFd());
        pipe.start();
        // These 101 bytes could never fit into a queue of 64, however empty, so waiting would not
        // help. The 29 bytes of the warning do fit.
        EXPECT_FALSE(q.push(std::string(100, 'x') + "\n"));
        EXPECT_EQ(q.pendingDrops(), 0u) << "the warning is queued at once";
        EXPECT_TRUE(q.flush(std::chrono::seconds(30)));
        EXPECT_TRUE(q.push("next\n"));
        EXPECT_TRUE(q.flush(std::chrono::seconds(30)));
    }
    EXPECT_EQ(pipe.finish(), "WARNING: 1 log lines dropped\nnext\n");
}

} // namespace
} // namespace lumbra
