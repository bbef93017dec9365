/*
 * Feeds hand-built pak files to OpenReader, which lists the directory records as they stand, and
 * to scanpak, which turns them into a map of normalised keys. The broken inputs go through both,
 * which must give the same error text. Around these calls the tests count open descriptors to see
 * who holds the file and when it is let go. Other cases cover the largest permitted offset, raw
 * names, repeated closing and duplicate keys.
 */
#include "archives/pak999999/reader.hpp"
#include "archives/pak_index.hpp"
#include "support/pak_writer.hpp"
#include "support/temp_dir.hpp"
#include "unit/archives/helpers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace lumbra::test {
namespace {

using pak999999::OpenReader;

// The largest signed 32-bit value. A file length, the end of a file's data and the end of the
// directory may each reach it but not pass it.
constexpr std::uint32_t kLimit = 0x7fffffff;

// Header with a valid ident. Cases about the ident call pakHeaderBytes with their own value in
// front.
std::string header(std::uint32_t dirofs, std::uint32_t dirlen) {
    return pakHeaderBytes(dirofs, dirlen);
}
// Each record is named "e", so however many a case has, scanpak ends up with one key.
std::string entry(std::uint32_t filepos, std::uint32_t filelen) {
    return pakEntryBytes("e", filepos, filelen);
}

TEST(PakReader, ValidatesHeaderAndDirectoryInOrder) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* error; // nullptr: opens
        std::size_t files;
    };
    // The cases pin the order of the checks: ident, directory length (a multiple of 64), entry
    // count, directory offset, then each record as it is read, its length before its position.
    // "EOF" means that no byte of a header or record was there, "unexpected EOF" that it broke off
    // inside. Sums must not wrap: 0xffffffc0 + 64 is 0 in 32 bits, yet it has to be refused. File
    // data is not compared with the real file size, so a length of 0x7fffffff opens in a file of
    // 76 bytes.
    const Case kCases[] = {
        {"empty file", "", "EOF", 0},
        {"5 bytes", std::string("PACK\0", 5), "unexpected EOF", 0},
        {"11 bytes", header(12, 0).substr(0, 11), "unexpected EOF", 0},
        {"bad ident", pakHeaderBytes(0x4b434151, 12, 0), "pak: bad ident", 0},
        {"ident checked before length", pakHeaderBytes(0x50414b43, 12, 65), "pak: bad ident", 0},
        {"Dirlen 65", header(12, 65), "pak: bad directory length", 0},
        {"Dirlen 32", header(12, 32), "pak: bad directory length", 0},
        {"length checked before count", header(12, 1000000 * 64 + 1), "pak: bad directory length",
         0},
        // 999999 entries pass the limit; reading the first one then fails.
        {"999999 entries", header(12, 999999 * 64), "EOF", 0},
        // 1000000 fails before any entry is read (there are none to read).
        {"1000000 entries", header(12, 1000000 * 64), "pak: too many files", 0},
        {"count checked before offset", header(0xffffffff, 1000000 * 64), "pak: too many files", 0},
        {"Dirofs 0x7fffffff, Dirlen 0", header(kLimit, 0), nullptr, 0},
        {"Dirofs 0x80000000, Dirlen 0", header(kLimit + 1u, 0), "pak: bad directory offset", 0},
        // Dirofs + Dirlen == 0x7fffffff passes the offset check; the
        // directory is then past the end of this small file.
        {"Dirofs 0x7fffffff - Dirlen", header(kLimit - 64, 64), "EOF", 0},
        {"Dirofs one more", header(kLimit - 63, 64), "pak: bad directory offset", 0},
        {"Dirofs wraps in 32 bits", header(0xffffffc0, 64), "pak: bad directory offset", 0},
        {"Dirlen 0", header(12, 0), nullptr, 0},
        {"Filelen 0x7fffffff at 0", header(12, 64) + entry(0, kLimit), nullptr, 1},
        {"Filelen 0x80000000", header(12, 64) + entry(0, kLimit + 1u), "pak: bad file length", 0},
        {"Filelen 0xffffffff", header(12, 64) + entry(1, 0xffffffff), "pak: bad file length", 0},
        {"Filepos + Filelen == 0x7fffffff", header(12, 64) + entry(kLimit - 10, 10), nullptr, 1},
        {"Filepos + Filelen one more", header(12, 64) + entry(kLimit - 9, 10),
         "pak: bad file position", 0},
        {"Filepos 0x80000000", header(12, 64) + entry(kLimit + 1u, 0), "pak: bad file position", 0},
        {"Filepos 0xffffffff", header(12, 64) + entry(0xffffffff, 1), "pak: bad file position", 0},
        {"second entry bad", header(12, 128) + entry(0, 1) + entry(0, kLimit + 1u),
         "pak: bad file length", 0},
        {"bad entry before the truncation", header(12, 128) + entry(0, kLimit + 1u),
         "pak: bad file length", 0},
        {"directory past the end", header(200, 64) + std::string(100, 'x'), "EOF", 0},
        {"directory ends after one entry", header(12, 128) + entry(0, 1), "EOF", 0},
        {"directory ends inside an entry",
         header(12, 128) + entry(0, 1) + entry(0, 1).substr(0, 40), "unexpected EOF", 0},
        {"directory before the data", header(12, 128) + entry(0, 1) + entry(140, 0), nullptr, 2},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.write("case" + std::to_string(n++) + ".pak", c.bytes);
        const int fdsBefore = openFdCount();
        {
            // The enclosing block ends the reader before the last count of the case.
            auto r = OpenReader(path);
            if (c.error == nullptr) {
                ASSERT_TRUE(r.reader) << r.error->message;
                EXPECT_FALSE(r.error);
                EXPECT_EQ(r.reader->Reader.File.size(), c.files);
            } else {
                ASSERT_TRUE(r.error);
                // A result holds either a reader or an error, not both.
                EXPECT_FALSE(r.reader);
                EXPECT_EQ(r.error->message, c.error);
                // A failed open leaves nothing open.
                EXPECT_EQ(openFdCount(), fdsBefore);
            }
        }
        // The same bytes through the indexer: whatever OpenReader refuses, scanpak must refuse
        // with the same message.
        auto indexed = scanpak(path);
        if (c.error == nullptr) {
            ASSERT_TRUE(indexed) << indexed.error().message;
            EXPECT_EQ(indexed->files->size(), c.files == 0 ? 0u : 1u); // entries all named "e"
        } else {
            ASSERT_FALSE(indexed);
            EXPECT_EQ(indexed.error().message, c.error);
        }
        // `indexed` is still alive here, so this also shows that the result of scanpak keeps no
        // descriptor.
        EXPECT_EQ(openFdCount(), fdsBefore);
    }
}

// The real boundary: a directory that ends exactly at 0x7fffffff, read from
// a sparse file of that size.
TEST(PakReader, DirectoryEndingAtTheOffsetLimitIsRead) {
    TempDir dir;
    const std::string path = (dir.path() / "big.pak").string();
    const std::string head = header(kLimit - 64, 64);
    // The data of "last.dat" ends exactly at the limit as well: (0x7fffffff - 5) + 5. It lies over
    // the directory record, which does no harm because only the directory is read.
    const std::string rec = pakEntryBytes("last.dat", kLimit - 5, 5);
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Only 12 + 64 bytes are written; the gap between them stays a hole on file systems that
        // support sparse files. The second write ends at the limit and so sets the file's size.
        const bool ok = ::pwrite(fd, head.data(), head.size(), 0) == 12 &&
                        ::pwrite(fd, rec.data(), rec.size(), kLimit - 64) == 64;
        ::close(fd);
        // Asserted after the close, since a failed ASSERT returns from the test at once and would
        // leave the descriptor open.
        ASSERT_TRUE(ok);
    }
    auto r = OpenReader(path);
    ASSERT_TRUE(r.reader) << r.error->message;
    ASSERT_EQ(r.reader->Reader.File.size(), 1u);
    EXPECT_EQ(r.reader->Reader.File[0].Name, "last.dat");
    EXPECT_EQ(r.reader->Reader.File[0].Filepos, kLimit - 5);
    EXPECT_EQ(r.reader->Reader.File[0].Filelen, 5u);
    EXPECT_EQ(r.reader->Reader.section.size(), std::uint64_t{kLimit});
}

TEST(PakReader, KeepsNamesAsRawBytesAndEveryEntryInOrder) {
    const std::string full56(56, 'n');
    // The names cover a backslash with capitals, a full 56-byte field with no terminator, a NUL in
    // the middle, an empty name and a duplicate. "ab\0cd" needs its explicit length, or the string
    // would end at the NUL before it reached the file.
    const std::string bytes = header(12, 5 * 64) + pakEntryBytes("Sound\\Door.WAV", 1, 2) +
                              pakEntryBytes(full56, 3, 4) +
                              pakEntryBytes(std::string("ab\0cd", 5), 5, 6) +
                              pakEntryBytes("", 7, 8) + pakEntryBytes("Sound\\Door.WAV", 9, 10);
    TempDir dir;
    auto r = OpenReader(dir.write("names.pak", bytes));
    ASSERT_TRUE(r.reader);
    const auto& files = r.reader->Reader.File;
    ASSERT_EQ(files.size(), 5u);
    // A name ends at its first NUL, so "ab\0cd" reads back as "ab". Nothing is normalised or
    // merged at this level; that is left to scanpak.
    const std::string expectedNames[] = {"Sound\\Door.WAV", full56, "ab", "", "Sound\\Door.WAV"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(files[i].Name, expectedNames[i]);
        // The records were written with the pairs (1, 2), (3, 4) up to (9, 10), so the index alone
        // tells which record landed where.
        EXPECT_EQ(files[i].Filepos, 2 * i + 1);
        EXPECT_EQ(files[i].Filelen, 2 * i + 2);
        // Each entry points back to the Reader inside r.reader, so it must not be used once that
        // is gone.
        EXPECT_EQ(files[i].pak, &r.reader->Reader);
    }
}

TEST(PakReader, CloseReportsOnceThenInvalidArgument) {
    TempDir dir;
    auto r = OpenReader(dir.write("a.pak", buildPak({{"a", "x"}})));
    ASSERT_TRUE(r.reader);
    // Counted while the archive is open, so a successful Close brings it down by one.
    const int fds = openFdCount();
    // Close returns an optional error, and an empty one means success.
    EXPECT_FALSE(r.reader->Close());
    EXPECT_EQ(openFdCount(), fds - 1);
    // The second call must not close the old descriptor number again, as the system may have given
    // it to another file by then.
    auto again = r.reader->Close();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message, "invalid argument");

    // A ReadCloser that never opened anything answers like one already closed.
    pak999999::ReadCloser never;
    auto none = never.Close();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->message, "invalid argument");
}

TEST(PakReader, DestructorClosesTheArchive) {
    TempDir dir;
    const std::string path = dir.write("a.pak", buildPak({{"a", "x"}}));
    const int fds = openFdCount();
    {
        auto r = OpenReader(path);
        ASSERT_TRUE(r.reader);
        // An open reader holds exactly one descriptor, and here no Close is called, so giving it
        // back is up to the destructor.
        EXPECT_EQ(openFdCount(), fds + 1);
    }
    EXPECT_EQ(openFdCount(), fds);
}

TEST(PakReader, SystemErrorsNameTheFileAndLeaveNothingOpen) {
    TempDir dir;
    // Opening a directory for reading succeeds and the read then fails, so this case has a
    // descriptor to give back, unlike the missing file.
    std::filesystem::create_directory(dir.path() / "dir.pak");
    struct Case {
        std::string path;
        std::string error;
    };
    const Case kCases[] = {
        {dir.str() + "/missing.pak",
         "open " + dir.str() + "/missing.pak: no such file or directory"},
        {dir.str() + "/dir.pak", "read " + dir.str() + "/dir.pak: is a directory"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        const int fds = openFdCount();
        auto r = OpenReader(c.path);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->message, c.error);
        auto s = scanpak(c.path);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, c.error);
        EXPECT_EQ(openFdCount(), fds);
    }
}

TEST(Scanpak, KeysAreNormalisedAndTheLastDuplicateWins) {
    TempDir dir;
    // "./Maps//E1M1.BSP" normalises to "maps/e1m1.bsp" and replaces the record before it, while
    // "../../x" cannot climb above the root and becomes "x". Four records thus give three keys.
    const std::string path = dir.write("pak0.pak", buildPak({{"Sound\\Door.WAV", "door"},
                                                             {"maps/e1m1.bsp", "map1"},
                                                             {"./Maps//E1M1.BSP", "map2"},
                                                             {"../../x", "x"}}));
    auto sp = scanpak(path);
    ASSERT_TRUE(sp) << sp.error().message;
    EXPECT_EQ(sp->path, path);
    ASSERT_NE(sp->files, nullptr);
    EXPECT_EQ(sp->files->size(), 3u); // distinct keys

    struct Case {
        const char* key;
        std::string data;
    };
    const Case kCases[] = {{"sound/door.wav", "door"}, {"maps/e1m1.bsp", "map2"}, {"x", "x"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.key);
        const std::optional<PakFileEntry> e = sp->files->find(c.key);
        ASSERT_TRUE(e);
        EXPECT_EQ(readRange(path, e->offset, e->size), c.data);
        // A pak record holds just a name, a position and a length, so the remaining fields of the
        // entry stay zero.
        EXPECT_EQ(e->filecrc, 0u);
        EXPECT_EQ(e->filelen, 0u);
        EXPECT_EQ(e->mtime, 0u);
        EXPECT_EQ(e->method, 0u);
    }
    // find does not normalise its argument; the caller must pass a key that already is.
    EXPECT_FALSE(sp->files->find("Sound\\Door.WAV"));
}

TEST(Scanpak, EmptyDirectoryGivesAnEmptyArchive) {
    TempDir dir;
    // The file is the bare 12-byte header, with the directory offset at its very end. That is a
    // valid archive, and its map is empty but not null.
    auto sp = scanpak(dir.write("empty.pak", header(12, 0)));
    ASSERT_TRUE(sp);
    ASSERT_NE(sp->files, nullptr);
    EXPECT_EQ(sp->files->size(), 0u);
    EXPECT_FALSE(sp->files->find(""));
}

} // namespace
} // namespace lumbra::test
