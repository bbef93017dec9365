// Damaged archives: random byte changes and truncations of valid archives
// must end in an index or an error, never in a crash, a hang or a leaked
// descriptor (the sanitizer build runs this too).

#include "archives/pak_index.hpp"
#include "archives/zip_index.hpp"
#include "support/log_capture.hpp"
#include "support/pak_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "unit/archives/helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbra::test {
namespace {

// Linear congruential generator with a fixed seed: the same seed gives the same damage on each
// run, so a failure can be repeated. One extra call of next() shifts all damage after it.
class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : x_(seed) {}

    std::uint32_t next() {
        x_ = x_ * 1103515245u + 12345u;
        // The low bits of such a generator repeat after very few steps, and the callers take small
        // remainders, so the low eight bits are dropped.
        return x_ >> 8;
    }

    // A few overwritten bytes (often 0x00 or 0xff, the interesting ones),
    // sometimes a cut at a random length.
    std::string damage(std::string bytes) {
        // One to four edits. The emptiness test in the loop keeps the remainder by size() from
        // dividing by zero.
        const std::uint32_t edits = 1 + next() % 4;
        for (std::uint32_t k = 0; k < edits && !bytes.empty(); ++k) {
            const std::size_t at = next() % bytes.size();
            const std::uint32_t kind = next() % 4;
            // Kinds 2 and 3 draw once more for a random byte, so half of the edits write an
            // extreme value.
            bytes[at] = static_cast<char>(kind == 0 ? 0 : kind == 1 ? 0xff : next() & 0xff);
        }
        if (next() % 5 == 0) {
            // The + 1 lets the cut keep the full length, and it also keeps the divisor above zero
            // for empty input.
            bytes.resize(next() % (bytes.size() + 1));
        }
        return bytes;
    }

private:
    std::uint32_t x_;
};

std::string sampleZip(bool zip64) {
    ZipMember a = deflatedMember("Dir/A.txt", std::string(300, 'a') + "end");
    a.centralExtra = zipExtra(0x5455, std::string("\x01\x10\x20\x30\x40", 5)) +
                     zipExtra(0x000a, std::string(4, '\0') + std::string("\x01\x00\x18\x00", 4) +
                                          std::string(24, '\x07'));
    a.localExtra = zipExtra(0xcafe, "local");
    ZipMember b = storedMember("b.bin", "0123456789");
    // In a zip this value says that the real offset is in the zip64 extra field, which is filled
    // in below.
    b.headerOffset32 = 0xffffffff;
    ZipMember dir = storedMember("Dir/", "");
    ZipLayout layout;
    layout.comment = "comment";
    layout.zip64End = zip64;
    layout.prefix = zip64 ? "stub" : "";
    std::vector<ZipMember> members = {a, dir, storedMember("c", "c")};
    // b's zip64 offset must point at its local header: build once to learn it.
    BuiltZip first =
        buildZip({a, dir, storedMember("c", "c"), storedMember("b.bin", "0123456789")}, layout);
    b.centralExtra = [&] {
        std::string e;
        // Index 3 is b, fourth in both builds. Going back over the 30 fixed header bytes and the 5
        // of "b.bin" reaches its local header; without the prefix, the offset counts from the
        // start of the zip proper.
        putLe64(e, first.dataOffsets[3] - 30 - 5 - layout.prefix.size());
        return zipExtra(0x0001, e);
    }();
    members.push_back(b);
    return buildZip(members, layout).bytes;
}

TEST(DamagedArchives, ZipIndexNeverCrashes) {
    if (openFdCount() == 0) {
        GTEST_SKIP() << "no count of open handles here (Wine reports none)";
    }
    TempDir dir;
    const std::string path = dir.str() + "/d.pkz";
    for (const bool zip64 : {false, true}) {
        const std::string good = sampleZip(zip64);
        {
            dir.write("d.pkz", good);
            auto sp = scanzip(path);
            ASSERT_TRUE(sp) << sp.error().message;
            // Four members but three files: "Dir/" gets no entry.
            ASSERT_EQ(sp->files->size(), 3u);
            const std::optional<PakFileEntry> b = sp->files->find("b.bin");
            ASSERT_TRUE(b);
            EXPECT_EQ(readRange(path, b->offset, b->size), "0123456789");
        }
        Mutator m(zip64 ? 7 : 3);
        // Counted before the capture opens its file, hence the + 1 after the loop.
        const int fds = openFdCount();
        LogCapture quiet;
        for (int i = 0; i < 600; ++i) {
            dir.write("d.pkz", m.damage(good));
            auto sp = scanzip(path);
            if (sp) {
                sp->files->forEach(
                    [](std::string_view, const PakFileEntry& e) { EXPECT_GE(e.offset, 0); });
            }
        }
        EXPECT_EQ(openFdCount(), fds + 1); // the capture's own file
    }
}

TEST(DamagedArchives, PakIndexNeverCrashes) {
    TempDir dir;
    const std::string path = dir.str() + "/d.pak";
    const std::string good = buildPak({{"Sound\\Door.WAV", "door"},
                                       {"maps/e1m1.bsp", "map"},
                                       {std::string(56, 'n'), "long"},
                                       {"x", ""}});
    Mutator m(11);
    const int fds = openFdCount();
    for (int i = 0; i < 600; ++i) {
        dir.write("d.pak", m.damage(good));
        auto sp = scanpak(path);
        if (sp) {
            // Damage overwrites or cuts but adds no bytes, so the file gains no room for a fifth
            // record. Fewer keys are fine, as damaged names may coincide.
            EXPECT_LE(sp->files->size(), 4u);
        }
    }
    EXPECT_EQ(openFdCount(), fds);
}

} // namespace
} // namespace lumbra::test
