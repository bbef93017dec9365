/*
 * Drives serveContent with small files on disk and a writer that records status, fields and body,
 * so no connection is involved. The fixture makes a 20-byte and an empty file for each test, and
 * its serve helper opens one, gives the handle away and checks that the head was written exactly
 * once. Counts of open descriptors before and after a call show whether the file was closed or
 * lives on in the body. No content options are passed here, so answers carry no tag or
 * modification date and preconditions have nothing to compare with.
 */
#include "http/static_content.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbra::http {
namespace {

// Each byte differs from the others, so a body shows its own offsets: the digits are 0 to 9 and
// the letters A to J are 10 to 19.
constexpr std::string_view kContent = "0123456789ABCDEFGHIJ"; // 20 bytes
constexpr std::string_view kType = "application/x-test";
// The type that error texts must carry in place of the preset one.
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

std::size_t openDescriptors() {
#ifdef _WIN32
    // Handles: Windows' descriptors.
    DWORD handles = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &handles);
    return static_cast<std::size_t>(handles);
#else
    // The directory iterator holds a descriptor of its own while it counts. That adds the same
    // amount to each call, so only the difference between two counts means something.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
#endif
}

std::string field(const test::RecordingWriter& w, std::string_view name) {
    auto v = w.fields().get(name);
    // A missing field gets a visible marker, which keeps it apart from a field with an empty
    // value.
    return v ? std::string(*v) : std::string("<absent>");
}

// GoogleTest constructs the fixture anew for each test, so no test sees files written by another.
class ServeContent : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.write("file.bin", kContent);
        empty_ = dir_.write("empty.bin", "");
    }

    // Serves `file` (opened here) with the preset Content-Type, like the handler.
    void serve(test::RecordingWriter& w, std::string_view method, std::vector<HeaderField> fields,
               const std::string& file, std::optional<std::string_view> type = kType) {
        Request r;
        r.method = method;
        // The vector is this function's own parameter and lives until serveContent has returned,
        // so the request may simply refer to it.
        r.fields = fields;
        // nullopt leaves the header unset, while an empty string sets it to an empty value; the
        // multipart test relies on the second.
        if (type) {
            w.header().set("Content-Type", *type);
        }
        auto f = FileHandle::open(file);
        // A fatal assertion leaves only this helper. The calling test goes on with a writer that
        // has received nothing.
        ASSERT_TRUE(f) << f.error().message;
        // Ownership moves into the call, so afterwards only the writer's body can still hold the
        // file open. The descriptor counts in later tests build on this.
        serveContent(w, r, std::move(*f));
        EXPECT_EQ(w.writeHeaderCalls(), 1);
    }
    void serve(test::RecordingWriter& w, std::string_view method,
               std::vector<HeaderField> fields = {}) {
        serve(w, method, std::move(fields), path_);
    }

    test::TempDir dir_;
    std::string path_;
    std::string empty_;
};

TEST_F(ServeContent, WholeFileWithoutRange) {
    test::RecordingWriter w;
    serve(w, "GET");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(field(w, "Content-Type"), kType);
    EXPECT_EQ(field(w, "Accept-Ranges"), "bytes");
    EXPECT_EQ(field(w, "Content-Length"), "20");
    EXPECT_EQ(field(w, "Content-Range"), "<absent>");
    EXPECT_EQ(field(w, "Last-Modified"), "<absent>");
    EXPECT_EQ(field(w, "ETag"), "<absent>");
    // The body holds the file itself, open, and not just bytes read from it.
    EXPECT_TRUE(w.bodyParts().file().isOpen());
    EXPECT_EQ(w.renderBody(), kContent);
}

// Status, headers and bytes for one Range value on GET.
TEST_F(ServeContent, RangeOutcomes) {
    struct Case {
        const char* range;
        int status;
        const char* contentRange; // nullptr: absent
        std::string_view body;
    };
    // A suffix counts from the end: -3 starts at 20 - 3 = 17, and -100 is cut to the whole file
    // but stays a 206. An end beyond the file is cut to 19. In 40-50, 3-4 the first range is
    // dropped and the one left is answered without multipart. 0-10,5-15 asks for 11 + 11 = 22
    // bytes, more than 20, so the file is sent whole. Only ranges that parse but miss the file
    // report its size in Content-Range.
    const Case kCases[] = {
        {"bytes=0-0", 206, "bytes 0-0/20", "0"},
        {"bytes=2-5", 206, "bytes 2-5/20", "2345"},
        {"bytes=15-", 206, "bytes 15-19/20", "FGHIJ"},
        {"bytes=-3", 206, "bytes 17-19/20", "HIJ"},
        {"bytes=-100", 206, "bytes 0-19/20", kContent},
        {"bytes=18-400", 206, "bytes 18-19/20", "IJ"},
        {"bytes=40-50, 3-4", 206, "bytes 3-4/20", "34"},
        // Ranges adding up to more than the file: the whole file.
        {"bytes=0-,0-", 200, nullptr, kContent},
        {"bytes=0-10,5-15", 200, nullptr, kContent},
        {"bytes=", 200, nullptr, kContent},
        // Malformed.
        {"bytes=abc", 416, nullptr, "invalid range\n"},
        {"bytes=5-2", 416, nullptr, "invalid range\n"},
        {"items=0-1", 416, nullptr, "invalid range\n"},
        {"bytes=+1-2", 416, nullptr, "invalid range\n"},
        // Nothing overlaps.
        {"bytes=20-", 416, "bytes */20", "invalid range: failed to overlap\n"},
        {"bytes=30-40,50-", 416, "bytes */20", "invalid range: failed to overlap\n"},
        {"bytes=-0", 416, "bytes */20", "invalid range: failed to overlap\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.range);
        test::RecordingWriter w;
        serve(w, "GET", {{"Range", c.range}});
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(field(w, "Content-Range"), c.contentRange ? c.contentRange : "<absent>");
        std::string body = w.renderBody();
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(field(w, "Content-Length"), std::to_string(c.body.size()));
        // An error text replaces the file, so the preset type must go and the handle must already
        // be closed.
        if (c.status == 416) {
            EXPECT_EQ(field(w, "Content-Type"), kTextPlain);
            EXPECT_EQ(field(w, "X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(field(w, "Accept-Ranges"), "<absent>");
            EXPECT_FALSE(w.bodyParts().file().isOpen());
        } else {
            EXPECT_EQ(field(w, "Content-Type"), kType);
            EXPECT_EQ(field(w, "Accept-Ranges"), "bytes");
            EXPECT_TRUE(w.bodyParts().file().isOpen());
        }
    }
}

// Header lines are kept whole and in the order received, so a comparison with the expected list
// checks their order as well.
struct ParsedPart {
    std::vector<std::string> headers;
    std::string data;
};

// Reads a multipart body the way a client does: by the delimiter lines alone.
std::vector<ParsedPart> splitMultipart(const std::string& body, const std::string& boundary) {
    std::vector<ParsedPart> parts;
    // The CRLF before a boundary belongs to the delimiter and not to the data. Part data of 01
    // therefore comes out as two bytes.
    const std::string delimiter = "\r\n--" + boundary;
    // The first delimiter line has no CRLF in front of it.
    std::string text = "\r\n" + body;
    std::size_t pos = text.find(delimiter);
    EXPECT_EQ(pos, 0u) << "body must begin with the first delimiter";
    while (pos != std::string::npos) {
        pos += delimiter.size();
        // Two dashes right after the boundary mark the end of the body; an ordinary delimiter is
        // followed by CRLF at once.
        if (text.compare(pos, 4, "--\r\n") == 0) {
            EXPECT_EQ(pos + 4, text.size()) << "nothing may follow the close delimiter";
            return parts;
        }
        EXPECT_EQ(text.compare(pos, 2, "\r\n"), 0);
        pos += 2;
        // The next delimiter alone ends the part. Its lengths and headers are not consulted, so a
        // wrong Content-Range cannot hide misplaced data.
        std::size_t next = text.find(delimiter, pos);
        if (next == std::string::npos) {
            ADD_FAILURE() << "no close delimiter";
            return parts;
        }
        std::string part = text.substr(pos, next - pos);
        std::size_t blank = part.find("\r\n\r\n");
        ParsedPart p;
        if (blank == std::string::npos) {
            // No header lines at all: the part starts with the empty line.
            EXPECT_EQ(part.compare(0, 2, "\r\n"), 0);
            p.data = part.substr(2);
        } else {
            std::string head = part.substr(0, blank);
            for (std::size_t s = 0;;) {
                std::size_t e = head.find("\r\n", s);
                // On the last line e is npos, and e - s is then large enough for substr to take
                // everything up to the end.
                p.headers.push_back(head.substr(s, e - s));
                if (e == std::string::npos) {
                    break;
                }
                s = e + 2;
            }
            p.data = part.substr(blank + 4);
        }
        parts.push_back(std::move(p));
        // Stays on the CRLF in front of the next boundary, because the top of the loop skips the
        // full delimiter again.
        pos = next;
    }
    // Reached only when the body contains no delimiter at all; the other ways out return inside
    // the loop.
    return parts;
}

TEST_F(ServeContent, MultipartByteranges) {
    // The preset type is repeated in each part; an empty preset leaves the line out.
    for (std::string_view type : {kType, std::string_view("")}) {
        SCOPED_TRACE("preset type \"" + std::string(type) + "\"");
        test::RecordingWriter w;
        // Four ranges are asked for and three come back: -2 becomes 18-19, and 30- starts beyond
        // the 20 bytes and is dropped. The space after the comma is accepted.
        serve(w, "GET", {{"Range", "bytes=0-1, 5-7,-2,30-"}}, path_, type);
        EXPECT_EQ(w.status(), 206);
        EXPECT_EQ(field(w, "Accept-Ranges"), "bytes");
        // Each part names its own range, so the outer head must not name one.
        EXPECT_EQ(field(w, "Content-Range"), "<absent>");

        std::string ct = field(w, "Content-Type");
        const std::string prefix = "multipart/byteranges; boundary=";
        // Fatal, because the boundary taken from the text behind this prefix would otherwise be
        // meaningless.
        ASSERT_EQ(ct.compare(0, prefix.size(), prefix), 0) << ct;
        std::string boundary = ct.substr(prefix.size());
        EXPECT_EQ(boundary.size(), 60u);
        EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);

        std::string body = w.renderBody();
        // The length has to cover delimiters and part headers too, not just the 2 + 3 + 2 = 7
        // bytes of data.
        EXPECT_EQ(field(w, "Content-Length"), std::to_string(body.size()));
        auto parts = splitMultipart(body, boundary);
        struct Want {
            const char* range;
            const char* data;
        };
        const Want kWant[] = {
            {"Content-Range: bytes 0-1/20", "01"},
            {"Content-Range: bytes 5-7/20", "567"},
            {"Content-Range: bytes 18-19/20", "IJ"},
        };
        ASSERT_EQ(parts.size(), std::size(kWant));
        for (std::size_t i = 0; i < parts.size(); ++i) {
            SCOPED_TRACE("part " + std::to_string(i));
            std::vector<std::string> headers = {kWant[i].range};
            if (!type.empty()) {
                headers.push_back("Content-Type: " + std::string(type));
            }
            EXPECT_EQ(parts[i].headers, headers);
            EXPECT_EQ(parts[i].data, kWant[i].data);
        }
    }
}

TEST_F(ServeContent, MultipartBoundaryIsNewForEachResponse) {
    test::RecordingWriter a;
    test::RecordingWriter b;
    serve(a, "GET", {{"Range", "bytes=0-0,2-2"}});
    serve(b, "GET", {{"Range", "bytes=0-0,2-2"}});
    // Both requests are identical, so the boundary is the only thing that can make the two types
    // differ.
    EXPECT_NE(field(a, "Content-Type"), field(b, "Content-Type"));
}

TEST_F(ServeContent, HeadSendsTheHeadersOfGetWithoutABody) {
    // One entry for each kind of answer: whole file, single range, multipart, malformed range and
    // a range outside the file.
    const char* kRanges[] = {"", "bytes=2-5", "bytes=0-1,4-6", "bytes=9-3", "bytes=50-"};
    for (const char* range : kRanges) {
        SCOPED_TRACE(std::string("Range: ") + range);
        std::vector<HeaderField> fields;
        if (*range != '\0') {
            fields.push_back({"Range", range});
        }
        test::RecordingWriter get;
        test::RecordingWriter head;
        serve(get, "GET", fields);
        // Counted after the GET, whose writer may still hold its file. An earlier count would
        // blame HEAD for that handle.
        std::size_t before = openDescriptors();
        serve(head, "HEAD", fields);
        EXPECT_EQ(openDescriptors(), before) << "HEAD must not keep the file open";

        EXPECT_EQ(head.status(), get.status());
        EXPECT_TRUE(head.bodyParts().empty());
        EXPECT_FALSE(head.bodyParts().file().isOpen());
        // HEAD has no body to measure, so its length is checked against the bytes GET really
        // produced. For multipart this works although the boundaries differ, since their size is
        // fixed.
        EXPECT_EQ(field(head, "Content-Length"), std::to_string(get.renderBody().size()));
        for (const char* name : {"Content-Range", "Accept-Ranges", "X-Content-Type-Options"}) {
            EXPECT_EQ(field(head, name), field(get, name)) << name;
        }
        // Multipart boundaries differ per response; compare the rest.
        EXPECT_EQ(field(head, "Content-Type").substr(0, 30),
                  field(get, "Content-Type").substr(0, 30));
    }
}

TEST_F(ServeContent, EmptyFileIsSentWholeWhateverTheRange) {
    // With no bytes to select, even 5- gives 200, although a start beyond the end gives 416 for
    // the 20-byte file.
    for (const char* range : {"", "bytes=0-5", "bytes=5-", "bytes=-5", "bytes=0-0,3-"}) {
        SCOPED_TRACE(std::string("Range: ") + range);
        test::RecordingWriter w;
        std::vector<HeaderField> fields;
        if (*range != '\0') {
            fields.push_back({"Range", range});
        }
        std::size_t before = openDescriptors();
        serve(w, "GET", fields, empty_);
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(field(w, "Content-Length"), "0");
        EXPECT_EQ(field(w, "Accept-Ranges"), "bytes");
        EXPECT_EQ(field(w, "Content-Type"), kType);
        EXPECT_TRUE(w.bodyParts().empty());
        EXPECT_EQ(openDescriptors(), before) << "no part reads the file, so it is closed";
    }
    // A malformed range is still malformed.
    test::RecordingWriter w;
    serve(w, "GET", {{"Range", "bytes=x"}}, empty_);
    EXPECT_EQ(w.status(), 416);
}

TEST_F(ServeContent, Preconditions) {
    struct Case {
        const char* method;
        std::vector<HeaderField> fields;
        int status;
    };
    // Without a tag the star matches and a quoted tag never does. A failed If-Match gives 412 for
    // any method tried here, while a matching If-None-Match gives 304 for GET and HEAD and 412 for
    // POST and PUT. Empty list elements are skipped, but in the row with garbage the star behind
    // it is not reached. Once If-Range has dropped the Range, even bytes=x does no harm and the
    // answer is 200.
    const Case kCases[] = {
        {"GET", {{"If-Match", "*"}}, 200},
        {"GET", {{"If-Match", "\"a\", *"}}, 200},
        {"GET", {{"If-Match", " , *"}}, 200},
        {"GET", {{"If-Match", ""}}, 200},
        {"GET", {{"If-Match", "\"a\""}}, 412},
        {"GET", {{"If-Match", "W/\"a\", \"b\""}}, 412},
        {"GET", {{"If-Match", "garbage, *"}}, 412},
        {"HEAD", {{"If-Match", "\"a\""}}, 412},
        {"POST", {{"If-Match", "\"a\""}}, 412},
        {"GET", {{"If-None-Match", "*"}}, 304},
        {"HEAD", {{"If-None-Match", "*"}}, 304},
        {"GET", {{"If-None-Match", "\"x\", *"}}, 304},
        {"POST", {{"If-None-Match", "*"}}, 412},
        {"PUT", {{"If-None-Match", "*"}}, 412},
        {"GET", {{"If-None-Match", "\"x\""}}, 200},
        {"GET", {{"If-None-Match", "W/\"x\", \"y\""}}, 200},
        {"POST", {{"If-None-Match", "\"x\""}}, 200},
        // If-Match is decided first.
        {"GET", {{"If-Match", "\"a\""}, {"If-None-Match", "*"}}, 412},
        {"GET", {{"If-Match", "*"}, {"If-None-Match", "*"}}, 304},
        // Dates are never compared: the file has no modification time.
        {"GET", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200},
        {"GET", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
        // If-Range cannot be satisfied without a validator: the Range goes.
        {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, 200},
        {"HEAD", {{"Range", "bytes=0-1"}, {"If-Range", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200},
        {"GET", {{"Range", "bytes=0-1,3-4"}, {"If-Range", "\"x\""}}, 200},
        {"GET", {{"Range", "bytes=x"}, {"If-Range", "\"x\""}}, 200},
        {"GET", {{"Range", "bytes=0-1"}, {"If-Range", ""}}, 206},
        // Other methods have no If-Range semantics; their Range applies.
        {"POST", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, 206},
        {"POST", {{"Range", "bytes=0-1"}}, 206},
    };
    for (const auto& c : kCases) {
        std::string trace = c.method;
        for (const auto& f : c.fields) {
            trace += " | " + std::string(f.name) + ": " + std::string(f.value);
        }
        SCOPED_TRACE(trace);
        test::RecordingWriter w;
        // Preset so that a 304 has something to remove; the check below wants both fields gone.
        w.header().set("Content-Length", "12345");
        w.header().set("Content-Encoding", "identity");
        std::size_t before = openDescriptors();
        serve(w, c.method, c.fields);
        EXPECT_EQ(w.status(), c.status);
        // Neither status has a body, so nothing may keep the file open.
        if (c.status == 304 || c.status == 412) {
            EXPECT_TRUE(w.bodyParts().empty());
            EXPECT_EQ(openDescriptors(), before);
            EXPECT_EQ(field(w, "Accept-Ranges"), "<absent>");
        }
        if (c.status == 304) {
            for (const char* name : {"Content-Type", "Content-Length", "Content-Encoding"}) {
                EXPECT_EQ(field(w, name), "<absent>") << name;
            }
        }
        if (c.status == 200) {
            EXPECT_EQ(field(w, "Content-Range"), "<absent>");
            if (std::string_view(c.method) != "HEAD") {
                EXPECT_EQ(w.renderBody(), kContent);
            }
        }
        if (c.status == 206) {
            // Each row that expects 206 asks for bytes 0-1.
            EXPECT_EQ(field(w, "Content-Range"), "bytes 0-1/20");
        }
    }
}

TEST_F(ServeContent, ContentLengthOnlyWithoutContentEncoding) {
    struct Case {
        const char* encoding; // nullptr: not preset
        const char* length;
    };
    // An empty Content-Encoding counts as none, so the length stays. With gzip the length is left
    // out, yet the file's 20 bytes are sent unchanged.
    const Case kCases[] = {
        {nullptr, "20"},
        {"", "20"},
        {"gzip", "<absent>"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.encoding ? c.encoding : "(none)");
        test::RecordingWriter w;
        if (c.encoding) {
            w.header().set("Content-Encoding", c.encoding);
        }
        serve(w, "GET");
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(field(w, "Accept-Ranges"), "bytes");
        EXPECT_EQ(field(w, "Content-Length"), c.length);
        EXPECT_EQ(w.renderBody(), kContent);
    }
}

TEST_F(ServeContent, FileWithoutSizeIsAnInternalError) {
    // An unopened handle fails fstat; a directory has no byte content.
    struct Case {
        const char* what;
        const char* method;
        bool directory;
    };
    const Case kCases[] = {
        {"closed handle", "GET", false},
        {"closed handle", "HEAD", false},
        {"directory", "GET", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.method);
        test::RecordingWriter w;
        w.header().set("Content-Type", kType);
        // A wrong length on purpose: the error answer has to replace it with the 18 bytes of its
        // own text, for HEAD as well.
        w.header().set("Content-Length", "999");
        Request r;
        r.method = c.method;
        FileHandle file;
        if (c.directory) {
            // Opening the directory must succeed, so that the failure arises in serveContent and
            // not here.
            auto f = FileHandle::open(dir_.str());
            ASSERT_TRUE(f) << f.error().message;
            file = std::move(*f);
        }
        serveContent(w, r, std::move(file));
        EXPECT_EQ(w.status(), 500);
        EXPECT_EQ(field(w, "Content-Type"), kTextPlain);
        EXPECT_EQ(field(w, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(field(w, "Content-Length"), "18");
        EXPECT_EQ(w.renderBody(),
                  std::string_view(c.method) == "HEAD" ? "" : "seeker can't seek\n");
        EXPECT_FALSE(w.bodyParts().file().isOpen());
    }
}

TEST_F(ServeContent, FileLivesInTheBodyUntilTheBodyIsDone) {
    std::size_t before = openDescriptors();
    if (before == 0) {
        GTEST_SKIP() << "no count of open handles here (Wine reports none)";
    }
    {
        test::RecordingWriter w;
        serve(w, "GET", {{"Range", "bytes=0-1,4-5"}});
        // Two ranges, one more descriptor: both parts read through the same handle.
        EXPECT_EQ(openDescriptors(), before + 1);
        // The writer is still in scope, so the handle is released by the reset and not by the
        // destructor.
        w.reset();
        EXPECT_EQ(openDescriptors(), before);
    }
    for (const char* range : {"bytes=x", "bytes=99-", "bytes=1-2"}) {
        SCOPED_TRACE(range);
        test::RecordingWriter w;
        // Index 6 is the first character after the equals sign, so only 1-2 is sent as HEAD. The
        // other two fail as GET. In all three cases the file must be closed while the writer still
        // exists.
        serve(w, range[6] == '1' ? "HEAD" : "GET", {{"Range", range}});
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST_F(ServeContent, TooManyRangesSendTheWholeFile) {
    // 201 one-byte ranges fit inside the file but are not worth a multipart answer.
    std::string many = "bytes=0-0";
    for (int i = 0; i < 200; ++i) {
        many += ",0-0";
    }
    // With 1000 bytes the 201 requested bytes stay well below the file size, so the rule about
    // ranges adding up to more than the file cannot be the cause of the 200.
    std::string larger = dir_.write("large.bin", std::string(1000, 'x'));
    test::RecordingWriter w;
    serve(w, "GET", {{"Range", many}}, larger);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(field(w, "Content-Length"), "1000");

    // 200 ranges are still answered part by part.
    many.resize(many.size() - 4);
    // Four characters, a comma and 0-0, were cut off, which removes one range. Together the two
    // requests pin the limit between 200 and 201.
    test::RecordingWriter ok;
    serve(ok, "GET", {{"Range", many}}, larger);
    EXPECT_EQ(ok.status(), 206);
    EXPECT_EQ(field(ok, "Content-Length"), std::to_string(ok.renderBody().size()));
}

} // namespace
} // namespace lumbra::http
