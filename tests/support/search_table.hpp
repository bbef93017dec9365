#pragma once

// Compiled patterns and search-path tables, as the core tests set them up. Header-only: only the
// core tests, which link the core module, include it.

#include "core/patterns.hpp"
#include "core/search_path.hpp"

#include <gtest/gtest.h>

#include <memory>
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

// A search-path table of `rows`, in order, with `patterns` and a default
// configuration. With `literalShortcut`, rows whose expression is plain
// anchored text match without running it, as a real table build sets them up.
inline std::shared_ptr<SearchPathTable> makeTable(const std::vector<TableRow>& rows,
                                                  bool literalShortcut = false,
                                                  CompiledPatterns patterns = {}) {
    auto table = std::make_shared<SearchPathTable>();
    table->patterns = std::move(patterns);
    for (const auto& row : rows) {
        table->paths.push_back(CompiledSearchPath{
            compiledPattern(row.match), std::make_shared<const SearchList>(row.places),
            literalShortcut ? anchoredLiteral(row.match) : std::optional<std::string>()});
    }
    return table;
}

// Makes such a table the one in use.
inline void installTable(const std::vector<TableRow>& rows, bool literalShortcut = false,
                         CompiledPatterns patterns = {}) {
    installSearchPathTable(makeTable(rows, literalShortcut, std::move(patterns)));
}

inline void clearTable() {
    installSearchPathTable(std::make_shared<SearchPathTable>());
}

} // namespace lumbra::test
