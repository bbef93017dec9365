/*
 * Checks how scanzip turns a zip file into an index, and how zipMemberTime turns a member's date
 * fields and extra data into seconds. Most tests describe members and a layout, let buildZip
 * produce the bytes, write them into a temporary directory and scan that path. The entries found
 * are then compared with the offsets buildZip reports and with the bytes at those offsets in the
 * file. A log capture around the scan separates members that are skipped quietly from members that
 * are logged, and from archives refused with an error. The last test needs no file and calls
 * zipMemberTime directly on a table of cases.
 */
#include "archives/zip_index.hpp"
#include "platform/files.hpp"
#include "support/deflate.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "unit/archives/helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbra::test {
namespace {

// 2009-02-13 23:31:30 UTC as MS-DOS fields = 1234567890.
constexpr std::uint16_t kDate = (29 << 9) | (2 << 5) | 13;
// The seconds field counts in steps of two, so 15 stands for 30 seconds. An odd second such as
// 1234567891 cannot come from these fields, which lets the time cases below tell an extra field's
// value from this one.
constexpr std::uint16_t kTime = (23 << 11) | (31 << 5) | 15;
constexpr std::uint32_t kDosSeconds = 1234567890;

std::string le32s(std::uint32_t v) {
    std::string s;
    putLe32(s, v);
    return s;
}
std::string le64s(std::uint64_t v) {
    std::string s;
    putLe64(s, v);
    return s;
}

// Extended timestamp field: one flags byte, then the time in four bytes. Bit 0 of the flags says
// that a modification time is present, so flags of 6 make a field whose time must be ignored.
std::string utExtra(std::uint8_t flags, std::uint32_t mtime) {
    return zipExtra(0x5455, std::string(1, static_cast<char>(flags)) + le32s(mtime));
}
// NTFS field: four reserved bytes, then one attribute made of tag, size and data. The ticks count
// 100 ns steps from 1601 and fill the first 8 data bytes. A size below 8 would cut them off.
std::string ntfsExtra(std::uint64_t ticks, std::uint16_t tag = 1, std::uint16_t size = 24) {
    std::string attr;
    putLe16(attr, tag);
    putLe16(attr, size);
    attr += le64s(ticks);
    // The 4 covers the attribute's own tag and size. With the default size of 24, the 12 bytes
    // written so far grow to 28, so the data is as long as its header claims.
    attr.resize(4 + size, '\0');
    return zipExtra(0x000a, std::string(4, '\0') + attr);
}

// Works on its own copy, so calls can be nested inside a member list without changing the member
// passed in.
ZipMember dated(ZipMember m) {
    m.dosDate = kDate;
    m.dosTime = kTime;
    return m;
}

const std::string kText =
    "The quick brown fox jumps over the lazy dog. The quick brown fox again.\n";

struct Indexed {
    Result<IndexedArchive> result;
    std::string log;
};

// The capture starts after the file is written and its text is taken before it goes out of scope,
// so the log holds what was written during the scan.
Indexed indexBytes(const TempDir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir.write(name, bytes);
    LogCapture capture;
    auto r = scanzip(path);
    return {std::move(r), capture.text()};
}

TEST(ZipIndex, StoredAndDeflatedMembersPointAtTheirData) {
    TempDir dir;
    const std::vector<ZipMember> members = {dated(storedMember("a.txt", kText)),
                                            dated(deflatedMember("Sub/B.txt", kText + kText)),
                                            dated(storedMember("empty", ""))};
    const BuiltZip z = buildZip(members);
    const std::string path = dir.write("x.pkz", z.bytes);
    auto sp = scanzip(path);
    ASSERT_TRUE(sp) << sp.error().message;
    EXPECT_EQ(sp->path, path);
    ASSERT_EQ(sp->files->size(), 3u);

    struct Case {
        const char* key;
        std::size_t member;
        std::string original;
    };
    // The keys are lower case although the second member is named "Sub/B.txt": lookups use the
    // normalized name. The number is the position in both members and z.dataOffsets.
    const Case kCases[] = {{"a.txt", 0, kText}, {"sub/b.txt", 1, kText + kText}, {"empty", 2, ""}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.key);
        const std::optional<PakFileEntry> e = sp->files->find(c.key);
        ASSERT_TRUE(e);
        const ZipMember& m = members[c.member];
        EXPECT_EQ(e->offset, static_cast<std::int64_t>(z.dataOffsets[c.member]));
        // Size is the length of the data as it lies in the archive, while filelen and filecrc
        // describe the uncompressed content. For the deflated member the two lengths come from
        // different fields.
        EXPECT_EQ(e->size, m.stored.size());
        EXPECT_EQ(e->filecrc, crc32Of(c.original));
        EXPECT_EQ(e->filelen, c.original.size());
        EXPECT_EQ(e->method, m.method);
        EXPECT_EQ(e->mtime, kDosSeconds);
        const std::string data = readRange(path, e->offset, e->size);
        // Method 8 is deflate, held in a zip as a raw stream without a zlib header. Decoding what
        // the entry points at proves offset and size together, since a wrong start or length would
        // not give back the text.
        EXPECT_EQ(e->method == 8 ? inflateRaw(data) : data, c.original);
    }
}

// Member data starts after the 30 fixed bytes of the local header plus that header's own name and
// extra lengths. The central record has its own pair of lengths, which may differ, so an offset
// computed from those would miss the data.
TEST(ZipIndex, LocalHeaderLengthsGiveTheDataOffset) {
    ZipMember longExtra = storedMember("a.txt", "alpha");
    // The local extra data takes 20 + 12 = 32 bytes that are not put in the central record;
    // leaving them out would give an offset 32 bytes too early.
    longExtra.localExtra = zipExtra(0x0001, std::string(16, '\x01')) + zipExtra(0xcafe, "padding!");
    ZipMember otherName = storedMember("a/much/longer/central/name.txt", "beta");
    // One byte of local name against 30 in the central record: using the central length would land
    // 29 bytes too far.
    otherName.localName = "n";
    ZipMember shorterLocal = storedMember("c.txt", "gamma");
    // The reverse of the first member: 9 + 15 = 24 bytes of extra data are set for the central
    // record alone and must not be added to the data offset.
    shorterLocal.centralExtra = utExtra(1, 99) + zipExtra(0x7875, std::string(11, '\0'));
    const BuiltZip z = buildZip({longExtra, otherName, shorterLocal});
    TempDir dir;
    const std::string path = dir.write("x.pkz", z.bytes);
    auto sp = scanzip(path);
    ASSERT_TRUE(sp) << sp.error().message;
    const char* keys[] = {"a.txt", "a/much/longer/central/name.txt", "c.txt"};
    const char* data[] = {"alpha", "beta", "gamma"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(keys[i]);
        const std::optional<PakFileEntry> e = sp->files->find(keys[i]);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->offset, static_cast<std::int64_t>(z.dataOffsets[i]));
        EXPECT_EQ(readRange(path, e->offset, e->size), data[i]);
    }
}

TEST(ZipIndex, RefusesArchivesItCannotRead) {
    const std::vector<ZipMember> two = {storedMember("a", "1"), storedMember("b", "2")};
    // Applies a setter to a default layout and returns it, so that a table row can state just what
    // it changes.
    auto layout = [](auto&& set) {
        ZipLayout l;
        set(l);
        return l;
    };
    const std::string valid = buildZip(two).bytes;
    std::string fakeEnd = "PK";
    // Signature and 16 zero bytes, which with the 2-byte comment length below make a full 22-byte
    // end record. Nothing follows it, so only the claimed comment length of 500 makes it unusable.
    fakeEnd += std::string("\x05\x06", 2) + std::string(16, '\0');
    putLe16(fakeEnd, 500); // its comment would overrun the file
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    };
    // An end record without a comment is 22 bytes long, so the last 21 bytes of a valid archive
    // lack the first byte of its signature. The record counts are off by one in either direction
    // here; a count that is off by exactly 65536 is accepted, as the wrapped count test shows.
    const Case kCases[] = {
        {"empty file", "", "zip: not a valid zip file"},
        {"shorter than an end record", valid.substr(valid.size() - 21),
         "zip: not a valid zip file"},
        {"no end record", std::string(5000, 'z'), "zip: not a valid zip file"},
        {"end record cut off", valid.substr(0, valid.size() - 1), "zip: not a valid zip file"},
        {"end record whose comment overruns the file",
         valid.substr(0, valid.size() - 2) + std::string("\x10\x00", 2),
         "zip: not a valid zip file"},
        {"only an overrunning end record", fakeEnd, "zip: not a valid zip file"},
        {"fewer records than announced",
         buildZip(two, layout([](ZipLayout& l) { l.announcedRecords = 3; })).bytes,
         "zip: not a valid zip file"},
        {"last record truncated",
         buildZip(two, layout([](ZipLayout& l) { l.cutDirectoryTail = 10; })).bytes,
         "zip: not a valid zip file"},
        {"more records than announced",
         buildZip(two, layout([](ZipLayout& l) { l.announcedRecords = 1; })).bytes,
         "zip: not a valid zip file"},
        // Bytes in front of an archive only ever move the directory towards
        // the end; recorded past the end, it is nowhere to be found.
        {"directory recorded past the end of the file",
         buildZip(two, layout([](ZipLayout& l) { l.directoryOffset = 1 << 20; })).bytes,
         "zip: not a valid zip file"},
        {"directory recorded just past the end of the file",
         [&] {
             // The file ends at this offset, so it is the smallest one that lies outside. The
             // offset field has a fixed width, so the archive built with it is as long as the
             // valid one.
             const std::size_t size = valid.size();
             return buildZip(two, layout([size](ZipLayout& l) { l.directoryOffset = size; })).bytes;
         }(),
         "zip: not a valid zip file"},
        {"directory larger than the file",
         buildZip(two, layout([](ZipLayout& l) { l.directorySize = 1 << 20; })).bytes,
         "zip: not a valid zip file"},
        {"announced count cannot fit",
         buildZip(two, layout([](ZipLayout& l) {
                      // The plain end record has 16 bits for the count, so 2^40 needs the zip64
                      // record. A central record takes at least 46 bytes, so that many cannot fit,
                      // and the number must not be used to reserve memory.
                      l.zip64End = true;
                      l.announcedRecords = std::uint64_t{1} << 40;
                  }))
             .bytes,
         "zip: not a valid zip file"},
        {"zip64 locator pointing at nothing",
         [&] {
             // A locator whose end record is neither where it points nor
             // right before it.
             std::string b = buildZip(two, layout([](ZipLayout& l) { l.zip64End = true; })).bytes;
             // Counted back from the end of the file: 22 bytes of end record, 20 of zip64 locator
             // and 56 of zip64 end record. This holds because the layout has no comment and no
             // trailing bytes.
             const std::size_t end64 = b.size() - 22 - 20 - 56;
             // Breaks the first signature byte. The locator points at this record, which also lies
             // right before it, so one byte spoils both places.
             b[end64] = 'X';
             return b;
         }(),
         "zip: not a valid zip file"},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case and compared after the scan: a refused archive must not leave
        // its file open.
        const int fds = openFdCount();
        auto r = indexBytes(dir, "case" + std::to_string(n++) + ".pkz", c.bytes);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error().message, c.error);
        // A refusal is reported through the returned error alone and is not logged as well.
        EXPECT_EQ(r.log, "");
        EXPECT_EQ(openFdCount(), fds);
    }
    // A file that cannot be opened gives an error with the path and the system's reason, unlike
    // the fixed text for a file that is no zip.
    auto missing = scanzip(dir.str() + "/missing.pkz");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "open " + dir.str() + "/missing.pkz: no such file or directory");
}

TEST(ZipIndex, FindsTheDirectoryBehindCommentsPrefixesAndZip64Records) {
    // The signature and 18 zero bytes form a complete end record of an archive with no members. It
    // claims an empty comment, yet " after" follows it. The scan must settle on the real record in
    // front, whose comment reaches the end of the file, though the case with trailing bytes shows
    // that such an exact fit is no condition for being accepted.
    std::string fakeComment = "before ";
    fakeComment += "PK";
    fakeComment += std::string("\x05\x06", 2);
    fakeComment += std::string(18, '\0'); // a plausible end record with no comment
    fakeComment += " after";
    // 65505 + 4 + 26 makes 65535, the longest comment a 16-bit length can state, so the real end
    // record lies as far back as a comment can push it. The inner signature starts 30 bytes before
    // the end; its comment length reads as 0x0101 = 257, but only 8 bytes follow its 22.
    std::string longComment(65535 - 30, 'c');
    longComment += "PK";
    longComment += std::string("\x05\x06", 2);
    longComment += std::string(26, '\x01');
    // Comes to 1037 bytes. With offsets not adjusted, a recorded offset of 0 means byte 1037 of
    // the file, and the scan has to work out that shift itself; with adjusted offsets it must not
    // add it a second time.
    const std::string stub = "#!/bin/sh\necho self-extractor\nexit 0\n" + std::string(1000, '\0');

    struct Case {
        const char* what;
        ZipLayout layout;
    };
    auto make = [](auto&& set) {
        ZipLayout l;
        set(l);
        return l;
    };
    const Case kCases[] = {
        {"plain", {}},
        {"comment", make([](ZipLayout& l) { l.comment = "a comment"; })},
        {"end-record signature inside the comment",
         make([&](ZipLayout& l) { l.comment = fakeComment; })},
        {"longest comment with a signature inside",
         make([&](ZipLayout& l) { l.comment = longComment; })},
        {"bytes after the comment", make([](ZipLayout& l) {
             l.comment = "c";
             // These bytes belong to no record, so the end record's comment stops short of the end
             // of the file.
             l.trailing = "trailing junk";
         })},
        {"prefix, offsets not adjusted", make([&](ZipLayout& l) { l.prefix = stub; })},
        {"prefix, offsets adjusted", make([&](ZipLayout& l) {
             l.prefix = stub;
             l.offsetsIncludePrefix = true;
         })},
        {"zip64 end records", make([](ZipLayout& l) { l.zip64End = true; })},
        {"zip64 with a prefix, offsets not adjusted", make([&](ZipLayout& l) {
             l.zip64End = true;
             l.prefix = stub;
         })},
        {"zip64 with a prefix, offsets adjusted", make([&](ZipLayout& l) {
             l.zip64End = true;
             l.prefix = stub;
             l.offsetsIncludePrefix = true;
         })},
    };
    const std::vector<ZipMember> members = {dated(storedMember("one.txt", "first")),
                                            dated(deflatedMember("two.txt", kText))};
    TempDir dir;
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const BuiltZip z = buildZip(members, c.layout);
        const std::string path = dir.write("case" + std::to_string(n++) + ".pkz", z.bytes);
        LogCapture capture;
        auto sp = scanzip(path);
        ASSERT_TRUE(sp) << sp.error().message;
        EXPECT_EQ(capture.text(), "");
        ASSERT_EQ(sp->files->size(), 2u);
        const std::optional<PakFileEntry> one = sp->files->find("one.txt");
        const std::optional<PakFileEntry> two = sp->files->find("two.txt");
        ASSERT_TRUE(one && two);
        // The offsets are positions in the whole file, prefix included, because readRange below
        // applies them to the path directly.
        EXPECT_EQ(one->offset, static_cast<std::int64_t>(z.dataOffsets[0]));
        EXPECT_EQ(two->offset, static_cast<std::int64_t>(z.dataOffsets[1]));
        EXPECT_EQ(readRange(path, one->offset, one->size), "first");
        EXPECT_EQ(inflateRaw(readRange(path, two->offset, two->size)), kText);
    }
}

TEST(ZipIndex, EmptyArchiveHasNoEntries) {
    TempDir dir;
    // An archive without members must scan successfully in both forms of end record, giving an
    // index that exists and is empty instead of an error.
    for (const bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64);
        ZipLayout l;
        l.zip64End = zip64;
        auto r = indexBytes(dir, zip64 ? "e64.pkz" : "e.pkz", buildZip({}, l).bytes);
        ASSERT_TRUE(r.result) << r.result.error().message;
        ASSERT_NE(r.result->files, nullptr);
        EXPECT_EQ(r.result->files->size(), 0u);
    }
}

TEST(ZipIndex, DirectoriesAreSkippedSilently) {
    struct Case {
        const char* name;
        std::uint16_t host;
        std::uint32_t attrs;
        bool directory;
    };
    // A trailing slash marks a directory whatever the attributes say. Otherwise the host decides
    // which bits count: 0x10 for fat, ntfs and vfat, the file type in the upper 16 bits for unix
    // and macos, and neither for the remaining hosts. The type has to be compared as a whole,
    // since a socket's 0xC000 contains the directory's 0x4000.
    const Case kCases[] = {
        {"slash/", 3, 0100644u << 16, true},
        {"slash-fat/", 0, 0x20, true},
        {"fat", 0, 0x10, true},
        {"ntfs", 11, 0x10, true},
        {"vfat", 14, 0x10, true},
        {"unix", 3, 040755u << 16, true},
        {"macos", 19, 040755u << 16, true},
        {"unix-file-with-fat-bit", 3, (0100644u << 16) | 0x10, false},
        {"fat-file-with-unix-dir-bits", 0, 040755u << 16, false},
        {"ntfs-file", 11, 0x20, false},
        {"unix-symlink", 3, 0120777u << 16, false},
        {"unix-socket-bits", 3, 0140755u << 16, false}, // 0xC000 includes 0x4000
        {"amiga-with-both", 1, (040755u << 16) | 0x10, false},
        {"unknown-host-with-both", 30, (040755u << 16) | 0x10, false},
    };
    std::vector<ZipMember> members;
    for (const auto& c : kCases) {
        ZipMember m = storedMember(c.name, "data");
        // The host goes in the high byte and the format version in the low one: host 3 gives 3 *
        // 256 + 20 = 788.
        m.creatorVersion = static_cast<std::uint16_t>(c.host << 8 | 20);
        m.externalAttrs = c.attrs;
        members.push_back(m);
    }
    TempDir dir;
    auto r = indexBytes(dir, "d.pkz", buildZip(members).bytes);
    ASSERT_TRUE(r.result) << r.result.error().message;
    EXPECT_EQ(r.log, "");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string key = c.name;
        // The lookup uses the name without its slash, so a directory wrongly indexed under the
        // trimmed name would be noticed.
        if (key.back() == '/') {
            key.pop_back();
        }
        EXPECT_EQ(!r.result->files->find(key), c.directory);
    }
}

// A 32-bit size of 0xffffffff is the zip64 marker, and a file with it in either size field is
// skipped. The local header is checked first, then whether the member is a directory, and the size
// last; the expected log depends on that order.
TEST(ZipIndex, OversizeMembersAreSkippedWithAWarning) {
    ZipMember bigCompressed = storedMember("Big One.bin", "x");
    bigCompressed.compressedSize32 = 0xffffffff;
    bigCompressed.uncompressedSize32 = 0xffffffff;
    // The zip64 field lists the uncompressed size before the compressed one: 2^33, then 2^32.
    bigCompressed.centralExtra = zipExtra(0x0001, le64s(1ull << 33) + le64s(1ull << 32));
    ZipMember bigUncompressed = storedMember("dir/Big Two.bin", "y");
    bigUncompressed.uncompressedSize32 = 0xffffffff; // no zip64 extra at all
    ZipMember onlyCompressed = storedMember("three.bin", "z");
    onlyCompressed.compressedSize32 = 0xffffffff;
    ZipMember bigDirectory = storedMember("bigdir/", "");
    // Has the marker too, but directories are dropped before the size check, so no warning is
    // expected for it.
    bigDirectory.compressedSize32 = 0xffffffff;
    ZipMember badHeaderAndBig = storedMember("four.bin", "w");
    badHeaderAndBig.uncompressedSize32 = 0xffffffff;
    // Not the signature of a local header. The bad header is found before the size is looked at,
    // so this member logs the zip error instead of an oversize warning.
    badHeaderAndBig.localSignature = 0x08074b50;
    ZipMember almost = storedMember("almost.bin", "v");
    // One below the marker and therefore still an ordinary size. The entry keeps this length
    // although a single byte is stored, so scanning does not compare the two.
    almost.uncompressedSize32 = 0xfffffffe;
    const std::vector<ZipMember> members = {storedMember("ok.txt", "ok"),
                                            bigCompressed,
                                            bigUncompressed,
                                            onlyCompressed,
                                            bigDirectory,
                                            badHeaderAndBig,
                                            almost};
    TempDir dir;
    // The archive's path as the platform joins it ("\\" on Windows).
    const std::string path = dir.str() + platform::kPathSeparator + "big.pkz";
    auto r = indexBytes(dir, "big.pkz", buildZip(members).bytes);
    ASSERT_TRUE(r.result) << r.result.error().message;
    EXPECT_EQ(r.log, "WARNING: skipping oversize file \"Big One.bin\" in \"" + path + "\"\n" +
                         "WARNING: skipping oversize file \"dir/Big Two.bin\" in \"" + path +
                         "\"\n" + "WARNING: skipping oversize file \"three.bin\" in \"" + path +
                         "\"\n" + "zip: not a valid zip file\n");
    // Of seven members, three are oversize, one is a directory and one has a bad header, which
    // leaves two.
    ASSERT_EQ(r.result->files->size(), 2u);
    EXPECT_TRUE(r.result->files->find("ok.txt"));
    const std::optional<PakFileEntry> a = r.result->files->find("almost.bin");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->filelen, 0xfffffffeu);
}

// A member whose local header cannot be read costs only that member: the error is logged and the
// scan goes on with the next record.
TEST(ZipIndex, UnreadableLocalHeadersAreLoggedAndSkipped) {
    ZipMember badSignature = storedMember("bad-signature", "1");
    // Differs from a local header's signature only in the lowest byte.
    badSignature.localSignature = 0x04034b51;
    ZipMember badDirectory = storedMember("dir-with-bad-header/", "");
    // Directories are not exempt: the header is read before the member is recognized as one, so
    // this accounts for the second error line below.
    badDirectory.localSignature = 0;
    ZipMember pastEnd = storedMember("past-end", "2");
    ZipMember acrossEnd = storedMember("across-end", "3");
    ZipMember wideOffset = storedMember("zip64-offset-past-end", "4");
    wideOffset.headerOffset32 = 0xffffffff;
    // Only the offset field holds the marker, so the zip64 field carries just that one value, here
    // 2^40.
    wideOffset.centralExtra = zipExtra(0x0001, le64s(1ull << 40));
    std::vector<ZipMember> members = {
        storedMember("first", "A"),  badSignature, badDirectory, pastEnd,
        storedMember("middle", "B"), acrossEnd,    wideOffset,   storedMember("last", "C")};
    // The file size does not depend on the offsets written, so build once
    // to learn it and again with offsets at and across the end.
    const std::size_t size = buildZip(members).bytes.size();
    // The indexes are places in the list above, 3 for pastEnd and 5 for acrossEnd, and must follow
    // any reordering. The list holds copies, so changing the named variables at this point would
    // have no effect.
    members[3].headerOffset32 = static_cast<std::uint32_t>(size);
    // Leaves 10 of a header's 30 bytes to read, which gives "unexpected EOF"; starting exactly at
    // the end gives plain "EOF".
    members[5].headerOffset32 = static_cast<std::uint32_t>(size - 10);
    TempDir dir;
    auto r = indexBytes(dir, "bad.pkz", buildZip(members).bytes);
    ASSERT_TRUE(r.result) << r.result.error().message;
    // The error text alone, in central-directory order.
    EXPECT_EQ(r.log, "zip: not a valid zip file\n"
                     "zip: not a valid zip file\n"
                     "EOF\n"
                     "unexpected EOF\n"
                     "EOF\n");
    EXPECT_EQ(r.result->files->size(), 3u);
    for (const char* key : {"first", "middle", "last"}) {
        EXPECT_TRUE(r.result->files->find(key)) << key;
    }
}

TEST(ZipIndex, NamesAreRawBytesAndTheLaterDuplicateWins) {
    ZipMember odd = storedMember("odd", "o");
    // The data is still stored as it is; only the recorded method changes. Scanning decompresses
    // nothing, so it keeps methods 12 and 99 as they stand instead of refusing them.
    odd.method = 12;
    ZipMember odder = storedMember("odder", "p");
    odder.method = 99;
    const std::vector<ZipMember> members = {storedMember("Foo/Bar.TXT", "first"),
                                            storedMember("foo\\bar.txt", "second"),
                                            storedMember(std::string("caf\xe9.txt"), "latin1"),
                                            storedMember("./x/../Y", "y"),
                                            odd,
                                            odder};
    TempDir dir;
    const std::string path = dir.write("n.pkz", buildZip(members).bytes);
    auto sp = scanzip(path);
    ASSERT_TRUE(sp) << sp.error().message;
    // Six members give five entries, because "Foo/Bar.TXT" and "foo\bar.txt" both become
    // "foo/bar.txt".
    EXPECT_EQ(sp->files->size(), 5u);
    struct Case {
        std::string key;
        std::string data;
        std::uint16_t method;
    };
    // Keys are lower case with forward slashes, and dot segments are resolved, so "./x/../Y"
    // becomes "y". The lone byte 0xe9 is not valid UTF-8 and turns into the replacement character,
    // EF BF BD.
    const Case kCases[] = {{"foo/bar.txt", "second", 0},
                           {"caf\xef\xbf\xbd.txt", "latin1", 0},
                           {"y", "y", 0},
                           {"odd", "o", 12},
                           {"odder", "p", 99}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.key);
        const std::optional<PakFileEntry> e = sp->files->find(c.key);
        ASSERT_TRUE(e);
        EXPECT_EQ(readRange(path, e->offset, e->size), c.data);
        EXPECT_EQ(e->method, c.method);
    }
}

TEST(ZipIndex, TimeComesFromTheCentralDirectory) {
    // Three times compete: 1234567890 in the date fields, 1000 in the central extra data and 2000
    // in the local one. Each differs, so the result shows which was used.
    ZipMember m = dated(storedMember("t", "t"));
    m.centralExtra = utExtra(1, 1000);
    m.localExtra = utExtra(1, 2000);
    TempDir dir;
    auto r = indexBytes(dir, "t.pkz", buildZip({m}).bytes);
    ASSERT_TRUE(r.result);
    ASSERT_TRUE(r.result->files->find("t"));
    EXPECT_EQ(r.result->files->find("t")->mtime, 1000u);
}

// A 16-bit member count that wrapped around (no zip64 records) still
// indexes every member.
TEST(ZipIndex, WrappedMemberCountIndexesEveryMember) {
    std::vector<ZipMember> members;
    // 65537 is 65536 + 1, so the 16-bit count reads 1. The scan must accept this, since the number
    // of records read agrees with the count in its low 16 bits.
    members.reserve(65537);
    for (int i = 0; i < 65537; ++i) {
        members.push_back(storedMember("m" + std::to_string(i), std::to_string(i)));
    }
    TempDir dir;
    const std::string path = dir.write("wrap.pkz", buildZip(members).bytes); // records = 1
    auto sp = scanzip(path);
    ASSERT_TRUE(sp) << sp.error().message;
    EXPECT_EQ(sp->files->size(), 65537u);
    // The last member is the one lost first if reading stopped at the announced count; its data
    // also shows that offsets are still right that far in.
    const std::optional<PakFileEntry> last = sp->files->find("m65536");
    ASSERT_TRUE(last);
    EXPECT_EQ(readRange(path, last->offset, last->size), "65536");
}

TEST(ZipMemberTime, DosFieldsThenTheLastWellFormedExtraField) {
    // NTFS ticks start 11644473600 seconds before 1970, so this is (1234567891.5 + 11644473600) *
    // 10^7. The half second must be dropped, not rounded up.
    const std::uint64_t ntfs1234567891 = 128790414915000000ull; // 1234567891.5 s
    // Lies 315619200 seconds before 1970, less 100 ns. Rounding down gives -315619200, whose low
    // 32 bits are 3979348096; rounding towards zero would give 3979348097.
    const std::uint64_t ntfs1960 = 113288544000000001ull;       // 1960-01-01 00:00:00 + 100 ns
    struct Case {
        const char* what;
        std::uint16_t date;
        std::uint16_t time;
        std::string extra;
        std::uint32_t expected;
    };
    // Fields out of range carry over instead of being rejected. Month 0 of 1980 is December 1979
    // and day 0 is the day before its first, hence 1979-11-30. A time of 0xffff is 31 h, 63 min
    // and 62 s, which adds 115442 seconds to 946684800. The largest fields reach 4362710642, and
    // 67743346 remains after taking off 2^32.
    const Case kCases[] = {
        {"all zero is 1979-11-30", 0, 0, "", 312768000},
        {"2009-02-13 23:31:30", kDate, kTime, "", kDosSeconds},
        {"month 13 of 2000 is January 2001", (20 << 9) | (13 << 5) | 1, 0, "", 978307200},
        {"February 31 2001 is March 3", (21 << 9) | (2 << 5) | 31, 0, "", 983577600},
        {"31:63:62 carries into the next day", (20 << 9) | (1 << 5) | 1, 0xffff, "", 946800242},
        {"month 0 day 0 of 1981 is 1980-11-30", 1 << 9, 0, "", 344390400},
        {"largest fields, low 32 bits", 0xffff, 0xffff, "", 67743346},
        {"extended timestamp", kDate, kTime, utExtra(1, 1234567891), 1234567891},
        {"extended timestamp with more times", kDate, kTime,
         zipExtra(0x5455, std::string(1, '\x07') + le32s(42) + le32s(7) + le32s(8)), 42},
        {"extended timestamp is unsigned", kDate, kTime, utExtra(1, 0xfffffff0), 0xfffffff0},
        {"extended timestamp without modification time", kDate, kTime, utExtra(6, 42), kDosSeconds},
        {"extended timestamp too short", kDate, kTime,
         zipExtra(0x5455, std::string(1, '\x01') + "abc"), kDosSeconds},
        {"unix 0x000d", kDate, kTime, zipExtra(0x000d, le32s(1) + le32s(77)), 77},
        {"unix 0x000d too short", kDate, kTime, zipExtra(0x000d, le32s(1) + "abc"), kDosSeconds},
        {"info-zip unix 0x5855 with ids", kDate, kTime,
         zipExtra(0x5855, le32s(1) + le32s(88) + std::string(4, '\0')), 88},
        {"ntfs", kDate, kTime, ntfsExtra(ntfs1234567891), 1234567891},
        {"ntfs before 1970, low 32 bits", kDate, kTime, ntfsExtra(ntfs1960), 3979348096u},
        {"ntfs attribute 2 is ignored", kDate, kTime, ntfsExtra(ntfs1234567891, 2), kDosSeconds},
        {"ntfs attribute of size 23 is ignored", kDate, kTime, ntfsExtra(ntfs1234567891, 1, 23),
         kDosSeconds},
        {"ntfs after another attribute", kDate, kTime,
         zipExtra(
             0x000a, std::string(4, '\0') +
                         [] {
                             std::string a;
                             // An attribute with another tag and 2 bytes of data comes first. The
                             // walk must step over it by its stated size to reach attribute 1.
                             putLe16(a, 5);
                             putLe16(a, 2);
                             a += "zz";
                             putLe16(a, 1);
                             putLe16(a, 24);
                             // 8 bytes of ticks and 16 zero bytes fill the 24 announced above.
                             a += le64s(ntfs1234567891) + std::string(16, '\0');
                             return a;
                         }()),
         1234567891},
        {"last well-formed wins: ntfs after ut", kDate, kTime,
         utExtra(1, 5) + ntfsExtra(ntfs1234567891), 1234567891},
        {"last well-formed wins: ut after ntfs", kDate, kTime,
         ntfsExtra(ntfs1234567891) + utExtra(1, 5), 5},
        {"malformed later field keeps the earlier", kDate, kTime,
         utExtra(1, 5) + zipExtra(0x000d, "short"), 5},
        {"unknown fields are stepped over", kDate, kTime,
         zipExtra(0x7875, std::string(11, '\0')) + zipExtra(0x0001, le64s(9)) + utExtra(1, 6), 6},
        {"a field running past the end stops the walk", kDate, kTime,
         utExtra(1, 5) +
             [] {
                 std::string s;
                 putLe16(s, 0x5455);
                 // Claims 100 bytes while 5 follow. The 9 in there must not be read, and the 5
                 // from the complete field before it stays.
                 putLe16(s, 100);
                 return s + std::string(1, '\x01') + le32s(9);
             }(),
         5},
        {"three stray bytes at the end", kDate, kTime, utExtra(1, 5) + "abc", 5},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            zipMemberTime(c.date, c.time,
                          {reinterpret_cast<const std::byte*>(c.extra.data()), c.extra.size()}),
            c.expected);
    }
}

} // namespace
} // namespace lumbra::test
