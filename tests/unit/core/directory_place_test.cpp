#include "core/directory_place.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumbra {
namespace {

using Kind = PlaceAnswer::Kind;

// A directory serves whitelisted names only, never one that would lead
// out of it, and finds names whatever their case on disk.
TEST(DirectoryPlace, ServesWhitelistedNamesInsideIt) {
    test::TempDir dir;
    dir.write("www/Maps/E1M1.bsp", "map");
    dir.write("outside.txt", "outside");
    const DirectoryPlace place(dir.str() + "/www");
    EXPECT_FALSE(place.entries());
    struct Case {
        const char* remainder;
        bool whitelisted;
        Kind kind;
    } const kCases[] = {
        {"maps/e1m1.bsp", true, Kind::Found},
        {"maps/e1m1.bsp", false, Kind::NotHere},
        {"maps/missing.bsp", true, Kind::NotHere},
        {"maps", true, Kind::NotHere}, // not a regular file
        {"../outside.txt", true, Kind::NotHere},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.remainder);
        const PlaceAnswer a = place.open(c.remainder, {.whitelisted = c.whitelisted});
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_FALSE(a.entry); // a directory's file is served whole
        EXPECT_EQ(a.file.fd() >= 0, c.kind == Kind::Found);
    }
}

} // namespace
} // namespace lumbra
