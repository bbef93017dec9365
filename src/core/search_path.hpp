#pragma once

// The search-path table: which ordered list of places serves a request
// path, and under which remainder.

#include "common/entry.hpp"
#include "core/patterns.hpp"

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumbra {

using SearchList = std::vector<SearchPath>;

struct CompiledSearchPath {
    Pattern match;
    std::shared_ptr<const SearchList> search;
    // Set when `match` is "^" and plain text: the match is then that prefix,
    // found without running the expression.
    std::optional<std::string> literalPrefix{};
};

extern std::shared_mutex searchPathLock;
extern std::vector<CompiledSearchPath> searchPathTable;
extern std::unordered_map<std::string, std::shared_ptr<const SearchList>> dirCache;

// Builds the table from the configuration (exclusive lock held throughout).
void scanSearchPaths();

// One configured directory's places: its archives in priority order, then
// the directory itself when DirWhiteList is set. Cached by directory text.
std::shared_ptr<const SearchList> scandir(const std::string& dir);

// The start-up listing of one search path.
void printSearchPath(std::string_view match, const SearchList& list);

// "^/pak/" -> "/pak/": the text a Match expression that is "^" followed by
// printable ASCII without special characters always matches at position 0;
// nullopt for any other expression.
std::optional<std::string> anchoredLiteral(std::string_view match);

struct Resolution {
    const SearchList* list = nullptr; // null when no search path matched
    std::string_view remainder;       // a view into the caller's buffer
};

// Cleans and lower-cases `decodedPath` into `buf`, then picks the search path
// whose match at position 0 is longest (earlier wins ties). Lists stay valid
// for the life of the process.
Resolution findSearchPath(std::string_view decodedPath, std::string& buf);

} // namespace lumbra
