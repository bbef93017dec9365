/*
 * Puts archives together from little-endian integers and padded names. buildPak() gathers data and
 * directory separately, then joins them behind a header that can only be written once both sizes
 * are known.
 */
#include "support/pak_writer.hpp"

#include <stdexcept>

namespace lumbra::test {
namespace {

// Lowest byte first: 0x4b434150 comes out as "PACK".
void putLe32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

} // namespace

std::string pakHeaderBytes(std::uint32_t ident, std::uint32_t dirofs, std::uint32_t dirlen) {
    std::string out;
    putLe32(out, ident);
    putLe32(out, dirofs);
    putLe32(out, dirlen);
    return out;
}

std::string pakHeaderBytes(std::uint32_t dirofs, std::uint32_t dirlen) {
    return pakHeaderBytes(0x4b434150, dirofs, dirlen);
}

std::string pakEntryBytes(std::string_view name, std::uint32_t filepos, std::uint32_t filelen) {
    // Without this check the resize below would silently cut the name.
    if (name.size() > 56) {
        throw std::invalid_argument("PAK entry name longer than 56 bytes");
    }
    std::string out(name);
    out.resize(56, '\0');
    putLe32(out, filepos);
    putLe32(out, filelen);
    return out;
}

std::string buildPak(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string data;
    std::string directory;
    for (const auto& [name, body] : entries) {
        // Taken before the body is appended: bodies of 5 and 3 bytes start at 12 and 17, and the
        // directory at 20.
        directory += pakEntryBytes(name, static_cast<std::uint32_t>(12 + data.size()),
                                   static_cast<std::uint32_t>(body.size()));
        data += body;
    }
    return pakHeaderBytes(static_cast<std::uint32_t>(12 + data.size()),
                          static_cast<std::uint32_t>(directory.size())) +
           data + directory;
}

} // namespace lumbra::test
