#include "core/directory_place.hpp"
#include "core/search_path.hpp"
#include "support/search_table.hpp"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

// Installs a table of (pattern, tag) where the tag is the list's single
// directory path, so a resolution can be identified by it.
class TableFixture : public ::testing::Test {
protected:
    void install(std::initializer_list<std::pair<const char*, const char*>> rows) {
        std::vector<test::TableRow> table;
        for (const auto& [pattern, tag] : rows) {
            test::TableRow row{pattern, {}};
            if (tag != nullptr) {
                row.places.push_back(std::make_shared<const DirectoryPlace>(tag));
            }
            table.push_back(std::move(row));
        }
        table_ = test::makeTable(table);
    }
    // "tag|remainder", "none|remainder", or "empty|remainder".
    std::string resolve(std::string_view path) const {
        std::string buf;
        Resolution r = findSearchPath(*table_, path, buf);
        std::string who = r.list == nullptr ? "none"
                          : r.list->empty() ? "empty"
                                            : (*r.list)[0]->path();
        return who + "|" + std::string(r.remainder);
    }
    std::shared_ptr<SearchPathTable> table_;
};

TEST_F(TableFixture, LongestPrefixWinsThenConfigOrder) {
    install({{"^/a/", "A"}, {"^/a/b/", "AB"}, {"^/t/", "T1"}, {"^/t/", "T2"}, {"^/F/", "UPPER"}});
    struct Case {
        const char* path;
        const char* want;
    } const kCases[] = {
        {"/a/b/c", "AB|c"},
        {"/a/x", "A|x"},
        {"/t/x", "T1|x"},
        {"/A/B/C", "AB|c"},        // the path is lower-cased before matching
        {"/F/x", "none|/f/x"},     // a pattern with upper case never selects
        {"/zzz/Q", "none|/zzz/q"}, // no match: the whole lower-cased path
        {"/a/../a/b/./c", "AB|c"}, // cleaned first
        {"a/x", "A|x"},            // made rooted
        {"/a//x/", "A|x"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(resolve(c.path), c.want);
    }
}

TEST_F(TableFixture, MatchEndFollowsLeftmostFirst) {
    install({{"^/f|^/files", "F"}});
    EXPECT_EQ(resolve("/files/x"), "F|iles/x");
}

TEST_F(TableFixture, EmptyMatchesAndLaterStartsNeverSelect) {
    install({{"", "EMPTY"}, {"x", "X"}, {"^", "CARET"}});
    EXPECT_EQ(resolve("/x/y"), "none|/x/y"); // "x" matches at 1, not 0
}

TEST_F(TableFixture, EmptyListStillWinsWhenLongest) {
    install({{"^/", "ROOT"}, {"^/data/", nullptr}});
    EXPECT_EQ(resolve("/data/file"), "empty|file");
    EXPECT_EQ(resolve("/other"), "ROOT|other");
}

TEST_F(TableFixture, UnicodeLowerCasingAndInvalidBytes) {
    install({{"^/ä/", "AE"}});
    EXPECT_EQ(resolve("/\xC3\x84/X"), "AE|x");
    EXPECT_EQ(resolve("/\xFF"), "none|/\xEF\xBF\xBD");
}

} // namespace
} // namespace lumbra
