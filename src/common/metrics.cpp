/*
 * Counts what the server does and sums it up for a scrape. A thread's first count registers a
 * Shard under the registry mutex; after that it reaches its counters through tlsShard without a
 * lock, and totals() takes the mutex to add the shards up. Rare events go to shared atomics
 * instead, and connection gauges are handed out by reference for callers to move. All atomics are
 * relaxed, so one scrape is not a snapshot of a single instant.
 */
#include "common/metrics.hpp"

#include <array>
#include <deque>
#include <memory>
#include <mutex>

namespace lumbra::metrics {
namespace {

constexpr int kFirstStatus = 100;
constexpr int kStatuses = 501; // slot 0: "other"; slots 1-500: 100-599

// Written only by its own thread, read by scrapes: a relaxed load and store
// instead of a locked read-modify-write.
struct Counter {
    std::atomic<std::uint64_t> value{0};
    void add(std::uint64_t n) noexcept {
        // The load and the store are two steps, so two threads adding to one counter could lose an
        // add. That can happen only in the ignored shard, which several threads may share and
        // whose values are not read.
        value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    std::uint64_t get() const noexcept { return value.load(std::memory_order_relaxed); }
};

// The alignment keeps two shards off the same cache line, so one thread's stores do not slow down
// another's.
struct alignas(64) Shard {
    std::array<std::array<Counter, kStatuses>, kProtocols> responses{};
    Counter responseBytes;
    Counter pacedBytes;
};

// Counters bumped outside the request path.
struct Rare {
    std::atomic<std::uint64_t> reloadsOk{0};
    std::atomic<std::uint64_t> reloadsFailed{0};
    std::atomic<std::uint64_t> reindexOk{0};
    std::atomic<std::uint64_t> reindexFailed{0};
    std::atomic<std::uint64_t> clientRefused{0};
    std::atomic<std::uint64_t> idleClosed{0};
};

struct Registry {
    std::mutex mutex;
    // Shards outlive their threads: what a thread counted stays counted.
    std::vector<std::unique_ptr<Shard>> shards;
    // A deque, because adding at its end leaves existing elements where they are:
    // connectionsOpen() hands out references that must stay valid.
    std::deque<std::pair<std::string, std::atomic<std::int64_t>>> gauges;
    Rare rare;
    Shard ignored; // where ignored threads count; never read
};

Registry& registry() {
    static Registry* r = new Registry(); // never destroyed: threads may count to the end
    return *r;
}

// Null until the thread first counts or calls ignoreThisThread().
thread_local Shard* tlsShard = nullptr;

Shard& shard() noexcept {
    if (tlsShard != nullptr) {
        return *tlsShard;
    }
    Registry& r = registry();
    try {
        // Allocated and zeroed before the lock is taken, since the response table alone is about
        // 16 KB (4 x 501 counters of 8 bytes).
        auto s = std::make_unique<Shard>();
        std::lock_guard lock(r.mutex);
        r.shards.push_back(std::move(s));
        // The pointer survives growth of the vector, which moves the unique_ptrs and not the
        // shards they own.
        tlsShard = r.shards.back().get();
    } catch (...) {
        tlsShard = &r.ignored; // out of memory: this thread's counts are lost
    }
    return *tlsShard;
}

} // namespace

std::string_view protocolName(Protocol p) noexcept {
    switch (p) {
    case Protocol::Http10:
        return "HTTP/1.0";
    case Protocol::Http11:
        return "HTTP/1.1";
    case Protocol::Http2:
        return "HTTP/2.0";
    case Protocol::Http3:
        return "HTTP/3.0";
    }
    return "";
}

void countResponse(Protocol p, int status) noexcept {
    // For example 404 goes to slot 305 and 599 to slot 500, the last one; 99 and 600 both go to
    // slot 0.
    const int slot = status >= kFirstStatus && status < kFirstStatus + kStatuses - 1
                         ? status - kFirstStatus + 1
                         : 0;
    shard().responses[static_cast<std::size_t>(p)][static_cast<std::size_t>(slot)].add(1);
}

void countResponseBytes(std::uint64_t n) noexcept {
    shard().responseBytes.add(n);
}

void countPacedBytes(std::uint64_t n) noexcept {
    shard().pacedBytes.add(n);
}

void ignoreThisThread() noexcept {
    // What the thread counted earlier stays in its old shard and is still summed. Only the sharded
    // counters are affected: reloads, refusals and the like still count from this thread.
    tlsShard = &registry().ignored;
}

void countReload(bool ok) noexcept {
    Rare& r = registry().rare;
    (ok ? r.reloadsOk : r.reloadsFailed).fetch_add(1, std::memory_order_relaxed);
}

void countClientRefused() noexcept {
    registry().rare.clientRefused.fetch_add(1, std::memory_order_relaxed);
}

void countIdleClosed(std::uint64_t n) noexcept {
    registry().rare.idleClosed.fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t idleClosed() noexcept {
    return registry().rare.idleClosed.load(std::memory_order_relaxed);
}

namespace {
std::atomic<unsigned> gWorkers{0};
} // namespace

void setWorkers(unsigned n) noexcept {
    gWorkers.store(n, std::memory_order_relaxed);
}

unsigned workers() noexcept {
    return gWorkers.load(std::memory_order_relaxed);
}

void countArchiveReindex(bool ok) noexcept {
    Rare& r = registry().rare;
    (ok ? r.reindexOk : r.reindexFailed).fetch_add(1, std::memory_order_relaxed);
}

std::atomic<std::int64_t>& connectionsOpen(std::string_view listener) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& g : r.gauges) {
        if (g.first == listener) {
            return g.second;
        }
    }
    // Built in place from its parts, because an atomic can be neither copied nor moved. A new
    // gauge starts at 0.
    r.gauges.emplace_back(std::piecewise_construct, std::forward_as_tuple(listener),
                          std::forward_as_tuple(0));
    return r.gauges.back().second;
}

Totals totals() {
    Registry& r = registry();
    Totals t;
    std::array<std::array<std::uint64_t, kStatuses>, kProtocols> sums{};
    {
        // Keeps threads from registering a shard during the walk; threads that already have one go
        // on counting meanwhile. The result rows are built after the lock is released, so their
        // allocation holds nobody up.
        std::lock_guard lock(r.mutex);
        for (const auto& s : r.shards) {
            for (std::size_t p = 0; p < kProtocols; ++p) {
                for (std::size_t i = 0; i < kStatuses; ++i) {
                    sums[p][i] += s->responses[p][i].get();
                }
            }
            t.responseBytes += s->responseBytes.get();
            t.pacedBytes += s->pacedBytes.get();
        }
    }
    for (std::size_t p = 0; p < kProtocols; ++p) {
        for (std::size_t i = 0; i < kStatuses; ++i) {
            if (sums[p][i] != 0) {
                // The reverse of the mapping in countResponse(): slot 305 gives 305 - 1 + 100 =
                // 404.
                const int status = i == 0 ? 0 : static_cast<int>(i) - 1 + kFirstStatus;
                t.responses.push_back({static_cast<Protocol>(p), status, sums[p][i]});
            }
        }
    }
    t.reloadsOk = r.rare.reloadsOk.load(std::memory_order_relaxed);
    t.reloadsFailed = r.rare.reloadsFailed.load(std::memory_order_relaxed);
    t.reindexOk = r.rare.reindexOk.load(std::memory_order_relaxed);
    t.reindexFailed = r.rare.reindexFailed.load(std::memory_order_relaxed);
    t.clientRefused = r.rare.clientRefused.load(std::memory_order_relaxed);
    t.idleClosed = r.rare.idleClosed.load(std::memory_order_relaxed);
    return t;
}

std::vector<ListenerGauge> connectionGauges() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<ListenerGauge> out;
    for (const auto& g : r.gauges) {
        out.push_back({g.first, g.second.load(std::memory_order_relaxed)});
    }
    return out;
}

} // namespace lumbra::metrics
