/*
 * Checks how archive names in a directory become an ordered list of opened archives. The first
 * tests work on names alone: which ones count as archives, which number a name carries, which of
 * two goes first, and what orderArchives makes of a whole listing. The ScanArchives tests then
 * write real files to a temporary directory, pass its listing to scanArchives, and compare the
 * resulting places and the captured log. The list runs from highest priority to lowest.
 */
#include "archives/discovery.hpp"
#include "common/file_handle.hpp"
#include "platform/files.hpp"
#include "support/log_capture.hpp"
#include "support/pak_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "unit/archives/helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumbra::test {
namespace {

TEST(ArchiveOrder, ExampleDirectoryInPriorityOrder) {
    const std::vector<std::string> expected = {"zaero.pkz", "maps.pkz", "pakx.pak", "pak10.pak",
                                               "PAK3.PAK",  "pak2.pak", "pak1.pak", "pak0.pak"};
    std::vector<std::string> listing = {"pak0.pak",   "pak1.pak", "pak10.pak",   "pak2.pak",
                                        "PAK3.PAK",   "pakx.pak", "maps.pkz",    "zaero.pkz",
                                        "readme.txt", "pak",      "autoexec.cfg"};
    // Whatever order the file system lists them in.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(orderArchives(listing), expected);
        // Four orders are tried: the listing as written, rotated left by three, that one reversed,
        // and the reversed one rotated again.
        if (round == 1) {
            std::reverse(listing.begin(), listing.end());
        } else {
            std::rotate(listing.begin(), listing.begin() + 3, listing.end());
        }
    }
}

TEST(ArchiveOrder, ComesBeforeRelation) {
    struct Case {
        const char* a;
        const char* b;
        // The answers for (a, b) and for (b, a). Both are false for a tie, which a single flag
        // could not tell from "b goes first".
        bool aFirst;
        bool bFirst;
    };
    // Several pairs are chosen so that the wrong rule gives the other answer. By bytes "pak99"
    // would beat "pak9223372036854775807", since '9' is above '2' at the second digit, so its
    // place in front shows that the largest 64-bit number is still read as one. Likewise 'Z' is
    // below 'm' as a raw byte, so "Zaero.pkz" goes first only when case is folded.
    const Case kCases[] = {
        {"pak10.pak", "pak9.pak", true, false},  // numbers, not text
        {"pak1.pak", "pak01.pkz", false, false}, // same number: neither
        {"pak2.pak", "PAK3.PAK", false, true},   // case does not matter
        {"zaero.pkz", "maps.pkz", true, false},  // others: reverse byte order
        {"Zaero.pkz", "maps.pkz", true, false},
        {"maps.pkz", "pak0.pak", true, false}, // others before "pak" names
        {"pa.pak", "pak0.pak", true, false},
        {"zzz.pkz", "pak.pak", true, false},
        {"pakx.pak", "pak10.pak", true, false}, // one without a number: bytes
        {"pak.pak", "pak5.pak", false, true},
        {"paka.pak", "pakb.pak", false, true},
        {"pak\xd9\xa3.pak", "pak2.pak", true, false},               // Arabic-Indic three: no number
        {"pak\xef\xbc\x93.pak", "pak9.pak", true, false},           // fullwidth three: no number
        {"pak99999999999999999999.pak", "pak100.pak", true, false}, // overflow: no number
        {"pak9223372036854775807.pak", "pak99.pak", true, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(archiveComesBefore(c.a, c.b), c.aFirst);
        EXPECT_EQ(archiveComesBefore(c.b, c.a), c.bFirst);
    }
}

TEST(ArchiveOrder, SelectsPakAndPkzNamesLongerThanThreeBytes) {
    struct Case {
        const char* name;
        bool selected;
    };
    // The extension alone is enough (".pak"), but its dot is required ("pak0pak") and it must end
    // the name ("a.pak.bak").
    const Case kCases[] = {
        {".pak", true},     {".PKZ", true},     {"pak", false},       {"PAK0.PAK", true},
        {"Maps.PKZ", true}, {"x.PaK", true},    {"a.pak.bak", false}, {"x.zip", false},
        {"pak0.pa", false}, {"pak0pak", false}, {"pkz", false},       {"", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isArchiveName(c.name), c.selected);
        // orderArchives has to apply the same test itself, as it is given unfiltered directory
        // listings.
        EXPECT_EQ(orderArchives({c.name}).size(), c.selected ? 1u : 0u);
    }
}

TEST(ArchiveOrder, NumberIsTheFirstRunOfDigits) {
    struct Case {
        const char* name;
        // nullopt means the name has no usable number, which is different from the number 0.
        std::optional<std::int64_t> number;
    };
    // The number need not follow "pak": "2pak.pak" gives 2. Only the first run counts, so
    // "pak007x12.pak" gives 7. The literal with \xff is split because a hex escape would otherwise
    // take in the 4 after it.
    const Case kCases[] = {
        {"pak10.pak", 10},
        {"pak.pak", std::nullopt},
        {"pak007x12.pak", 7},
        {"2pak.pak", 2},
        {"pak9223372036854775807.pak", INT64_MAX},
        {"pak9223372036854775808.pak", std::nullopt},
        {"pak\xd9\xa3.pak", std::nullopt},  // a digit, but not ASCII
        {"pak1\xd9\xa3.pak", std::nullopt}, // one run mixing scripts
        {"x\xd9\xa3y5.pak", std::nullopt},  // the first run decides
        {"pak\xef\xbc\x93.pak", std::nullopt},
        {"pak\xff"
         "4.pak",
         4}, // invalid bytes are not digits
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(archiveNumber(c.name), c.number);
    }
}

// Names with and without numbers make the relation inconsistent; sorting
// must still finish with every name exactly once.
TEST(ArchiveOrder, InconsistentRelationStillGivesEveryNameOnce) {
    // These three form a cycle: pak2 beats pakb1 by number (2 over 1), pakb1 beats paka by bytes
    // ('b' over 'a'), and paka beats pak2 by bytes ('a' over '2'). std::sort requires a strict
    // weak order, which such a cycle breaks.
    std::vector<std::string> small = {"pakb1.pak", "paka.pak", "pak2.pak"};
    // next_permutation returns false after the last permutation, so only a start from the sorted
    // one visits all six.
    std::sort(small.begin(), small.end());
    const auto sortedSmall = small;
    do {
        auto out = orderArchives(small);
        // No order satisfies a cycle, so only the set of names is compared, not their sequence.
        std::sort(out.begin(), out.end());
        EXPECT_EQ(out, sortedSmall);
    } while (std::next_permutation(small.begin(), small.end()));

    std::vector<std::string> many;
    std::uint32_t x = 7;
    for (int i = 0; i < 300; ++i) {
        x = x * 1103515245u + 12345u;
        std::string name = "pak";
        // Names such as "pakb.pkz" or "paka17.pak" mix with plain numbers such as "17.pak", 600 in
        // all. The generated names can repeat, and the comparison below counts repeats, so none
        // may be merged.
        name += static_cast<char>('a' + (x >> 28) % 3);
        if ((x >> 20) % 2 != 0) {
            name += std::to_string((x >> 8) % 50);
        }
        many.push_back(name + ((x >> 4) % 3 == 0 ? ".pkz" : ".pak"));
        many.push_back(std::to_string(i) + ".pak");
    }
    auto out = orderArchives(many);
    auto sortedIn = many;
    std::sort(sortedIn.begin(), sortedIn.end());
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, sortedIn);
}

TEST(ScanArchives, BrokenArchivesAreLoggedAndTheOthersUsed) {
    TempDir dir;
    dir.write("pak0.pak", buildPak({{"a.txt", "zero"}, {"only0.txt", "z"}}));
    dir.write("pak1.pak", buildPak({{"a.txt", "one"}}));
    // 24 bytes are more than the 12 of a pak header, so the scan gets as far as the ident instead
    // of failing on a short read.
    dir.write("bad.pak", "JUNK" + std::string(20, '\0'));
    dir.write("broken.pkz", "not a zip at all");
    dir.write("maps.pkz", buildZip({storedMember("maps/e1m1.bsp", "map")}).bytes);
    ZipLayout pastTheEnd;
    pastTheEnd.directoryOffset = 1 << 20; // refused whole, with no line per member
    dir.write("stray.pkz",
              buildZip({storedMember("a", "1"), storedMember("b", "2")}, pastTheEnd).bytes);
    dir.write("readme.txt", "text");
    // The name passes the archive filter, so the failure comes only when the scan tries to read
    // it.
    std::filesystem::create_directory(dir.path() / "folder.pak");
    auto names = listDirectory(dir.str());
    ASSERT_TRUE(names);

    LogCapture capture;
    // The directory is passed with a trailing slash, yet the expected paths hold a single
    // separator. The next test passes it without one.
    const auto list = scanArchives(dir.str() + "/", *names);
    const std::string sep(1, platform::kPathSeparator);
#ifdef _WIN32
    // Windows opens a directory as a file of no bytes: its header is missing.
    const std::string folderError = "EOF";
#else
    // POSIX lets a directory be opened for reading and fails at the first read, so the message
    // names "read" and not "open".
    const std::string folderError = "read " + dir.str() + "/folder.pak: is a directory";
#endif
    // Errors appear in priority order, here reverse byte order of the names, with one line for
    // each refused archive.
    const std::string expectedLog = "ERROR: scan \"stray.pkz\": zip: not a valid zip file\n"
                                    "ERROR: scan \"folder.pak\": " +
                                    folderError +
                                    "\n"
                                    "ERROR: scan \"broken.pkz\": zip: not a valid zip file\n"
                                    "ERROR: scan \"bad.pak\": pak: bad ident\n";
    EXPECT_EQ(capture.text(), expectedLog);
    ASSERT_EQ(list.size(), 3u);
    const std::string expectedPaths[] = {dir.str() + sep + "maps.pkz", dir.str() + sep + "pak1.pak",
                                         dir.str() + sep + "pak0.pak"};
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i]->path(), expectedPaths[i]);
        ASSERT_TRUE(list[i]->entries());
    }
    // Only the entry is kept from the answer. readRange opens the file again by its path, so this
    // checks the recorded offset and size against the bytes on disk.
    const std::optional<PakFileEntry> map = list[0]->open("maps/e1m1.bsp", {}).entry;
    ASSERT_TRUE(map);
    EXPECT_EQ(readRange(list[0]->path(), map->offset, map->size), "map");
    // pak0.pak holds an "a.txt" too, with "zero". The place that comes earlier in the list is the
    // one with "one".
    const std::optional<PakFileEntry> a1 = list[1]->open("a.txt", {}).entry;
    ASSERT_TRUE(a1);
    EXPECT_EQ(readRange(list[1]->path(), a1->offset, a1->size), "one");
    EXPECT_EQ(list[2]->entries(), 2u);
}

TEST(ScanArchives, DirectoryWithoutArchivesGivesNothing) {
    TempDir dir;
    dir.write("index.html", "<p>");
    dir.write("pak", "not an archive name");
    LogCapture capture;
    auto names = listDirectory(dir.str());
    ASSERT_TRUE(names);
    EXPECT_TRUE(scanArchives(dir.str(), *names).empty());
    // Names that are not archives are passed over without a log line; only archives that fail to
    // scan are reported.
    EXPECT_EQ(capture.text(), "");
}

} // namespace
} // namespace lumbra::test
