#pragma once

// Small helpers shared by the archive tests.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace lumbra::test {

// Descriptors open in this process right now.
inline int openFdCount() {
#ifdef _WIN32
    // Handles: Windows' descriptors.
    DWORD handles = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &handles);
    return static_cast<int>(handles);
#else
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
#endif
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// `size` bytes at `offset` of the file (fewer at its end).
inline std::string readRange(const std::string& path, std::int64_t offset, std::uint32_t size) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(offset);
    std::string out(size, '\0');
    f.read(out.data(), size);
    out.resize(static_cast<std::size_t>(f.gcount()));
    return out;
}

} // namespace lumbra::test
