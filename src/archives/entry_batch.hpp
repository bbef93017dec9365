#pragma once

// Feeds archive entries into an EntryMap a few at a time: each key is
// normalised and hashed and its table slot prefetched while the entries
// before it are inserted, which hides most of the memory latency of
// indexing a directory of a million names. Entries are inserted in the
// order they were added, so the last of equal keys still wins.

#include "common/entry.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumbra {

class EntryBatch {
public:
    explicit EntryBatch(EntryMap& map) : map_(map) {}
    EntryBatch(const EntryBatch&) = delete;
    EntryBatch& operator=(const EntryBatch&) = delete;
    ~EntryBatch() { flush(); }

    // Queues `entry` under normalizeName(name).
    void add(std::string_view name, const PakFileEntry& entry) {
        if (count_ == kDepth) {
            insertOldest();
        }
        Pending& p = ring_[(head_ + count_) % kDepth];
        normalizeNameInto(p.key, name);
        p.hash = EntryMap::hashKey(p.key);
        p.entry = entry;
        map_.prefetch(p.hash);
        ++count_;
    }

    // Inserts everything still queued.
    void flush() {
        while (count_ > 0) {
            insertOldest();
        }
    }

private:
    static constexpr std::size_t kDepth = 16;

    struct Pending {
        std::string key;
        std::uint64_t hash = 0;
        PakFileEntry entry;
    };

    void insertOldest() {
        const Pending& p = ring_[head_];
        map_.insert(p.key, p.hash, p.entry);
        head_ = (head_ + 1) % kDepth;
        --count_;
    }

    EntryMap& map_;
    std::array<Pending, kDepth> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

} // namespace lumbra
