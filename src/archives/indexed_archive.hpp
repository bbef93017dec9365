#pragma once

// What an archive index produces: the entries of one archive file.

#include "common/entry_map.hpp"

#include <memory>
#include <string>

namespace lumbra {

struct IndexedArchive {
    std::string path;
    std::shared_ptr<const EntryMap> files; // never null once indexed
};

} // namespace lumbra
