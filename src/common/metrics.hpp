#pragma once

// Process-wide counters for the admin listener's /metrics. Counting is on
// the request path, so each thread counts into a shard of its own with
// plain relaxed stores (one writer per shard, no shared cache line); a
// scrape sums the shards. Gauges that move once per connection are single
// atomics.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra::metrics {

enum class Protocol : std::uint8_t { Http10, Http11, Http2, Http3 };
inline constexpr int kProtocols = 4;

// "HTTP/1.0", "HTTP/1.1", "HTTP/2.0": as the access log writes them.
std::string_view protocolName(Protocol p) noexcept;

// One response head sent with `status` (100-599; anything else is counted
// as 0, "other").
void countResponse(Protocol p, int status) noexcept;
// Bytes of responses written to a client (heads and bodies, HTTP/2 frames).
void countResponseBytes(std::uint64_t n) noexcept;

// Counts nothing more from the calling thread (the admin listener's own
// workers, whose requests are not the service's).
void ignoreThisThread() noexcept;

// A reload of the configuration and the search-path table, by its result.
void countReload(bool ok) noexcept;
// An archive indexed again after it changed on disk, by its result.
void countArchiveReindex(bool ok) noexcept;

// Bytes of response bodies that went out paced (DownloadRate, TotalDownloadRate).
void countPacedBytes(std::uint64_t n) noexcept;
// A connection closed at once because its client held MaxConnectionsPerClient.
void countClientRefused() noexcept;
// Idle connections closed to free descriptors (accepted sockets reached the reserve).
void countIdleClosed(std::uint64_t n) noexcept;
std::uint64_t idleClosed() noexcept;

// The number of request event loops, set once at start-up.
void setWorkers(unsigned n) noexcept;
unsigned workers() noexcept;

// The open connections of one listener, by name ("Listen", "ListenTLS",
// "AdminListen"). The gauge lives for the life of the process.
std::atomic<std::int64_t>& connectionsOpen(std::string_view listener);

// Sums for a scrape.
struct ResponseCount {
    Protocol protocol;
    int status; // 0: a status outside 100-599
    std::uint64_t count;
};
struct Totals {
    std::vector<ResponseCount> responses; // non-zero ones, by protocol then status
    std::uint64_t responseBytes = 0;
    std::uint64_t reloadsOk = 0;
    std::uint64_t reloadsFailed = 0;
    std::uint64_t reindexOk = 0;
    std::uint64_t reindexFailed = 0;
    std::uint64_t pacedBytes = 0;
    std::uint64_t clientRefused = 0;
    std::uint64_t idleClosed = 0;
};
Totals totals();

struct ListenerGauge {
    std::string listener;
    std::int64_t open;
};
std::vector<ListenerGauge> connectionGauges();

} // namespace lumbra::metrics
