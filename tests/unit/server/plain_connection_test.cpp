#include "http/router.hpp"
#include "net/plain_transport.hpp"
#include "server/plain_connection.hpp"
#include "support/http1_loopback.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace lumbra::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One plain connection served by a worker thread with the protocol chosen
// by its first bytes; the test holds the blocking client socket.
class PlainLoopback {
public:
    explicit PlainLoopback(std::chrono::milliseconds wait) {
        router_.handle([](ResponseWriter& w, const Request& r) {
            w.body().appendBytes(std::string(r.proto) + " " + std::string(r.path));
        });
        tcp::socket server(ioc_);
        client_ = test::connectLoopback(ioc_, server);
        EXPECT_GE(client_, 0);
        if (client_ >= 0) {
            startPlainConnection(makePlainTransport(std::move(server)), router_, "127.0.0.1:1",
                                 wait);
        }
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~PlainLoopback() {
        ::close(client_);
        guard_.reset();
        ioc_.stop();
        thread_.join();
    }

    void send(std::string_view bytes) {
        EXPECT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads until `n` bytes have come, the server closes, or 10 s pass.
    std::string receive(std::size_t n) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            ssize_t got = ::recv(client_, buf, sizeof buf, 0);
            if (got <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    void shutdownSending() { ::shutdown(client_, SHUT_WR); }

private:
    Router router_;
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
    std::thread thread_;
    int client_ = -1;
};

const std::string kSettings("\0\0\0\x04\0\0\0\0\0", 9); // an empty SETTINGS frame

TEST(PlainConnection, FirstBytesChooseTheProtocol) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces; // sent one after another
        std::string_view want;           // the start of the answer
    };
    const std::string preface(kHttp2Preface);
    const Case kCases[] = {
        {"HTTP/1.1",
         {"GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
         "HTTP/1.1 200 OK\r\n"},
        {"HTTP/1.0, shorter than the preface", {"GET /b HTTP/1.0\r\n\r\n"}, "HTTP/1.1 200 OK\r\n"},
        {"a method that begins like the preface",
         {"PRIX /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
         "HTTP/1.1 200 OK\r\n"},
        {"HTTP/1.1 a byte at a time",
         {"G", "E", "T /d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
         "HTTP/1.1 200 OK\r\n"},
        // The server's own SETTINGS frame: length, then type 4 on stream 0.
        {"HTTP/2 preface", {preface + kSettings}, std::string_view("\0\0", 2)},
        {"HTTP/2 preface in pieces",
         {preface.substr(0, 1), preface.substr(1, 10), preface.substr(11) + kSettings},
         std::string_view("\0\0", 2)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        PlainLoopback lo(10s);
        for (const auto& p : c.pieces) {
            lo.send(p);
            std::this_thread::sleep_for(10ms);
        }
        const std::string got = lo.receive(c.want.size() + 16);
        ASSERT_GE(got.size(), c.want.size() + 4);
        EXPECT_EQ(got.substr(0, c.want.size()), c.want);
        if (c.want.starts_with(std::string_view("\0", 1))) {
            EXPECT_EQ(got[3], '\x04') << "a SETTINGS frame";
        }
    }
}

TEST(PlainConnection, UndecidedInTimeGoesToHttp1) {
    // A complete HTTP/1 request head that is also the start of the preface
    // waits for more; when nothing more comes, HTTP/1 answers it.
    PlainLoopback lo(100ms);
    lo.send("PRI * HTTP/2.0\r\n\r\n");
    const std::string got = lo.receive(12);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 505");
}

TEST(PlainConnection, ClientThatClosesAtOnceIsClosed) {
    PlainLoopback lo(10s);
    lo.shutdownSending();
    EXPECT_EQ(lo.receive(1), "");
}

} // namespace
} // namespace lumbra::http
