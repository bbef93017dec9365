#include "common/entry.hpp"

#include "common/path.hpp"
#include "common/text.hpp"

#include <functional>
#include <stdexcept>

namespace lumbra {

std::uint64_t EntryMap::hashKey(std::string_view key) noexcept {
    return std::hash<std::string_view>{}(key);
}

void EntryMap::reserve(std::size_t expected) {
    records_.reserve(expected);
    std::size_t want = 16;
    while (want < expected * 2) {
        want <<= 1;
    }
    if (want > slots_.size()) {
        rehash(want);
    }
}

void EntryMap::rehash(std::size_t slotCount) {
    slots_.assign(slotCount, 0);
    mask_ = slotCount - 1;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        std::size_t s = hashKey(keyOf(records_[i])) & mask_;
        while (slots_[s] != 0) {
            s = (s + 1) & mask_;
        }
        slots_[s] = static_cast<std::uint32_t>(i + 1);
    }
}

void EntryMap::insert(std::string_view key, const PakFileEntry& entry) {
    if ((records_.size() + 1) * 2 > slots_.size()) {
        rehash(slots_.empty() ? 16 : slots_.size() * 2);
    }
    std::size_t s = hashKey(key) & mask_;
    while (slots_[s] != 0) {
        Record& r = records_[slots_[s] - 1];
        if (keyOf(r) == key) {
            r.entry = entry;
            return;
        }
        s = (s + 1) & mask_;
    }
    if (keys_.size() + key.size() > UINT32_MAX || records_.size() >= UINT32_MAX - 1) {
        throw std::length_error("entry map too large");
    }
    Record r{entry, static_cast<std::uint32_t>(keys_.size()),
             static_cast<std::uint32_t>(key.size())};
    keys_.append(key);
    records_.push_back(r);
    slots_[s] = static_cast<std::uint32_t>(records_.size());
}

void EntryMap::shrinkToFit() {
    keys_.shrink_to_fit();
    records_.shrink_to_fit();
    std::size_t want = 16;
    while (want < records_.size() * 2) {
        want <<= 1;
    }
    if (want < slots_.size()) {
        rehash(want);
        slots_.shrink_to_fit();
    }
}

const PakFileEntry* EntryMap::find(std::string_view key) const noexcept {
    if (records_.empty()) {
        return nullptr;
    }
    std::size_t s = hashKey(key) & mask_;
    while (slots_[s] != 0) {
        const Record& r = records_[slots_[s] - 1];
        if (r.keyLength == key.size() && keyOf(r) == key) {
            return &r.entry;
        }
        s = (s + 1) & mask_;
    }
    return nullptr;
}

namespace {

// True when `name` is plain ASCII that cleaning would leave as it is: no
// backslash, no empty, "." or ".." elements, no leading or trailing "/". Almost
// every archive name is like this, and its key is just its lower-case form.
bool isPlainCleanAscii(std::string_view name) noexcept {
    if (name.empty()) {
        return false;
    }
    std::size_t elementStart = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        const char c = i < name.size() ? name[i] : '/';
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\\') {
            return false;
        }
        if (c != '/') {
            continue;
        }
        const std::size_t len = i - elementStart;
        if (len == 0 || (len <= 2 && name[elementStart] == '.' &&
                         (len == 1 || name[elementStart + 1] == '.'))) {
            return false;
        }
        elementStart = i + 1;
    }
    return true;
}

} // namespace

void normalizeNameInto(std::string& out, std::string_view name) {
    // `name` may view into `out`: it is copied before `out` changes.
    if (isPlainCleanAscii(name)) {
        out.assign(name.data(), name.size());
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c + ('a' - 'A'));
            }
        }
        return;
    }
    // Clean as a rooted path with each backslash read as "/"; then lower-case.
    std::string rooted;
    rooted.reserve(name.size() + 1);
    rooted.push_back('/');
    rooted.append(name);
    for (char& c : rooted) {
        if (c == '\\') {
            c = '/';
        }
    }
    const std::string cleaned = path::clean(rooted);
    out.clear();
    text::appendLower(out, std::string_view(cleaned).substr(1));
}

std::string normalizeName(std::string_view name) {
    std::string out;
    normalizeNameInto(out, name);
    return out;
}

} // namespace lumbra
