/*
 * Builds the table that maps request paths to ordered lists of archives and directories, publishes
 * it, and answers lookups against it. A build scans the configured directories through a cache of
 * its own, joins the results per search path and compiles the match patterns. The finished table
 * is put in use by swapping one global pointer under a lock. A request copies that pointer first,
 * then looks up its path without holding the lock.
 */
#include "core/search_path.hpp"

#include "archives/discovery.hpp"
#include "common/file_handle.hpp"
#include "common/log.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "core/config.hpp"
#include "core/directory_place.hpp"
#include "core/fatal.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace lumbra {

namespace {

// Taken shared by every request for as long as it takes to copy the pointer,
// exclusively by a reload for as long as it takes to swap it.
std::shared_mutex searchPathLock;
std::shared_ptr<const SearchPathTable> searchPathTable;

} // namespace

std::shared_ptr<const SearchPathTable> currentSearchPathTable() noexcept {
    // The returned copy is made before the lock is released, so the reference count goes up while
    // no swap can run.
    std::shared_lock lock(searchPathLock);
    return searchPathTable;
}

void installSearchPathTable(std::shared_ptr<const SearchPathTable> table) noexcept {
    {
        std::unique_lock lock(searchPathLock);
        searchPathTable.swap(table);
    }
    // The old table (now in `table`) is released here, outside the lock, or
    // by the last request still on it.
}

std::optional<std::string> anchoredLiteral(std::string_view match) {
    // A bare "^" gets no literal either: its prefix would be empty.
    if (match.size() < 2 || match[0] != '^') {
        return std::nullopt;
    }
    // Any of these can change what the expression matches, so "^/a.b/" stays with the regular
    // expression, where the dot matches more than a dot.
    const std::string_view special = "\\.+*?()|[]{}^$";
    std::string_view rest = match.substr(1);
    for (char c : rest) {
        if (c < 0x20 || c > 0x7E || special.find(c) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    return std::string(rest);
}

Result<std::shared_ptr<const SearchList>> scandir(const std::string& dir, bool directoryServed,
                                                  DirCache& dirCache) {
    // Keyed by the exact text, so two spellings of one directory are scanned separately.
    if (auto it = dirCache.find(dir); it != dirCache.end()) {
        return it->second;
    }
    auto names = listDirectory(dir);
    if (!names) {
        return std::move(names).error();
    }
    auto list = std::make_shared<SearchList>(scanArchives(dir, *names));
    // Read before the directory itself is appended, which would make the list non-empty in any
    // case.
    const bool archivesFound = !list->empty();
    if (directoryServed) {
        // The directory itself comes after all of its archives, which shadow it.
        list->push_back(std::make_shared<const DirectoryPlace>(dir));
    } else if (!archivesFound) {
        // Not a failure: the empty list is cached and returned like any other, so the warning
        // appears once per build however many search paths name the directory.
        log::line("WARNING: directory \"" + dir + "\" ignored due to empty DirWhiteList");
    }
    std::shared_ptr<const SearchList> shared = std::move(list);
    dirCache.emplace(dir, shared);
    return shared;
}

void printSearchPath(std::string_view match, const SearchList& list) {
    log::line("Search path for \"" + std::string(match) + "\":");
    for (const auto& place : list) {
        if (const auto entries = place->entries()) {
            log::line(place->path() + " (" + std::to_string(*entries) + " files)");
        } else {
            log::line(place->path());
        }
    }
    log::line("--------------------");
}

TableBuild buildSearchPathTable(LoadedConfig loaded, bool printListing) {
    TableBuild out;
    auto table = std::make_shared<SearchPathTable>();
    table->config = std::move(loaded.config);
    table->patterns = std::move(loaded.patterns);
    if (auto types = ContentTypeTable::build(table->config.ContentTypes); types) {
        table->contentTypes = std::move(*types); // checked with the configuration
    }
    // Refers to the table's own copy, because `loaded.config` has been moved from by now.
    const Config& cfg = table->config;
    const bool directoryServed = !table->patterns.dirWhiteListRegexps.empty();
    DirCache dirCache;
    table->paths.reserve(cfg.SearchPaths.size());
    for (std::size_t i = 0; i < cfg.SearchPaths.size(); ++i) {
        const ConfigSearchPath& sp = cfg.SearchPaths[i];
        auto list = std::make_shared<SearchList>();
        for (std::size_t j = 0; j < sp.Search.size(); ++j) {
            auto part = scandir(sp.Search[j], directoryServed, dirCache);
            if (!part) {
                // Indexes count from zero: the second directory of the first search path is
                // reported as "SearchPaths[0].Search[1]". `out.table` stays null, which is how
                // callers recognise a failure.
                out.fault = ConfigFault{part.error().message, 1,
                                        "SearchPaths[" + std::to_string(i) + "].Search[" +
                                            std::to_string(j) + "]"};
                return out;
            }
            // Appended to a list of this search path's own; the cached one stays unchanged for
            // other search paths naming the same directory.
            list->insert(list->end(), (*part)->begin(), (*part)->end());
        }
        // Printed before the pattern is compiled, so a search path with an invalid Match is still
        // listed ahead of its error.
        if (printListing) {
            printSearchPath(sp.Match, *list);
        }
        auto compiled = Pattern::compile(sp.Match);
        if (!compiled) {
            out.fault = ConfigFault{compiled.error().message, 2,
                                    "SearchPaths[" + std::to_string(i) + "].Match"};
            return out;
        }
        table->paths.push_back(
            CompiledSearchPath{std::move(*compiled), std::move(list), anchoredLiteral(sp.Match)});
    }
    out.table = std::move(table);
    return out;
}

void scanSearchPaths(LoadedConfig loaded) {
    // Read before `loaded` is moved into the build.
    const bool printListing = loaded.config.LogLevel > 0;
    TableBuild built = buildSearchPathTable(std::move(loaded), printListing);
    if (!built.table) {
        fatal(built.fault.message, built.fault.status);
    }
    installSearchPathTable(std::move(built.table));
}

Resolution findSearchPath(const SearchPathTable& table, std::string_view decodedPath,
                          std::string& buf) {
    // Clean as a rooted slash path, then lower-case. The common case (already
    // clean, rooted) skips the cleaning copy.
    buf.clear();
    if (!decodedPath.empty() && decodedPath[0] == '/' && path::isClean(decodedPath)) {
        text::appendLower(buf, decodedPath);
    } else {
        // An empty path comes this way too and is cleaned as "/".
        std::string rooted;
        rooted.reserve(decodedPath.size() + 1);
        rooted.push_back('/');
        rooted.append(decodedPath);
        text::appendLower(buf, path::clean(rooted));
    }
    // Taken only once `buf` is complete, since appending could move the text. The remainder points
    // into it as well, so the caller must leave `buf` alone while using the result.
    const std::string_view p(buf);

    // Starting at 0 with a strict comparison means a match of no characters never wins. For
    // "/pak/ut/a.utx", the prefixes "/pak/" and "/pak/ut/" end at 5 and 8, so the second is chosen
    // and "a.utx" remains.
    std::size_t bestEnd = 0;
    const SearchList* chosen = nullptr;
    for (const auto& csp : table.paths) {
        if (csp.literalPrefix) {
            const std::size_t end = csp.literalPrefix->size();
            if (p.starts_with(*csp.literalPrefix) && end > bestEnd) {
                bestEnd = end;
                chosen = csp.search.get();
            }
            continue;
        }
        auto m = csp.match.find(p);
        // An expression without "^" may match further along the path; such a match doesn't count.
        if (m && m->begin == 0 && m->end > bestEnd) {
            bestEnd = m->end;
            chosen = csp.search.get();
        }
    }
    // Without a match `bestEnd` is still 0, so the remainder is the whole cleaned path.
    return Resolution{chosen, p.substr(bestEnd)};
}

} // namespace lumbra
