/*
 * Sends requests through the handler against an installed search table and checks the status, the
 * header fields and the body. The fixture writes real archives and loose files to a temporary
 * directory, indexes the archives and installs a table that searches them in a fixed order. Tests
 * then vary the path and method, or install the same rows again with a Referer pattern. The
 * installed table is shared state outside the fixture, so it is cleared after each test.
 */
#include "archives/discovery.hpp"
#include "core/directory_place.hpp"
#include "core/handler.hpp"
#include "core/patterns.hpp"
#include "support/pak_writer.hpp"
#include "support/recording_writer.hpp"
#include "support/search_table.hpp"
#include "support/temp_dir.hpp"
#include "support/test_request.hpp"
#include "support/zip_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lumbra {
namespace {

using test::RecordingWriter;
using test::TestRequest;

// A failed scan is recorded as a test failure and gives a null place, since EXPECT does not stop
// the set-up.
std::shared_ptr<const SearchPath> indexed(const std::string& archive) {
    auto scanned = scanArchive(archive);
    EXPECT_TRUE(scanned) << scanned.error().message;
    return scanned ? std::move(*scanned) : nullptr;
}

// "/pak/" searches a zip, two PAK archives (one deleted after indexing)
// and the directory holding them; "/empty/" has no places at all. Every
// stored name says where it was served from.
class HandlerTable : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string zip =
            dir.write("data/maps.pkz",
                      test::buildZip({test::storedMember("readme.txt", "zip readme")}).bytes);
        // Both members of this archive are indexed, but neither can be read once the file is
        // removed below. The text "stale" in a response would mean that the archive was still
        // being served.
        const std::string pak2 = dir.write(
            "data/pak2.pak", test::buildPak({{"plain.txt", "stale"}, {"only2.txt", "gone"}}));
        const std::string pak1 =
            dir.write("data/pak1.pak", test::buildPak({{"Shared.TXT", "from pak1"}}));
        // "shared.txt" is also in pak1 under another case, and "maps/e1m1.bsp" is also in the
        // directory, so the body tells which place won.
        const std::string pak0 = dir.write("data/pak0.pak", test::buildPak({
                                                                {"shared.txt", "from pak0"},
                                                                {"maps/e1m1.bsp", "pak0 map"},
                                                                {"secret.cfg", "archived cfg"},
                                                                {"secret.txt", "archived secret"},
                                                            }));
        dir.write("data/plain.txt", "plain file");
        dir.write("data/maps/e1m1.bsp", "dir map");
        dir.write("data/notes.md", "not whitelisted");
        dir.write("data/secret.txt", "dir secret");
        // The order of the places is the order of the search: zip, pak2, pak1, pak0, then the
        // directory.
        rows_ = {
            {"^/pak/",
             {indexed(zip), indexed(pak2), indexed(pak1), indexed(pak0),
              std::make_shared<const DirectoryPlace>(dir.str() + "/data")}},
            {"^/empty/", {}},
        };
        // The removal must come after indexing. The index still lists "plain.txt", but it can't be
        // opened, so the search goes on to the directory. "only2.txt" is stored nowhere else and
        // ends as 404.
        std::filesystem::remove(pak2);
        install();
    }
    void TearDown() override { test::clearTable(); }

    // The table in use, with the black and white lists and `referer`.
    void install(std::string_view referer = {}) {
        // The black list applies to archives and the white list to the directory, both on the name
        // left after the "/pak/" match. "secret.txt" is therefore passed over in pak0 and served
        // from the directory, while "secret.cfg" is refused by both lists.
        CompiledPatterns p;
        p.pakBlackListRegexps.push_back(test::compiledPattern("^secret"));
        p.dirWhiteListRegexps.push_back(test::compiledPattern("\\.(txt|bsp)$"));
        // With the default empty text the pattern matches everything, so requests without a
        // Referer pass.
        p.refererCheckRegexp = test::compiledPattern(referer);
        test::installTable(rows_, false, std::move(p));
    }

    test::TempDir dir;
    // Kept so that a test can call install() again without a new scan, which would fail for the
    // removed pak2.
    std::vector<test::TableRow> rows_;
};

TEST_F(HandlerTable, PathGivesStatusAndSource) {
    struct Case {
        const char* path;
        int status;
        const char* body;
        const char* method = "GET";
    } const kCases[] = {
        {"/pak/readme.txt", 200, "zip readme"},
        {"/pak/shared.txt", 200, "from pak1"},   // the earlier archive wins
        {"/pak/SHARED.txt", 200, "from pak1"},   // request paths are lower-cased
        {"/pak/maps/e1m1.bsp", 200, "pak0 map"}, // archives shadow the directory
        {"/pak/plain.txt", 200, "plain file"},   // its archive is gone: the next place
        {"/pak/only2.txt", 404, ""},
        {"/pak/a/../plain.txt", 200, "plain file"}, // cleaned before matching
        {"/pak/notes.md", 404, ""},                 // not whitelisted
        {"/pak/secret.cfg", 404, ""},               // blacklisted, not whitelisted
        {"/pak/secret.txt", 200, "dir secret"},     // both: archives are skipped
        {"/pak/missing.txt", 404, ""},
        {"/pak/", 404, ""}, // nothing left after the match
        {"/empty/plain.txt", 404, ""},
        {"/other/plain.txt", 404, ""},
        {"/pak/a\\b.txt", 403, ""},
        {"/pak/shared.txt", 200, "", "HEAD"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        TestRequest tr;
        tr.req.method = c.method;
        tr.req.target = c.path;
        tr.req.path = c.path;
        RecordingWriter w;
        handler(w, tr.req);
        EXPECT_EQ(w.status(), c.status);
        // The header must go out exactly once, also when an earlier place failed to open and a
        // later one answered.
        EXPECT_EQ(w.writeHeaderCalls(), 1);
        EXPECT_EQ(w.renderBody(), c.body);
        EXPECT_EQ(w.fields().get("Content-Type").value_or(""),
                  c.status == 200 ? "application/octet-stream" : "");
        // A 403 asks for the connection to be closed, whereas a 404 leaves the field unset.
        EXPECT_EQ(w.fields().get("Connection").value_or(""), c.status == 403 ? "close" : "");
    }
}

TEST_F(HandlerTable, RefererCheckRefusesBeforeLookup) {
    // Replaces the table that SetUp installed, with the same rows but a Referer pattern.
    install("^https://example\\.org/");
    struct Case {
        const char* referer; // nullptr: no Referer field
        const char* proto;
        int status;
        const char* connection;
    } const kCases[] = {
        {"https://example.org/maps", "HTTP/1.1", 200, ""},
        {"https://example.com/", "HTTP/1.1", 403, "close"},
        {nullptr, "HTTP/1.1", 403, "close"},
        {nullptr, "HTTP/1.0", 403, ""}, // HTTP/1.0 closes anyway
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.referer ? c.referer : "(none)") + " " + c.proto);
        test::Headers headers;
        // The field is left out altogether for nullptr. A missing Referer is refused like one that
        // doesn't match.
        if (c.referer != nullptr) {
            headers.emplace_back("Referer", c.referer);
        }
        TestRequest tr(headers);
        tr.req.path = "/pak/shared.txt";
        tr.req.proto = c.proto;
        // The protocol text and its minor number are separate fields of the request, so both are
        // set to agree.
        tr.req.protoMinor = std::string_view(c.proto) == "HTTP/1.0" ? 0 : 1;
        RecordingWriter w;
        handler(w, tr.req);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.renderBody(), c.status == 200 ? "from pak1" : "");
        EXPECT_EQ(w.fields().get("Connection").value_or(""), c.connection);
    }
}

} // namespace
} // namespace lumbra
