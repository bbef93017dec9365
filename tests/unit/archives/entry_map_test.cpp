// The entry map and key normalisation as the archive indexes use them.

#include "common/entry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace lumbra::test {
namespace {

PakFileEntry entryAt(std::int64_t offset) {
    PakFileEntry e;
    e.offset = offset;
    e.size = static_cast<std::uint32_t>(offset * 3);
    e.method = 8;
    return e;
}

// Plain names take a short cut; these sit on either side of it.
TEST(NormalizeName, PlainNamesAndTheirNeighbours) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case kCases[] = {
        {"Maps/E1M1.BSP", "maps/e1m1.bsp"},
        {"d000/e000000.dat", "d000/e000000.dat"},
        {"...", "..."},
        {".hidden/X", ".hidden/x"},
        {"a/.b/..c/c..", "a/.b/..c/c.."},
        {"@[`{", "@[`{"}, // the neighbours of the letter ranges stay
        {"a/./b", "a/b"},
        {"a/../b", "b"},
        {".", ""},
        {"..", ""},
        {"a/.", "a"},
        {"a/..", ""},
        {"/Abs", "abs"},
        {"trail/", "trail"},
        {"a//b", "a/b"},
        {"", ""},
        {"\xc3\x84"
         "B",
         "\xc3\xa4"
         "b"},                          // Ä
        {"caf\xe9", "caf\xef\xbf\xbd"}, // a Latin-1 byte
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalizeName(c.in), c.want);
    }
    // The result may be written over the name it came from.
    for (std::string s : {std::string("Plain/NAME"), std::string("Back\\Slash/../X")}) {
        SCOPED_TRACE(s);
        const std::string want = normalizeName(s);
        normalizeNameInto(s, s);
        EXPECT_EQ(s, want);
    }
}

// A straightforward model for ASCII names: "\\" is "/", elements split on
// "/", "." dropped, ".." removes the element before it, letters lowered.
std::string modelKey(const std::string& name) {
    std::vector<std::string> parts;
    std::string cur;
    auto flush = [&] {
        if (cur == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!cur.empty() && cur != ".") {
            parts.push_back(cur);
        }
        cur.clear();
    };
    for (char c : name) {
        if (c == '/' || c == '\\') {
            flush();
        } else {
            cur.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
        }
    }
    flush();
    std::string out;
    for (const auto& p : parts) {
        out += (out.empty() ? "" : "/") + p;
    }
    return out;
}

TEST(NormalizeName, AgreesWithAModelOnRandomAsciiNames) {
    const char alphabet[] = "aZ.//\\.@[`{09Az";
    std::uint32_t x = 99;
    for (int i = 0; i < 20000; ++i) {
        x = x * 1103515245u + 12345u;
        const std::size_t len = (x >> 16) % 30;
        std::string name;
        for (std::size_t k = 0; k < len; ++k) {
            x = x * 1103515245u + 12345u;
            name.push_back(alphabet[(x >> 16) % (sizeof alphabet - 1)]);
        }
        ASSERT_EQ(normalizeName(name), modelKey(name)) << name;
    }
}

TEST(EntryMap, LastInsertWinsAndSizeCountsDistinctKeys) {
    EntryMap m;
    EXPECT_EQ(m.find(""), nullptr);
    ASSERT_TRUE(m.insert("a", entryAt(1)));
    ASSERT_TRUE(m.insert("b", entryAt(2)));
    ASSERT_TRUE(m.insert("a", entryAt(3)));
    ASSERT_TRUE(m.insert("", entryAt(4)));
    EXPECT_EQ(m.size(), 3u);
    ASSERT_NE(m.find("a"), nullptr);
    EXPECT_EQ(m.find("a")->offset, 3);
    EXPECT_EQ(m.find("b")->offset, 2);
    EXPECT_EQ(m.find("")->offset, 4);
    EXPECT_EQ(m.find("c"), nullptr);
    EXPECT_EQ(m.find(std::string_view("a\0", 2)), nullptr);
}

// Beyond its limits a map refuses the key with an error value and stays as
// it was; the scanners pass the error on, so the archive is skipped.
TEST(EntryMap, RefusesKeysBeyondItsLimits) {
    struct Case {
        const char* name;
        EntryMap::Limits limits;
    } const kCases[] = {
        {"records", {2, 100}},
        {"key bytes", {100, 5}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EntryMap m(c.limits);
        ASSERT_TRUE(m.append("ab", entryAt(1)));
        ASSERT_TRUE(m.insert("cd", entryAt(2)));
        ASSERT_TRUE(m.insert("ab", entryAt(3))) << "replacing adds nothing";
        for (int bulk = 0; bulk < 2; ++bulk) {
            auto added = bulk == 1 ? m.append("ef", entryAt(4)) : m.insert("ef", entryAt(4));
            ASSERT_FALSE(added);
            EXPECT_EQ(added.error().message, "entry map too large");
        }
        m.index();
        EXPECT_EQ(m.size(), 2u);
        EXPECT_EQ(m.find("ef"), nullptr);
        ASSERT_NE(m.find("ab"), nullptr);
        EXPECT_EQ(m.find("ab")->offset, 3);
    }
}

// Keys of every length up to past two hash blocks, differing in one byte at
// every position, grown from an empty map, then shrunk.
TEST(EntryMap, ManyKeysOfEveryLengthStayFindable) {
    EntryMap m;
    std::map<std::string, std::int64_t> model;
    std::int64_t n = 0;
    for (std::size_t len = 0; len <= 40; ++len) {
        const std::string base(len, 'k');
        model[base] = ++n;
        ASSERT_TRUE(m.insert(base, entryAt(n)));
        for (std::size_t i = 0; i < len; ++i) {
            std::string k = base;
            k[i] = static_cast<char>('a' + i % 26);
            model[k] = ++n;
            ASSERT_TRUE(m.insert(k, entryAt(n)));
        }
    }
    // Bulk loading makes the map large enough for the big-block storage.
    for (int i = 0; i < 150000; ++i) {
        const std::string k = "d" + std::to_string(i % 1000) + "/e" + std::to_string(i) + ".dat";
        model[k] = ++n;
        ASSERT_TRUE(m.append(k, entryAt(n)));
    }
    m.index();
    // Replace some, as later duplicates in an archive do, one by one and in bulk.
    for (int i = 0; i < 150000; i += 7) {
        const std::string k = "d" + std::to_string(i % 1000) + "/e" + std::to_string(i) + ".dat";
        model[k] = ++n;
        if (i % 2 == 0) {
            ASSERT_TRUE(m.insert(k, entryAt(n)));
        } else {
            ASSERT_TRUE(m.append(k, entryAt(n)));
        }
    }
    m.shrinkToFit();
    EXPECT_EQ(m.size(), model.size());
    for (const auto& [k, v] : model) {
        const PakFileEntry* e = m.find(k);
        ASSERT_NE(e, nullptr) << k;
        ASSERT_EQ(e->offset, v) << k;
    }
    std::size_t visited = 0;
    m.forEach([&](std::string_view k, const PakFileEntry& e) {
        ++visited;
        auto it = model.find(std::string(k));
        ASSERT_NE(it, model.end());
        EXPECT_EQ(e.offset, it->second);
    });
    EXPECT_EQ(visited, model.size());
    EXPECT_EQ(m.find("d1/e150001.dat"), nullptr);
}

// Duplicates inside one bulk load and against entries already indexed: the
// last one wins, each key is kept once (first position, latest entry), and
// the keys of the dropped records are gone from forEach.
TEST(EntryMap, BulkLoadKeepsTheLastOfEqualKeys) {
    EntryMap m;
    ASSERT_TRUE(m.insert("early", entryAt(1)));
    std::vector<std::pair<std::string, std::int64_t>> appended;
    std::int64_t n = 100;
    for (int i = 0; i < 5000; ++i) {
        appended.emplace_back("k" + std::to_string(i), ++n);
        if (i % 10 == 3) {
            appended.emplace_back("k" + std::to_string(i / 2), ++n); // a later duplicate
        }
        if (i == 2500) {
            appended.emplace_back("early", ++n);
        }
    }
    for (const auto& [k, v] : appended) {
        ASSERT_TRUE(m.append(k, entryAt(v)));
    }
    EXPECT_EQ(m.size(), 1u); // not yet indexed
    m.index();

    std::map<std::string, std::int64_t> last;
    std::vector<std::string> firstOrder = {"early"};
    last["early"] = 1;
    for (const auto& [k, v] : appended) {
        if (last.find(k) == last.end()) {
            firstOrder.push_back(k);
        }
        last[k] = v;
    }
    ASSERT_EQ(m.size(), last.size());
    for (const auto& [k, v] : last) {
        ASSERT_NE(m.find(k), nullptr) << k;
        EXPECT_EQ(m.find(k)->offset, v) << k;
    }
    std::vector<std::string> seen;
    m.forEach([&](std::string_view k, const PakFileEntry&) { seen.emplace_back(k); });
    EXPECT_EQ(seen, firstOrder);
}

} // namespace
} // namespace lumbra::test
