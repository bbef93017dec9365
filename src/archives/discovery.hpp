#pragma once

// Which names in a directory are archives, their priority order, and
// indexing each with the PAK or PKZ index.

#include "common/entry.hpp"

#include <string>
#include <vector>

namespace lumbra {

// Selects the ".pak"/".pkz" names of one directory listing, orders them by
// priority and indexes each; an archive that fails is logged as
// `ERROR: scan "<name>": <error>` and left out.
std::vector<SearchPath> scanArchives(const std::string& dir, const std::vector<std::string>& names);

} // namespace lumbra
