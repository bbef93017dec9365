/*
 * Covers entry delivery with validators, ranges and Cache-Control switched on through
 * EntryOptions. Archive writes one entry to a real file, and its deliver() opens that file, reads
 * its identity and passes both with the request to deliverEntry. The range tests compare slices
 * with the full representation in each coding. The validator tests set the archive's file times by
 * hand and check which changes give a new ETag, and whether the member's or the archive's time
 * becomes Last-Modified.
 */
#include "delivery/content_coding.hpp"
#include "support/deflate.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_request.hpp"
#include "unit/delivery/fixtures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utime.h>
#include <vector>

namespace lumbra {
namespace {

using test::RecordingWriter;
using test::TestRequest;

// The marker text differs from any real value, so an absent field can't be mistaken for an empty
// one.
std::string fieldOf(const RecordingWriter& w, std::string_view name) {
    return std::string(w.fields().get(name).value_or("<absent>"));
}

// One entry's stored bytes between unrelated bytes in an archive file.
struct Archive {
    test::TempDir dir;
    std::string content;
    std::string stored;
    std::string path;
    PakFileEntry entry;

    // With method 0 and time 0 the entry also gets no checksum and no uncompressed length. Such an
    // entry can only be delivered correctly from its size, since filelen is 0 although there is
    // content.
    Archive(std::string data, std::uint16_t method, std::uint32_t mtime)
        : content(std::move(data)) {
        stored = method == 0 ? content : test::rawDeflate(content);
        // The entry starts at offset 777, so a range counted from the start of the file instead of
        // the entry returns filler bytes.
        const std::string before(777, '\xAA');
        path = dir.write("data.pkz", before + stored + "trailing member bytes");
        entry.offset = static_cast<std::int64_t>(before.size());
        entry.size = static_cast<std::uint32_t>(stored.size());
        entry.filecrc = method == 0 && mtime == 0 ? 0 : test::crc32Of(content);
        entry.filelen = method == 0 && mtime == 0 ? 0 : static_cast<std::uint32_t>(content.size());
        entry.mtime = mtime;
        entry.method = method;
    }

    // The answer to `headers`, delivered as the handler does it.
    void deliver(RecordingWriter& w, const test::Headers& headers, const EntryOptions& options,
                 const char* method = "GET") const {
        // Returns void and fills the caller's writer because ASSERT macros can only be used in
        // functions that return nothing.
        TestRequest tr(headers);
        tr.req.method = method;
        auto f = FileHandle::open(path);
        ASSERT_TRUE(f) << f.error().message;
        // The identity has to be read before the handle is moved into the body below.
        const std::optional<FileIdentity> id = f->regularIdentity();
        ASSERT_TRUE(id);
        // For HEAD the body never gets the file, so deliverEntry has to work from the entry, the
        // options and the identity alone.
        if (!tr.req.isHead()) {
            w.body().setFile(std::move(*f));
        }
        deliverEntry(entry, w, tr.req, parseAcceptEncoding(tr.req), options, id);
        // Holds for each answer that passes through here, whether 200, 206, 304, 412 or 416: the
        // status is sent exactly once.
        EXPECT_EQ(w.writeHeaderCalls(), 1);
    }

    // The whole gzip member a gzip client gets.
    std::string gzipMember() const {
        // No Range is asked for, so this is the whole member, the reference from which the range
        // tests cut their expected slices.
        RecordingWriter w;
        deliver(w, {{"Accept-Encoding", "gzip"}}, {});
        return w.renderBody();
    }
};

// The first flag turns on ETag and Last-Modified, the second turns on ranges, and the text is sent
// as Cache-Control. The two flags work separately, as the tests that set just one of them show.
constexpr EntryOptions kAll{true, true, "max-age=5"};

// The bytes each coding is made of, and which slices of them ranges give.
TEST(DeliverEntryRanges, EveryCodingServesExactSlices) {
    const std::string content = test::sampleContent(40000, 3);
    const Archive deflated(content, 8, 0x60000000);
    const Archive stored(content, 0, 0);
    const std::string member = deflated.gzipMember();
    // Makes sure the reference itself decodes; comparing slices with a broken member would prove
    // nothing.
    ASSERT_EQ(test::gunzip(member).data, content);

    struct Case {
        const char* name;
        const Archive* archive;
        const char* accept;
        std::string full;     // the representation
        const char* encoding; // "<absent>" for none
    };
    // The stored entry is asked for with gzip accepted and still has to come without a coding.
    const Case kCases[] = {
        {"stored", &stored, "gzip", content, "<absent>"},
        {"gzip member", &deflated, "gzip, deflate", member, "gzip"},
        {"raw deflate", &deflated, "deflate", deflated.stored, "deflate"},
    };
    struct Slice {
        const char* range;
        std::uint64_t start;
        std::uint64_t length; // 0: from start to the end
    };
    // The slices sit around the seams of a gzip member: 0-9 is exactly its header, 5-20 runs from
    // the header into the deflate stream, -8 is the trailer and -12 adds the last four stream
    // bytes. The last one covers 20000 - 1000 + 1 = 19001 bytes, so each representation must be
    // longer than 20000 bytes or its expected length would be wrong.
    const Slice kSlices[] = {{"bytes=0-0", 0, 1},
                             {"bytes=0-9", 0, 10},
                             {"bytes=5-20", 5, 16},
                             {"bytes=100-", 100, 0},
                             {"bytes=-8", 0, 8},
                             {"bytes=-12", 0, 12},
                             {"bytes=1000-20000", 1000, 19001}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        for (const auto& s : kSlices) {
            SCOPED_TRACE(s.range);
            RecordingWriter w;
            c.archive->deliver(w, {{"Accept-Encoding", c.accept}, {"Range", s.range}}, kAll);
            const std::uint64_t size = c.full.size();
            std::uint64_t start = s.start;
            std::uint64_t length = s.length == 0 ? size - start : s.length;
            // For a suffix range the start in the table is unused: with 40000 bytes, bytes=-8
            // starts at 39992.
            if (std::string_view(s.range).starts_with("bytes=-")) {
                start = size - s.length;
            }
            EXPECT_EQ(w.status(), 206);
            EXPECT_EQ(w.renderBody(), c.full.substr(start, length));
            // The end in Content-Range is inclusive, hence the - 1: bytes=5-20 of the stored entry
            // gives "bytes 5-20/40000".
            EXPECT_EQ(fieldOf(w, "Content-Range"), "bytes " + std::to_string(start) + "-" +
                                                       std::to_string(start + length - 1) + "/" +
                                                       std::to_string(size));
            EXPECT_EQ(fieldOf(w, "Content-Length"), std::to_string(length));
            EXPECT_EQ(fieldOf(w, "Content-Encoding"), c.encoding);
            EXPECT_EQ(fieldOf(w, "Accept-Ranges"), "bytes");
        }
        // Two ranges: a multipart body whose parts are the same slices.
        RecordingWriter w;
        c.archive->deliver(w, {{"Accept-Encoding", c.accept}, {"Range", "bytes=0-3,-4"}}, kAll);
        EXPECT_EQ(w.status(), 206);
        const std::string body = w.renderBody();
        // In a multipart body an empty line ends the part's headers and a line break with two
        // dashes starts the next delimiter. Finding the slice between them shows that the part
        // holds these bytes and no more.
        EXPECT_NE(body.find("\r\n\r\n" + c.full.substr(0, 4) + "\r\n--"), std::string::npos);
        EXPECT_NE(body.find("\r\n\r\n" + c.full.substr(c.full.size() - 4) + "\r\n--"),
                  std::string::npos);
        // Counts the delimiters and part headers too, not just the eight bytes asked for.
        EXPECT_EQ(fieldOf(w, "Content-Length"), std::to_string(body.size()));
        // Past the end: 416 over the representation's own size.
        RecordingWriter past;
        // The first position after the end is the smallest start that can't be satisfied: with
        // 40000 bytes the last valid one is 39999.
        c.archive->deliver(past,
                           {{"Accept-Encoding", c.accept},
                            {"Range", "bytes=" + std::to_string(c.full.size()) + "-"}},
                           kAll);
        EXPECT_EQ(past.status(), 416);
        EXPECT_EQ(fieldOf(past, "Content-Range"), "bytes */" + std::to_string(c.full.size()));
    }
}

// Without an accepted coding the compressed entry is decoded on the way out, and Range is ignored
// in that form. Even a start far past the end gives 200 and the whole content, not 416.
TEST(DeliverEntryRanges, InflatedAnswersAreAlwaysWhole) {
    const std::string content = test::sampleContent(30000, 5);
    const Archive a(content, 8, 0x60000000);
    for (const char* range : {"bytes=0-9", "bytes=5-,0-1", "bytes=abc", "bytes=999999-"}) {
        SCOPED_TRACE(range);
        RecordingWriter w;
        a.deliver(w, {{"Range", range}}, kAll);
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(w.renderBody(), content);
        EXPECT_EQ(fieldOf(w, "Accept-Ranges"), "<absent>");
        EXPECT_EQ(fieldOf(w, "Content-Length"), std::to_string(content.size()));
        EXPECT_EQ(fieldOf(w, "Content-Encoding"), "<absent>");
        EXPECT_EQ(fieldOf(w, "Vary"), "Accept-Encoding");
        EXPECT_NE(fieldOf(w, "ETag"), "<absent>");
    }
}

// Without ArchiveRanges an entry is sent whole, as it always was.
TEST(DeliverEntryRanges, RangesNeedTheirOption) {
    const std::string content = test::sampleContent(5000, 6);
    const Archive a(content, 0, 0);
    RecordingWriter w;
    // Validators on, ranges off: the Range header has no effect, while the ETag is still sent.
    a.deliver(w, {{"Range", "bytes=0-9"}}, {true, false, ""});
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.renderBody(), content);
    EXPECT_EQ(fieldOf(w, "Accept-Ranges"), "<absent>");
    EXPECT_EQ(fieldOf(w, "Cache-Control"), "<absent>");
    EXPECT_NE(fieldOf(w, "ETag"), "<absent>");

    // Ranges without validators: If-Range can never hold.
    RecordingWriter plain;
    a.deliver(plain, {{"Range", "bytes=0-9"}}, {false, true, ""});
    EXPECT_EQ(plain.status(), 206);
    EXPECT_EQ(fieldOf(plain, "ETag"), "<absent>");
    EXPECT_EQ(fieldOf(plain, "Last-Modified"), "<absent>");
    RecordingWriter withIfRange;
    // If-Range asks for the part only if the tag still matches. With no tag to compare it with,
    // the whole entry is sent.
    a.deliver(withIfRange, {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}}, {false, true, ""});
    EXPECT_EQ(withIfRange.status(), 200);
}

TEST(DeliverEntryValidators, TagsNameArchiveEntryAndCoding) {
    const std::string content = test::sampleContent(20000, 7);
    Archive a(content, 8, 0x60000000);
    // The archive file older than its member: the member's time counts.
    utimbuf older{0x50000000, 0x50000000};
    // The file time 0x50000000 lies before the member's 0x60000000, so the date expected below
    // can't come from the file.
    ASSERT_EQ(::utime(a.path.c_str(), &older), 0);
    std::set<std::string> tags;
    for (const char* accept : {"gzip", "deflate", "identity"}) {
        SCOPED_TRACE(accept);
        RecordingWriter w;
        a.deliver(w, {{"Accept-Encoding", accept}}, kAll);
        const std::string tag = fieldOf(w, "ETag");
        // insert reports false for a tag that is already in the set, which would mean two codings
        // share one. A cache could then combine bytes of different representations.
        EXPECT_TRUE(tags.insert(tag).second) << "each coding has its own tag: " << tag;
        EXPECT_EQ(tag.front(), '"');
        EXPECT_EQ(tag.back(), '"');
        EXPECT_EQ(fieldOf(w, "Cache-Control"), "max-age=5");
        // The member's own time: 0x60000000 is 2021-01-14 08:25:36 UTC.
        EXPECT_EQ(fieldOf(w, "Last-Modified"), "Thu, 14 Jan 2021 08:25:36 GMT");

        // The same tag back: 304 with the tag, Vary and Cache-Control.
        RecordingWriter again;
        // A 304 repeats the fields a cache needs to refresh its copy but none that describe a
        // body, so coding and length must be absent.
        a.deliver(again, {{"Accept-Encoding", accept}, {"If-None-Match", tag}}, kAll);
        EXPECT_EQ(again.status(), 304);
        EXPECT_EQ(again.renderBody(), "");
        EXPECT_EQ(fieldOf(again, "ETag"), tag);
        EXPECT_EQ(fieldOf(again, "Vary"), "Accept-Encoding");
        EXPECT_EQ(fieldOf(again, "Cache-Control"), "max-age=5");
        EXPECT_EQ(fieldOf(again, "Content-Encoding"), "<absent>");
        EXPECT_EQ(fieldOf(again, "Content-Length"), "<absent>");

        // If-Match with the tag of another coding fails.
        for (const auto& other : tags) {
            // The set holds the tags found so far, so gzip has nothing to compare with, deflate is
            // tried against gzip, and identity against both.
            if (other != tag) {
                RecordingWriter failed;
                a.deliver(failed, {{"Accept-Encoding", accept}, {"If-Match", other}}, kAll);
                EXPECT_EQ(failed.status(), 412);
            }
        }
    }

    // Another entry of the same archive file: another tag.
    for (auto change :
         {+[](PakFileEntry& e) { e.offset += 1; }, +[](PakFileEntry& e) { e.size -= 1; },
          +[](PakFileEntry& e) { e.filecrc ^= 1; }}) {
        // Each change starts from the original entry, which is put back at the end of the pass.
        // Altered offset, size or checksum no longer fit the file, so only the tag is looked at
        // and the body is not decoded.
        const PakFileEntry kept = a.entry;
        change(a.entry);
        RecordingWriter w;
        a.deliver(w, {{"Accept-Encoding", "gzip"}}, kAll);
        EXPECT_EQ(tags.count(fieldOf(w, "ETag")), 0u) << fieldOf(w, "ETag");
        a.entry = kept;
    }
    // The archive file rewritten in place: another tag.
    struct utimbuf times {
        1500000000, 1500000000
    };
    // Entry and bytes stay the same, only the file's times move. 1500000000 is still earlier than
    // the member's 1610612736, so the later of the two dates does not change and only the tag can
    // reveal the rewrite.
    ASSERT_EQ(::utime(a.path.c_str(), &times), 0);
    RecordingWriter rewritten;
    a.deliver(rewritten, {{"Accept-Encoding", "gzip"}}, kAll);
    EXPECT_EQ(tags.count(fieldOf(rewritten, "ETag")), 0u);
}

TEST(DeliverEntryValidators, EntryWithoutTimeTakesTheArchives) {
    const std::string content = "pak entry bytes";
    const Archive a(content, 0, 0);
    struct utimbuf times {
        1600000000, 1600000000
    };
    // The entry's own time is 0, so the date has to come from the file, and setting it here makes
    // the expected text below fixed.
    ASSERT_EQ(::utime(a.path.c_str(), &times), 0);
    RecordingWriter w;
    a.deliver(w, {}, kAll);
    EXPECT_EQ(fieldOf(w, "Last-Modified"), "Sun, 13 Sep 2020 12:26:40 GMT");
    EXPECT_EQ(fieldOf(w, "Vary"), "<absent>") << "a stored entry has one representation";

    RecordingWriter notModified;
    // A date equal to Last-Modified counts as not modified; the request below names one second
    // earlier and must get the full answer.
    a.deliver(notModified, {{"If-Modified-Since", "Sun, 13 Sep 2020 12:26:40 GMT"}}, kAll, "HEAD");
    EXPECT_EQ(notModified.status(), 304);
    RecordingWriter modified;
    a.deliver(modified, {{"If-Modified-Since", "Sun, 13 Sep 2020 12:26:39 GMT"}}, kAll, "HEAD");
    EXPECT_EQ(modified.status(), 200);
    EXPECT_TRUE(modified.bodyParts().empty());
    // The entry's filelen is 0 here, so the right length can only come from its stored size.
    EXPECT_EQ(fieldOf(modified, "Content-Length"), std::to_string(content.size()));
}

// An archive written after its member's date (rewritten with new bytes under
// the old dates, say) dates the entry: no stale 304 to If-Modified-Since.
TEST(DeliverEntryValidators, ArchiveNewerThanTheMemberDatesTheEntry) {
    const Archive a(test::sampleContent(3000, 9), 8, 0x50000000); // 2012-07-13 11:01:20 UTC
    // The file time 1600000000 is later than the member's 1342177280, the reverse of the order set
    // up in the tag test.
    utimbuf newer{1600000000, 1600000000};
    ASSERT_EQ(::utime(a.path.c_str(), &newer), 0);
    RecordingWriter w;
    // The request names exactly the member's date. If that date were used the answer would be 304,
    // and the client would keep bytes from before the archive was written.
    a.deliver(w, {{"If-Modified-Since", "Fri, 13 Jul 2012 11:01:20 GMT"}}, kAll);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(fieldOf(w, "Last-Modified"), "Sun, 13 Sep 2020 12:26:40 GMT");
}

} // namespace
} // namespace lumbra
