#pragma once

// The records every archive index produces and the request handler reads:
// SearchPath and normalizeName, with PakFileEntry and the compact key ->
// entry map from entry_map.hpp.

#include "common/entry_map.hpp"
#include "common/file_handle.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace lumbra {

class ArchiveRefresh; // archives/refresh.hpp

// One place to look: an archive (files set, possibly empty) or a plain
// directory (files null). The map is shared by every list naming the
// same directory.
struct SearchPath {
    std::string path;
    std::shared_ptr<const EntryMap> files;
    // Archives: the file `files` was read from, and the re-indexing state
    // for when it changes on disk, shared by every copy of this place
    // (null: the place is never checked for changes).
    FileIdentity identity{};
    std::shared_ptr<ArchiveRefresh> refresh{};

    bool isArchive() const noexcept { return files != nullptr; }
};

// The lookup key of an archive entry name: "\" becomes "/", the name is
// cleaned as a rooted slash path, the leading "/" dropped, and the result
// lower-cased (invalid UTF-8 becomes U+FFFD). "Sound\Door.WAV" ->
// "sound/door.wav", "../../x" -> "x".
std::string normalizeName(std::string_view name);
void normalizeNameInto(std::string& out, std::string_view name);

} // namespace lumbra
