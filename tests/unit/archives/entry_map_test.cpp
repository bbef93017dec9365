// The entry map and key normalisation as the archive indexes use them.

#include "common/entry.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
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

// An entry that takes the compact form: a 32-bit offset and a size only.
PakFileEntry compactAt(std::int64_t offset) {
    PakFileEntry e;
    e.offset = offset;
    e.size = static_cast<std::uint32_t>(offset + 5);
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
    EXPECT_FALSE(m.find(""));
    ASSERT_TRUE(m.insert("a", entryAt(1)));
    ASSERT_TRUE(m.insert("b", entryAt(2)));
    ASSERT_TRUE(m.insert("a", entryAt(3)));
    ASSERT_TRUE(m.insert("", entryAt(4)));
    EXPECT_EQ(m.size(), 3u);
    ASSERT_TRUE(m.find("a"));
    EXPECT_EQ(m.find("a")->offset, 3);
    EXPECT_EQ(m.find("b")->offset, 2);
    EXPECT_EQ(m.find("")->offset, 4);
    EXPECT_FALSE(m.find("c"));
    EXPECT_FALSE(m.find(std::string_view("a\0", 2)));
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
        ASSERT_TRUE(m.insert("ab", compactAt(3))) << "replacing adds nothing, in another form too";
        for (int bulk = 0; bulk < 2; ++bulk) {
            auto added = bulk == 1 ? m.append("ef", entryAt(4)) : m.insert("ef", entryAt(4));
            ASSERT_FALSE(added);
            EXPECT_EQ(added.error().message, "entry map too large");
        }
        m.index();
        EXPECT_EQ(m.size(), 2u);
        EXPECT_FALSE(m.find("ef"));
        ASSERT_TRUE(m.find("ab"));
        EXPECT_EQ(m.find("ab")->offset, 3);
    }
}

// Entries come back exactly as stored, in the compact form and in the full
// one and on either side of the line between them, under keys whose length
// takes one, two and three bytes to record; replacing an entry may change
// its form either way, one by one and in bulk.
TEST(EntryMap, EntriesOfBothFormsRoundTrip) {
    const auto make = [](std::int64_t offset, std::uint32_t size, std::uint32_t crc,
                         std::uint32_t len, std::uint32_t mtime, std::uint16_t method) {
        PakFileEntry e;
        e.offset = offset;
        e.size = size;
        e.filecrc = crc;
        e.filelen = len;
        e.mtime = mtime;
        e.method = method;
        return e;
    };
    // In order, so that the next one replaces each: compact by compact,
    // compact by full, full by full, and at the end full by compact.
    const PakFileEntry kEntries[] = {
        make(0, 0, 0, 0, 0, 0),                            // compact
        make(UINT32_MAX, UINT32_MAX, 0, 0, 0, 0),          // compact, the largest
        make(std::int64_t{UINT32_MAX} + 1, 1, 0, 0, 0, 0), // full: a wider offset
        make(INT64_MAX, 2, 0, 0, 0, 0),
        make(-1, 3, 0, 0, 0, 0),
        make(5, 6, 1, 0, 0, 0), // full: one more field set
        make(5, 6, 0, 1, 0, 0),
        make(5, 6, 0, 0, 1, 0),
        make(5, 6, 0, 0, 0, 1),
        make(1, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT16_MAX),
    };
    const std::size_t n = std::size(kEntries);
    const std::size_t kKeyLengths[] = {1, 31, 32, 4095, 4096, 70000};
    for (int bulk = 0; bulk < 2; ++bulk) {
        SCOPED_TRACE(bulk == 1 ? "append" : "insert");
        EntryMap m;
        std::map<std::string, PakFileEntry> want;
        for (int round = 0; round < 2; ++round) { // the second round replaces every entry
            for (const std::size_t len : kKeyLengths) {
                for (std::size_t j = 0; j < n; ++j) {
                    std::string key(len - 1, 'k');
                    key.push_back(static_cast<char>('a' + j));
                    const PakFileEntry& e = kEntries[(j + round) % n];
                    want[key] = e;
                    ASSERT_TRUE(bulk == 1 ? m.append(key, e) : m.insert(key, e));
                }
            }
            m.index();
        }
        m.shrinkToFit();
        ASSERT_EQ(m.size(), want.size());
        for (const auto& [k, e] : want) {
            EXPECT_EQ(m.find(k), e) << k.size() << " " << k.back();
        }
        std::map<std::string, PakFileEntry> listed;
        m.forEach([&](std::string_view k, const PakFileEntry& e) {
            EXPECT_TRUE(listed.emplace(k, e).second) << "listed twice: " << k;
        });
        EXPECT_EQ(listed, want);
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
        const std::optional<PakFileEntry> e = m.find(k);
        ASSERT_TRUE(e) << k;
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
    EXPECT_FALSE(m.find("d1/e150001.dat"));
}

// Duplicates inside one bulk load and against entries already indexed, in
// either form: the last one wins, and forEach lists each key once.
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
    const auto entryFor = [](std::int64_t v) { return v % 3 == 0 ? compactAt(v) : entryAt(v); };
    for (const auto& [k, v] : appended) {
        ASSERT_TRUE(m.append(k, entryFor(v)));
    }
    EXPECT_EQ(m.size(), 1u); // not yet indexed
    m.index();

    std::map<std::string, PakFileEntry> last;
    last["early"] = entryAt(1);
    for (const auto& [k, v] : appended) {
        last[k] = entryFor(v);
    }
    ASSERT_EQ(m.size(), last.size());
    for (const auto& [k, e] : last) {
        EXPECT_EQ(m.find(k), e) << k;
    }
    std::map<std::string, PakFileEntry> listed;
    m.forEach([&](std::string_view k, const PakFileEntry& e) {
        EXPECT_TRUE(listed.emplace(k, e).second) << "listed twice: " << k;
    });
    EXPECT_EQ(listed, last);
}

} // namespace
} // namespace lumbra::test
