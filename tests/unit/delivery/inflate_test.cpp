/*
 * Checks that a raw deflate range inside a file is read back as the content it encodes, and how
 * such a body ends. Most tests deflate known text, store it behind filler bytes and let drain()
 * pull it through a source built from the range's offset, stored size and announced content
 * length. Reaching that length makes the body complete; a stream that breaks or runs out sooner
 * ends with an error after the bytes already decoded. A source carries its progress, so each drain
 * gets a new one.
 */
#include "delivery/inflate.hpp"
#include "support/deflate.hpp"
#include "support/temp_dir.hpp"
#include "unit/delivery/fixtures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumbra {
namespace {

constexpr std::size_t kKiB = 1024;

struct Drained {
    std::string data;
    std::optional<std::string> error; // set when the body ended with an error
    int reads = 0;
};

// Reads the source to its end the way a connection does, with a fixed buffer.
Drained drain(http::BodySource& src, const FileHandle& file, std::size_t bufSize) {
    Drained d;
    std::vector<std::byte> buf(bufSize);
    // Bounded: one byte per read at worst, plus the final read.
    for (int guard = 0; guard < 20'000'000; ++guard) {
        ++d.reads;
        auto n = src.read(file, buf);
        // An error keeps what earlier reads delivered, so a test can check the good prefix as well
        // as the message.
        if (!n) {
            d.error = n.error().message;
            return d;
        }
        if (*n == 0) {
            return d;
        }
        EXPECT_LE(*n, buf.size());
        d.data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // The longest drain, 400 KiB by single bytes, needs 409,601 reads, so the bound leaves ample
    // room.
    ADD_FAILURE() << "source never ended";
    return d;
}

// Writes 333 filler bytes, the stored range and optional trailing bytes. Because offset is not
// zero, a source that read from the start of the file would decode filler. dir is declared before
// file, so the handle is destroyed first.
struct StoredFile {
    test::TempDir dir;
    FileHandle file;
    std::uint64_t offset = 0;

    StoredFile(const std::string& stored, const std::string& after = "") {
        const std::string before(333, 'x');
        offset = before.size();
        auto f = FileHandle::open(dir.write("a.pkz", before + stored + after));
        EXPECT_TRUE(f);
        if (f) {
            file = std::move(*f);
        }
    }
};

TEST(InflateSource, AnyBufferSizeYieldsTheWholeContent) {
    const std::string content = test::sampleContent(400 * kKiB, 21);
    const std::string stored = test::rawDeflate(content, 9);
    // Bytes after the stream belong to other members and must not be decoded.
    StoredFile sf(stored, "next member's bytes");
    // 3 MiB exceeds the whole content, so one case has a buffer that can never be filled.
    for (std::size_t bufSize : {std::size_t{1}, std::size_t{7}, std::size_t{4096},
                                std::size_t{65536}, std::size_t{3 << 20}}) {
        SCOPED_TRACE(bufSize);
        InflateSource src(sf.offset, stored.size(), content.size());
        const auto d = drain(src, sf.file, bufSize);
        // The streamed operand is evaluated only when the expectation fails, so the optional is
        // dereferenced only while it holds an error.
        EXPECT_FALSE(d.error) << *d.error;
        ASSERT_EQ(d.data.size(), content.size());
        EXPECT_TRUE(d.data == content);
        // After the end the source stays ended.
        std::vector<std::byte> buf(16);
        auto again = src.read(sf.file, buf);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, 0u);
    }
}

TEST(InflateSource, NeverProducesMoreThanTheAnnouncedLength) {
    const std::string content = test::sampleContent(200 * kKiB, 4);
    const std::string stored = test::rawDeflate(content);
    StoredFile sf(stored);
    // Each limit is below the 204,800 bytes the stream decodes to, so the source has to stop while
    // more output is available; for 0 the body is empty.
    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{65536},
                                std::uint64_t{content.size() - 1}}) {
        SCOPED_TRACE(limit);
        InflateSource src(sf.offset, stored.size(), limit);
        const auto d = drain(src, sf.file, 10000);
        EXPECT_FALSE(d.error);
        EXPECT_EQ(d.data, content.substr(0, limit));
    }
}

TEST(InflateSource, StoredRangeCutAtEveryChunkEdgeEndsWithAnError) {
    const std::string content = test::sampleContent(600 * kKiB, 8);
    const std::string stored = test::rawDeflate(content, 1);
    constexpr std::size_t kChunk = InflateSource::kChunk;
    // Makes every cut shorter than the stored data, so each one really removes bytes.
    ASSERT_GT(stored.size(), 3 * kChunk + 1);
    // The file ends early (a read comes back empty) at each of these points.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1,
                            2 * kChunk, 3 * kChunk + 1, stored.size() - 1}) {
        SCOPED_TRACE(cut);
        StoredFile sf(stored.substr(0, cut));
        // The full stored size is still announced, so the loss appears as a file that ends inside
        // the range.
        InflateSource src(sf.offset, stored.size(), content.size());
        const auto d = drain(src, sf.file, 65536);
        EXPECT_EQ(d.data, content.substr(0, d.data.size()));
        if (d.data.size() == content.size()) {
            // The missing byte held no data of its own: the announced length
            // was reached, so the body is complete and ends there.
            EXPECT_EQ(cut, stored.size() - 1);
            continue;
        }
        ASSERT_TRUE(d.error);
        EXPECT_EQ(*d.error, "inflate: unexpected end of data");
    }
}

TEST(InflateSource, ReadErrorEndsTheBody) {
    const std::string stored = test::rawDeflate("some content");
    FileHandle closed;
    InflateSource src(0, stored.size(), 12);
    const auto d = drain(src, closed, 4096);
    EXPECT_TRUE(d.error);
    EXPECT_TRUE(d.data.empty());
}

TEST(InflateSource, BytesBeforeCorruptionComeFirstThenTheError) {
    const std::string good = "the part of the entry that decodes correctly";
    const std::string stored = test::rawDeflate({good}, 6, false) + "\x07";
    StoredFile sf(stored);
    // 1000 lies above the 44 bytes of good text, so decoding has to go on and meets the bad byte.
    InflateSource src(sf.offset, stored.size(), 1000);
    const auto d = drain(src, sf.file, 4096);
    EXPECT_EQ(d.data, good);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(*d.error, "inflate: corrupt data");
}

TEST(InflateSource, CorruptionPastTheAnnouncedLengthLeavesTheBodyComplete) {
    // zlib may meet the bad block in the same call that yields the last
    // announced byte; whatever the buffer size, the body is complete.
    const std::string good = "the part of the entry that decodes correctly";
    const std::string stored = test::rawDeflate({good}, 6, false) + "\x07";
    StoredFile sf(stored);
    for (std::size_t bufSize : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
        SCOPED_TRACE(bufSize);
        InflateSource src(sf.offset, stored.size(), good.size());
        const auto d = drain(src, sf.file, bufSize);
        EXPECT_FALSE(d.error) << *d.error;
        EXPECT_EQ(d.data, good);
    }
}

// Decodes half the input with one owner and the rest with another that took over by move. zlib's
// inflate state points back to its z_stream, so the struct cannot simply be copied to a new
// address.
TEST(Inflater, MovedOwnerContinuesTheStream) {
    const std::string content = test::sampleContent(50 * kKiB, 2);
    const std::string stored = test::rawDeflate(content);
    const auto* in = reinterpret_cast<const std::byte*>(stored.data());
    std::vector<std::byte> out(content.size() + 16);

    Inflater a;
    const std::size_t half = stored.size() / 2;
    auto p1 = a.run({in, half}, out);
    EXPECT_EQ(p1.error, nullptr);
    EXPECT_FALSE(p1.end);
    Inflater b = std::move(a);
    std::size_t produced = p1.produced;
    std::size_t consumed = p1.consumed;
    for (int i = 0; i < 100 && consumed < stored.size(); ++i) {
        // Both offsets are running totals, since a run may leave part of its input unread.
        auto p = b.run({in + consumed, stored.size() - consumed}, std::span(out).subspan(produced));
        ASSERT_EQ(p.error, nullptr);
        consumed += p.consumed;
        produced += p.produced;
        if (p.end) {
            break;
        }
    }
    EXPECT_EQ(produced, content.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), produced), content);
    // A finished stream stays finished: offered the input again, it reports the end and neither
    // consumes nor writes anything.
    auto after = b.run({in, stored.size()}, out);
    EXPECT_TRUE(after.end);
    EXPECT_EQ(after.consumed + after.produced, 0u);
}

} // namespace
} // namespace lumbra
