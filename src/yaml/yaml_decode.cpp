/*
 * Reads typed values out of a parsed YAML node tree, addressing nodes by index. The accessors
 * enter a node through a Visit, which follows an alias, and then resolve scalars by tag and text;
 * sequence and record hand children to callbacks that call back into the decoder. Errors take two
 * ways: a type mismatch is added to problems_ and decoding goes on, while fail() sets stop_, after
 * which further visits yield no node. The scalar accessors return false on null or error and leave
 * the output as it was, so a default set beforehand survives.
 */
#include "yaml/yaml_decode.hpp"

#include "yaml/quote.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace lumbra::yaml {

// Follows an alias for the duration of one decoding step and keeps the
// amount of work done through aliases in proportion to the document.
class Decoder::Visit {
public:
    // The early returns leave node_ null, which callers take as the sign to give up. An alias's
    // own visit is counted before the depth rises, so only visits made beneath it count as alias
    // work.
    Visit(Decoder& d, std::size_t idx) : d_(d) {
        if (d.stop_) {
            return;
        }
        ++d.decodeCount_;
        if (d.aliasDepth_ > 0) {
            ++d.aliasCount_;
        }
        // Both minimums must be passed before the ratio matters, so a small document made up
        // mostly of aliases is accepted.
        if (d.aliasCount_ > 100 && d.decodeCount_ > 1000 &&
            static_cast<double>(d.aliasCount_) / static_cast<double>(d.decodeCount_) >
                allowedAliasRatio(d.decodeCount_)) {
            d.fail("document contains excessive aliasing");
            return;
        }
        const Node* n = &d.nodes_[idx];
        if (n->kind == NodeKind::Alias) {
            // The target is still being decoded further up the stack, so following it again would
            // never end. For "&a [*a]" the first *a is entered and the second, met inside it,
            // fails here.
            if (d.active_[n->target] != 0) {
                d.fail("anchor '" + n->value + "' value contains itself");
                return;
            }
            // Set only once this visit owns the mark. After a failure above it stays empty, so the
            // destructor does not clear a mark that belongs to an outer visit.
            target_ = n->target;
            d.active_[*target_] = 1;
            ++d.aliasDepth_;
            n = &d.nodes_[*target_];
        }
        node_ = n;
    }
    ~Visit() {
        if (target_) {
            d_.active_[*target_] = 0;
            --d_.aliasDepth_;
        }
    }
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;

    // Null when decoding has stopped.
    const Node* node() const noexcept { return node_; }

private:
    // Falls in a straight line between the two limits: 0.99 up to 400,000 visits, 0.545 at
    // 2,200,000 and 0.10 from 4,000,000 on. Large documents may thus owe far less of their work to
    // aliases.
    static double allowedAliasRatio(std::size_t decodes) {
        constexpr double kLow = 400000;
        constexpr double kHigh = 4000000;
        const auto n = static_cast<double>(decodes);
        if (n <= kLow) {
            return 0.99;
        }
        if (n >= kHigh) {
            return 0.10;
        }
        return 0.99 - 0.89 * ((n - kLow) / (kHigh - kLow));
    }

    Decoder& d_;
    const Node* node_ = nullptr;
    std::optional<std::size_t> target_;
};

// One mark per node, so that a node index also serves as an index into active_.
Decoder::Decoder(const Tree& tree) : nodes_(tree.nodes), active_(tree.nodes.size(), 0) {}

void Decoder::fail(std::string problem) {
    // The first failure is kept; later ones do not replace it.
    if (!stop_) {
        stop_ = "yaml: " + std::move(problem);
    }
}

void Decoder::typeError(const Node& n, std::string_view tag, std::string_view into) {
    // Callers pass the node a Visit arrived at, so for an alias this is the line of the anchored
    // value, not of the alias.
    std::string m = "line " + std::to_string(n.line) + ": cannot unmarshal ";
    m += tag;
    if (n.kind == NodeKind::Scalar) {
        m += " `";
        // Long text is cut to 7 bytes and three dots, 10 in all: "verylongvalue" shows as
        // "verylon...".
        m += n.value.size() > 10 ? n.value.substr(0, 7) + "..." : n.value;
        m += "`";
    }
    m += " into ";
    m += into;
    problems_.push_back(std::move(m));
}

// A core tag the text does not fit stops decoding; the scalar then reads as null.
Resolved Decoder::resolve(const Node& n) {
    // Callers look at stop_ before trusting the result, since the null returned after a failure is
    // only a placeholder.
    auto r = resolveScalar(n.tag, n.value);
    if (r) {
        return std::move(*r);
    }
    fail(std::move(r).error().message);
    Resolved null;
    null.kind = ScalarKind::Null;
    null.tag = "!!null";
    return null;
}

namespace {

bool sameKey(const Node& a, const Node& b) {
    // Tags play no part in the comparison, and aliases are not followed: two aliases match by
    // anchor name, but an alias does not match the text it stands for.
    auto scalarLike = [](NodeKind k) { return k == NodeKind::Scalar || k == NodeKind::Null; };
    const bool kindsMatch = a.kind == b.kind || (scalarLike(a.kind) && scalarLike(b.kind));
    return kindsMatch && a.value == b.value;
}

} // namespace

// A mapping with a key repeated (as written) is not decoded at all.
bool Decoder::uniqueKeys(const Node& map) {
    const std::size_t before = problems_.size();
    const auto& c = map.children;
    for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
        const Node& a = nodes_[c[i]];
        for (std::size_t j = i + 2; j + 1 < c.size(); j += 2) {
            const Node& b = nodes_[c[j]];
            if (sameKey(a, b)) {
                problems_.push_back("line " + std::to_string(b.line) + ": mapping key " +
                                    doubleQuoted(b.value) + " already defined at line " +
                                    std::to_string(a.line));
            }
        }
    }
    return problems_.size() == before;
}

bool Decoder::isMergeKey(std::size_t idx) const {
    // The node is looked at directly, without a Visit, so an alias to "<<" is an ordinary key, as
    // is a "<<" with some other tag.
    const Node& n = nodes_[idx];
    return n.kind == NodeKind::Scalar && n.value == "<<" &&
           (n.tag == "?" || shortTag(n.tag) == "!!merge");
}

// A sequence or mapping where a scalar of `type` belongs (a mapping whose
// own keys repeat has reported that already).
bool Decoder::wrongKind(const Node& n, std::string_view type) {
    // Other kinds, null among them, pass without a report. The result is false in each case so
    // that accessors can return it directly.
    if (n.kind == NodeKind::Sequence) {
        typeError(n, "!!seq", type);
    } else if (n.kind == NodeKind::Mapping && uniqueKeys(n)) {
        typeError(n, "!!map", type);
    }
    return false;
}

bool Decoder::text(std::size_t idx, std::string& out) {
    Visit v(*this, idx);
    const Node* n = v.node();
    if (n == nullptr) {
        return false;
    }
    if (n->kind != NodeKind::Scalar) {
        return wrongKind(*n, "string");
    }
    // Resolved only to detect null and a tag that does not fit. The caller gets the text as
    // written, so 1.50 stays "1.50".
    const Resolved r = resolve(*n);
    if (stop_ || r.kind == ScalarKind::Null) {
        return false;
    }
    out = n->value;
    return true;
}

bool Decoder::int64(std::size_t idx, std::int64_t& out) {
    Visit v(*this, idx);
    const Node* n = v.node();
    if (n == nullptr) {
        return false;
    }
    if (n->kind != NodeKind::Scalar) {
        return wrongKind(*n, "int64");
    }
    const Resolved r = resolve(*n);
    if (stop_ || r.kind == ScalarKind::Null) {
        return false;
    }
    if (r.kind == ScalarKind::Int) {
        out = r.i;
        return true;
    }
    // Fractions and exponent forms are cut toward zero when in range.
    constexpr double kTwo63 = 9223372036854775808.0;
    // 2^63 is exact as a double but one too large for int64, so the upper bound is excluded while
    // -2^63 is allowed. Converting a value outside this range would be undefined; within it, -2.7
    // gives -2.
    if (r.kind == ScalarKind::Float && !std::isnan(r.f) && r.f < kTwo63 && r.f >= -kTwo63) {
        out = static_cast<std::int64_t>(r.f);
        return true;
    }
    typeError(*n, r.tag, "int64");
    return false;
}

bool Decoder::boolean(std::size_t idx, bool& out) {
    Visit v(*this, idx);
    const Node* n = v.node();
    if (n == nullptr) {
        return false;
    }
    if (n->kind != NodeKind::Scalar) {
        return wrongKind(*n, "bool");
    }
    const Resolved r = resolve(*n);
    if (stop_ || r.kind == ScalarKind::Null) {
        return false;
    }
    if (r.kind == ScalarKind::Bool) {
        out = r.b;
        return true;
    }
    // Only the listed spellings count; a mixed form such as "yES" ends in the type error below.
    if (r.kind == ScalarKind::Text) {
        // The older yes/no/on/off words, quoted or not.
        for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
            if (n->value == w) {
                out = true;
                return true;
            }
        }
        for (std::string_view w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
            if (n->value == w) {
                out = false;
                return true;
            }
        }
    }
    typeError(*n, r.tag, "bool");
    return false;
}

bool Decoder::byteRate(std::size_t idx, std::int64_t& out) {
    Visit v(*this, idx);
    const Node* n = v.node();
    if (n == nullptr) {
        return false;
    }
    if (n->kind != NodeKind::Scalar) {
        return wrongKind(*n, "rate");
    }
    const Resolved r = resolve(*n);
    if (stop_ || r.kind == ScalarKind::Null) {
        return false;
    }
    // A negative integer goes on to the parse below and is refused there by its sign.
    if (r.kind == ScalarKind::Int && r.i >= 0) {
        out = r.i;
        return true;
    }
    // From here on the written text counts, not the resolved value. "512K" becomes 512 with a
    // scale of 1024, which gives 524288.
    std::string_view t = n->value;
    std::int64_t scale = 1;
    if (!t.empty()) {
        switch (t.back()) {
        case 'K':
        case 'k':
            scale = std::int64_t{1} << 10;
            break;
        case 'M':
        case 'm':
            scale = std::int64_t{1} << 20;
            break;
        case 'G':
        case 'g':
            scale = std::int64_t{1} << 30;
            break;
        default:
            break;
        }
        if (scale != 1) {
            t.remove_suffix(1);
        }
    }
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), number);
    // The digits must fill all that is left: "1.5M" stops at the point, "10MB" has no known last
    // letter and stops at the M, and a lone "K" leaves nothing to parse.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || number < 0 ||
        number > (std::int64_t{1} << 40)) {
        typeError(*n, r.tag, "rate (bytes per second, optional K, M or G)");
        return false;
    }
    out = number * scale;
    return true;
}

bool Decoder::textList(std::size_t idx, std::vector<std::string>& out) {
    return list(idx, out, "[]string", [this](std::size_t i, std::string& s) { return text(i, s); });
}

Decoder::ListForm Decoder::sequence(std::size_t idx, std::string_view type,
                                    const std::function<void(std::size_t)>& item) {
    Visit v(*this, idx);
    const Node* n = v.node();
    if (n == nullptr) {
        return ListForm::Failed;
    }
    switch (n->kind) {
    case NodeKind::Null:
        return ListForm::Null;
    case NodeKind::Scalar: {
        const Resolved r = resolve(*n);
        // Checked before the null test, or the placeholder from a failed resolve would pass for a
        // null list.
        if (stop_) {
            return ListForm::Failed;
        }
        if (r.kind == ScalarKind::Null) {
            return ListForm::Null;
        }
        typeError(*n, r.tag, type);
        return ListForm::Failed;
    }
    case NodeKind::Mapping:
        wrongKind(*n, type);
        return ListForm::Failed;
    case NodeKind::Sequence:
        break;
    default:
        return ListForm::Failed;
    }
    // The Visit above lives through the loop, so an aliased sequence stays marked while its items
    // are decoded. An item with a type problem does not end the loop or change the result; only
    // stop_ does. An empty sequence yields Items without a call.
    for (std::size_t child : n->children) {
        item(child);
        if (stop_) {
            return ListForm::Failed;
        }
    }
    return ListForm::Items;
}

bool Decoder::record(std::size_t idx, std::string_view type, const FieldFn& field) {
    Visit v(*this, idx);
    const Node* n = v.node();
    if (n == nullptr) {
        return false;
    }
    switch (n->kind) {
    case NodeKind::Scalar: {
        const Resolved r = resolve(*n);
        if (!stop_ && r.kind != ScalarKind::Null) {
            typeError(*n, r.tag, type);
        }
        return false;
    }
    case NodeKind::Sequence:
        typeError(*n, "!!seq", type);
        return false;
    case NodeKind::Mapping: {
        // Shared by this mapping and whatever it merges in; a nested record starts a list of its
        // own.
        std::vector<std::string> seen;
        return applyMapping(*n, field, seen);
    }
    default:
        return false;
    }
}

// The mapping's own keys first, then those its merge keys bring that are
// not yet `seen`.
bool Decoder::applyMapping(const Node& map, const FieldFn& field, std::vector<std::string>& seen) {
    if (!uniqueKeys(map)) {
        return false;
    }
    std::vector<std::size_t> merges;
    const auto& c = map.children;
    for (std::size_t i = 0; i + 1 < c.size() && !stop_; i += 2) {
        if (isMergeKey(c[i])) {
            // Put off until the mapping's own keys are done, so those win wherever "<<" stands:
            // with "<<: *base" above "port: 80", the port of base is ignored. A second "<<" is
            // refused by uniqueKeys, so at most one value is gathered per mapping.
            merges.push_back(c[i + 1]);
            continue;
        }
        std::string key;
        // A null key is skipped silently, a sequence or mapping as key is reported by text(), and
        // an aliased key is read as the text it points to.
        if (!text(c[i], key)) {
            continue;
        }
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            continue; // set by the mapping this one is merged into
        }
        // Noted whatever the callback makes of the value, so a merged value does not step in for a
        // bad one of the mapping's own.
        seen.push_back(key);
        field(key, c[i + 1]);
    }
    applyMerges(merges, field, seen);
    return true;
}

// A merge value is a mapping or a sequence of mappings.
void Decoder::applyMerges(const std::vector<std::size_t>& merges, const FieldFn& field,
                          std::vector<std::string>& seen) {
    for (std::size_t m : merges) {
        if (stop_) {
            break;
        }
        // Held while the source is applied, so a mapping that merges itself is caught as an anchor
        // containing itself instead of recursing without end.
        Visit v(*this, m);
        const Node* src = v.node();
        if (src == nullptr) {
            break;
        }
        if (src->kind == NodeKind::Mapping) {
            // Handles the source's own merges too, with the same list of seen keys, so the nearer
            // mapping wins. A source with repeated keys adds nothing but its reports.
            applyMapping(*src, field, seen);
            continue;
        }
        // Null and scalars end up here as well. Unlike a type mismatch, this stops the whole
        // decoding.
        if (src->kind != NodeKind::Sequence) {
            fail("map merge requires map or sequence of maps as the value");
            break;
        }
        // Earlier items win: in "<<: [*a, *b]" a key found in both comes from a. Items must be
        // mappings themselves or aliases to them; a nested sequence is refused.
        for (std::size_t item : src->children) {
            Visit iv(*this, item);
            const Node* one = iv.node();
            if (one == nullptr) {
                break;
            }
            if (one->kind != NodeKind::Mapping) {
                fail("map merge requires map or sequence of maps as the value");
                break;
            }
            applyMapping(*one, field, seen);
        }
    }
}

} // namespace lumbra::yaml
