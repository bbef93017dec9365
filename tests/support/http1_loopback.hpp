#pragma once

// A real HTTP/1 connection served over loopback by a worker thread, and the
// blocking client socket that talks to it. Log lines go to a file.

#include "common/log.hpp"
#include "http/router.hpp"
#include "http1/http1_connection.hpp"
#include "net/plain_transport.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace lumbra::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using http::Request;
using http::ResponseWriter;
using http::Router;

// Replaces every Date value with "*" so expected bytes can be written out.
// A blocking client socket (10 s receive timeout) connected over loopback
// to `server`, accepted and made non-blocking; -1 when the connect failed.
inline int connectLoopback(asio::io_context& ioc, tcp::socket& server) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(acceptor.local_endpoint().port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(client);
        return -1;
    }
    acceptor.accept(server);
    server.non_blocking(true);
    return client;
}

inline std::string maskDates(std::string s) {
    std::size_t at = 0;
    while ((at = s.find("\r\nDate: ", at)) != std::string::npos) {
        std::size_t start = at + 8;
        std::size_t end = s.find("\r\n", start);
        s.replace(start, end - start, "*");
        at = start;
    }
    return s;
}

// One served connection over loopback: a worker thread runs the server side,
// the test talks through a blocking client socket. Log lines go to a file.
class Http1Loopback {
public:
    using Handler = std::function<void(ResponseWriter&, const Request&)>;

    Http1Loopback(const TempDir& dir, Handler handler, bool sendFile = true)
        : handler_(std::move(handler)) {
        logFile_ = dir.write("log.txt", "");
        logFd_ = ::open(logFile_.c_str(), O_WRONLY | O_APPEND);
        log::setOutputFd(logFd_);
        router_.handle([this](ResponseWriter& w, const Request& r) {
            if (r.path == "/end") {
                w.body().appendBytes("end");
                return;
            }
            handler_(w, r);
        });

        tcp::socket server(ioc_);
        client_ = connectLoopback(ioc_, server);
        connected_ = client_ >= 0;
        if (connected_) {
            http::startHttp1Connection(http::makePlainTransport(std::move(server), sendFile),
                                       router_, "127.0.0.1:1");
        }
        thread_ = std::thread([this] { ioc_.run(); });
    }

    ~Http1Loopback() {
        ::close(client_);
        guard_.reset();
        ioc_.stop();
        thread_.join();
        log::setOutputFd(-1);
        ::close(logFd_);
    }

    // Sends `requests`; returns everything received until the server closes
    // (or 10 s of silence).
    std::string exchange(const std::string& requests) {
        EXPECT_TRUE(connected_);
        EXPECT_EQ(::send(client_, requests.data(), requests.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(requests.size()));
        std::string out;
        char buf[65536];
        for (int i = 0; i < 100000; ++i) {
            ssize_t n = ::recv(client_, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    std::string logText() const {
        std::ifstream f(logFile_);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

private:
    Handler handler_;
    Router router_;
    std::string logFile_;
    int logFd_ = -1;
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
    std::thread thread_;
    int client_ = -1;
    bool connected_ = false;
};

} // namespace lumbra::test
