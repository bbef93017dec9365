/*
 * Turns the bytes of a YAML stream into a flat vector of nodes that refer to each other by index.
 * parseFirstDocument has streamText convert the input to UTF-8 and check its characters, then
 * parseText runs the yaml-cpp parser, whose events TreeBuilder appends as nodes. The builder
 * tracks the open collections, the anchors seen and a pending anchor name between events. Parser
 * exceptions are caught in parseText and come back as errors with a "yaml:" prefix, like those of
 * the character checks.
 */
#include "yaml/yaml_tree.hpp"

#include "common/text.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <exception>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace lumbra::yaml {
namespace {

// ---------------------------------------------------------------------------
// Input text: byte-order marks and character checks.

Error syntaxError(int line, std::string_view problem) {
    std::string m = "yaml: ";
    if (line > 0) {
        m += "line " + std::to_string(line) + ": ";
    }
    m += problem;
    return Error{std::move(m)};
}

// Characters a YAML stream may hold: tab, line breaks, printable ASCII, NEL
// and the rest of Unicode except C1 controls, surrogates and U+FFFE/U+FFFF.
bool allowedInStream(char32_t r) noexcept {
    return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0x7E) || r == 0x85 ||
           (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
           (r >= 0x10000 && r <= 0x10FFFF);
}

Result<void> checkUtf8(std::string_view s) {
    int line = 1;
    std::size_t i = 0;
    while (i < s.size()) {
        const text::DecodedRune d = text::decodeRune(s.substr(i));
        // A replacement character of width 1 is taken as a decoding failure. A real U+FFFD in the
        // text takes three bytes in UTF-8, so it passes.
        if (d.width == 1 && d.rune == text::kReplacementChar) {
            return syntaxError(line, "invalid UTF-8");
        }
        if (!allowedInStream(d.rune)) {
            return syntaxError(line, "control characters are not allowed");
        }
        if (d.rune == U'\n') {
            ++line;
        }
        i += d.width;
    }
    return {};
}

Result<std::string> utf16ToUtf8(std::string_view s, bool bigEndian) {
    std::string out;
    out.reserve(s.size());
    int line = 1;
    // Reads the bytes at i and i + 1, so each caller first makes sure that two bytes remain.
    auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(s[i]);
        const auto b = static_cast<unsigned char>(s[i + 1]);
        return bigEndian ? static_cast<char32_t>((a << 8) | b)
                         : static_cast<char32_t>((b << 8) | a);
    };
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.size() - i < 2) {
            return syntaxError(line, "incomplete UTF-16 character");
        }
        char32_t r = unit(i);
        i += 2;
        // A low surrogate is valid only as the second half of a pair, and that half is consumed
        // below, so one met here stands alone.
        if (r >= 0xDC00 && r <= 0xDFFF) {
            return syntaxError(line, "unexpected low surrogate area");
        }
        if (r >= 0xD800 && r <= 0xDBFF) {
            if (s.size() - i < 2) {
                return syntaxError(line, "incomplete UTF-16 surrogate pair");
            }
            const char32_t low = unit(i);
            if (low < 0xDC00 || low > 0xDFFF) {
                return syntaxError(line, "expected low surrogate area");
            }
            i += 2;
            // Each half carries 10 bits above 0x10000. For D83D DE00, 0x3D << 10 is 0xF400, plus
            // 0x200 is 0xF600, which gives U+1F600.
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        }
        if (r == U'\n') {
            ++line;
        }
        text::appendRune(out, r);
    }
    return out;
}

// The stream as UTF-8 without a byte-order mark. A UTF-16 mark (either
// order) selects UTF-16; anything else is UTF-8.
Result<std::string> streamText(std::string_view in) {
    std::string out;
    if (in.starts_with("\xFF\xFE") || in.starts_with("\xFE\xFF")) {
        // FE FF means the high byte comes first. The two mark bytes are cut off so that they do
        // not become a character of the text.
        auto converted = utf16ToUtf8(in.substr(2), in[0] == '\xFE');
        if (!converted) {
            return std::move(converted).error();
        }
        out = std::move(*converted);
    } else {
        if (in.starts_with("\xEF\xBB\xBF")) {
            in.remove_prefix(3);
        }
        out = std::string(in);
    }
    // Runs on converted UTF-16 as well, so both encodings obey the same character rules.
    if (auto ok = checkUtf8(out); !ok) {
        return std::move(ok).error();
    }
    return out;
}

// ---------------------------------------------------------------------------
// The first document as a tree of nodes, built from the parser's events.

class TreeBuilder final : public YAML::EventHandler {
public:
    // Keeps a view, so the text must outlive the builder; nullText looks up mark positions in it.
    explicit TreeBuilder(std::string_view text) : text_(text) {}

    // Moves the tree out, so call it last, after any use of tree().
    Tree take() { return std::move(tree_); }
    const Tree& tree() const noexcept { return tree_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        Node n = make(NodeKind::Null, mark);
        n.value = nullText(n.pos);
        add(std::move(n), anchor);
    }

    // add registers an anchored collection before its children arrive, so an alias inside that
    // collection finds it and the nodes can form a loop. An anchor with no entry yields a null
    // node instead.
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) {
            add(make(NodeKind::Null, mark), YAML::NullAnchor);
            return;
        }
        Node n = make(NodeKind::Alias, mark);
        n.target = it->second;
        n.value = tree_.nodes[it->second].anchor;
        add(std::move(n), YAML::NullAnchor);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        Node n = make(NodeKind::Scalar, mark);
        n.tag = tag;
        n.value = value;
        add(std::move(n), anchor);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        Node n = make(NodeKind::Sequence, mark);
        n.tag = tag;
        // The stack holds indexes because appending nodes may reallocate the vector and would
        // invalidate pointers. A collection is added before its children, so its index is lower
        // than theirs.
        open_.push_back(add(std::move(n), anchor));
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        Node n = make(NodeKind::Mapping, mark);
        n.tag = tag;
        open_.push_back(add(std::move(n), anchor));
    }
    void OnMapEnd() override { close(); }

    // The name arrives apart from the node's own event, so it is held until the next add, which
    // attaches it.
    void OnAnchor(const YAML::Mark&, const std::string& name) override { pendingAnchor_ = name; }

private:
    static Node make(NodeKind kind, const YAML::Mark& mark) {
        Node n;
        n.kind = kind;
        n.line = mark.line + 1;
        // A negative position becomes 0, since the cast would otherwise wrap to a huge offset.
        n.pos = mark.pos < 0 ? 0 : static_cast<std::size_t>(mark.pos);
        return n;
    }

    // How a null was written ("~", "null", ...), so that keys compare as written.
    std::string nullText(std::size_t pos) const {
        // substr throws when the start lies beyond the end of the text.
        if (pos > text_.size()) {
            return {};
        }
        const std::string_view rest = text_.substr(pos);
        for (std::string_view w : {"null", "Null", "NULL", "~"}) {
            // The word must end the text or be followed by a blank or punctuation, so "nullable"
            // does not match. A value that was simply left out, as in "key:", gives an empty
            // string.
            if (rest.starts_with(w) &&
                (rest.size() == w.size() ||
                 std::string_view(" \t\r\n:,]}#").find(rest[w.size()]) != std::string_view::npos)) {
                return std::string(w);
            }
        }
        return {};
    }

    std::size_t add(Node n, YAML::anchor_t anchor) {
        const std::size_t idx = tree_.nodes.size();
        n.anchor = std::move(pendingAnchor_);
        // A moved-from string has unspecified content, so it is cleared to keep the name from
        // reaching the next node as well.
        pendingAnchor_.clear();
        tree_.nodes.push_back(std::move(n));
        if (anchor != YAML::NullAnchor) {
            anchors_[anchor] = idx;
        }
        // Inside a collection the node joins the innermost open one, in event order, so a
        // mapping's keys and values alternate. With none open, the first node becomes the root.
        if (!open_.empty()) {
            tree_.nodes[open_.back()].children.push_back(idx);
        } else if (!tree_.root) {
            tree_.root = idx;
        }
        return idx;
    }

    void close() {
        if (!open_.empty()) {
            open_.pop_back();
        }
    }

    std::string_view text_;
    Tree tree_;
    std::vector<std::size_t> open_;
    std::unordered_map<YAML::anchor_t, std::size_t> anchors_;
    std::string pendingAnchor_;
};

// A quoted scalar whose closing quote is missing runs to the end of the
// stream, so only the last node can be one. The parser accepts it; we don't.
bool quotedScalarUnterminated(std::string_view text, const Node& n) {
    if (n.kind != NodeKind::Scalar || n.tag == "?") {
        return false;
    }
    std::size_t i = n.pos;
    // Skip the node's properties (tag, anchor), blanks and comments.
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n') {
                ++i;
            }
        } else if (c == '!' || c == '&') {
            while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' &&
                   text[i] != '\n') {
                ++i;
            }
        } else {
            break;
        }
    }
    // Block scalars and tagged plain scalars also get this far; they do not start with a quote, so
    // they are not judged further.
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) {
        return false;
    }
    const char quote = text[i++];
    while (i < text.size()) {
        if (quote == '"' && text[i] == '\\') {
            // Skips the escaped character, so \" does not close the scalar. The step may pass the
            // end of the text, which also ends the loop.
            i += 2;
        } else if (text[i] == quote) {
            // In single quotes a doubled quote stands for one quote character, so 'it''s' closes
            // at its last quote.
            if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                i += 2;
            } else {
                return false;
            }
        } else {
            ++i;
        }
    }
    return true;
}

Result<Tree> parseText(const std::string& text) {
    std::istringstream in(text);
    TreeBuilder builder(text);
    try {
        YAML::Parser parser(in);
        parser.HandleNextDocument(builder);
    } catch (const YAML::DeepRecursion& e) {
        return syntaxError(e.mark.is_null() ? 0 : e.mark.line + 1, "document nests too deeply");
    } catch (const YAML::Exception& e) {
        // msg is the bare problem; what() would add yaml-cpp's own position text to the line given
        // here.
        return syntaxError(e.mark.is_null() ? 0 : e.mark.line + 1, e.msg);
    } catch (const std::exception& e) {
        return syntaxError(0, e.what());
    }
    const Tree& tree = builder.tree();
    // An empty stream has no nodes, and back() on an empty vector is undefined, so that is tested
    // first.
    if (!tree.nodes.empty() && quotedScalarUnterminated(text, tree.nodes.back())) {
        return syntaxError(tree.nodes.back().line, "found unexpected end of stream");
    }
    return builder.take();
}

} // namespace

Result<Tree> parseFirstDocument(std::string_view input) {
    auto stream = streamText(input);
    if (!stream) {
        return std::move(stream).error();
    }
    // The nodes own their strings, so the tree stays valid after the local stream text is gone.
    return parseText(*stream);
}

} // namespace lumbra::yaml
