#pragma once

// What a QUIC connection needs from its worker's endpoint: the socket to
// send on, connection IDs and their stateless reset tokens, the registry
// that routes datagrams by connection ID, and the shared settings. Lives
// inside the endpoint; used on the worker's thread only.

#include "http3/quic_endpoint.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace lumbra::http {

class QuicConnection;

// Length of the connection IDs this server chooses: the worker's index,
// random bytes, a four-byte tag.
inline constexpr std::size_t kQuicCidLength = 18;
inline constexpr std::size_t kQuicCidTag = 4;
inline constexpr std::size_t kQuicResetTokenLength = 16;

struct QuicWorker {
    QuicWorker(boost::asio::io_context& c, QuicShared& s, std::uint8_t i, int f) noexcept;
    ~QuicWorker();
    QuicWorker(const QuicWorker&) = delete;
    QuicWorker& operator=(const QuicWorker&) = delete;

    boost::asio::io_context& ctx;
    QuicShared& shared;
    std::uint8_t index = 0;
    int fd = -1;
    bool gso = false; // the kernel takes UDP_SEGMENT
    sockaddr_storage local{};
    socklen_t localLen = 0;
    bool stopping = false;
    // Called once a stopping endpoint has no connection left.
    void (*drained)(void* arg) noexcept = nullptr;
    void* drainedArg = nullptr;

    std::unordered_map<std::string, QuicConnection*> byCid;
    std::vector<std::unique_ptr<QuicConnection>> connections;
    std::vector<QuicConnection*> closed; // destroyed after the current turn

    // Fills `cid` (kQuicCidLength bytes) with a fresh ID of this worker.
    void newCid(std::uint8_t* cid) const noexcept;
    // Whether `cid` is one this process made (any worker).
    bool ownCid(const std::uint8_t* cid, std::size_t len) const noexcept;
    // The keyed MAC of the first `len` bytes of `cid` (kQuicResetTokenLength
    // bytes): the stateless reset token of a connection ID, and the tag that
    // marks the IDs this process made.
    bool resetToken(const std::uint8_t* cid, std::size_t len, std::uint8_t* token) const noexcept;

    // Sends `len` bytes to `peer`, as segments of `segment` bytes (the last
    // may be shorter) when the kernel has GSO. Errors drop the datagrams:
    // QUIC's loss recovery sends them again.
    void send(const sockaddr* peer, socklen_t peerLen, const std::uint8_t* data, std::size_t len,
              std::size_t segment) noexcept;

    void registerCid(std::string_view cid, QuicConnection* c);
    void unregisterCid(std::string_view cid) noexcept;
    // The connection has ended: unregistered now, destroyed after this turn.
    void retire(QuicConnection* c) noexcept;
    // After a turn: destroys retired connections; closes the socket once a
    // stopping endpoint has none left.
    void sweep() noexcept;
};

} // namespace lumbra::http
