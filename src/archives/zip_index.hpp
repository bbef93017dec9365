#pragma once

// scanzip: one zip archive's central directory as an index whose entries
// point straight at each member's stored data.

#include "archives/indexed_archive.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace lumbra {

// Indexes the zip archive at `path`. Errors: the open or read error as it
// is, or "zip: not a valid zip file" when there is no end record, the
// directory lies outside the file (as found or as recorded), or it holds
// fewer readable records than the end record announces. A member whose
// local header can't be read is logged (the error text alone) and skipped;
// directories are skipped silently; members with 0xFFFFFFFF sizes are
// skipped with a warning.
Result<IndexedArchive> scanzip(const std::string& path);

// A member's modification time in Unix seconds (low 32 bits): the MS-DOS
// date and time read as UTC, overridden by the last well-formed time extra
// field of the central directory (extended timestamp, Unix, NTFS).
std::uint32_t zipMemberTime(std::uint16_t dosDate, std::uint16_t dosTime,
                            std::span<const std::byte> extra) noexcept;

} // namespace lumbra
