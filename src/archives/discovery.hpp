#pragma once

// Which names in a directory are archives, their priority order, and
// indexing each with the index of its kind (PAK or PKZ, by extension).

#include "archives/archive_place.hpp"
#include "archives/indexed_archive.hpp"
#include "archives/place.hpp"
#include "common/file_handle.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

// Selects the archive names of one directory listing, orders them by
// priority and makes a place of each; an archive that fails is logged as
// `ERROR: scan "<name>": <error>` and left out.
SearchList scanArchives(const std::string& dir, const std::vector<std::string>& names);

// Indexes the one archive at `path` (PAK unless its extension names another
// kind) and sets `identity` to the file that was indexed: what the name
// showed before it was read, or, when the name changed while it was read,
// an identity no file has, so that the index is never taken for any file.
Result<IndexedArchive> indexArchive(const std::string& path, FileIdentity& identity);

// The archive at `path` indexed, as a place.
Result<std::shared_ptr<const ArchivePlace>> scanArchive(const std::string& path);

// True for names whose lower-cased form is longer than 3 bytes and ends in
// the extension of an archive kind, ".pak" or ".pkz" (so ".pak" itself is
// an archive name).
bool isArchiveName(std::string_view name);

// The number in an already lower-cased name: the first run of decimal
// digits (any script's digits end a run only where a non-digit starts),
// read as a 64-bit decimal. None when there is no run, or the run holds
// non-ASCII digits or overflows.
std::optional<std::int64_t> archiveNumber(std::string_view lowered);

// The priority relation on two names: archives not named "pak..." first,
// in reverse byte order; then "pak..." archives, highest number first (by
// reverse byte order when either has no number).
bool archiveComesBefore(std::string_view a, std::string_view b);

// The archive names of a listing in priority order (highest first).
std::vector<std::string> orderArchives(const std::vector<std::string>& names);

} // namespace lumbra
