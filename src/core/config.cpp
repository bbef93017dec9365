#include "core/config.hpp"

#include "common/file_handle.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/fatal.hpp"
#include "core/patterns.hpp"
#include "core/quote.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace lumbra {
namespace {

Config gConfig;

// The usage line names this limit; it is the same as the PAK entry limit.
constexpr int kMaxFilesPerArchive = 999999;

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
    if (auto ok = checkUtf8(out); !ok) {
        return std::move(ok).error();
    }
    return out;
}

// ---------------------------------------------------------------------------
// The first document as a tree of nodes, built from the parser's events.

enum class NodeKind { Null, Scalar, Sequence, Mapping, Alias };

struct YamlNode {
    NodeKind kind = NodeKind::Null;
    int line = 0;           // 1-based
    std::size_t pos = 0;    // byte offset of the node (or its properties)
    std::string tag;        // "?" plain, "!" quoted or block, otherwise the full tag
    std::string value;      // scalar text; the written form of a null; an alias's anchor name
    std::size_t target = 0; // alias: the anchored node
    std::string anchor;     // the anchor name this node was given, if any
    std::vector<std::size_t> children; // sequence items, or mapping keys and values in turn
};

struct Tree {
    std::vector<YamlNode> nodes;
    std::optional<std::size_t> root;
};

class TreeBuilder final : public YAML::EventHandler {
public:
    explicit TreeBuilder(std::string_view text) : text_(text) {}

    Tree take() { return std::move(tree_); }
    const Tree& tree() const noexcept { return tree_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        YamlNode n = make(NodeKind::Null, mark);
        n.value = nullText(n.pos);
        add(std::move(n), anchor);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) {
            add(make(NodeKind::Null, mark), YAML::NullAnchor);
            return;
        }
        YamlNode n = make(NodeKind::Alias, mark);
        n.target = it->second;
        n.value = tree_.nodes[it->second].anchor;
        add(std::move(n), YAML::NullAnchor);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        YamlNode n = make(NodeKind::Scalar, mark);
        n.tag = tag;
        n.value = value;
        add(std::move(n), anchor);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        YamlNode n = make(NodeKind::Sequence, mark);
        n.tag = tag;
        open_.push_back(add(std::move(n), anchor));
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        YamlNode n = make(NodeKind::Mapping, mark);
        n.tag = tag;
        open_.push_back(add(std::move(n), anchor));
    }
    void OnMapEnd() override { close(); }

    void OnAnchor(const YAML::Mark&, const std::string& name) override { pendingAnchor_ = name; }

private:
    static YamlNode make(NodeKind kind, const YAML::Mark& mark) {
        YamlNode n;
        n.kind = kind;
        n.line = mark.line + 1;
        n.pos = mark.pos < 0 ? 0 : static_cast<std::size_t>(mark.pos);
        return n;
    }

    // How a null was written ("~", "null", ...), so that keys compare as written.
    std::string nullText(std::size_t pos) const {
        if (pos > text_.size()) {
            return {};
        }
        const std::string_view rest = text_.substr(pos);
        for (std::string_view w : {"null", "Null", "NULL", "~"}) {
            if (rest.starts_with(w) &&
                (rest.size() == w.size() ||
                 std::string_view(" \t\r\n:,]}#").find(rest[w.size()]) != std::string_view::npos)) {
                return std::string(w);
            }
        }
        return {};
    }

    std::size_t add(YamlNode n, YAML::anchor_t anchor) {
        const std::size_t idx = tree_.nodes.size();
        n.anchor = std::move(pendingAnchor_);
        pendingAnchor_.clear();
        tree_.nodes.push_back(std::move(n));
        if (anchor != YAML::NullAnchor) {
            anchors_[anchor] = idx;
        }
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
bool quotedScalarUnterminated(std::string_view text, const YamlNode& n) {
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
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) {
        return false;
    }
    const char quote = text[i++];
    while (i < text.size()) {
        if (quote == '"' && text[i] == '\\') {
            i += 2;
        } else if (text[i] == quote) {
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

Result<Tree> parseFirstDocument(const std::string& text) {
    std::istringstream in(text);
    TreeBuilder builder(text);
    try {
        YAML::Parser parser(in);
        parser.HandleNextDocument(builder);
    } catch (const YAML::DeepRecursion& e) {
        return syntaxError(e.mark.is_null() ? 0 : e.mark.line + 1, "document nests too deeply");
    } catch (const YAML::Exception& e) {
        return syntaxError(e.mark.is_null() ? 0 : e.mark.line + 1, e.msg);
    } catch (const std::exception& e) {
        return syntaxError(0, e.what());
    }
    const Tree& tree = builder.tree();
    if (!tree.nodes.empty() && quotedScalarUnterminated(text, tree.nodes.back())) {
        return syntaxError(tree.nodes.back().line, "found unexpected end of stream");
    }
    return builder.take();
}

// ---------------------------------------------------------------------------
// Scalar resolution: what a scalar is, from its tag and, when plain, its text.

enum class ScalarKind { Null, Bool, Int, Uint, Float, Text, Timestamp };

struct Resolved {
    ScalarKind kind = ScalarKind::Text;
    std::string tag = "!!str"; // short form for messages
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
};

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

std::string shortTag(std::string_view tag) {
    if (tag.starts_with(kCoreTagPrefix)) {
        return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
    }
    return std::string(tag);
}

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

int digitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return 99;
}

// An unsigned integer with an optional base prefix: 0x, 0o, 0b (any case),
// or a leading 0 for octal; otherwise decimal.
std::optional<std::uint64_t> parseUnsigned(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    unsigned base = 10;
    if (s[0] == '0') {
        const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
        if (p == 'x' || p == 'o' || p == 'b') {
            base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    std::uint64_t v = 0;
    for (char c : s) {
        const auto d = static_cast<unsigned>(digitValue(c));
        if (d >= base) {
            return std::nullopt;
        }
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
            return std::nullopt;
        }
        v = v * base + d;
    }
    return v;
}

std::optional<std::int64_t> parseSigned(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    auto mag = parseUnsigned(s);
    if (!mag) {
        return std::nullopt;
    }
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    if (negative) {
        if (*mag > kLimit) {
            return std::nullopt;
        }
        return *mag == kLimit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(*mag);
    }
    if (*mag >= kLimit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*mag);
}

// Counts digits from `i`; returns the index after them.
std::size_t skipDigits(std::string_view s, std::size_t i) {
    while (i < s.size() && isDigit(s[i])) {
        ++i;
    }
    return i;
}

// [-+]? ( "." digits | digits ( "." digits? )? ) ( [eE] [-+]? digits )?
bool isDecimalFloatForm(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    if (i < s.size() && s[i] == '.') {
        const std::size_t j = skipDigits(s, i + 1);
        if (j == i + 1) {
            return false;
        }
        i = j;
    } else {
        const std::size_t j = skipDigits(s, i);
        if (j == i) {
            return false;
        }
        i = j;
        if (i < s.size() && s[i] == '.') {
            i = skipDigits(s, i + 1);
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        const std::size_t j = skipDigits(s, i);
        if (j == i) {
            return false;
        }
        i = j;
    }
    return i == s.size();
}

// Decimal text already in float form; fails only when it overflows.
std::optional<double> parseDecimal(std::string_view s) {
    const std::string buf(s);
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(buf.c_str(), &end);
    if (end != buf.c_str() + buf.size() || (errno == ERANGE && std::isinf(v))) {
        return std::nullopt;
    }
    return v;
}

// Text beginning with "." as a float: digits after the point, an optional
// exponent; an underscore may stand only between two digits.
std::optional<double> parsePointFloat(std::string_view s) {
    std::string plain;
    char last = '^';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            if (!isDigit(last) || i + 1 >= s.size() || !isDigit(s[i + 1])) {
                return std::nullopt;
            }
        } else {
            plain.push_back(c);
        }
        last = c;
    }
    if (!isDecimalFloatForm(plain)) {
        return std::nullopt;
    }
    return parseDecimal(plain);
}

// One numeric field of a date or time: its digit count and value range.
struct DateField {
    std::size_t minDigits;
    std::size_t maxDigits;
    int lo;
    int hi;
};
constexpr DateField kYear{4, 4, 0, 9999};
constexpr DateField kMonth{1, 2, 1, 12};
constexpr DateField kDay{1, 2, 1, 31};
constexpr DateField kHour{1, 2, 0, 23};
constexpr DateField kMinute{1, 2, 0, 59};
constexpr DateField kZoneHour{2, 2, 0, 23};
constexpr DateField kZoneMinute{2, 2, 0, 59};

bool takeNumber(std::string_view s, std::size_t& i, const DateField& f) {
    const std::size_t start = i;
    int v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < f.maxDigits) {
        v = v * 10 + (s[i] - '0');
        ++i;
    }
    return i - start >= f.minDigits && v >= f.lo && v <= f.hi;
}

// Dates and date-times: YYYY-M-D, optionally followed by "T"/"t" and
// h:m:s[.fraction] with "Z" or a numeric zone, or by a space and h:m:s[.fraction].
bool isTimestamp(std::string_view s) {
    std::size_t i = 0;
    if (!takeNumber(s, i, kYear) || i >= s.size() || s[i] != '-') {
        return false;
    }
    ++i;
    if (!takeNumber(s, i, kMonth) || i >= s.size() || s[i] != '-') {
        return false;
    }
    ++i;
    if (!takeNumber(s, i, kDay)) {
        return false;
    }
    if (i == s.size()) {
        return true;
    }
    const char sep = s[i++];
    if (sep != 'T' && sep != 't' && sep != ' ') {
        return false;
    }
    if (!takeNumber(s, i, kHour) || i >= s.size() || s[i++] != ':' || !takeNumber(s, i, kMinute) ||
        i >= s.size() || s[i++] != ':' || !takeNumber(s, i, kMinute)) {
        return false;
    }
    if (i < s.size() && s[i] == '.') {
        const std::size_t j = skipDigits(s, i + 1);
        if (j == i + 1) {
            return false;
        }
        i = j;
    }
    if (sep == ' ') {
        return i == s.size();
    }
    if (i < s.size() && s[i] == 'Z') {
        return i + 1 == s.size();
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
        return takeNumber(s, i, kZoneHour) && i < s.size() && s[i++] == ':' &&
               takeNumber(s, i, kZoneMinute) && i == s.size();
    }
    return false;
}

Resolved makeResolved(ScalarKind kind, std::string tag) {
    Resolved r;
    r.kind = kind;
    r.tag = std::move(tag);
    return r;
}

// What a plain scalar stands for: null, a boolean (true/false in three
// spellings), an integer (decimal, 0x, 0o, 0b, leading-zero octal;
// underscores ignored), a float, a timestamp, or else text.
Resolved resolvePlain(std::string_view s, bool allowTimestamp) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
        return makeResolved(ScalarKind::Null, "!!null");
    }
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
        Resolved r = makeResolved(ScalarKind::Bool, "!!bool");
        r.b = s[0] == 't' || s[0] == 'T';
        return r;
    }
    auto floatOf = [](double v) {
        Resolved r = makeResolved(ScalarKind::Float, "!!float");
        r.f = v;
        return r;
    };
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        return floatOf(std::numeric_limits<double>::quiet_NaN());
    }
    for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
        if (s == inf || (s.size() == 5 && s[0] == '+' && s.substr(1) == inf)) {
            return floatOf(std::numeric_limits<double>::infinity());
        }
        if (s.size() == 5 && s[0] == '-' && s.substr(1) == inf) {
            return floatOf(-std::numeric_limits<double>::infinity());
        }
    }
    const char first = s[0];
    if (first == '.') {
        if (auto v = parsePointFloat(s)) {
            return floatOf(*v);
        }
        return makeResolved(ScalarKind::Text, "!!str");
    }
    if (!isDigit(first) && first != '+' && first != '-') {
        return makeResolved(ScalarKind::Text, "!!str");
    }
    if (allowTimestamp && isTimestamp(s)) {
        return makeResolved(ScalarKind::Timestamp, "!!timestamp");
    }
    std::string plain;
    plain.reserve(s.size());
    for (char c : s) {
        if (c != '_') {
            plain.push_back(c);
        }
    }
    if (auto v = parseSigned(plain)) {
        Resolved r = makeResolved(ScalarKind::Int, "!!int");
        r.i = *v;
        return r;
    }
    if (isDigit(plain.empty() ? ' ' : plain[0])) {
        if (auto v = parseUnsigned(plain)) {
            Resolved r = makeResolved(ScalarKind::Uint, "!!int");
            r.u = *v;
            return r;
        }
    }
    if (isDecimalFloatForm(plain)) {
        if (auto v = parseDecimal(plain)) {
            return floatOf(*v);
        }
    }
    return makeResolved(ScalarKind::Text, "!!str");
}

// ---------------------------------------------------------------------------
// Decoding the tree onto the configuration record.

class Decoder {
public:
    explicit Decoder(const Tree& tree) : nodes_(tree.nodes), active_(tree.nodes.size(), 0) {}

    void decodeConfig(std::size_t root, Config& cfg) {
        decodeStruct(root, "main.Config", [&](const std::string& key, std::size_t value) {
            if (key == "Listen") {
                decodeText(value, cfg.Listen);
            } else if (key == "ListenTLS") {
                decodeText(value, cfg.ListenTLS);
            } else if (key == "CertFile") {
                decodeText(value, cfg.CertFile);
            } else if (key == "KeyFile") {
                decodeText(value, cfg.KeyFile);
            } else if (key == "ContentType") {
                decodeText(value, cfg.ContentType);
            } else if (key == "RefererCheck") {
                decodeText(value, cfg.RefererCheck);
            } else if (key == "PakBlackList") {
                decodeTextList(value, cfg.PakBlackList);
            } else if (key == "DirWhiteList") {
                decodeTextList(value, cfg.DirWhiteList);
            } else if (key == "SearchPaths") {
                decodeSearchPaths(value, cfg.SearchPaths);
            } else if (key == "LogLevel") {
                decodeInt(value, cfg.LogLevel);
            } else if (key == "LogTimeStamps") {
                decodeBool(value, cfg.LogTimeStamps);
            }
        });
    }

    // A problem that ends decoding at once ("yaml: ..."), if any.
    const std::optional<std::string>& stopped() const noexcept { return stop_; }
    const std::vector<std::string>& problems() const noexcept { return problems_; }

private:
    // Follows an alias for the duration of one decoding step and keeps the
    // amount of work done through aliases in proportion to the document.
    class Visit {
    public:
        Visit(Decoder& d, std::size_t idx) : d_(d) {
            if (d.stop_) {
                return;
            }
            ++d.decodeCount_;
            if (d.aliasDepth_ > 0) {
                ++d.aliasCount_;
            }
            if (d.aliasCount_ > 100 && d.decodeCount_ > 1000 &&
                static_cast<double>(d.aliasCount_) / static_cast<double>(d.decodeCount_) >
                    allowedAliasRatio(d.decodeCount_)) {
                d.fail("document contains excessive aliasing");
                return;
            }
            const YamlNode* n = &d.nodes_[idx];
            if (n->kind == NodeKind::Alias) {
                if (d.active_[n->target] != 0) {
                    d.fail("anchor '" + n->value + "' value contains itself");
                    return;
                }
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
        const YamlNode* node() const noexcept { return node_; }

    private:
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
        const YamlNode* node_ = nullptr;
        std::optional<std::size_t> target_;
    };

    void fail(std::string problem) {
        if (!stop_) {
            stop_ = "yaml: " + std::move(problem);
        }
    }

    void typeError(const YamlNode& n, std::string_view tag, std::string_view into) {
        std::string m = "line " + std::to_string(n.line) + ": cannot unmarshal ";
        m += tag;
        if (n.kind == NodeKind::Scalar) {
            m += " `";
            m += n.value.size() > 10 ? n.value.substr(0, 7) + "..." : n.value;
            m += "`";
        }
        m += " into ";
        m += into;
        problems_.push_back(std::move(m));
    }

    Resolved resolve(const YamlNode& n) {
        if (n.tag == "?") {
            return resolvePlain(n.value, true);
        }
        if (n.tag == "!") {
            return makeResolved(ScalarKind::Text, "!!str");
        }
        const std::string tag = shortTag(n.tag);
        if (tag == "!!str" || tag == "!!binary") {
            return makeResolved(ScalarKind::Text, "!!str");
        }
        if (tag == "!!null" || tag == "!!bool" || tag == "!!int" || tag == "!!float" ||
            tag == "!!timestamp") {
            Resolved r = resolvePlain(n.value, tag == "!!timestamp");
            if (r.tag == tag) {
                return r;
            }
            if (tag == "!!float" && r.kind == ScalarKind::Int) {
                Resolved f = makeResolved(ScalarKind::Float, "!!float");
                f.f = static_cast<double>(r.i);
                return f;
            }
            fail("cannot decode " + r.tag + " `" + n.value + "` as a " + tag);
            return makeResolved(ScalarKind::Null, "!!null");
        }
        // Any other tag: the text as it is, under that tag.
        return makeResolved(ScalarKind::Text, tag);
    }

    // A mapping with a key repeated (as written) is not decoded at all.
    bool uniqueKeys(const YamlNode& map) {
        const std::size_t before = problems_.size();
        const auto& c = map.children;
        for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
            const YamlNode& a = nodes_[c[i]];
            for (std::size_t j = i + 2; j + 1 < c.size(); j += 2) {
                const YamlNode& b = nodes_[c[j]];
                if (sameKey(a, b)) {
                    problems_.push_back("line " + std::to_string(b.line) + ": mapping key " +
                                        doubleQuoted(b.value) + " already defined at line " +
                                        std::to_string(a.line));
                }
            }
        }
        return problems_.size() == before;
    }

    static bool sameKey(const YamlNode& a, const YamlNode& b) {
        auto scalarLike = [](NodeKind k) { return k == NodeKind::Scalar || k == NodeKind::Null; };
        const bool kindsMatch = a.kind == b.kind || (scalarLike(a.kind) && scalarLike(b.kind));
        return kindsMatch && a.value == b.value;
    }

    bool isMergeKey(std::size_t idx) const {
        const YamlNode& n = nodes_[idx];
        return n.kind == NodeKind::Scalar && n.value == "<<" &&
               (n.tag == "?" || shortTag(n.tag) == "!!merge");
    }

    // A sequence or mapping where a scalar of `type` belongs (a mapping
    // whose own keys repeat has reported that already).
    bool wrongKind(const YamlNode& n, std::string_view type) {
        if (n.kind == NodeKind::Sequence) {
            typeError(n, "!!seq", type);
        } else if (n.kind == NodeKind::Mapping && uniqueKeys(n)) {
            typeError(n, "!!map", type);
        }
        return false;
    }

    bool decodeText(std::size_t idx, std::string& out) {
        Visit v(*this, idx);
        const YamlNode* n = v.node();
        if (n == nullptr) {
            return false;
        }
        if (n->kind != NodeKind::Scalar) {
            return wrongKind(*n, "string");
        }
        const Resolved r = resolve(*n);
        if (stop_ || r.kind == ScalarKind::Null) {
            return false;
        }
        out = n->value;
        return true;
    }

    bool decodeInt(std::size_t idx, std::int64_t& out) {
        Visit v(*this, idx);
        const YamlNode* n = v.node();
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
        if (r.kind == ScalarKind::Float && !std::isnan(r.f) && r.f < kTwo63 && r.f >= -kTwo63) {
            out = static_cast<std::int64_t>(r.f);
            return true;
        }
        typeError(*n, r.tag, "int64");
        return false;
    }

    bool decodeBool(std::size_t idx, bool& out) {
        Visit v(*this, idx);
        const YamlNode* n = v.node();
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

    // A list key: null empties it; a sequence replaces it, leaving out the
    // items that are null or fail to decode.
    template <typename T, typename DecodeItem>
    bool decodeList(std::size_t idx, std::vector<T>& out, std::string_view type,
                    DecodeItem decodeItem) {
        Visit v(*this, idx);
        const YamlNode* n = v.node();
        if (n == nullptr) {
            return false;
        }
        switch (n->kind) {
        case NodeKind::Null:
            out.clear();
            return true;
        case NodeKind::Scalar: {
            const Resolved r = resolve(*n);
            if (stop_) {
                return false;
            }
            if (r.kind == ScalarKind::Null) {
                out.clear();
                return true;
            }
            typeError(*n, r.tag, type);
            return false;
        }
        case NodeKind::Mapping:
            return wrongKind(*n, type);
        case NodeKind::Sequence:
            break;
        default:
            return false;
        }
        std::vector<T> items;
        items.reserve(n->children.size());
        for (std::size_t child : n->children) {
            T item{};
            if (decodeItem(child, item)) {
                items.push_back(std::move(item));
            }
            if (stop_) {
                return false;
            }
        }
        out = std::move(items);
        return true;
    }

    bool decodeTextList(std::size_t idx, std::vector<std::string>& out) {
        return decodeList(idx, out, "[]string",
                          [this](std::size_t i, std::string& s) { return decodeText(i, s); });
    }

    bool decodeSearchPaths(std::size_t idx, std::vector<ConfigSearchPath>& out) {
        return decodeList(idx, out, "[]main.ConfigSearchPath",
                          [this](std::size_t i, ConfigSearchPath& sp) {
                              return decodeStruct(i, "main.ConfigSearchPath",
                                                  [&](const std::string& key, std::size_t value) {
                                                      if (key == "Match") {
                                                          decodeText(value, sp.Match);
                                                      } else if (key == "Search") {
                                                          decodeTextList(value, sp.Search);
                                                      }
                                                  });
                          });
    }

    // A record: keys are matched exactly, unknown keys are ignored, and
    // merge keys ("<<") supply the keys the mapping does not give itself.
    template <typename Apply>
    bool decodeStruct(std::size_t idx, std::string_view type, Apply apply) {
        Visit v(*this, idx);
        const YamlNode* n = v.node();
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
            std::vector<std::string> seen;
            return applyMapping(*n, apply, seen);
        }
        default:
            return false;
        }
    }

    template <typename Apply>
    bool applyMapping(const YamlNode& map, Apply& apply, std::vector<std::string>& seen) {
        if (!uniqueKeys(map)) {
            return false;
        }
        std::vector<std::size_t> merges;
        const auto& c = map.children;
        for (std::size_t i = 0; i + 1 < c.size() && !stop_; i += 2) {
            if (isMergeKey(c[i])) {
                merges.push_back(c[i + 1]);
                continue;
            }
            std::string key;
            if (!decodeText(c[i], key)) {
                continue;
            }
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
                continue; // set by the mapping this one is merged into
            }
            seen.push_back(key);
            apply(key, c[i + 1]);
        }
        for (std::size_t m : merges) {
            if (stop_) {
                break;
            }
            Visit v(*this, m);
            const YamlNode* src = v.node();
            if (src == nullptr) {
                break;
            }
            if (src->kind == NodeKind::Mapping) {
                applyMapping(*src, apply, seen);
                continue;
            }
            if (src->kind != NodeKind::Sequence) {
                fail("map merge requires map or sequence of maps as the value");
                break;
            }
            for (std::size_t item : src->children) {
                Visit iv(*this, item);
                const YamlNode* one = iv.node();
                if (one == nullptr) {
                    break;
                }
                if (one->kind != NodeKind::Mapping) {
                    fail("map merge requires map or sequence of maps as the value");
                    break;
                }
                applyMapping(*one, apply, seen);
            }
        }
        return true;
    }

    const std::vector<YamlNode>& nodes_;
    std::vector<char> active_;
    std::vector<std::string> problems_;
    std::optional<std::string> stop_;
    std::size_t decodeCount_ = 0;
    std::size_t aliasCount_ = 0;
    std::size_t aliasDepth_ = 0;
};

} // namespace

Result<void> decodeConfig(std::string_view text, Config& cfg) {
    auto stream = streamText(text);
    if (!stream) {
        return std::move(stream).error();
    }
    auto tree = parseFirstDocument(*stream);
    if (!tree) {
        return std::move(tree).error();
    }
    if (!tree->root) {
        return {};
    }
    Config decoded = cfg;
    Decoder d(*tree);
    d.decodeConfig(*tree->root, decoded);
    if (d.stopped()) {
        return Error{*d.stopped()};
    }
    if (!d.problems().empty()) {
        std::string m = "yaml: unmarshal errors:";
        for (const auto& p : d.problems()) {
            m += "\n  ";
            m += p;
        }
        return Error{std::move(m)};
    }
    cfg = std::move(decoded);
    return {};
}

Result<void> validateConfig(const Config& cfg) {
    if (cfg.SearchPaths.empty()) {
        return Error{"No search paths configured"};
    }
    if (cfg.Listen.empty() && cfg.ListenTLS.empty()) {
        return Error{"At least one of Listen or ListenTLS must be set"};
    }
    if (!cfg.ListenTLS.empty() && (cfg.CertFile.empty() || cfg.KeyFile.empty())) {
        return Error{"CertFile and KeyFile must be set if ListenTLS is set"};
    }
    return {};
}

const Config& config() noexcept {
    return gConfig;
}

void loadConfig(int argc, char** argv) {
    if (argc != 2) {
        const char* self = argc > 0 && argv[0] != nullptr ? argv[0] : "";
        fatal(std::string("Usage: ") + self +
              " <config> (MAX FILES per PKZ: " + std::to_string(kMaxFilesPerArchive) + ")");
    }
    auto text = readWholeFile(argv[1]);
    if (!text) {
        fatal(text.error().message);
    }
    if (auto decoded = decodeConfig(*text, gConfig); !decoded) {
        fatal(decoded.error().message);
    }

    // Patterns first: a bad pattern is reported before any other check.
    auto compileInto = [](const std::string& source, Pattern& into) {
        auto p = Pattern::compile(source);
        if (!p) {
            fatal(p.error().message, 2);
        }
        into = std::move(*p);
    };
    pakBlackListRegexps.clear();
    for (const auto& s : gConfig.PakBlackList) {
        compileInto(s, pakBlackListRegexps.emplace_back());
    }
    dirWhiteListRegexps.clear();
    for (const auto& s : gConfig.DirWhiteList) {
        compileInto(s, dirWhiteListRegexps.emplace_back());
    }
    compileInto(gConfig.RefererCheck, refererCheckRegexp);

    if (auto valid = validateConfig(gConfig); !valid) {
        fatal(valid.error().message);
    }
    if (gConfig.LogTimeStamps) {
        log::setTimestamps(true);
    }
}

} // namespace lumbra
