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

std::size_t slotsFor(std::size_t records) {
    std::size_t want = 16;
    while (want < records * 2) {
        want <<= 1;
    }
    return want;
}

} // namespace

void EntryMap::reserve(std::size_t expected) {
    records_.reserve(expected);
    const std::size_t want = slotsFor(expected);
    if (want > slots_.size()) {
        rehash(want);
    }
}

void EntryMap::reserve(std::size_t expected, std::size_t keyBytes) {
    reserve(expected);
    keys_.reserve(keyBytes);
}

void EntryMap::rehash(std::size_t slotCount) {
    slots_.assign(slotCount, 0);
    mask_ = slotCount - 1;
    for (std::size_t i = 0; i < indexed_; ++i) {
        const std::uint64_t h = hashKey(keyOf(records_[i]));
        std::size_t s = (h >> 32) & mask_;
        while (slots_[s] != 0) {
            s = (s + 1) & mask_;
        }
        slots_[s] = (h & kTagMask) | (i + 1);
    }
}

Result<void> EntryMap::append(std::string_view key, const PakFileEntry& entry) {
    if (key.size() > limits_.keyBytes - keys_.size() || records_.size() >= limits_.records) {
        return Error{"entry map too large"};
    }
    records_.push_back(Record{entry, static_cast<std::uint32_t>(keys_.size()),
                              static_cast<std::uint32_t>(key.size())});
    keys_.append(key);
    return {};
}

Result<void> EntryMap::insert(std::string_view key, const PakFileEntry& entry) {
    index();
    if ((indexed_ + 1) * 2 > slots_.size()) {
        rehash(slots_.empty() ? 16 : slots_.size() * 2);
    }
    const std::uint64_t h = hashKey(key);
    const std::uint64_t tag = h & kTagMask;
    std::size_t s = (h >> 32) & mask_;
    while (slots_[s] != 0) {
        if ((slots_[s] & kTagMask) == tag) {
            Record& r = records_[(slots_[s] & 0xffffffff) - 1];
            if (keyOf(r) == key) {
                r.entry = entry;
                return {};
            }
        }
        s = (s + 1) & mask_;
    }
    if (auto added = append(key, entry); !added) {
        return added;
    }
    slots_[s] = tag | records_.size();
    indexed_ = records_.size();
    return {};
}

void EntryMap::index() {
    const std::size_t first = indexed_;
    const std::size_t last = records_.size();
    if (first == last) {
        return;
    }
    if (last * 2 > slots_.size()) {
        rehash(std::max(slotsFor(last), slots_.size() * 2));
    }
    if (last - first < 1024) {
        indexInOrder(first, last);
    } else {
        indexByRegion(first, last);
    }
}

// The probe for record `r` with hash `h`: the slot holding an earlier record
// with the same key, or else the empty slot where `r` belongs.
std::size_t EntryMap::probe(const Record& r, std::uint64_t h, bool& found) noexcept {
    const std::uint64_t tag = h & kTagMask;
    std::size_t s = (h >> 32) & mask_;
    while (slots_[s] != 0) {
        if ((slots_[s] & kTagMask) == tag &&
            keyOf(records_[(slots_[s] & 0xffffffff) - 1]) == keyOf(r)) {
            found = true;
            return s;
        }
        s = (s + 1) & mask_;
    }
    found = false;
    return s;
}

// Few records: enter them in order, closing the gaps left by duplicates as
// we go, so nothing needs renumbering afterwards.
void EntryMap::indexInOrder(std::size_t first, std::size_t last) {
    std::size_t out = first;
    std::size_t keyOut = records_[first].keyOffset;
    for (std::size_t i = first; i < last; ++i) {
        Record r = records_[i];
        const std::uint64_t h = hashKey(keyOf(r));
        bool found = false;
        const std::size_t s = probe(r, h, found);
        if (found) {
            records_[(slots_[s] & 0xffffffff) - 1].entry = r.entry; // the later entry wins
            continue;
        }
        std::memmove(keys_.data() + keyOut, keys_.data() + r.keyOffset, r.keyLength);
        r.keyOffset = static_cast<std::uint32_t>(keyOut);
        keyOut += r.keyLength;
        records_[out] = r;
        slots_[s] = (h & kTagMask) | (out + 1);
        ++out;
    }
    records_.resize(out);
    keys_.resize(keyOut);
    indexed_ = out;
}

// Many records: sort them by the region of the table their home slot lies
// in (a stable counting sort, so equal keys keep their order), then enter
// them region by region, so the probes stay within a few KiB of table at a
// time instead of jumping across all of it. Duplicates are removed after.
void EntryMap::indexByRegion(std::size_t first, std::size_t last) {
    std::size_t regionShift = 0;
    while ((slots_.size() >> regionShift) > 2048) {
        ++regionShift;
    }
    // A pending record is its slot value: the tag holds the home slot too.
    // Each key is hashed once, in record order; the counting sort then only
    // moves slot values.
    using SlotList = std::vector<std::uint64_t, detail::BlockAllocator<std::uint64_t>>;
    SlotList order;
    std::vector<std::size_t> starts((slots_.size() >> regionShift) + 1, 0);
    {
        SlotList pending(last - first);
        for (std::size_t i = first; i < last; ++i) {
            const std::uint64_t h = hashKey(keyOf(records_[i]));
            pending[i - first] = (h & kTagMask) | (i + 1);
            ++starts[(((h >> 32) & mask_) >> regionShift) + 1];
        }
        for (std::size_t r = 1; r < starts.size(); ++r) {
            starts[r] += starts[r - 1];
        }
        order.resize(last - first);
        for (const std::uint64_t slot : pending) {
            order[starts[((slot >> 32) & mask_) >> regionShift]++] = slot;
        }
    }
    std::vector<bool> dropped;
    for (const std::uint64_t slot : order) {
        const std::size_t i = (slot & 0xffffffff) - 1;
        bool found = false;
        const std::size_t s = probe(records_[i], slot, found);
        if (!found) {
            slots_[s] = slot;
            continue;
        }
        records_[(slots_[s] & 0xffffffff) - 1].entry = records_[i].entry;
        if (dropped.empty()) {
            dropped.assign(last - first, false);
        }
        dropped[i - first] = true;
    }
    indexed_ = last;
    if (!dropped.empty()) {
        compact(first, dropped);
    }
}

// Removes the records marked in `dropped` (indexes from `from` on) with
// their key bytes, and renumbers the table's references to the others.
void EntryMap::compact(std::size_t from, const std::vector<bool>& dropped) {
    std::vector<std::uint32_t> renumber(records_.size() - from);
    std::size_t out = from;
    std::size_t keyOut = records_[from].keyOffset;
    for (std::size_t i = from; i < records_.size(); ++i) {
        if (dropped[i - from]) {
            continue;
        }
        Record r = records_[i];
        std::memmove(keys_.data() + keyOut, keys_.data() + r.keyOffset, r.keyLength);
        r.keyOffset = static_cast<std::uint32_t>(keyOut);
        keyOut += r.keyLength;
        records_[out] = r;
        renumber[i - from] = static_cast<std::uint32_t>(out);
        ++out;
    }
    records_.resize(out);
    keys_.resize(keyOut);
    indexed_ = out;
    for (std::uint64_t& slot : slots_) {
        const std::uint64_t index = (slot & 0xffffffff);
        if (index > from) {
            slot = (slot & kTagMask) | (renumber[index - 1 - from] + 1);
        }
    }
}

void EntryMap::shrinkToFit() {
    index();
    // Heap blocks give back slack worth a copy (more than a quarter). The
    // unused tail of a large block was never written, so it holds no memory,
    // and copying the block would only raise the peak of start-up.
    if (!detail::isLargeBlock(keys_.capacity()) &&
        keys_.capacity() - keys_.size() > keys_.capacity() / 4) {
        keys_.shrink_to_fit();
    }
    if (!detail::isLargeBlock(records_.capacity() * sizeof(Record)) &&
        records_.capacity() - records_.size() > records_.capacity() / 4) {
        records_.shrink_to_fit();
    }
    const std::size_t want = slotsFor(records_.size());
    if (want < slots_.size()) {
        decltype(slots_)().swap(slots_);
        rehash(want);
    }
}

const PakFileEntry* EntryMap::find(std::string_view key) const noexcept {
    if (indexed_ == 0) {
        return nullptr;
    }
    const std::uint64_t h = hashKey(key);
    const std::uint64_t tag = h & kTagMask;
    std::size_t s = (h >> 32) & mask_;
    while (slots_[s] != 0) {
        if ((slots_[s] & kTagMask) == tag) {
            const Record& r = records_[(slots_[s] & 0xffffffff) - 1];
            if (r.keyLength == key.size() && keyOf(r) == key) {
                return &r.entry;
            }
        }
        s = (s + 1) & mask_;
    }
    return nullptr;
}

} // namespace lumbra
