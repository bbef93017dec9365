#include "archives/archive_place.hpp"
#include "archives/discovery.hpp"
#include "common/file_handle.hpp"
#include "support/log_capture.hpp"
#include "support/pak_writer.hpp"
#include "support/temp_dir.hpp"
#include "unit/archives/helpers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace lumbra::test {
namespace {

// Version k of an archive: a.txt behind padding of a length of its own, so
// that every version puts it at another offset.
std::string version(int k) {
    return buildPak({{"pad.bin", std::string(static_cast<std::size_t>(k) * 100 + 3, 'p')},
                     {"a.txt", "version " + std::to_string(k)}});
}

struct Served {
    std::optional<PakFileEntry> entry;
    std::string bytes;
};

// What a request for `key` gets: the entry to serve, from the index it
// looks in or from an index of the file it opened, and the bytes there.
Served request(const ArchivePlace& place, const std::string& key) {
    Served s;
    PlaceAnswer a = place.open(key, {});
    if (a.kind != PlaceAnswer::Kind::Found) {
        return s;
    }
    s.entry = a.entry;
    s.bytes = readRange(place.path(), s.entry->offset, s.entry->size);
    return s;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(ArchiveRefresh, ScanRecordsTheFileIndexed) {
    TempDir dir;
    const std::string path = dir.write("pak0.pak", version(1));
    auto sp = scanArchive(path);
    ASSERT_TRUE(sp);
    EXPECT_EQ((*sp)->identity(), *fileIdentity(path));
    EXPECT_EQ((*sp)->identity().size, version(1).size());
    EXPECT_EQ((*sp)->refresh().latest(), nullptr);
}

TEST(ArchiveRefresh, ChangedFileIsIndexedOnceAndServedFromTheNewIndex) {
    struct Case {
        const char* name;
        void (*change)(const std::string& path, const std::string& data);
    };
    const Case cases[] = {
        {"rename",
         [](const std::string& path, const std::string& data) {
             const std::string tmp = path + ".tmp";
             std::FILE* f = std::fopen(tmp.c_str(), "wb");
             std::fwrite(data.data(), 1, data.size(), f);
             std::fclose(f);
             std::filesystem::rename(tmp, path);
         }},
        {"in place",
         [](const std::string& path, const std::string& data) {
             std::FILE* f = std::fopen(path.c_str(), "r+b");
             std::fwrite(data.data(), 1, data.size(), f);
             std::fclose(f);
             std::filesystem::resize_file(path, data.size());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.write("pak0.pak", version(1));
        auto sp = scanArchive(path);
        ASSERT_TRUE(sp);
        const ArchivePlace& place = **sp;
        EXPECT_EQ(request(place, "a.txt").bytes, "version 1");

        c.change(path, version(22));
        LogCapture log;
        for (int i = 0; i < 3; ++i) {
            const Served s = request(place, "a.txt");
            ASSERT_TRUE(s.entry);
            EXPECT_EQ(s.bytes, "version 22");
        }
        ASSERT_NE(place.refresh().latest(), nullptr);
        EXPECT_EQ(place.refresh().latest()->identity, *fileIdentity(path));
        EXPECT_EQ(
            count(log.text(), "WARNING: archive \"" + path + "\" changed on disk; re-indexed\n"),
            1);
    }
}

TEST(ArchiveRefresh, BrokenFileIsSkippedUntilItChangesAgain) {
    TempDir dir;
    const std::string path = dir.write("pak0.pak", version(1));
    auto sp = scanArchive(path);
    ASSERT_TRUE(sp);
    const ArchivePlace& place = **sp;
    LogCapture log;
    std::filesystem::resize_file(path, 20);
    EXPECT_FALSE(request(place, "a.txt").entry);
    EXPECT_FALSE(request(place, "a.txt").entry);
    EXPECT_EQ(count(log.text(), "changed on disk; skipped: "), 1);
    ASSERT_NE(place.refresh().latest(), nullptr);
    EXPECT_TRUE(place.refresh().latest()->failed);

    // The name is in no index now; the miss looks at the file every time
    // while it is broken, so the repair is seen at once.
    dir.write("pak0.pak", version(3));
    EXPECT_EQ(request(place, "a.txt").bytes, "version 3");
}

TEST(ArchiveRefresh, MissLooksAtTheFileAtMostOnceAnInterval) {
    TempDir dir;
    const std::string path = dir.write("pak0.pak", version(1));
    auto sp = scanArchive(path);
    ASSERT_TRUE(sp);
    const ArchivePlace& place = **sp;
    // Unchanged: the first miss looks, and finds nothing new.
    EXPECT_FALSE(request(place, "b.txt").entry);
    dir.write("pak0.pak", buildPak({{"b.txt", "new"}}));
    // Changed, but the interval has not passed: not looked at yet.
    EXPECT_FALSE(request(place, "b.txt").entry);
    EXPECT_EQ(place.refresh().latest(), nullptr);
}

TEST(ArchiveRefresh, FileThatCannotBeExaminedMatchesNoFile) {
    TempDir dir;
    const std::string path = dir.write("pak0.pak", version(1));
    std::filesystem::remove(path);
    FileIdentity id;
    EXPECT_FALSE(indexArchive(path, id));
    EXPECT_NE(id, FileIdentity{});
}

} // namespace
} // namespace lumbra::test
