/*
 * Follows a configuration from text to the table in use. readConfig() turns a file into settings
 * or a fault, buildSearchPathTable() turns settings into a table or a fault, and
 * reloadConfiguration() does the whole way and swaps the current table if it succeeds. A fault
 * carries its place, a message and a status. The current table and the log's descriptor are shared
 * by the whole process, so tests that change them put them back.
 */
#include "common/log.hpp"
#include "core/reload.hpp"
#include "support/pak_writer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace lumbra {
namespace {

// Gives a small valid configuration whose search path is the "pak" directory under d. The extra
// text goes in between two top-level keys, so it must end with a newline.
std::string configText(const test::TempDir& d, const std::string& extra = "") {
    return "Listen: \"127.0.0.1:1\"\n" + extra + "SearchPaths:\n  - Match: \"^/\"\n    Search: ['" +
           d.str() + "/pak']\n";
}

// Asks only the first place of the selected list. No match, an empty list and a name that isn't
// stored there all give nullopt. Finding "/b.txt" after the second reload thus also shows that the
// place holding pak1.pak comes first.
std::optional<PakFileEntry> lookup(const SearchPathTable& t, std::string_view path) {
    std::string buf;
    const Resolution r = findSearchPath(t, path, buf);
    if (r.list == nullptr || r.list->empty()) {
        return std::nullopt;
    }
    return (*r.list)[0]->open(r.remainder, {}).entry;
}

// Log lines written while the object lives.
class CapturedLog {
public:
    CapturedLog() : file_(std::tmpfile()) { log::setOutputFd(fileno(file_)); }
    ~CapturedLog() {
        // The log must let go of the descriptor before the file is closed, or later lines would go
        // to a closed descriptor.
        log::setOutputFd(-1);
        std::fclose(file_);
    }
    std::string text() const {
        std::fflush(file_);
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t at = 0;
        // pread() takes its own offset and leaves the file position alone, so lines logged after a
        // call to text() still go to the end.
        while ((n = ::pread(fileno(file_), buf, sizeof buf, at)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

private:
    std::FILE* file_;
};

TEST(ReadConfig, FaultsNameTheFileOrTheKeyAndKeepStartUpsText) {
    test::TempDir d;
    struct Case {
        std::string text;
        std::string located; // "{cfg}" stands for the file's path
        int status;
    };
    // Status 1 goes with an unreadable file or a missing listener, status 2 with a pattern that
    // doesn't compile. The last case cuts off configText's first line at its newline and puts an
    // empty Listen in its place.
    const Case cases[] = {
        {"SearchPaths: [\n", "{cfg}: yaml: line 2: end of sequence flow not found", 1},
        {configText(d, "PakBlackList: [a, b, 'c(']\n"),
         "PakBlackList[2]: regexp: Compile(`c(`): error parsing regexp: missing closing ): `c(`",
         2},
        {configText(d, "DirWhiteList: ['x)']\n"),
         "DirWhiteList[0]: regexp: Compile(`x)`): error parsing regexp: unexpected ): `x)`", 2},
        {configText(d, "RefererCheck: '['\n"),
         "RefererCheck: regexp: Compile(`[`): error parsing regexp: missing closing ]: `[`", 2},
        {"Listen: \"\"\n" + configText(d).substr(configText(d).find('\n') + 1),
         "{cfg}: At least one of Listen or ListenTLS must be set", 1},
    };
    for (const Case& c : cases) {
        const std::string cfg = d.write("lumbra.yaml", c.text);
        ConfigLoad load = readConfig(cfg);
        ASSERT_FALSE(load.loaded) << c.text;
        std::string want = c.located;
        // The file's path is known only at run time, so the five characters of the placeholder are
        // replaced here.
        if (want.starts_with("{cfg}")) {
            want.replace(0, 5, cfg);
        }
        EXPECT_EQ(load.fault.located(), want) << c.text;
        EXPECT_EQ(load.fault.status, c.status) << c.text;
        // The message alone is start-up's text.
        EXPECT_TRUE(want.ends_with(load.fault.message)) << c.text;
    }
    ConfigLoad missing = readConfig(d.str() + "/absent.yaml");
    EXPECT_EQ(missing.fault.located(),
              "open " + d.str() + "/absent.yaml: no such file or directory");
}

TEST(BuildSearchPathTable, FailuresAreReturnedNotFatal) {
    test::TempDir d;
    // The second case needs a place that opens, so that its only fault is the Match expression.
    d.write("pak/pak0.pak", test::buildPak({{"a.txt", "A"}}));
    struct Case {
        std::string search;
        std::string match;
        std::string located;
        int status;
    };
    const Case cases[] = {
        // The place is named for the configuration test and reloads; the
        // message alone stays start-up's text.
        {d.str() + "/gone", "^/",
         "SearchPaths[0].Search[0]: open " + d.str() + "/gone: no such file or directory", 1},
        {d.str() + "/pak", "^/(",
         "SearchPaths[0].Match: regexp: Compile(`^/(`): error parsing "
         "regexp: missing closing ): `^/(`",
         2},
    };
    for (const Case& c : cases) {
        // Built anew for each case because the builder takes the settings by move.
        LoadedConfig loaded;
        loaded.config.SearchPaths = {ConfigSearchPath{c.match, {c.search}}};
        TableBuild built = buildSearchPathTable(std::move(loaded), false);
        EXPECT_EQ(built.table, nullptr);
        EXPECT_EQ(built.fault.located(), c.located);
        EXPECT_EQ(built.fault.status, c.status);
    }
}

TEST(ReloadConfiguration, SwapsTheWholeTableAndKeepsTheOldOneForItsHolders) {
    test::TempDir d;
    d.write("pak/pak0.pak", test::buildPak({{"a.txt", "old"}}));
    const std::string cfg = d.write("lumbra.yaml", configText(d));
    CapturedLog captured;
    // Receives the tables that a reload takes out of use.
    std::vector<std::shared_ptr<const SearchPathTable>> retired;

    ASSERT_TRUE(reloadConfiguration(cfg, nullptr, retired));
    // Stands for a request that is still running on the first table while later reloads replace
    // it.
    const std::shared_ptr<const SearchPathTable> held = currentSearchPathTable();
    ASSERT_TRUE(lookup(*held, "/a.txt"));
    EXPECT_FALSE(lookup(*held, "/b.txt"));

    d.write("pak/pak1.pak", test::buildPak({{"b.txt", "new"}}));
    d.write("lumbra.yaml", configText(d, "ContentType: text/plain\n"));
    ASSERT_TRUE(reloadConfiguration(cfg, nullptr, retired));
    const auto now = currentSearchPathTable();
    EXPECT_NE(now, held);
    EXPECT_TRUE(lookup(*now, "/b.txt"));
    EXPECT_EQ(now->config.ContentType, "text/plain");
    // A request that took the old table goes on with it, unchanged.
    EXPECT_FALSE(lookup(*held, "/b.txt"));
    EXPECT_EQ(held->config.ContentType, "application/octet-stream");
    // Two successful reloads have added two entries, the last being the table that the second one
    // replaced.
    ASSERT_EQ(retired.size(), 2u);
    EXPECT_EQ(retired.back(), held);

    // A failing reload leaves the table in use where it is.
    d.write("lumbra.yaml", configText(d, "PakBlackList: ['(']\n"));
    EXPECT_FALSE(reloadConfiguration(cfg, nullptr, retired));
    EXPECT_EQ(currentSearchPathTable(), now);
    // The logged line names the key and the index of the pattern at fault, as located() does.
    EXPECT_NE(captured.text().find("ERROR: reload: PakBlackList[0]: regexp: Compile(`(`)"),
              std::string::npos)
        << captured.text();
    // Drops the current table so that later tests in the process don't start with it.
    installSearchPathTable(nullptr);
}

} // namespace
} // namespace lumbra
