#include "archives/archive_place.hpp"
#include "archives/discovery.hpp"
#include "common/event_turn.hpp"
#include "support/pak_writer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif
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

bool isOpenDescriptor(FileHandle::Native fd) {
#ifdef _WIN32
    DWORD flags = 0;
    return ::GetHandleInformation(reinterpret_cast<HANDLE>(fd), &flags) != 0;
#else
    return ::fcntl(fd, F_GETFD) != -1;
#endif
}

// On a worker's thread the requests of one turn of its event loop that
// arrived before an open share it and its identity; a request read after
// the open, or one of the next turn, opens again, so a deleted or replaced
// archive is seen there. A response still sending keeps the descriptor;
// nothing else does once the turn has ended.
TEST(ArchivePlace, RequestsOfOneTurnShareAnOpenMadeAfterTheyArrived) {
    TempDir dir;
    const std::string path = dir.write("pak0.pak", buildPak({{"a.txt", "alpha"}, {"b", "beta"}}));
    auto scanned = scanArchive(path);
    ASSERT_TRUE(scanned);
    const ArchivePlace& place = **scanned;

    static int endsQueued;
    endsQueued = 0;
    event_turn::install(
        [](void*) {
            ++endsQueued;
            return true;
        },
        nullptr);
    const std::uint64_t readA = event_turn::noteRead();
    const std::uint64_t readB = event_turn::noteRead();
    PlaceAnswer first, second;
    {
        const event_turn::Arrived arrived(readA);
        first = place.open("a.txt", {});
    }
    {
        const event_turn::Arrived arrived(readB);
        second = place.open("b", {});
    }
    ASSERT_EQ(first.kind, Kind::Found);
    ASSERT_EQ(second.kind, Kind::Found);
    EXPECT_EQ(first.file.fd(), second.file.fd());
    EXPECT_EQ(second.identity, place.identity());
    EXPECT_EQ(endsQueued, 1);
    const FileHandle::Native fd = first.file.fd();

    // Not known when it arrived: opened alone.
    PlaceAnswer unknown = place.open("a.txt", {});
    EXPECT_NE(unknown.file.fd(), fd);
    unknown = PlaceAnswer{};

    // A request read after the open opens again, even in the same turn.
    const std::uint64_t readC = event_turn::noteRead();
    PlaceAnswer third;
    {
        const event_turn::Arrived arrived(readC);
        third = place.open("a.txt", {});
    }
    ASSERT_EQ(third.kind, Kind::Found);
    EXPECT_NE(third.file.fd(), fd);
    third = PlaceAnswer{};

    // Deleted after the open: requests that arrived before it are served
    // from the open they share.
    std::filesystem::remove(path);
    {
        const event_turn::Arrived arrived(readA);
        EXPECT_EQ(place.open("a.txt", {}).kind, Kind::Found);
    }
    first = PlaceAnswer{};
    event_turn::end();
    EXPECT_TRUE(isOpenDescriptor(fd)); // `second` still sends from it
    second = PlaceAnswer{};
    EXPECT_FALSE(isOpenDescriptor(fd));

    // The next turn opens again and finds the archive gone.
    {
        const event_turn::Arrived arrived(readA);
        EXPECT_EQ(place.open("a.txt", {}).kind, Kind::NotHere);
    }
    event_turn::end();
    event_turn::install(nullptr, nullptr);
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
