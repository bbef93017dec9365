/*
 * Renders user text in quoted form, rune by rune, for use in messages. quotedPattern first scans
 * the whole text with canBackquote and wraps it untouched when that passes; otherwise it hands
 * over to doubleQuoted. That one decides for each decoded rune whether to copy its bytes, put a
 * backslash before it or spell it out through appendEscaped. Nothing is shared between calls, and
 * an empty text gives just the two quote marks.
 */
#include "yaml/quote.hpp"

#include "common/text.hpp"

namespace lumbra {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isInvalidRune(const text::DecodedRune& d) noexcept {
    // A genuine U+FFFD takes three bytes in UTF-8, so a width of 1 marks a byte that failed to
    // decode.
    return d.width == 1 && d.rune == text::kReplacementChar;
}

// Runes outside ASCII that are shown as an escape rather than as themselves:
// controls, separators other than the plain space, format characters,
// private use and noncharacters.
bool isHiddenRune(char32_t r) noexcept {
    if (r >= 0x80 && r <= 0xA0) {
        return true;
    }
    if (r == 0xAD || r == 0x061C || r == 0x1680 || r == 0x180E || r == 0x202F || r == 0x205F ||
        r == 0x3000 || r == 0xFEFF) {
        return true;
    }
    if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
        (r >= 0x2060 && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB)) {
        return true;
    }
    if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || (r >= 0xFDD0 && r <= 0xFDEF)) {
        return true;
    }
    // The last two code points of a plane are noncharacters: 0x1FFFE and 0x1FFFF both give 0xFFFE
    // under this mask.
    return (r & 0xFFFE) == 0xFFFE;
}

bool canBackquote(std::string_view s) noexcept {
    while (!s.empty()) {
        const text::DecodedRune d = text::decodeRune(s);
        s.remove_prefix(d.width);
        if (d.width > 1) {
            if (d.rune == 0xFEFF) {
                return false;
            }
            continue;
        }
        if (isInvalidRune(d)) {
            return false;
        }
        if ((d.rune < U' ' && d.rune != U'\t') || d.rune == U'`' || d.rune == 0x7F) {
            return false;
        }
    }
    return true;
}

template <int Digits> void appendHexDigits(std::string& out, char32_t value) {
    // Highest digit first and zero-padded: with four digits, 0xAD comes out as 00ad. Bits above
    // the requested digits are dropped, so the caller picks a wide enough form.
    for (int shift = (Digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(kHex[(value >> shift) & 0xF]);
    }
}

void appendEscaped(std::string& out, char32_t r) {
    switch (r) {
    case U'\a':
        out += "\\a";
        return;
    case U'\b':
        out += "\\b";
        return;
    case U'\f':
        out += "\\f";
        return;
    case U'\n':
        out += "\\n";
        return;
    case U'\r':
        out += "\\r";
        return;
    case U'\t':
        out += "\\t";
        return;
    case U'\v':
        out += "\\v";
        return;
    default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
        out += "\\x";
        appendHexDigits<2>(out, r);
    } else if (r < 0x10000) {
        out += "\\u";
        appendHexDigits<4>(out, r);
    } else {
        out += "\\U";
        appendHexDigits<8>(out, r);
    }
}

} // namespace

std::string doubleQuoted(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        const text::DecodedRune d = text::decodeRune(s);
        const std::string_view raw = s.substr(0, d.width);
        s.remove_prefix(d.width);
        // Must come before the printable test: the replacement rune is not a hidden one, so the
        // bad byte would be copied out raw.
        if (isInvalidRune(d)) {
            out += "\\x";
            appendHexDigits<2>(out, static_cast<unsigned char>(raw[0]));
        } else if (d.rune == U'"' || d.rune == U'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(d.rune));
        } else if ((d.rune >= 0x20 && d.rune < 0x7F) || (d.rune >= 0x80 && !isHiddenRune(d.rune))) {
            out += raw;
        } else {
            appendEscaped(out, d.rune);
        }
    }
    out.push_back('"');
    return out;
}

std::string quotedPattern(std::string_view s) {
    if (!canBackquote(s)) {
        return doubleQuoted(s);
    }
    std::string out = "`";
    out += s;
    out.push_back('`');
    return out;
}

} // namespace lumbra
