#pragma once

// scanpak: one PAK archive's directory as an index.

#include "archives/indexed_archive.hpp"
#include "common/result.hpp"

#include <string>

namespace lumbra {

// Indexes the PAK archive at `path`: every directory entry under its
// normalizeName key (the last of equal keys wins), offset and size from the
// entry, the other fields 0. The archive is closed before returning. Errors
// are the reader's, unchanged ("pak: bad ident", "unexpected EOF", ...).
Result<IndexedArchive> scanpak(const std::string& path);

} // namespace lumbra
