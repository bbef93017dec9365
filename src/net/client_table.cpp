#include "net/client_table.hpp"

#include "platform/clock.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>

namespace lumbra::http {
namespace {

// Each word: a 40-bit tag of the client key above a 24-bit count. A word
// whose count is 0 is free for any client. The table lives in zeroed static
// storage, so its pages cost nothing until the limit is in use.
constexpr std::size_t kSlots = std::size_t{1} << 16;
constexpr std::size_t kProbe = 32;
constexpr std::uint64_t kCountBits = 24;
constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;

std::array<std::atomic<std::uint64_t>, kSlots> gSlots{};
std::array<std::atomic<std::int64_t>, kSlots> gLastLog{}; // coarse seconds

std::uint64_t mix(std::uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

std::int64_t coarseSeconds() noexcept {
    return platform::coarseMonotonicNanos() / 1000000000;
}

} // namespace

std::uint64_t clientKey(const boost::asio::ip::address& a) noexcept {
    if (a.is_v4()) {
        return (std::uint64_t{1} << 32) | a.to_v4().to_uint();
    }
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
        return (std::uint64_t{1} << 32) |
               boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint();
    }
    const auto bytes = v6.to_bytes();
    std::uint64_t prefix = 0;
    std::memcpy(&prefix, bytes.data(), sizeof prefix);
    return mix(prefix) | (std::uint64_t{1} << 63); // apart from every IPv4 key
}

ClientSlot::~ClientSlot() {
    if (index_ >= 0) {
        gSlots[static_cast<std::size_t>(index_)].fetch_sub(1, std::memory_order_relaxed);
    }
}

ClientSlot& ClientSlot::operator=(ClientSlot&& o) noexcept {
    if (this != &o) {
        ClientSlot gone(std::move(*this));
        index_ = o.index_;
        o.index_ = -1;
    }
    return *this;
}

// The client's word is looked for over the whole probe window first, so a
// client keeps one word while it has connections; a free word is taken
// only when it has none. Two listeners admitting a client's first two
// connections at the same instant may give it two words: the cap is then
// loose by that much, never tighter.
ClientAdmission admitClient(std::uint64_t key, std::uint32_t cap) noexcept {
    ClientAdmission out;
    const std::uint64_t h = mix(key);
    const std::uint64_t tag = (h >> kCountBits) | 1;
    const std::size_t start = static_cast<std::size_t>(h) & (kSlots - 1);
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < kProbe; ++i) {
            const std::size_t at = (start + i) & (kSlots - 1);
            std::atomic<std::uint64_t>& slot = gSlots[at];
            std::uint64_t w = slot.load(std::memory_order_relaxed);
            for (;;) {
                const bool mine = (w >> kCountBits) == tag && (w & kCountMask) != 0;
                const bool freeWord = (w & kCountMask) == 0;
                if (!(pass == 0 ? mine : freeWord)) {
                    break;
                }
                if (mine && (w & kCountMask) >= cap) {
                    out.admitted = false;
                    const std::int64_t now = coarseSeconds();
                    std::int64_t last = gLastLog[at].load(std::memory_order_relaxed);
                    out.logNow = now != last && gLastLog[at].compare_exchange_strong(
                                                    last, now, std::memory_order_relaxed);
                    return out;
                }
                const std::uint64_t next = mine ? w + 1 : (tag << kCountBits) | 1;
                if (slot.compare_exchange_weak(w, next, std::memory_order_relaxed)) {
                    out.slot.index_ = static_cast<std::int32_t>(at);
                    return out;
                }
            }
        }
    }
    return out; // the window is full: let it in uncounted
}

} // namespace lumbra::http
