#pragma once

// Builds PAK archives in memory for tests: "PACK" header, entry data back to
// back, directory last. The low-level pieces let a test write any header
// or directory record, valid or not.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbra::test {

// The 12-byte header.
std::string pakHeaderBytes(std::uint32_t ident, std::uint32_t dirofs, std::uint32_t dirlen);
std::string pakHeaderBytes(std::uint32_t dirofs, std::uint32_t dirlen); // ident "PACK"

// One 64-byte directory record; `name` is NUL-padded to 56 bytes (a name of
// exactly 56 bytes has no NUL).
std::string pakEntryBytes(std::string_view name, std::uint32_t filepos, std::uint32_t filelen);

// A complete archive of (name, data) pairs.
std::string buildPak(const std::vector<std::pair<std::string, std::string>>& entries);

} // namespace lumbra::test
