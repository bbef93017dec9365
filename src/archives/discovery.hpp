#pragma once

// Which names in a directory are archives, their priority order, and
// indexing each with the PAK or PKZ index.

#include "common/entry.hpp"
#include "common/file_handle.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

// Selects the ".pak"/".pkz" names of one directory listing, orders them by
// priority and indexes each; an archive that fails is logged as
// `ERROR: scan "<name>": <error>` and left out.
std::vector<SearchPath> scanArchives(const std::string& dir, const std::vector<std::string>& names);

// Indexes the one archive at `path` (PAK or PKZ by its extension) and sets
// `identity` to the file that was indexed: what the name showed before it
// was read, or, when the name changed while it was read, an identity no
// file has, so that the index is never taken for any file.
Result<SearchPath> scanArchive(const std::string& path, FileIdentity& identity);

// True for names whose lower-cased form is longer than 3 bytes and ends in
// ".pak" or ".pkz" (so ".pak" itself is an archive name).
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
