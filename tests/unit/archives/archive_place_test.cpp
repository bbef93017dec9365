#include "archives/archive_place.hpp"
#include "archives/discovery.hpp"
#include "support/pak_writer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace lumbra::test {
namespace {

using Kind = PlaceAnswer::Kind;

// What an archive answers for a name: found with the entry and the file it
// opened, or not here for a blacklisted name, a name it lacks, or an archive
// that is gone.
TEST(ArchivePlace, AnswersFoundOrNotHere) {
    TempDir dir;
    const std::string path = dir.write("pak0.pak", buildPak({{"a.txt", "alpha"}}));
    auto scanned = scanArchive(path);
    ASSERT_TRUE(scanned);
    const ArchivePlace& place = **scanned;
    EXPECT_EQ(place.entries(), 1u);

    PlaceAnswer found = place.open("a.txt", {});
    ASSERT_EQ(found.kind, Kind::Found);
    ASSERT_TRUE(found.entry);
    EXPECT_EQ(found.entry->size, 5u);
    EXPECT_GE(found.file.fd(), 0);
    EXPECT_EQ(found.identity, place.identity());

    EXPECT_EQ(place.open("a.txt", {.blacklisted = true, .whitelisted = true}).kind, Kind::NotHere);
    EXPECT_EQ(place.open("b.txt", {}).kind, Kind::NotHere);
#ifdef _WIN32
    // Windows deletes an open file only when its last handle closes; until
    // then its name still opens. The request that holds it ends first.
    found = {};
#endif
    std::filesystem::remove(path);
    EXPECT_EQ(place.open("a.txt", {}).kind, Kind::NotHere);
}

// A failed open means "try the next place" unless the system could not
// tell, which is answered 503.
TEST(PlaceAnswer, FailedOpenIsUnavailableOnlyForResourceErrors) {
    struct Case {
        int code;
        Kind kind;
    };
    const Case kCases[] = {{ENOENT, Kind::NotHere},
                           {EACCES, Kind::NotHere},
                           {EMFILE, Kind::Unavailable},
                           {EIO, Kind::Unavailable}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        PlaceAnswer a;
        a.openFailed(systemError("open", "/x", c.code));
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.error.code, c.kind == Kind::Unavailable ? c.code : 0);
    }
}

} // namespace
} // namespace lumbra::test
