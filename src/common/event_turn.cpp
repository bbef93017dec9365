#include "common/event_turn.hpp"

#include <array>
#include <cstddef>

namespace lumbra::event_turn {

namespace {

// The few kinds of work that are shared per turn.
constexpr std::size_t kMaxReleases = 4;

struct Turn {
    Post post = nullptr;
    void* loop = nullptr;
    bool ending = false; // end() is queued
    std::size_t count = 0;
    std::array<Release, kMaxReleases> releases{};
    std::uint64_t reads = 0;
    std::uint64_t arrived = 0;
};

thread_local Turn turn;

} // namespace

void install(Post post, void* loop) noexcept {
    end();
    turn.post = post;
    turn.loop = loop;
    turn.ending = false;
}

bool join(Release release) noexcept {
    Turn& t = turn;
    if (t.post == nullptr) {
        return false;
    }
    for (std::size_t i = 0; i < t.count; ++i) {
        if (t.releases[i] == release) {
            return true;
        }
    }
    if (t.count == kMaxReleases) {
        return false;
    }
    if (!t.ending) {
        if (!t.post(t.loop)) {
            return false; // nothing would end the turn: do the work alone
        }
        t.ending = true;
    }
    t.releases[t.count++] = release;
    return true;
}

void end() noexcept {
    Turn& t = turn;
    t.ending = false;
    // A release may join the next turn; it starts with an empty list.
    const std::size_t count = t.count;
    const std::array<Release, kMaxReleases> releases = t.releases;
    t.count = 0;
    for (std::size_t i = 0; i < count; ++i) {
        releases[i]();
    }
}

std::uint64_t noteRead() noexcept {
    return ++turn.reads;
}

std::uint64_t readsSoFar() noexcept {
    return turn.reads;
}

Arrived::Arrived(std::uint64_t read) noexcept : saved_(turn.arrived) {
    turn.arrived = read;
}

Arrived::~Arrived() {
    turn.arrived = saved_;
}

std::uint64_t arrivedBy() noexcept {
    return turn.arrived;
}

} // namespace lumbra::event_turn
