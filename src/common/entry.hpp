#pragma once

// The records every archive index produces and the request handler reads:
// PakFileEntry, the compact key -> entry map, SearchPath, and normalizeName.

#include <cstdint>
#include <memory>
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
// in one arena and the index is an open-addressing table of 32-bit slots,
// so an entry costs its key bytes plus about 48 bytes.
class EntryMap {
public:
    EntryMap() = default;
    explicit EntryMap(std::size_t expected) { reserve(expected); }

    void reserve(std::size_t expected);
    // Stores `entry` under `key`; an existing key is replaced (last one wins).
    void insert(std::string_view key, const PakFileEntry& entry);
    // Releases slack left by reserve() once building is done.
    void shrinkToFit();

    const PakFileEntry* find(std::string_view key) const noexcept;
    std::size_t size() const noexcept { return records_.size(); }
    bool empty() const noexcept { return records_.empty(); }

    template <typename Fn> void forEach(Fn&& fn) const {
        for (const auto& r : records_) {
            fn(std::string_view(keys_.data() + r.keyOffset, r.keyLength), r.entry);
        }
    }

private:
    struct Record {
        PakFileEntry entry;
        std::uint32_t keyOffset;
        std::uint32_t keyLength;
    };
    static std::uint64_t hashKey(std::string_view key) noexcept;
    void rehash(std::size_t slotCount);
    std::string_view keyOf(const Record& r) const noexcept {
        return {keys_.data() + r.keyOffset, r.keyLength};
    }

    std::string keys_;
    std::vector<Record> records_;
    std::vector<std::uint32_t> slots_; // record index + 1; 0 = empty
    std::size_t mask_ = 0;
};

// One place to look: an archive (files set, possibly empty) or a plain
// directory (files null). The map is shared by every list naming the
// same directory.
struct SearchPath {
    std::string path;
    std::shared_ptr<const EntryMap> files;

    bool isArchive() const noexcept { return files != nullptr; }
};

// The lookup key of an archive entry name: "\" becomes "/", the name is
// cleaned as a rooted slash path, the leading "/" dropped, and the result
// lower-cased (invalid UTF-8 becomes U+FFFD). "Sound\Door.WAV" ->
// "sound/door.wav", "../../x" -> "x".
std::string normalizeName(std::string_view name);
void normalizeNameInto(std::string& out, std::string_view name);

} // namespace lumbra
