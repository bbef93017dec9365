#pragma once

// Quoted forms of user text for start-up messages.

#include <string>
#include <string_view>

namespace lumbra {

// Between double quotes with backslash escapes: \" \\ \n \t \x00 \u00ad
// \U000f0000; bytes that are not valid UTF-8 as \xNN. Printable runes are
// kept as they are.
std::string doubleQuoted(std::string_view s);

// Between backquotes when that needs no escaping (no backquote, no control
// character except tab, valid UTF-8, no byte-order mark); otherwise
// doubleQuoted(s).
std::string quotedPattern(std::string_view s);

} // namespace lumbra
