#pragma once

// The search-path table: which ordered list of places serves a request
// path, and under which remainder. One table is in use at a time; a reload
// builds a whole new one beside it and swaps it in, and requests that took
// the old one finish on it.

#include "archives/place.hpp"
#include "core/config.hpp"
#include "core/content_types.hpp"
#include "core/patterns.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumbra {

struct CompiledSearchPath {
    Pattern match;
    std::shared_ptr<const SearchList> search;
    // Set when `match` is "^" and plain text: the match is then that prefix,
    // found without running the expression.
    std::optional<std::string> literalPrefix{};
};

// Everything a request reads that a reload may change: the configuration
// the table was built from, its compiled patterns, and the search paths.
struct SearchPathTable {
    Config config;
    CompiledPatterns patterns;
    ContentTypeTable contentTypes; // from config.ContentTypes
    std::vector<CompiledSearchPath> paths;
};

// The table in use: one shared lock and one reference per request. Null
// before start-up has built one. A table stays alive while any request
// holds it.
std::shared_ptr<const SearchPathTable> currentSearchPathTable() noexcept;
void installSearchPathTable(std::shared_ptr<const SearchPathTable> table) noexcept;

// Directory text -> its places; one build scans each directory once.
using DirCache = std::unordered_map<std::string, std::shared_ptr<const SearchList>>;

// The table built, or why not (a directory that can't be listed, status 1,
// located at "SearchPaths[i].Search[j]";
// an invalid Match pattern, status 2, located at "SearchPaths[i].Match").
struct TableBuild {
    std::shared_ptr<const SearchPathTable> table;
    ConfigFault fault;
};

// Scans every configured directory and indexes every archive, in
// configuration order, printing each search path's listing when
// `printListing` is set. Never ends the process; touches no shared state,
// so it runs beside requests served from the table in use.
TableBuild buildSearchPathTable(LoadedConfig loaded, bool printListing);

// Start-up: builds the table (listing when LogLevel > 0) and installs it; a
// failure ends the process with its message and status.
void scanSearchPaths(LoadedConfig loaded);

// One configured directory's places: its archives in priority order, then
// the directory itself when `directoryServed` (DirWhiteList is set). Cached
// by directory text in `dirCache`.
Result<std::shared_ptr<const SearchList>> scandir(const std::string& dir, bool directoryServed,
                                                  DirCache& dirCache);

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
// of `table` whose match at position 0 is longest (earlier wins ties). The
// list lives as long as the table.
Resolution findSearchPath(const SearchPathTable& table, std::string_view decodedPath,
                          std::string& buf);

} // namespace lumbra
