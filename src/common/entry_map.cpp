#include "common/entry_map.hpp"

#include <algorithm>
#include <cstring>

namespace lumbra {

namespace {

__extension__ typedef unsigned __int128 Wide;

// Multiplies to 128 bits and folds the halves: every input bit reaches
// both the low bits (slot position) and the high bits (slot tag).
std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
    const Wide r = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

std::uint64_t load64(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::uint64_t load32(const char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

constexpr std::uint64_t kSeed = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t kMix1 = 0xa0761d6478bd642full;
constexpr std::uint64_t kMix2 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t kMix3 = 0x8ebc6af09c88c6e3ull;

} // namespace

// A fast multiply-fold hash of the key bytes, 16 at a time; keys are
// archive names chosen by whoever built the archive, hashed once at
// start-up and once per request.
std::uint64_t EntryMap::hashKey(std::string_view key) noexcept {
    const char* p = key.data();
    std::size_t n = key.size();
    std::uint64_t h = kSeed ^ fold(n ^ kMix1, kMix2);
    while (n > 16) {
        h = fold(load64(p) ^ kMix1, load64(p + 8) ^ h);
        p += 16;
        n -= 16;
    }
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (n > 8) {
        a = load64(p);
        b = load64(p + n - 8); // overlapping: the length is already mixed in
    } else if (n >= 4) {
        a = load32(p);
        b = load32(p + n - 4);
    } else if (n > 0) {
        a = static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16 |
            static_cast<std::uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8 |
            static_cast<unsigned char>(p[n - 1]);
    }
    h = fold(a ^ kMix1, b ^ h);
    return fold(h ^ kMix3, kMix2 ^ key.size());
}

namespace {

constexpr std::uint64_t kTagMask = 0xffffffff00000000ull;
// The record header is a varint of key length << 2 | flags; both flags sit
// in its first byte.
constexpr unsigned kFull = 1; // the entry takes the full form
constexpr unsigned kDead = 2; // replaced by a later record with the same key
constexpr std::size_t kCompactBytes = 8;
constexpr std::size_t kFullBytes = 26;
// Slots hold arena offset + 1 in 32 bits.
constexpr std::size_t kArenaLimit = UINT32_MAX;
// Fewer records than this are entered one by one.
constexpr std::size_t kRegionMinimum = 1024;

std::size_t slotsFor(std::size_t records) {
    std::size_t want = 16;
    while (want < records * 2) {
        want <<= 1;
    }
    return want;
}

bool needsFullForm(const PakFileEntry& e) noexcept {
    return e.offset < 0 || e.offset > std::int64_t{UINT32_MAX} || e.filecrc != 0 ||
           e.filelen != 0 || e.mtime != 0 || e.method != 0;
}

std::size_t varintBytes(std::uint64_t v) noexcept {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

template <typename T> void put(char*& p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
    p += sizeof v;
}

template <typename T> T take(const char*& p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

// Writes `e` in the compact or the full form; returns the bytes written.
std::size_t encodeEntry(char* out, const PakFileEntry& e, bool full) noexcept {
    char* p = out;
    if (!full) {
        put(p, static_cast<std::uint32_t>(e.offset));
        put(p, e.size);
        return kCompactBytes;
    }
    put(p, e.offset);
    put(p, e.size);
    put(p, e.filecrc);
    put(p, e.filelen);
    put(p, e.mtime);
    put(p, e.method);
    return kFullBytes;
}

} // namespace

PakFileEntry EntryMap::Record::entry() const noexcept {
    PakFileEntry e;
    const char* p = body;
    if (!full) {
        e.offset = take<std::uint32_t>(p);
        e.size = take<std::uint32_t>(p);
        return e;
    }
    e.offset = take<std::int64_t>(p);
    e.size = take<std::uint32_t>(p);
    e.filecrc = take<std::uint32_t>(p);
    e.filelen = take<std::uint32_t>(p);
    e.mtime = take<std::uint32_t>(p);
    e.method = take<std::uint16_t>(p);
    return e;
}

EntryMap::Record EntryMap::recordAt(std::size_t at) const noexcept {
    const char* p = arena_.data() + at;
    std::uint64_t header = static_cast<unsigned char>(*p++);
    if (header >= 0x80) {
        header &= 0x7f;
        for (unsigned shift = 7;; shift += 7) {
            const auto b = static_cast<unsigned char>(*p++);
            header |= std::uint64_t{b & 0x7fu} << shift;
            if (b < 0x80) {
                break;
            }
        }
    }
    Record r;
    r.key = {p, static_cast<std::size_t>(header >> 2)};
    r.body = p + r.key.size();
    r.full = (header & kFull) != 0;
    r.dead = (header & kDead) != 0;
    r.end =
        static_cast<std::size_t>(r.body - arena_.data()) + (r.full ? kFullBytes : kCompactBytes);
    return r;
}

template <typename KeyOf>
std::size_t EntryMap::probe(std::uint64_t tag, KeyOf keyOf) const noexcept {
    std::size_t s = (tag >> 32) & mask_;
    while (slots_[s] != 0 && ((slots_[s] & kTagMask) != tag ||
                              recordAt((slots_[s] & 0xffffffff) - 1).key != keyOf())) {
        s = (s + 1) & mask_;
    }
    return s;
}

bool EntryMap::fits(std::string_view key, bool full) const noexcept {
    const std::size_t bytes = varintBytes(std::uint64_t{key.size()} << 2) + key.size() +
                              (full ? kFullBytes : kCompactBytes);
    return bytes <= kArenaLimit - arena_.size();
}

void EntryMap::appendRecord(std::string_view key, const PakFileEntry& e, bool full) {
    std::uint64_t v = std::uint64_t{key.size()} << 2 | (full ? kFull : 0);
    const std::size_t at = arena_.size();
    arena_.resize(at + varintBytes(v) + key.size() + (full ? kFullBytes : kCompactBytes));
    char* p = arena_.data() + at;
    while (v >= 0x80) {
        *p++ = static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    if (!key.empty()) {
        std::memcpy(p, key.data(), key.size());
    }
    encodeEntry(p + key.size(), e, full);
    ++live_;
    keyBytes_ += key.size();
}

void EntryMap::reserve(std::size_t expected) {
    const std::size_t want = slotsFor(expected);
    if (want > slots_.size()) {
        rehash(want);
    }
}

void EntryMap::reserve(std::size_t expected, std::size_t keyBytes) {
    reserve(expected);
    // Room for the full form with a two-byte header: pages a large block
    // never writes are never resident.
    arena_.reserve(std::min(keyBytes + expected * (kFullBytes + 2), kArenaLimit));
}

Result<void> EntryMap::append(std::string_view key, const PakFileEntry& entry) {
    const bool full = needsFullForm(entry);
    if (key.size() > limits_.keyBytes - keyBytes_ || live_ >= limits_.records || !fits(key, full)) {
        return Error{"entry map too large"};
    }
    appendRecord(key, entry, full);
    ++pending_;
    return {};
}

Result<void> EntryMap::insert(std::string_view key, const PakFileEntry& entry) {
    index();
    if ((indexed_ + 1) * 2 > slots_.size()) {
        rehash(slots_.empty() ? 16 : slots_.size() * 2);
    }
    const bool full = needsFullForm(entry);
    const std::uint64_t tag = hashKey(key) & kTagMask;
    const std::size_t s = probe(tag, [key] { return key; });
    if (slots_[s] != 0) {
        const std::size_t at = (slots_[s] & 0xffffffff) - 1;
        const Record r = recordAt(at);
        if (r.full == full) {
            encodeEntry(arena_.data() + (r.body - arena_.data()), entry, full);
            return {};
        }
        // The other form needs another record; this one is dropped.
        if (!fits(key, full)) {
            return Error{"entry map too large"};
        }
        drop(at);
        slots_[s] = tag | (arena_.size() + 1);
        appendRecord(key, entry, full);
        indexedEnd_ = arena_.size();
        indexed_ = live_;
        return {};
    }
    if (auto added = append(key, entry); !added) {
        return added;
    }
    slots_[s] = tag | (indexedEnd_ + 1);
    indexedEnd_ = arena_.size();
    pending_ = 0;
    indexed_ = live_;
    return {};
}

void EntryMap::index() {
    if (indexedEnd_ == arena_.size()) {
        return;
    }
    const std::size_t total = indexed_ + pending_;
    if (total * 2 > slots_.size()) {
        rehash(std::max(slotsFor(total), slots_.size() * 2));
    }
    enter(indexedEnd_, arena_.size(), pending_);
    indexedEnd_ = arena_.size();
    pending_ = 0;
    indexed_ = live_;
}

// A fresh table of `slotCount` slots holding every indexed record. The old
// table goes first: the records alone say what belongs in it.
void EntryMap::rehash(std::size_t slotCount) {
    SlotList().swap(slots_);
    slots_.assign(slotCount, 0);
    mask_ = slotCount - 1;
    enter(0, indexedEnd_, indexed_);
}

// Marks the record at `at` as replaced; it stays in the arena until
// compact().
void EntryMap::drop(std::size_t at) noexcept {
    keyBytes_ -= recordAt(at).key.size();
    arena_[at] = static_cast<char>(static_cast<unsigned char>(arena_[at]) | kDead);
    --live_;
    ++dropped_;
}

// Enters `slot` (a tag and an arena offset + 1) into the table. Of two
// records with equal keys the later one in the arena wins, whichever is
// entered first, so records may be entered in any order.
void EntryMap::place(std::uint64_t slot) noexcept {
    const std::uint64_t tag = slot & kTagMask;
    const std::size_t at = (slot & 0xffffffff) - 1;
    const std::size_t s = probe(tag, [this, at] { return recordAt(at).key; });
    if (slots_[s] == 0) {
        slots_[s] = slot;
        return;
    }
    const std::size_t other = (slots_[s] & 0xffffffff) - 1;
    drop(std::min(at, other));
    slots_[s] = tag | (std::max(at, other) + 1);
}

// Enters the live records of arena_[from, to), at most `count` of them.
void EntryMap::enter(std::size_t from, std::size_t to, std::size_t count) {
    if (count >= kRegionMinimum) {
        enterByRegion(from, to, count);
        return;
    }
    forLive(from, to, [this](std::size_t at, const Record& r) {
        place((hashKey(r.key) & kTagMask) | (at + 1));
    });
}

// Many records: sort them by the region of the table their home slot lies
// in (a counting sort), then enter them region by region, so the probes stay
// within a few KiB of table at a time instead of jumping across all of it.
// A record to enter is its slot value: the tag holds the home slot too.
// Each key is hashed once, keeping only its tag; a second walk over the
// records then puts each slot value straight into its place.
void EntryMap::enterByRegion(std::size_t from, std::size_t to, std::size_t count) {
    std::size_t regionShift = 0;
    while ((slots_.size() >> regionShift) > 2048) {
        ++regionShift;
    }
    const auto regionOf = [&](std::uint64_t tag) {
        return static_cast<std::size_t>((tag & mask_) >> regionShift);
    };
    std::vector<std::size_t> next((slots_.size() >> regionShift) + 1, 0);
    SlotList order;
    {
        std::vector<std::uint32_t, detail::BlockAllocator<std::uint32_t>> tags(count);
        std::size_t n = 0;
        forLive(from, to, [&](std::size_t, const Record& r) {
            tags[n] = static_cast<std::uint32_t>(hashKey(r.key) >> 32);
            ++next[regionOf(tags[n]) + 1];
            ++n;
        });
        for (std::size_t r = 1; r < next.size(); ++r) {
            next[r] += next[r - 1];
        }
        order.resize(n);
        n = 0;
        forLive(from, to, [&](std::size_t at, const Record&) {
            const std::uint32_t tag = tags[n++];
            order[next[regionOf(tag)]++] = std::uint64_t{tag} << 32 | (at + 1);
        });
    }
    for (const std::uint64_t slot : order) {
        place(slot);
    }
}

// Removes the dropped records from the arena. The table still points at the
// old offsets: the caller rebuilds it.
void EntryMap::compact() {
    std::size_t out = 0;
    forLive(0, arena_.size(), [this, &out](std::size_t at, const Record& r) {
        std::memmove(arena_.data() + out, arena_.data() + at, r.end - at);
        out += r.end - at;
    });
    arena_.resize(out);
    indexedEnd_ = out;
    dropped_ = 0;
}

void EntryMap::shrinkToFit() {
    index();
    const bool compacted = dropped_ > 0;
    if (compacted) {
        compact();
    }
    // Heap blocks give back slack worth a copy (more than a quarter). The
    // unused tail of a large block was never written, so it holds no memory,
    // and copying the block would only raise the peak of start-up.
    if (!detail::isLargeBlock(arena_.capacity()) &&
        arena_.capacity() - arena_.size() > arena_.capacity() / 4) {
        arena_.shrink_to_fit();
    }
    const std::size_t want = slotsFor(indexed_);
    if (compacted || want < slots_.size()) {
        rehash(std::min(want, slots_.size()));
    }
}

std::optional<PakFileEntry> EntryMap::find(std::string_view key) const noexcept {
    if (indexed_ == 0) {
        return std::nullopt;
    }
    const std::uint64_t h = hashKey(key);
    const std::uint64_t tag = h & kTagMask;
    for (std::size_t s = (h >> 32) & mask_; slots_[s] != 0; s = (s + 1) & mask_) {
        if ((slots_[s] & kTagMask) == tag) {
            const Record r = recordAt((slots_[s] & 0xffffffff) - 1);
            if (r.key == key) {
                return r.entry();
            }
        }
    }
    return std::nullopt;
}

} // namespace lumbra
