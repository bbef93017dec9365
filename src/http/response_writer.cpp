/*
 * Stores the header fields and body parts of a response. The first count_ slots of items_ are
 * live, and the slots behind them keep their strings for later adds to reuse. Body parts are
 * records kept in append order that point into inline_, into the file or to the source.
 */
#include "http/response_writer.hpp"

#include "common/text.hpp"

namespace lumbra::http {

// A replaced field moves to the end of the order.
void Fields::set(std::string_view name, std::string_view value) {
    if (frozen_) {
        return;
    }
    erase(name);
    add(name, value);
}

void Fields::add(std::string_view name, std::string_view value) {
    if (frozen_) {
        return;
    }
    if (count_ == items_.size()) {
        items_.emplace_back();
    }
    Item& it = items_[count_++];
    it.name.assign(name);
    it.value.assign(value);
}

void Fields::erase(std::string_view name) noexcept {
    if (frozen_) {
        return;
    }
    std::size_t w = 0;
    // Kept items swap forward, so dropped ones land behind count_ with their buffers: erasing B
    // from A, B, C leaves A, C, B with a count of 2.
    for (std::size_t r = 0; r < count_; ++r) {
        if (!text::equalsIgnoreCase(items_[r].name, name)) {
            if (w != r) {
                std::swap(items_[w], items_[r]);
            }
            ++w;
        }
    }
    count_ = w;
}

std::optional<std::string_view> Fields::get(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
        if (text::equalsIgnoreCase(items_[i].name, name)) {
            return std::string_view(items_[i].value);
        }
    }
    return std::nullopt;
}

std::size_t Fields::storageBytes() const noexcept {
    std::size_t n = items_.capacity() * sizeof(Item);
    // Slots past count_ are walked too, since their strings still hold memory.
    for (const auto& it : items_) {
        n += it.name.capacity() + it.value.capacity();
    }
    return n;
}

void Body::appendBytes(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    // Merge with a directly preceding inline part.
    if (!parts_.empty() && parts_.back().kind == Part::Kind::Bytes &&
        parts_.back().offset + parts_.back().length == inline_.size()) {
        parts_.back().length += bytes.size();
    } else {
        // Must run before the append below: with 5 bytes stored, 3 new ones get offset 5 and
        // length 3.
        parts_.push_back({Part::Kind::Bytes, inline_.size(), bytes.size()});
    }
    inline_.append(bytes);
}

void Body::appendFileRange(std::uint64_t offset, std::uint64_t length) {
    if (length == 0) {
        return;
    }
    parts_.push_back({Part::Kind::FileRange, offset, length});
}

void Body::appendSource(std::unique_ptr<BodySource> source) {
    source_ = std::move(source);
    parts_.push_back({Part::Kind::Source, 0, 0});
}

std::uint64_t Body::knownLength() const noexcept {
    std::uint64_t n = 0;
    for (const auto& p : parts_) {
        n += p.length;
    }
    return n;
}

void Body::clear() noexcept {
    source_.reset();
    file_.reset();
    parts_.clear();
    inline_.clear();
}

} // namespace lumbra::http
