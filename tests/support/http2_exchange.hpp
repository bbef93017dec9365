/*
 * Joins an nghttp2 client session to a server session in one process. request(), cancel() and
 * setStreamWindow() only queue frames on the client; pump() then carries bytes back and forth
 * until a round moves nothing. While the client parses the server's output, its callbacks find the
 * Exchange through the user pointer and record what arrived per stream id. So a test registers a
 * handler, submits requests, pumps, and only then reads response() or goaways().
 */
#pragma once

// An nghttp2 client wired to one HTTP/2 server session through memory: what
// a real client sees (headers, DATA bytes, resets, GOAWAY frames).

#include "http/router.hpp"
#include "http2/http2_session.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbra::test {

using http::Handler;
using http::Http2Options;
using http::Http2ServerSession;
using http::Router;

// Built up by the callbacks of one stream. closeCode means something only once closed is true,
// since 0 is also the code of a normal end.
struct ClientResponse {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int dataFrames = 0;
    bool closed = false;
    std::uint32_t closeCode = 0;
    bool reset = false; // RST_STREAM received

    // Returns the first match, compared case-sensitively; HTTP/2 field names are lowercase.
    // nullopt tells a missing field from an empty one.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) {
                return v;
            }
        }
        return std::nullopt;
    }
    // 0 means no response headers have arrived. After an interim 1xx block the first :status still
    // wins.
    int status() const { return std::stoi(header(":status").value_or("0")); }
};

struct GoAway {
    std::int32_t lastStreamId;
    std::uint32_t errorCode;
    std::size_t streamsClosedBefore; // completed streams when it arrived
};

// The client end of one in-memory HTTP/2 connection.
class Exchange {
public:
    explicit Exchange(Http2Options options = {},
                      std::vector<nghttp2_settings_entry> clientSettings = {}) {
        auto s = Http2ServerSession::create(router_, "127.0.0.1:5555", options);
        EXPECT_TRUE(s) << (s ? "" : s.error().message);
        if (s) {
            server_ = std::move(*s);
        }
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
        // Let the client send header blocks beyond nghttp2's own 64 KiB cap.
        nghttp2_option* opt = nullptr;
        nghttp2_option_new(&opt);
        // 1u << 24 is 16 MiB.
        nghttp2_option_set_max_send_header_block_length(opt, 1u << 24);
        // Each callback gets `this` back as its user pointer, so the object must stay at one
        // address; copying is deleted below.
        nghttp2_session_client_new2(&client_, cbs, this, opt);
        // The session keeps its own copy of the options and callbacks, so both can be freed here.
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cbs);
        // SETTINGS has to be the client's first frame, so it is queued here even when the list is
        // empty.
        nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, clientSettings.data(),
                                clientSettings.size());
        if (!clientSettings.empty()) {
            // Stream 0 is the connection. Its window starts at 65535 bytes and SETTINGS cannot
            // change it, so larger stream windows would still be held back by it without this
            // raise to 16 MiB.
            nghttp2_session_set_local_window_size(client_, NGHTTP2_FLAG_NONE, 0, 1 << 24);
        }
    }
    ~Exchange() { nghttp2_session_del(client_); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    void handle(Handler h) { router_.handle(std::move(h)); }

    // Queues a request and returns its stream id: 1, 3, 5 and so on, as client streams are odd.
    // Nothing reaches the server before pump().
    std::int32_t request(std::string_view method, std::string_view path,
                         std::vector<std::pair<std::string, std::string>> extra = {},
                         std::uint64_t uploadBytes = 0) {
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", std::string(method)},
            {":scheme", "https"},
            {":authority", "example.test:8443"},
            {":path", std::string(path)},
        };
        // Regular fields go after the pseudo-headers, as HTTP/2 requires.
        for (auto& f : extra) {
            fields.push_back(std::move(f));
        }
        // The entries point into `fields`, so they are built once it has stopped growing. nghttp2
        // copies names and values on submit, so the strings may end with this call.
        std::vector<nghttp2_nv> nv;
        for (auto& [n, v] : fields) {
            nv.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                          reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                          NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider upload{};
        if (uploadBytes > 0) {
            // The counter belongs to the whole exchange, not to a stream: let one upload finish
            // before starting the next.
            uploadLeft_ = uploadBytes;
            upload.read_callback = uploadRead;
        }
        // Without a provider the HEADERS frame itself ends the stream, so the request has no body.
        std::int32_t id = nghttp2_submit_request(client_, nullptr, nv.data(), nv.size(),
                                                 uploadBytes > 0 ? &upload : nullptr, nullptr);
        EXPECT_GT(id, 0);
        return id;
    }

    // Announces a stream window of `window` bytes, for open streams too.
    void setStreamWindow(std::uint32_t window) {
        // Takes effect once the server has handled it in pump(). Open windows move by the
        // difference: going from 65535 to 10 takes 65525 off each, which can leave a window
        // negative.
        const nghttp2_settings_entry e{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window};
        nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, &e, 1);
    }

    // The stream closes with NGHTTP2_CANCEL when the frame goes out. `reset` stays false, as it
    // marks only resets that were received.
    void cancel(std::int32_t id) {
        nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }

    // Moves bytes both ways until neither side has anything to say.
    void pump(int maxRounds = 200000) {
        for (int i = 0; i < maxRounds; ++i) {
            bool progress = false;
            // nghttp2 hands out its output in pieces, each valid until the next call, so the
            // server receives one before the next is fetched.
            for (;;) {
                const std::uint8_t* data = nullptr;
                ssize_t n = nghttp2_session_mem_send(client_, &data);
                ASSERT_GE(n, 0);
                if (n == 0) {
                    break;
                }
                progress = true;
                auto r = server_->receive(
                    {reinterpret_cast<const std::byte*>(data), static_cast<std::size_t>(n)});
                if (!r) {
                    // Recorded rather than failed, so a test can provoke a connection error and
                    // check serverFailed().
                    serverFailed_ = true;
                    return;
                }
            }
            auto r = server_->produce();
            if (!r) {
                serverFailed_ = true;
                return;
            }
            // Streams that gave back their turn go on in the next round,
            // as the connection does after its other connections ran.
            if (server_->resumeDeferred()) {
                // A resumed stream may have output only after the next produce(), so the loop must
                // not settle yet.
                progress = true;
            }
            auto out = server_->output();
            if (!out.empty()) {
                progress = true;
                ssize_t n = nghttp2_session_mem_recv(
                    client_, reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
                ASSERT_EQ(n, static_cast<ssize_t>(out.size()));
                // Dropped only after the client has read them.
                server_->consume(out.size());
            }
            if (!progress) {
                return;
            }
        }
        // Reached when the rounds run out. The default limit then fails the test, while a smaller
        // one, such as pump(1), stops partway without complaint.
        EXPECT_LT(maxRounds, 200000) << "exchange did not settle";
    }

    // An unknown id gives an empty response, which is inserted. References stay valid as other
    // streams are added, because the container is a map.
    const ClientResponse& response(std::int32_t id) { return responses_[id]; }
    const std::vector<GoAway>& goaways() const { return goaways_; }
    Http2ServerSession& server() { return *server_; }
    bool serverFailed() const { return serverFailed_; }
    std::uint64_t uploadLeft() const { return uploadLeft_; }
    std::size_t closedStreams() const { return closedStreams_; }
    std::size_t largestData() const { return largestData_; }

private:
    static Exchange& self(void* u) { return *static_cast<Exchange*>(u); }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                        std::uint8_t, void* u) {
        // Copied, as the buffers last only for the callback. Trailers are appended to the same
        // list.
        self(u).responses_[frame->hd.stream_id].headers.emplace_back(
            std::string(reinterpret_cast<const char*>(name), namelen),
            std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
    }
    static int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                      std::size_t len, void* u) {
        // One DATA frame can arrive in several chunks, so frames are counted in onFrame, which
        // runs once per complete frame.
        self(u).responses_[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* u) {
        Exchange& e = self(u);
        switch (frame->hd.type) {
        case NGHTTP2_DATA:
            ++e.responses_[frame->hd.stream_id].dataFrames;
            e.largestData_ = std::max(e.largestData_, frame->hd.length);
            break;
        case NGHTTP2_RST_STREAM:
            e.responses_[frame->hd.stream_id].reset = true;
            break;
        case NGHTTP2_GOAWAY:
            // Keeps the count of closed streams at this moment, so tests can check the order of
            // GOAWAY against stream ends.
            e.goaways_.push_back(
                {frame->goaway.last_stream_id, frame->goaway.error_code, e.closedStreams_});
            break;
        default:
            break;
        }
        return 0;
    }
    // Runs for normal ends and resets alike, so closedStreams_ counts both.
    static int onClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* u) {
        Exchange& e = self(u);
        e.responses_[id].closed = true;
        e.responses_[id].closeCode = code;
        ++e.closedStreams_;
        return 0;
    }
    // Fills the upload with 'u' bytes. With 20000 left and room for 16384, the first call leaves
    // 3616; the second sends those and sets EOF, which ends the stream without an extra empty
    // frame.
    static ssize_t uploadRead(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                              std::uint32_t* flags, nghttp2_data_source*, void* u) {
        Exchange& e = self(u);
        // Compared in 64 bits, so a huge upload is not truncated first; the result is at most len.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, e.uploadLeft_));
        std::memset(buf, 'u', n);
        e.uploadLeft_ -= n;
        if (e.uploadLeft_ == 0) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }

    // Declared before server_, so it is destroyed after the session that was created with it.
    Router router_;
    std::unique_ptr<Http2ServerSession> server_;
    nghttp2_session* client_ = nullptr;
    std::map<std::int32_t, ClientResponse> responses_;
    std::vector<GoAway> goaways_;
    std::size_t closedStreams_ = 0;
    std::uint64_t uploadLeft_ = 0;
    std::size_t largestData_ = 0;
    bool serverFailed_ = false;
};

} // namespace lumbra::test
