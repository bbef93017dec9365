#pragma once

// Builds zip archives in memory for tests, with control over every field
// the index reads: odd extra fields, local headers that disagree with the
// central directory, zip64 markers and end records, bytes in front of the
// archive, comments, truncated directories. The writer records where it put
// each member's data, so tests compare against the layout, not the reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra::test {

void putLe16(std::string& out, std::uint16_t v);
void putLe32(std::string& out, std::uint32_t v);
void putLe64(std::string& out, std::uint64_t v);

// One extra field: tag, 2-byte size, body.
std::string zipExtra(std::uint16_t tag, std::string_view body);

struct ZipMember {
    std::string name;
    std::string stored; // the bytes as they sit in the archive
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint16_t dosDate = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t creatorVersion = (3 << 8) | 20; // Unix
    std::uint32_t externalAttrs = 0100644u << 16;
    std::string centralExtra;
    std::string localExtra;
    std::optional<std::string> localName; // defaults to `name`
    std::uint32_t localSignature = 0x04034b50;
    // Written into the central directory instead of the real values.
    std::optional<std::uint32_t> compressedSize32;
    std::optional<std::uint32_t> uncompressedSize32;
    std::optional<std::uint32_t> headerOffset32;
};

// Members with consistent sizes and CRC.
ZipMember storedMember(std::string name, std::string data);
ZipMember deflatedMember(std::string name, const std::string& data);

struct ZipLayout {
    std::string prefix;                // bytes in front of the archive
    bool offsetsIncludePrefix = false; // as a tool that adjusts offsets writes them
    std::string comment;               // archive comment
    std::string trailing;              // bytes after the comment
    bool zip64End = false;             // zip64 end record + locator, markers in the end record
    std::optional<std::uint64_t> announcedRecords;
    std::optional<std::uint64_t> directoryOffset; // as recorded
    std::optional<std::uint64_t> directorySize;   // as recorded
    std::size_t cutDirectoryTail = 0;             // drop this many bytes from the directory's end
};

struct BuiltZip {
    std::string bytes;
    std::vector<std::uint64_t> dataOffsets; // file offset of each member's first data byte
    std::uint64_t directoryStart = 0;       // file offset of the central directory
};

BuiltZip buildZip(const std::vector<ZipMember>& members, const ZipLayout& layout = {});

} // namespace lumbra::test
