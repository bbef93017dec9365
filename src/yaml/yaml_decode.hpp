#pragma once

// Decoding a YAML tree onto records by key. Aliases are followed (a loop, or
// work through aliases out of proportion to the document, stops decoding);
// merge keys ("<<") supply the keys a mapping does not give itself; a
// mapping with a repeated key is not decoded. Problems of the wrong shape or
// type are collected ("line N: cannot unmarshal !!seq into string") and
// decoding goes on; problems that stop it at once are kept apart.

#include "yaml/yaml_scalar.hpp"
#include "yaml/yaml_tree.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbra::yaml {

class Decoder {
public:
    // Called for each key of a record, in document order, with the node
    // index of its value.
    using FieldFn = std::function<void(const std::string& key, std::size_t value)>;

    // `tree` must outlive the decoder.
    explicit Decoder(const Tree& tree);

    // Each returns whether it set `out`; null leaves a value as it was.
    bool text(std::size_t idx, std::string& out);
    bool int64(std::size_t idx, std::int64_t& out);
    bool boolean(std::size_t idx, bool& out);
    // Bytes per second: an integer, or a text of digits with an optional K,
    // M or G (powers of 1024), "512K", "1M"; 0 or more.
    bool byteRate(std::size_t idx, std::int64_t& out);
    bool textList(std::size_t idx, std::vector<std::string>& out);

    // The kind of the node at `idx`, through an alias; for keys whose value
    // may take one of several shapes.
    NodeKind kind(std::size_t idx) const noexcept {
        const Node& n = nodes_[idx];
        return n.kind == NodeKind::Alias ? nodes_[n.target].kind : n.kind;
    }

    // A record: keys are matched exactly by `field`, which ignores the ones
    // it does not know. `type` names the record in messages.
    bool record(std::size_t idx, std::string_view type, const FieldFn& field);

    // A list: null empties it; a sequence replaces it, leaving out the items
    // that are null or fail to decode. `type` names the list in messages.
    template <typename T, typename DecodeItem>
    bool list(std::size_t idx, std::vector<T>& out, std::string_view type, DecodeItem decodeItem) {
        std::vector<T> items;
        const ListForm form = sequence(idx, type, [&](std::size_t child) {
            T item{};
            if (decodeItem(child, item)) {
                items.push_back(std::move(item));
            }
        });
        if (form == ListForm::Null) {
            out.clear();
            return true;
        }
        if (form == ListForm::Items) {
            out = std::move(items);
            return true;
        }
        return false;
    }

    // A problem that ends decoding at once ("yaml: ..."), if any.
    const std::optional<std::string>& stopped() const noexcept { return stop_; }
    // The collected problems, "line N: ..." each.
    const std::vector<std::string>& problems() const noexcept { return problems_; }

private:
    class Visit;
    enum class ListForm { Null, Items, Failed };

    ListForm sequence(std::size_t idx, std::string_view type,
                      const std::function<void(std::size_t)>& item);
    void fail(std::string problem);
    void typeError(const Node& n, std::string_view tag, std::string_view into);
    Resolved resolve(const Node& n);
    bool uniqueKeys(const Node& map);
    bool isMergeKey(std::size_t idx) const;
    bool wrongKind(const Node& n, std::string_view type);
    bool applyMapping(const Node& map, const FieldFn& field, std::vector<std::string>& seen);
    void applyMerges(const std::vector<std::size_t>& merges, const FieldFn& field,
                     std::vector<std::string>& seen);

    const std::vector<Node>& nodes_;
    std::vector<char> active_;
    std::vector<std::string> problems_;
    std::optional<std::string> stop_;
    std::size_t decodeCount_ = 0;
    std::size_t aliasCount_ = 0;
    std::size_t aliasDepth_ = 0;
};

} // namespace lumbra::yaml
