/*
 * Writes a zip front to back into one string: prefix, members, central directory, optional zip64
 * records, end record, comment, trailing bytes. The first pass over the members notes where each
 * local header landed, and the directory pass records those offsets. Overrides from the member and
 * layout replace recorded values only; the bytes themselves stay where they are.
 */
#include "support/zip_writer.hpp"

#include "support/deflate.hpp"

#include <zlib.h>

#include <stdexcept>

namespace lumbra::test {

void putLe16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

// Low half first, so the whole value is little-endian.
void putLe32(std::string& out, std::uint32_t v) {
    putLe16(out, static_cast<std::uint16_t>(v & 0xffff));
    putLe16(out, static_cast<std::uint16_t>(v >> 16));
}

void putLe64(std::string& out, std::uint64_t v) {
    putLe32(out, static_cast<std::uint32_t>(v & 0xffffffff));
    putLe32(out, static_cast<std::uint32_t>(v >> 32));
}

std::string zipExtra(std::uint16_t tag, std::string_view body) {
    std::string out;
    putLe16(out, tag);
    // The size covers the body alone: 8 bytes of body make a 12-byte field.
    putLe16(out, static_cast<std::uint16_t>(body.size()));
    out.append(body);
    return out;
}

ZipMember storedMember(std::string name, std::string data) {
    ZipMember m;
    m.name = std::move(name);
    // CRC and size are taken before `data` is moved from.
    m.crc = crc32Of(data);
    m.uncompressedSize = static_cast<std::uint32_t>(data.size());
    m.stored = std::move(data);
    return m;
}

ZipMember deflatedMember(std::string name, const std::string& data) {
    ZipMember m;
    m.name = std::move(name);
    // Method 8 is deflate. CRC and uncompressed size describe the original data, not the
    // compressed bytes.
    m.method = 8;
    m.crc = crc32Of(data);
    m.uncompressedSize = static_cast<std::uint32_t>(data.size());
    m.stored = rawDeflate(data, Z_BEST_COMPRESSION);
    return m;
}

BuiltZip buildZip(const std::vector<ZipMember>& members, const ZipLayout& layout) {
    BuiltZip out;
    std::string& b = out.bytes;
    b = layout.prefix;
    // Offsets as recorded: relative to the archive unless the prefix counts.
    const std::uint64_t shift = layout.offsetsIncludePrefix ? 0 : layout.prefix.size();
    // With a 100-byte prefix, a header at file offset 100 is recorded as 0, or as 100 when offsets
    // include the prefix.
    auto recorded = [&](std::uint64_t fileOffset) { return fileOffset - shift; };

    std::vector<std::uint64_t> headerOffsets;
    for (const ZipMember& m : members) {
        const std::string& localName = m.localName ? *m.localName : m.name;
        // Noted before the header is written, as the directory must point at its signature.
        headerOffsets.push_back(b.size());
        putLe32(b, m.localSignature);
        putLe16(b, 20); // version needed
        putLe16(b, 0);  // flags
        putLe16(b, m.method);
        putLe16(b, m.dosTime);
        putLe16(b, m.dosDate);
        putLe32(b, m.crc);
        // The local header gets the real sizes; the 32-bit overrides apply to the central
        // directory alone.
        putLe32(b, static_cast<std::uint32_t>(m.stored.size()));
        putLe32(b, m.uncompressedSize);
        putLe16(b, static_cast<std::uint16_t>(localName.size()));
        putLe16(b, static_cast<std::uint16_t>(m.localExtra.size()));
        b += localName;
        b += m.localExtra;
        // A position in the whole file, prefix included, whatever the recorded offsets say.
        out.dataOffsets.push_back(b.size());
        b += m.stored;
    }

    const std::uint64_t dirStart = b.size();
    out.directoryStart = dirStart;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const ZipMember& m = members[i];
        putLe32(b, 0x02014b50);
        putLe16(b, m.creatorVersion);
        putLe16(b, 20); // version needed
        putLe16(b, 0);  // flags
        putLe16(b, m.method);
        putLe16(b, m.dosTime);
        putLe16(b, m.dosDate);
        putLe32(b, m.crc);
        // An override such as 0xffffffff sends a reader to the zip64 field, which the test
        // supplies in centralExtra.
        putLe32(b, m.compressedSize32.value_or(static_cast<std::uint32_t>(m.stored.size())));
        putLe32(b, m.uncompressedSize32.value_or(m.uncompressedSize));
        putLe16(b, static_cast<std::uint16_t>(m.name.size()));
        putLe16(b, static_cast<std::uint16_t>(m.centralExtra.size()));
        putLe16(b, 0); // comment length
        putLe16(b, 0); // disk
        putLe16(b, 0); // internal attributes
        putLe32(b, m.externalAttrs);
        putLe32(b,
                m.headerOffset32.value_or(static_cast<std::uint32_t>(recorded(headerOffsets[i]))));
        b += m.name;
        b += m.centralExtra;
    }
    // Cut before the size is taken: a 150-byte directory cut by 10 is recorded as 140, while the
    // record count stays the same. The cut must not exceed the directory, or it would eat into
    // member data.
    b.resize(b.size() - layout.cutDirectoryTail);
    const std::uint64_t dirSize = layout.directorySize.value_or(b.size() - dirStart);
    const std::uint64_t dirOffset = layout.directoryOffset.value_or(recorded(dirStart));
    const std::uint64_t records = layout.announcedRecords.value_or(members.size());

    if (layout.zip64End) {
        // Noted before the record is written, since the locator has to point at its start.
        const std::uint64_t end64 = b.size();
        putLe32(b, 0x06064b50);
        // Two 2-byte, two 4-byte and four 8-byte fields follow: 4 + 8 + 32 = 44.
        putLe64(b, 44); // size of the rest of the record
        putLe16(b, 45);
        putLe16(b, 45);
        putLe32(b, 0);
        putLe32(b, 0);
        putLe64(b, records);
        putLe64(b, records);
        putLe64(b, dirSize);
        putLe64(b, dirOffset);
        putLe32(b, 0x07064b50); // locator
        putLe32(b, 0);
        putLe64(b, recorded(end64));
        putLe32(b, 1);
    }
    putLe32(b, 0x06054b50);
    putLe16(b, 0);
    putLe16(b, 0);
    // All ones means the real value is in the zip64 record. Without zip64End the count is reduced
    // to 16 bits.
    const auto records16 =
        layout.zip64End ? std::uint16_t{0xffff} : static_cast<std::uint16_t>(records);
    putLe16(b, records16);
    putLe16(b, records16);
    putLe32(b, layout.zip64End ? 0xffffffffu : static_cast<std::uint32_t>(dirSize));
    putLe32(b, layout.zip64End ? 0xffffffffu : static_cast<std::uint32_t>(dirOffset));
    // Counts the comment only, so trailing bytes lie beyond the end the record announces.
    putLe16(b, static_cast<std::uint16_t>(layout.comment.size()));
    b += layout.comment;
    b += layout.trailing;
    return out;
}

} // namespace lumbra::test
