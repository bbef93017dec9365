/*
 * Checks what serveContent adds when validators and a cache policy are switched on, and how
 * serveRepresentation cuts ranges out of a body made of several pieces. The fixture fixes the
 * file's modification time and works out the expected tag from the file's identity, so the tests
 * can send current, weak and outdated tags. Its serve helper makes the request and stores the
 * rendered body beside the writer for the tests to compare. The last test uses no fixture and
 * builds its own segments.
 */
#include "common/file_handle.hpp"
#include "http/date_cache.hpp"
#include "http/static_content.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <utime.h>
#include <vector>

namespace lumbra::http {
namespace {

constexpr std::string_view kContent = "0123456789ABCDEFGHIJ"; // 20 bytes
constexpr std::string_view kType = "application/x-test";
constexpr std::string_view kCache = "public, max-age=60";
// This number and the text below name the same second and have to change together.
constexpr std::time_t kMtime = 1700000000; // Tue, 14 Nov 2023 22:13:20 GMT
constexpr std::string_view kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";

std::string field(const test::RecordingWriter& w, std::string_view name) {
    auto v = w.fields().get(name);
    return v ? std::string(*v) : std::string("<absent>");
}

// Keeps the writer, for status and fields, next to the bytes rendered from it.
struct Served {
    test::RecordingWriter w;
    std::string body;
};

class ServeContentValidators : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.write("file.bin", kContent);
        struct utimbuf times {
            kMtime, kMtime
        };
        // Must come first: without a fixed time neither the tag nor the expected date would be
        // predictable.
        ASSERT_EQ(::utime(path_.c_str(), &times), 0);
#ifdef _WIN32
        // Windows names a file by its volume's serial number and its index on
        // the volume, which only GetFileInformationByHandle reports (the C
        // runtime's stat gives the drive and 0).
        const auto id = fileIdentity(path_);
        ASSERT_TRUE(id);
        const unsigned long long device = id->device;
        const unsigned long long inode = id->inode;
#else
        struct stat st {};
        ASSERT_EQ(::stat(path_.c_str(), &st), 0);
        const auto device = static_cast<unsigned long long>(st.st_dev);
        const auto inode = static_cast<unsigned long long>(st.st_ino);
#endif
        std::array<char, 100> tag{};
        // The numbers are hexadecimal: 14 is the 20 bytes of kContent, and kMtime prints as
        // 6553f100. The quotes are part of the tag, so etag_ can go into a request field as it is.
        std::snprintf(tag.data(), tag.size(), "\"%llx-%llx-14-%llx-0\"", device, inode,
                      static_cast<unsigned long long>(kMtime));
        etag_ = tag.data();
    }

    void serve(Served& s, std::string_view method,
               std::vector<std::pair<std::string, std::string>> f,
               ContentOptions options = {true, kCache}) {
        // Built from the strings in f, a parameter that stays alive until this helper returns.
        std::vector<HeaderField> view;
        for (const auto& [n, v] : f) {
            view.push_back({n, v});
        }
        Request r;
        r.method = method;
        r.fields = view;
        // Set before the call, as a handler would do, which lets the 304 rows show that it is
        // taken out again.
        s.w.header().set("Content-Type", kType);
        auto file = FileHandle::open(path_);
        ASSERT_TRUE(file) << file.error().message;
        serveContent(s.w, r, std::move(*file), options);
        EXPECT_EQ(s.w.writeHeaderCalls(), 1);
        s.body = s.w.renderBody();
    }

    test::TempDir dir_;
    std::string path_;
    std::string etag_;
};

TEST_F(ServeContentValidators, TagAndDateFromTheFile) {
    Served s;
    serve(s, "GET", {});
    EXPECT_EQ(s.w.status(), 200);
    EXPECT_EQ(field(s.w, "ETag"), etag_);
    EXPECT_EQ(field(s.w, "Last-Modified"), kMtimeText);
    EXPECT_EQ(field(s.w, "Cache-Control"), kCache);
    EXPECT_EQ(field(s.w, "Accept-Ranges"), "bytes");
    EXPECT_EQ(s.body, kContent);

    // A new modification time is a new tag.
    struct utimbuf times {
        kMtime + 1, kMtime + 1
    };
    ASSERT_EQ(::utime(path_.c_str(), &times), 0);
    Served again;
    serve(again, "GET", {});
    // Content and size are the same as before, so one second of modification time must be enough
    // to change the tag.
    EXPECT_NE(field(again.w, "ETag"), etag_);
}

TEST_F(ServeContentValidators, ConditionalOutcomes) {
    // The two dates lie on either side of kMtime.
    const std::string later = "Wed, 15 Nov 2023 00:00:00 GMT";
    const std::string earlier = "Mon, 13 Nov 2023 00:00:00 GMT";
    struct Case {
        const char* method;
        std::vector<std::pair<std::string, std::string>> fields;
        int status;
        std::string_view body;
    };
    // If-None-Match compares weakly, so the W/ form still gives 304. If-Match and If-Range compare
    // strongly, so the same form gives 412 or the whole file. When If-None-Match is present the
    // date is ignored: x with a later date is 200, though that date alone would mean not modified.
    // An outdated If-Range removes bytes=99- before it can fail, hence 200 and not 416.
    const std::vector<Case> kCases = {
        {"GET", {{"If-None-Match", etag_}}, 304, ""},
        {"GET", {{"If-None-Match", "W/" + etag_}}, 304, ""},
        {"HEAD", {{"If-None-Match", "\"x\", " + etag_}}, 304, ""},
        {"POST", {{"If-None-Match", etag_}}, 412, ""},
        {"GET", {{"If-None-Match", "\"x\""}}, 200, kContent},
        {"GET", {{"If-Modified-Since", std::string(kMtimeText)}}, 304, ""},
        {"GET", {{"If-Modified-Since", earlier}}, 200, kContent},
        {"GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", later}}, 200, kContent},
        {"GET", {{"If-Match", etag_}}, 200, kContent},
        {"GET", {{"If-Match", "W/" + etag_}}, 412, ""},
        {"GET", {{"If-Unmodified-Since", earlier}}, 412, ""},
        {"GET", {{"If-Unmodified-Since", later}, {"Range", "bytes=0-1"}}, 206, "01"},
        // If-Range: the current tag or date keeps the Range; anything else drops it.
        {"GET", {{"Range", "bytes=2-3"}, {"If-Range", etag_}}, 206, "23"},
        {"GET", {{"Range", "bytes=2-3"}, {"If-Range", std::string(kMtimeText)}}, 206, "23"},
        {"GET", {{"Range", "bytes=2-3"}, {"If-Range", "\"old\""}}, 200, kContent},
        {"GET", {{"Range", "bytes=2-3"}, {"If-Range", "W/" + etag_}}, 200, kContent},
        {"GET", {{"Range", "bytes=2-3"}, {"If-Range", earlier}}, 200, kContent},
        {"GET", {{"Range", "bytes=99-"}, {"If-Range", "\"old\""}}, 200, kContent},
        {"GET",
         {{"Range", "bytes=99-"}, {"If-Range", etag_}},
         416,
         "invalid range: failed to overlap\n"},
    };
    for (const auto& c : kCases) {
        std::string trace = c.method;
        for (const auto& [n, v] : c.fields) {
            trace += " | " + n + ": " + v;
        }
        SCOPED_TRACE(trace);
        Served s;
        serve(s, c.method, c.fields);
        EXPECT_EQ(s.w.status(), c.status);
        EXPECT_EQ(s.body, c.body);
        // The 412 and 416 answers must not carry the cache policy, since it is meant for the file
        // and not for an error.
        const bool cacheable = c.status == 200 || c.status == 206 || c.status == 304;
        EXPECT_EQ(field(s.w, "Cache-Control"), cacheable ? std::string(kCache) : "<absent>");
        if (c.status == 304) {
            // Tag and cache fields repeated; the representation's own are gone.
            EXPECT_EQ(field(s.w, "ETag"), etag_);
            EXPECT_EQ(field(s.w, "Last-Modified"), "<absent>");
            EXPECT_EQ(field(s.w, "Content-Type"), "<absent>");
            EXPECT_EQ(field(s.w, "Content-Length"), "<absent>");
            EXPECT_FALSE(s.w.bodyParts().file().isOpen());
        }
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(field(s.w, "ETag"), etag_);
            EXPECT_EQ(field(s.w, "Last-Modified"), kMtimeText);
            // For a 206 this is the size of the range, 2 bytes in these rows, and not the size of
            // the file.
            EXPECT_EQ(field(s.w, "Content-Length"), std::to_string(c.body.size()));
        }
    }
}

// With the options off the answer is the validator-less one, field for field.
TEST_F(ServeContentValidators, OffByDefault) {
    Served s;
    serve(s, "GET", {{"If-None-Match", etag_}, {"Range", "bytes=0-1"}, {"If-Range", etag_}},
          ContentOptions{});
    // The request sends the file's real tag, but with validators off there is nothing for it to
    // match. So If-None-Match does not give 304, and If-Range drops the Range.
    EXPECT_EQ(s.w.status(), 200);
    EXPECT_EQ(s.body, kContent);
    EXPECT_EQ(field(s.w, "ETag"), "<absent>");
    EXPECT_EQ(field(s.w, "Last-Modified"), "<absent>");
    EXPECT_EQ(field(s.w, "Cache-Control"), "<absent>");

    Served cacheOnly;
    // The cache policy does not depend on the validators. Without If-Range the Range applies, so
    // the status is 206.
    serve(cacheOnly, "GET", {{"Range", "bytes=0-1"}}, ContentOptions{false, kCache});
    EXPECT_EQ(cacheOnly.w.status(), 206);
    EXPECT_EQ(field(cacheOnly.w, "Cache-Control"), kCache);
    EXPECT_EQ(field(cacheOnly.w, "ETag"), "<absent>");
}

// A representation in pieces: ranges that cross from inline bytes into the
// file and out again come out exactly.
TEST(ServeRepresentation, RangesSpanTheSegments) {
    test::TempDir dir;
    // The x bytes around the nine wanted ones would appear in the output if a file offset or
    // length were wrong.
    const std::string path = dir.write("archive.bin", "xxxxxFILEBYTESxxxxx");
    const std::string whole = "<head>FILEBYTES</tail>";
    // The pieces cover offsets 0-5, 6-14 and 15-21, 22 bytes in all. The file piece skips 5 bytes
    // and takes 9.
    const std::array<BodySegment, 3> segments{BodySegment::inlineBytes("<head>"),
                                              BodySegment::fileRange(5, 9),
                                              BodySegment::inlineBytes("</tail>")};
    struct Case {
        const char* range;
        int status;
        std::string body;
    };
    // Range 4-8 takes two bytes from the first piece and FIL from the file, and 5-15 touches all
    // three. The suffix -7 starts at 22 - 7 = 15, exactly on the last piece. 21- is the last byte
    // and 22- is already outside.
    const Case kCases[] = {
        {"", 200, whole},
        {"bytes=0-5", 206, "<head>"},
        {"bytes=4-8", 206, "d>FIL"},
        {"bytes=5-15", 206, ">FILEBYTES<"},
        {"bytes=-7", 206, "</tail>"},
        {"bytes=14-", 206, "S</tail>"},
        {"bytes=21-", 206, ">"},
        {"bytes=22-", 416, "invalid range: failed to overlap\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.range);
        test::RecordingWriter w;
        auto file = FileHandle::open(path);
        ASSERT_TRUE(file);
        // The file segment gives only an offset and a length, so the file has to be in the body
        // before the call.
        w.body().setFile(std::move(*file));
        std::vector<HeaderField> fields;
        if (*c.range != '\0') {
            fields.push_back({"Range", c.range});
        }
        Request r;
        r.method = "GET";
        r.fields = fields;
        Representation rep;
        // Equals the sum of the segments; suffixes and open ends are resolved against it.
        rep.size = whole.size();
        rep.segments = segments;
        rep.contentEncoding = "gzip";
        serveRepresentation(w, r, rep);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.renderBody(), c.body);
        EXPECT_EQ(field(w, "Content-Length"), std::to_string(c.body.size()));
        // The error text is not encoded, so a 416 must not keep the coding of the representation.
        EXPECT_EQ(field(w, "Content-Encoding"), c.status == 416 ? "<absent>" : "gzip");
    }
}

} // namespace
} // namespace lumbra::http
