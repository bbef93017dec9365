#pragma once

// The keys archive entries are found by: normalizeName, with PakFileEntry
// and the compact key -> entry map from entry_map.hpp.

#include "common/entry_map.hpp"

#include <string>
#include <string_view>

namespace lumbra {

// The lookup key of an archive entry name: "\" becomes "/", the name is
// cleaned as a rooted slash path, the leading "/" dropped, and the result
// lower-cased (invalid UTF-8 becomes U+FFFD). "Sound\Door.WAV" ->
// "sound/door.wav", "../../x" -> "x".
std::string normalizeName(std::string_view name);
void normalizeNameInto(std::string& out, std::string_view name);

} // namespace lumbra
