/*
 * Returns the linked zlib's version text, or "unknown" for null.
 */
#include "delivery/library_version.hpp"

#include <zlib.h>

namespace lumbra {

std::string zlibRuntimeVersion() {
    const char* v = zlibVersion();
    return v != nullptr ? v : "unknown";
}

} // namespace lumbra
