#pragma once

// Compiled patterns and the process-wide search-path table, as the core
// tests set them up. Header-only: only the core tests, which link the core
// module, include it.

#include "core/patterns.hpp"
#include "core/search_path.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbra::test {

// `text` compiled; a compile error fails the test and gives an empty pattern.
inline Pattern compiledPattern(std::string_view text) {
    auto p = Pattern::compile(text);
    EXPECT_TRUE(p) << p.error().message;
    return p ? std::move(*p) : Pattern{};
}

// One row of the table: its Match expression and its places in order.
struct TableRow {
    std::string match;
    SearchList places;
};

// Makes `rows` the search-path table, in order. With `literalShortcut`, rows
// whose expression is plain anchored text match without running it, as
// scanSearchPaths sets them up.
inline void installTable(const std::vector<TableRow>& rows, bool literalShortcut = false) {
    std::unique_lock lock(searchPathLock);
    searchPathTable.clear();
    for (const auto& row : rows) {
        searchPathTable.push_back(CompiledSearchPath{
            compiledPattern(row.match), std::make_shared<const SearchList>(row.places),
            literalShortcut ? anchoredLiteral(row.match) : std::optional<std::string>()});
    }
}

inline void clearTable() {
    std::unique_lock lock(searchPathLock);
    searchPathTable.clear();
}

} // namespace lumbra::test
