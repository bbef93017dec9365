#include "net/deadline.hpp"

#include "common/log.hpp"
#include "common/memory.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumbra::http {

std::int64_t steadyMillis() noexcept {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return ms > 0 ? ms : 1; // 0 means "not set"
}

// How long a connection is left alone, in a shortage of descriptors, after
// it was accepted.
constexpr std::int64_t kShedMinimumAgeMs = 250;
// A worker that held at least this many connections, and has since come
// down to half as many or fewer, hands free memory back to the system on
// its next tick (at most once a second): what a flood of connections (TLS
// handshakes, HTTP/2 sessions) left in the heap does not stay resident.
constexpr std::size_t kBusyConnections = 64;
constexpr std::int64_t kReleaseIntervalMs = 1000;

// The deadlines of one worker (one io_context), in a list, and the timer
// that checks them while the list is not empty. Lives as a service of the
// worker's context, so it goes away with it.
class DeadlineSweep final : public boost::asio::execution_context::service {
public:
    using key_type = DeadlineSweep;
    static inline boost::asio::execution_context::id id;

    explicit DeadlineSweep(boost::asio::execution_context& ctx) : service(ctx) {}

    static DeadlineSweep& of(const boost::asio::any_io_executor& ex) {
        return boost::asio::use_service<DeadlineSweep>(
            boost::asio::query(ex, boost::asio::execution::context));
    }

    // May throw (out of memory) before `d` is linked, never after.
    void add(Deadline& d) {
        if (!timer_) {
            timer_.emplace(d.executor_);
        }
        if (!running_ && !stopped_) {
            arm();
        }
        d.next_ = head_;
        d.prev_ = nullptr;
        if (head_ != nullptr) {
            head_->prev_ = &d;
        }
        head_ = &d;
        peak_ = std::max(peak_, ++count_);
    }

    void remove(Deadline& d) noexcept {
        if (d.prev_ != nullptr) {
            d.prev_->next_ = d.next_;
        } else if (head_ == &d) {
            head_ = d.next_;
        }
        if (d.next_ != nullptr) {
            d.next_->prev_ = d.prev_;
        }
        if (next_ == &d) {
            next_ = d.next_; // the sweep in progress goes on after it
        }
        d.prev_ = d.next_ = nullptr;
        --count_;
    }

    std::size_t shed(std::size_t n) noexcept {
        try {
            std::vector<Deadline*> idle;
            std::unordered_map<std::uint64_t, std::size_t> perClient;
            // A connection accepted a moment ago has had no time to send its
            // head: it may be the very client the shortage makes room for.
            const std::int64_t youngest = steadyMillis() - kShedMinimumAgeMs;
            for (Deadline* d = head_; d != nullptr; d = d->next_) {
                if (d->since_ > youngest) {
                    continue;
                }
                if (d->tag_ == kIdleLimit || d->tag_ == kHeaderLimit ||
                    d->tag_ == kHandshakeLimit) {
                    idle.push_back(d);
                    ++perClient[d->client_];
                }
            }
            n = std::min(n, idle.size());
            std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n),
                              idle.end(), [&perClient](const Deadline* a, const Deadline* b) {
                                  const std::size_t ca = perClient[a->client_];
                                  const std::size_t cb = perClient[b->client_];
                                  if (ca != cb) {
                                      return ca > cb;
                                  }
                                  if (a->client_ != b->client_) {
                                      return a->client_ < b->client_;
                                  }
                                  return a->since_ < b->since_;
                              });
            for (std::size_t i = 0; i < n; ++i) {
                Deadline* d = idle[i];
                d->at_ = 0;
                d->tag_ = kShedLimit;
                d->owner_.deadlinePassed();
            }
            return n;
        } catch (...) {
            return 0; // out of memory: nothing closed this round
        }
    }

private:
    void shutdown() override {
        stopped_ = true;
        timer_.reset();
    }

    void arm() {
        timer_->expires_after(kDeadlineTick);
        timer_->async_wait([this](const boost::system::error_code& ec) {
            running_ = false;
            if (ec || stopped_) {
                return;
            }
            sweep();
            releaseWhenQuiet();
            // A worker whose connections are all gone ticks once more, so
            // that memory they held goes back.
            if (head_ != nullptr || peak_ >= kBusyConnections) {
                try {
                    arm();
                } catch (...) {
                    // Out of memory: the next connection starts the sweep again.
                }
            }
        });
        running_ = true;
    }

    void releaseWhenQuiet() noexcept {
        if (peak_ < kBusyConnections || count_ > peak_ / 2) {
            return;
        }
        const std::int64_t now = steadyMillis();
        if (now - releasedMs_ < kReleaseIntervalMs) {
            return;
        }
        releasedMs_ = now;
        memory::releaseFreedMemory();
        peak_ = count_;
    }

    void sweep() noexcept {
        const std::int64_t now = steadyMillis();
        for (Deadline* d = head_; d != nullptr; d = next_) {
            next_ = d->next_;
            if (d->at_ == 0) {
                continue;
            }
            if (d->progressed_) {
                d->progressed_ = false;
                d->at_ = now + std::int64_t{d->seconds_} * 1000;
                continue;
            }
            if (now >= d->at_) {
                d->at_ = 0;
                d->owner_.deadlinePassed();
            }
        }
        next_ = nullptr;
    }

    Deadline* head_ = nullptr;
    Deadline* next_ = nullptr; // the sweep's next stop
    std::size_t count_ = 0;    // deadlines in the list
    std::size_t peak_ = 0;     // the most since memory was last handed back
    std::int64_t releasedMs_ = 0;
    std::optional<boost::asio::steady_timer> timer_;
    bool running_ = false;
    bool stopped_ = false;
};

Deadline::~Deadline() {
    if (sweep_ != nullptr) {
        sweep_->remove(*this);
    }
}

void Deadline::set(std::uint32_t seconds, std::uint8_t tag) noexcept {
    tag_ = tag;
    if (sweep_ == nullptr) {
        try {
            DeadlineSweep& s = DeadlineSweep::of(executor_);
            s.add(*this);
            sweep_ = &s;
        } catch (...) {
            at_ = 0; // out of memory: this connection goes without a limit
            return;
        }
    }
    if (seconds == 0) {
        at_ = 0;
        return;
    }
    // The clock is not read here, on every change of phase: the limit
    // starts at the next sweep, at most one tick from now, as after progress.
    seconds_ = seconds;
    at_ = std::numeric_limits<std::int64_t>::max();
    progressed_ = true;
}

void logExpiry(const Timeouts& limits, std::string_view peer, std::uint8_t tag) noexcept {
    if (!limits.logExpiry || tag == kShedLimit) {
        return;
    }
    static constexpr const char* kNames[] = {"header", "idle", "send", "handshake"};
    try {
        std::string line = "http: ";
        line.append(peer).append(": ").append(kNames[tag & 3]);
        line.append(" timeout, connection closed");
        log::line(line);
    } catch (...) {
        // Out of memory: the line is lost; the connection closes anyway.
    }
}

std::size_t shedIdleConnections(const boost::asio::any_io_executor& executor,
                                std::size_t n) noexcept {
    try {
        return DeadlineSweep::of(executor).shed(n);
    } catch (...) {
        return 0;
    }
}

} // namespace lumbra::http
