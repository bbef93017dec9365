// Drives a real HTTP/1 connection over a loopback socket with handlers that
// do what the production handler never does (short bodies, over-long parts,
// generated data, bad header values), and checks the exact bytes a client
// receives and the log lines written when each body is done.

#include "common/log.hpp"
#include "http1/http1_connection.hpp"
#include "net/plain_transport.hpp"
#include "support/http1_loopback.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lumbra::http {
namespace {

using test::maskDates;
using Session = test::Http1Loopback;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Hands out scripted pieces, respecting the size it is asked for; optionally
// fails once the script is used up. An empty piece is one turn without
// output (kAgain).
class ScriptedSource final : public BodySource {
public:
    // With failAtEnd set, the read after the last piece reports an error in place of the normal
    // end of data.
    ScriptedSource(std::vector<std::string> pieces, bool failAtEnd)
        : pieces_(std::move(pieces)), failAtEnd_(failAtEnd) {}

    Result<std::size_t> read(const FileHandle&, std::span<std::byte> out) override {
        if (index_ < pieces_.size() && pieces_[index_].empty()) {
            ++index_;
            return kAgain;
        }
        while (index_ < pieces_.size() && offset_ == pieces_[index_].size()) {
            ++index_;
            offset_ = 0;
        }
        // The index stays at the end once the script is used up, so further reads give the same
        // answer again: zero bytes for the end, or the error.
        if (index_ == pieces_.size()) {
            if (failAtEnd_) {
                return Error{"scripted failure"};
            }
            return std::size_t{0};
        }
        const std::string& p = pieces_[index_];
        // A piece larger than the buffer is spread over several reads, with offset_ marking where
        // the next one resumes. A piece of 199900 bytes read into 65536-byte buffers would take
        // four reads, the last one giving 3292 bytes.
        std::size_t n = std::min(out.size(), p.size() - offset_);
        std::memcpy(out.data(), p.data() + offset_, n);
        offset_ += n;
        return n;
    }

private:
    std::vector<std::string> pieces_;
    bool failAtEnd_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
};

// Makes repeatable text in which data from a wrong offset shows up. The i / 251 term shifts the
// letters after each 251 bytes, so the sequence repeats only after 251 * 26 = 6526 bytes, and a
// copy that is off by 4096 or 65536 bytes does not line up.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return s;
}

// The reply expected for the second request, GET /end. Finding it right after the first reply
// proves that the first body ended exactly where its framing said and that the connection was
// kept.
const std::string kEnd =
    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\nDate: *\r\n\r\nend";

// Each case answers /first in its own way while /end is already waiting behind it. An expected
// text without kEnd means that the server must close after the first reply and leave the second
// request unanswered.
TEST(Http1Connection, ResponseFramingFollowsTheBodyAndTheDeclaredLength) {
    test::TempDir dir;
    const std::string digits = dir.write("digits", "0123456789");
    // The size is odd, so it is no multiple of an even chunk size and the last chunk of a copy is
    // a short one.
    const std::string big = pattern(3 * 1024 * 1024 + 17);
    const std::string bigFile = dir.write("big", big);
    const std::string generated = pattern(200000);

    struct Case {
        const char* name;
        const char* method;
        std::function<void(ResponseWriter&)> respond;
        std::string expected; // the first reply, with kEnd appended when the connection stays
    };
    // Opened as the handler opens archives (O_NONBLOCK kept), for sendfile too.
    auto file = [](const std::string& path) { return std::move(*FileHandle::openRegular(path)); };
    const Case kCases[] = {
        {"inline bytes get their length", "GET",
         [](ResponseWriter& w) { w.body().appendBytes("hello"); },
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\nhello" + kEnd},
        {"no body and not HEAD", "GET", [](ResponseWriter& w) { w.writeHeader(404); },
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nDate: *\r\n\r\n" + kEnd},
        {"HEAD keeps the declared length and sends nothing", "HEAD",
         [](ResponseWriter& w) {
             // The missing body does not count as a shortfall for HEAD, so the connection stays
             // open for /end.
             w.header().set("Content-Length", "1234");
             w.writeHeader(200);
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nDate: *\r\n\r\n" + kEnd},
        {"HEAD without a length gets none", "HEAD", [](ResponseWriter& w) { w.writeHeader(200); },
         "HTTP/1.1 200 OK\r\nDate: *\r\n\r\n" + kEnd},
        {"204 carries no length", "GET", [](ResponseWriter& w) { w.writeHeader(204); },
         "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n" + kEnd},
        {"declared length longer than the parts ends the connection", "GET",
         [](ResponseWriter& w) {
             // Six promised bytes never come. If the connection stayed open, the client would take
             // the start of the next reply for the rest of this body, so closing is the only way
             // to show the end.
             w.header().set("Content-Length", "10");
             w.body().appendBytes("abcd");
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: *\r\n\r\nabcd"},
        {"parts beyond the declared length are cut", "GET",
         [](ResponseWriter& w) {
             // Sending "def" too would make the client read it as the start of the next response.
             w.header().set("Content-Length", "3");
             w.body().appendBytes("abcdef");
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nDate: *\r\n\r\nabc" + kEnd},
        {"invalid handler length is dropped", "GET",
         [](ResponseWriter& w) {
             // With "12x" dropped, the length is taken from the body instead, which is 2 for "hi".
             w.header().set("Content-Length", "12x");
             w.body().appendBytes("hi");
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: *\r\n\r\nhi" + kEnd},
        {"file ranges between inline bytes", "GET",
         [&](ResponseWriter& w) {
             // Ranges are given as offset and length: (2, 3) is "234" and (7, 3) is "789". The
             // computed length adds up all parts, 1 + 3 + 1 + 3 + 1 = 9.
             w.body().setFile(file(digits));
             w.body().appendBytes("<");
             w.body().appendFileRange(2, 3);
             w.body().appendBytes("|");
             w.body().appendFileRange(7, 3);
             w.body().appendBytes(">");
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nDate: *\r\n\r\n<234|789>" + kEnd},
        {"file shorter than its range ends the connection", "GET",
         [&](ResponseWriter& w) {
             // Only 5 of the 100 bytes exist, from offset 5 of a 10-byte file. The length has
             // already gone out in the head by the time the file runs dry, so the reply can only
             // be cut off by closing.
             w.body().setFile(file(digits));
             w.body().appendFileRange(5, 100);
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nDate: *\r\n\r\n56789"},
        {"file shorter than a large range ends the connection", "GET",
         [&](ResponseWriter& w) {
             w.body().setFile(file(digits));
             w.body().appendFileRange(5, 100000);
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nDate: *\r\n\r\n56789"},
        {"large file ranges between inline bytes", "GET",
         [&](ResponseWriter& w) {
             // The ranges and the three single bytes make 100000 + 70000 + 3 = 170003. Starting at
             // offset 1 checks a read that is not aligned, and the second range must jump ahead in
             // the file instead of carrying on from the first.
             w.body().setFile(file(bigFile));
             w.body().appendBytes("[");
             w.body().appendFileRange(1, 100000);
             w.body().appendBytes("|");
             w.body().appendFileRange(2000000, 70000);
             w.body().appendBytes("]");
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 170003\r\nDate: *\r\n\r\n[" + big.substr(1, 100000) +
             "|" + big.substr(2000000, 70000) + "]" + kEnd},
        {"large file range", "GET",
         [&](ResponseWriter& w) {
             w.body().setFile(file(bigFile));
             w.body().appendFileRange(0, big.size());
         },
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
             "\r\nDate: *\r\n\r\n" + big + kEnd},
        {"generated data with a declared length", "GET",
         [&](ResponseWriter& w) {
             // A source does not tell its size in advance, so the handler declares it. The two
             // pieces of 100 and 199900 bytes add up to exactly that, which lets the connection
             // stay.
             w.header().set("Content-Length", std::to_string(generated.size()));
             w.body().appendSource(std::make_unique<ScriptedSource>(
                 std::vector<std::string>{generated.substr(0, 100), generated.substr(100)}, false));
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nDate: *\r\n\r\n" + generated + kEnd},
        {"generated data of unknown length ends with the close", "GET",
         [](ResponseWriter& w) {
             // Without a declared length the client can tell the end of the body only by the
             // close. That is why the reply carries Connection: close and no Content-Length, and
             // why /end gets no answer.
             w.body().appendSource(
                 std::make_unique<ScriptedSource>(std::vector<std::string>{"xyz", "xyz"}, false));
         },
         "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: *\r\n\r\nxyzxyz"},
        {"generated data that takes several turns arrives whole", "GET",
         [](ResponseWriter& w) {
             // The pieces add up to the six declared bytes, so the connection stays.
             w.header().set("Content-Length", "6");
             w.body().appendSource(std::make_unique<ScriptedSource>(
                 std::vector<std::string>{"", "ab", "", "", "cd", "", "ef", ""}, false));
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nDate: *\r\n\r\nabcdef" + kEnd},
        {"generated data failing midway ends the connection", "GET",
         [&](ResponseWriter& w) {
             // The bytes produced before the failure still reach the client. The status line has
             // gone out by then, so the error can show only as a body that stops at 1000 of 5000
             // bytes.
             w.header().set("Content-Length", "5000");
             w.body().appendSource(std::make_unique<ScriptedSource>(
                 std::vector<std::string>{generated.substr(0, 1000)}, true));
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nDate: *\r\n\r\n" + generated.substr(0, 1000)},
        {"line breaks in values cannot add fields", "GET",
         [](ResponseWriter& w) {
             // CR and LF each turn into a space, hence the two spaces in the expected value; the
             // text after them stays part of X-Evil. A name holding a space cannot be repaired in
             // this way, so that field is left out altogether.
             w.header().set("X-Evil", "a\r\nInjected: 1");
             w.header().set("Bad Name", "dropped");
             w.writeHeader(200);
         },
         "HTTP/1.1 200 OK\r\nX-Evil: a  Injected: 1\r\nContent-Length: 0\r\nDate: *\r\n\r\n" +
             kEnd},
        {"the handler's Connection: close ends the connection", "GET",
         [](ResponseWriter& w) {
             // The field must appear once, not once from the handler and once from the server, and
             // /end gets no reply although it has already been sent.
             w.header().set("Connection", "close");
             w.body().appendBytes("bye");
         },
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\nDate: *\r\n\r\nbye"},
        {"fields set after writeHeader have no effect", "GET",
         [](ResponseWriter& w) {
             // writeHeader fixes the status and the fields as they are at that moment, so X-Late
             // comes too late.
             w.header().set("X-Early", "1");
             w.writeHeader(202);
             w.header().set("X-Late", "1");
         },
         "HTTP/1.1 202 Accepted\r\nX-Early: 1\r\nContent-Length: 0\r\nDate: *\r\n\r\n" + kEnd},
        {"the handler's Date is not doubled", "GET",
         [](ResponseWriter& w) {
             // The value is masked like any other date, so the proof lies in the order and the
             // count: the only Date stands before Content-Length, whereas one added by the server
             // comes last.
             w.header().set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
             w.writeHeader(200);
         },
         "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n" + kEnd},
    };
    // File ranges go out with sendfile or copied through the chunk buffer.
    for (const bool sendFile : {true, false}) {
        // Both ways of sending must give the client the same bytes, so each case runs twice
        // against one expected text.
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (sendFile ? " (sendfile)" : " (copied)"));
            Session session(
                dir,
                [&](ResponseWriter& w, const Request&) {
                    // This line has to turn up in the log once the body is done, including for
                    // bodies that were cut short or failed.
                    w.finishLine() = std::string("done: ") + c.name;
                    c.respond(w);
                },
                sendFile);
            // Both requests go out in one write, so the second is already waiting while the first
            // is answered. Its Connection: close makes the server end the connection after kEnd.
            std::string req = std::string(c.method) + " /first HTTP/1.1\r\nHost: h\r\n\r\n" +
                              "GET /end HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
            std::string got = maskDates(session.exchange(req));
            // Comparing sizes first stops at once on a truncated or over-long reply and prints
            // just two numbers.
            ASSERT_EQ(got.size(), c.expected.size());
            // The texts are compared inside EXPECT_TRUE because EXPECT_EQ would print both in
            // full, which is over 3 MiB for the largest case.
            EXPECT_TRUE(got == c.expected) << got.substr(0, 300);
            std::string log = session.logText();
            std::string line = std::string("done: ") + c.name + "\n";
            EXPECT_NE(log.find(line), std::string::npos) << log;
            // The first and the last match are at the same place only if the line occurs once. The
            // check above is needed as well, since two failed searches would also be equal.
            EXPECT_EQ(log.find(line), log.rfind(line)) << "logged twice";
        }
    }
}

TEST(Http1Connection, InvalidHandlerLengthIsLogged) {
    test::TempDir dir;
    Session session(dir, [](ResponseWriter& w, const Request&) {
        // No finish line is set here, so the message about the dropped length must be the whole
        // log.
        w.header().set("Content-Length", "-1");
        w.writeHeader(200);
    });
    session.exchange("GET /first HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(session.logText(), "invalid Content-Length \"-1\" set by the handler; dropped\n");
}

TEST(Http1Connection, HandlerSeesTheRequestView) {
    test::TempDir dir;
    std::string seen;
    Session session(dir, [&](ResponseWriter& w, const Request& r) {
        // Joins all parts into one string so that a single comparison covers them. The lookup uses
        // "x-test" while the client sends "X-Test", so it has to ignore case.
        seen = std::string(r.method) + "|" + std::string(r.target) + "|" + std::string(r.path) +
               "|" + std::string(r.rawQuery) + "|" + std::string(r.proto) + "|" +
               std::to_string(r.protoMajor) + std::to_string(r.protoMinor) + "|" +
               std::string(r.host) + "|" + std::string(r.peer) + "|" +
               std::string(r.header("x-test").value_or("-")) + "|" +
               std::to_string(r.fields.size());
        w.writeHeader(204);
    });
    session.exchange("GET /a%20b/c?d=%20e HTTP/1.0\r\nHost: example:80\r\nX-Test:  v \r\n\r\n");
    // The target and the query keep their escapes while the path is decoded. "10" is major version
    // 1 followed by minor version 0, "v" has lost the blanks around it, and the final 2 counts the
    // Host and X-Test fields.
    EXPECT_EQ(seen, "GET|/a%20b/c?d=%20e|/a b/c|d=%20e|HTTP/1.0|10|example:80|127.0.0.1:1|v|2");
}

TEST(PlainTransport, SendFileOnlyToPeersOnOtherMachines) {
    const struct {
        const char* address;
        bool sendFile;
    } kCases[] = {
        {"127.0.0.1", false},        {"127.3.2.1", false}, {"::1", false},
        {"::ffff:127.0.0.1", false}, {"192.0.2.7", true},  {"2001:db8::1", true},
        {"::ffff:192.0.2.7", true},
    };
    for (const auto& c : kCases) {
        const tcp::endpoint peer(asio::ip::make_address(c.address), 1234);
        EXPECT_EQ(sendFileTo(peer), c.sendFile) << c.address;
    }
}

} // namespace
} // namespace lumbra::http
