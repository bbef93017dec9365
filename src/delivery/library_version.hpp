#pragma once

#include <string>

namespace lumbra {

// The version zlib reports at run time: "1.2.13".
std::string zlibRuntimeVersion();

} // namespace lumbra
