#pragma once

// PakFileEntry and the compact key -> entry map every archive index fills.

#include "common/block_allocator.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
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
};

// Lookup key -> PakFileEntry, built once and read-only afterwards. Keys live
// in one arena; the index is an open-addressing table whose 64-bit slots hold
// a record number and 32 bits of the key's hash, so probing past other keys
// never touches their records. An entry costs its key bytes plus about 60
// bytes (40-byte record, 16-32 bytes of slots at a load of 1/4 to 1/2).
class EntryMap {
public:
    // The most records and key bytes a map holds; the defaults are what the
    // 32-bit fields of a record can address.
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
    // keys end as with insert(): the last one appended wins. find(), size()
    // and forEach() see appended entries only once index() has run. Refused
    // like insert() beyond the limits.
    [[nodiscard]] Result<void> append(std::string_view key, const PakFileEntry& entry);
    void index();

    // Releases slack left by reserve() once building is done (indexes first).
    void shrinkToFit();

    const PakFileEntry* find(std::string_view key) const noexcept;
    std::size_t size() const noexcept { return indexed_; }

    template <typename Fn> void forEach(Fn&& fn) const {
        for (std::size_t i = 0; i < indexed_; ++i) {
            fn(keyOf(records_[i]), records_[i].entry);
        }
    }

    static std::uint64_t hashKey(std::string_view key) noexcept;

private:
    struct Record {
        PakFileEntry entry;
        std::uint32_t keyOffset;
        std::uint32_t keyLength;
    };
    void rehash(std::size_t slotCount);
    std::size_t probe(const Record& r, std::uint64_t h, bool& found) noexcept;
    void indexInOrder(std::size_t first, std::size_t last);
    void indexByRegion(std::size_t first, std::size_t last);
    void compact(std::size_t from, const std::vector<bool>& dropped);
    std::string_view keyOf(const Record& r) const noexcept {
        return {keys_.data() + r.keyOffset, r.keyLength};
    }

    std::basic_string<char, std::char_traits<char>, detail::BlockAllocator<char>> keys_;
    std::vector<Record, detail::BlockAllocator<Record>> records_;
    // Low 32 bits: record index + 1 (0 = empty); high 32 bits: hash >> 32,
    // whose low bits also give the key's home slot.
    std::vector<std::uint64_t, detail::BlockAllocator<std::uint64_t>> slots_;
    std::size_t mask_ = 0;
    std::size_t indexed_ = 0; // records_[0, indexed_) are in the table
    Limits limits_;
};

} // namespace lumbra
