#pragma once

// PakFileEntry and the compact key -> entry map every archive index fills.

#include "common/block_allocator.hpp"
#include "common/result.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

// One servable file inside an archive.
struct PakFileEntry {
    std::int64_t offset = 0;   // first byte of the stored data in the archive file
    std::uint32_t size = 0;    // stored (compressed) length
    std::uint32_t filecrc = 0; // CRC-32 of the uncompressed data; 0 for PAK entries
    std::uint32_t filelen = 0; // uncompressed length; 0 for PAK entries
    std::uint32_t mtime = 0;   // seconds since 1970 UTC, low 32 bits; 0 for PAK entries
    std::uint16_t method = 0;  // 0 stored; anything else is a raw deflate stream

    friend bool operator==(const PakFileEntry&, const PakFileEntry&) = default;
};

// Lookup key -> PakFileEntry, built once and read-only afterwards. Each
// entry is one variable-length record in a single arena: a varint holding
// the key length and two flags, the key bytes, then the entry, in 8 bytes
// when it is only a 32-bit offset and a size (every PAK entry) and in 26
// bytes otherwise. The index is an open-addressing table whose 64-bit slots
// hold 32 bits of the key's hash and the record's arena offset, so probing
// past other keys never touches their records and a lookup reads one slot
// and one record. A PAK entry costs its key bytes plus 9-10 bytes of record
// and 16-32 bytes of slots (a load of 1/4 to 1/2); one with the full form
// 18 bytes more.
class EntryMap {
public:
    // The most records and key bytes a map holds. Whatever the limits, the
    // arena stays within the 4 GiB the slots can address.
    struct Limits {
        std::size_t records = std::size_t{UINT32_MAX} - 1;
        std::size_t keyBytes = UINT32_MAX;
    };

    EntryMap() = default;
    explicit EntryMap(Limits limits) : limits_(limits) {}

    void reserve(std::size_t expected);
    // Also reserves room for about `keyBytes` bytes of keys.
    void reserve(std::size_t expected, std::size_t keyBytes);
    // Stores `entry` under `key`; an existing key is replaced (last one wins).
    // A new key beyond the limits is refused with "entry map too large" and
    // leaves the map as it was.
    [[nodiscard]] Result<void> insert(std::string_view key, const PakFileEntry& entry);

    // Bulk loading, for archive indexes: append() only records the entry,
    // and index() then enters everything appended into the table in a few
    // sequential passes instead of one random memory access per entry. Equal
    // keys end as with insert(): the last one appended wins, and it alone is
    // kept. find(), size() and forEach() see appended entries only once
    // index() has run. Refused like insert() beyond the limits.
    [[nodiscard]] Result<void> append(std::string_view key, const PakFileEntry& entry);
    void index();

    // Releases slack left by reserve() and by replaced entries once building
    // is done (indexes first).
    void shrinkToFit();

    std::optional<PakFileEntry> find(std::string_view key) const noexcept;
    std::size_t size() const noexcept { return indexed_; }

    // Visits every key once, in no particular order.
    template <typename Fn> void forEach(Fn&& fn) const {
        forLive(0, indexedEnd_, [&fn](std::size_t, const Record& r) { fn(r.key, r.entry()); });
    }

    static std::uint64_t hashKey(std::string_view key) noexcept;

private:
    // One record of the arena, decoded.
    struct Record {
        std::string_view key;
        const char* body; // the encoded entry
        std::size_t end;  // arena offset just past the record
        bool full;
        bool dead; // replaced by a later record with the same key
        PakFileEntry entry() const noexcept;
    };
    Record recordAt(std::size_t at) const noexcept;
    // Calls fn(offset, record) for each record of arena_[from, to) that is
    // not dead, in arena order. The walk only reads a record's end before
    // calling fn, so fn may move the record to a lower offset.
    template <typename Fn> void forLive(std::size_t from, std::size_t to, Fn&& fn) const {
        for (std::size_t at = from; at < to;) {
            // Each record's place comes from decoding the one before it;
            // fetching ahead keeps a long walk from waiting for memory.
            __builtin_prefetch(arena_.data() + std::min(at + 512, to));
            const Record r = recordAt(at);
            const std::size_t end = r.end;
            if (!r.dead) {
                fn(at, r);
            }
            at = end;
        }
    }
    // The slot holding the key that keyOf() gives (asked only once a slot's
    // tag matches `tag`, the high bits of its hash), or else the empty slot
    // where it belongs. find() has its own copy of the walk, which decodes
    // the record it finds only once.
    template <typename KeyOf> std::size_t probe(std::uint64_t tag, KeyOf keyOf) const noexcept;
    void appendRecord(std::string_view key, const PakFileEntry& entry, bool full);
    bool fits(std::string_view key, bool full) const noexcept;
    void rehash(std::size_t slotCount);
    void enter(std::size_t from, std::size_t to, std::size_t count);
    void enterByRegion(std::size_t from, std::size_t to, std::size_t count);
    void place(std::uint64_t slot) noexcept;
    void drop(std::size_t at) noexcept;
    void compact();

    using SlotList = std::vector<std::uint64_t, detail::BlockAllocator<std::uint64_t>>;
    std::vector<char, detail::InPlaceBlockAllocator<char>> arena_;
    // High 32 bits: hash >> 32, whose low bits also give the key's home
    // slot; low 32 bits: arena offset of the record + 1 (0 = empty).
    SlotList slots_;
    std::size_t mask_ = 0;
    std::size_t indexed_ = 0;    // live records in the table
    std::size_t indexedEnd_ = 0; // arena_[0, indexedEnd_) is in the table
    std::size_t pending_ = 0;    // records appended since
    std::size_t live_ = 0;       // records not dropped, pending ones included
    std::size_t keyBytes_ = 0;   // their key bytes
    std::size_t dropped_ = 0;    // dropped records still in the arena
    Limits limits_;
};

} // namespace lumbra
