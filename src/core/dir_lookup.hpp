#pragma once

// Opening a request's file inside a whitelisted directory. Request names are
// lower-cased, while files on a case-sensitive file system may not be: the
// exact path is tried first, then the path is resolved one element at a time
// ignoring case, strictly inside the directory.

#include "common/file_handle.hpp"

#include <string>
#include <string_view>

namespace lumbra {

// `remainder` must not begin with a ".." element (the caller skips those).
// Returns an open regular file, or why there is none: an error about the
// name (not found, not a regular file, ...) or a resource error (see
// isResourceError) when the system could not say.
Result<FileHandle> openInDirectory(const std::string& dir, std::string_view remainder);

} // namespace lumbra
