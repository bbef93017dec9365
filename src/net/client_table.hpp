#pragma once

// Connections counted by client address, across every worker and listener:
// one shared table of atomic words, touched once when a connection is
// accepted and once when it ends, and only while MaxConnectionsPerClient is
// set. A client is an IPv4 address or an IPv6 /64 (a v4-mapped address
// counts as IPv4).

#include <boost/asio/ip/address.hpp>

#include <cstdint>

namespace lumbra::http {

// The unit client limits count by; never 0.
std::uint64_t clientKey(const boost::asio::ip::address& a) noexcept;

struct ClientAdmission;
ClientAdmission admitClient(std::uint64_t key, std::uint32_t cap) noexcept;

// One connection counted for its client; the count drops when the slot is
// destroyed. Move-only.
class ClientSlot {
public:
    ClientSlot() noexcept = default;
    ~ClientSlot();
    ClientSlot(ClientSlot&& o) noexcept : index_(o.index_) { o.index_ = -1; }
    ClientSlot& operator=(ClientSlot&& o) noexcept;
    ClientSlot(const ClientSlot&) = delete;
    ClientSlot& operator=(const ClientSlot&) = delete;

private:
    friend ClientAdmission admitClient(std::uint64_t key, std::uint32_t cap) noexcept;
    std::int32_t index_ = -1;
};

struct ClientAdmission {
    bool admitted = true;
    // Counted while the connection lives (empty when the table is full:
    // the connection is let in uncounted rather than refused).
    ClientSlot slot;
    // Refused, and the first refusal of this client in the last second.
    bool logNow = false;
};

// Counts a new connection of `key` unless the client holds `cap` already.
ClientAdmission admitClient(std::uint64_t key, std::uint32_t cap) noexcept;

// What a connection carries from the accept: its client, when it was
// accepted (steady milliseconds) and its place in the client counts.
struct Arrival {
    std::uint64_t client = 0;
    std::int64_t acceptedMs = 0;
    ClientSlot slot;
};

} // namespace lumbra::http
