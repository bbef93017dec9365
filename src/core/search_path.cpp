#include "core/search_path.hpp"

#include "archives/discovery.hpp"
#include "common/file_handle.hpp"
#include "common/log.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "core/config.hpp"
#include "core/fatal.hpp"

#include <mutex>

namespace lumbra {

std::shared_mutex searchPathLock;
std::vector<CompiledSearchPath> searchPathTable;
std::unordered_map<std::string, std::shared_ptr<const SearchList>> dirCache;

namespace {

// Tables replaced by a rebuild are kept, never freed: findSearchPath hands
// out plain pointers to their lists, which must stay valid for any request
// still using them.
std::vector<std::vector<CompiledSearchPath>> retiredTables;

} // namespace

std::optional<std::string> anchoredLiteral(std::string_view match) {
    if (match.size() < 2 || match[0] != '^') {
        return std::nullopt;
    }
    const std::string_view special = "\\.+*?()|[]{}^$";
    std::string_view rest = match.substr(1);
    for (char c : rest) {
        if (c < 0x20 || c > 0x7E || special.find(c) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    return std::string(rest);
}

std::shared_ptr<const SearchList> scandir(const std::string& dir) {
    if (auto it = dirCache.find(dir); it != dirCache.end()) {
        return it->second;
    }
    auto names = listDirectory(dir);
    if (!names) {
        fatal(names.error().message);
    }
    auto list = std::make_shared<SearchList>(scanArchives(dir, *names));
    const bool archivesFound = !list->empty();
    if (!dirWhiteListRegexps.empty()) {
        // The directory itself comes after all of its archives, which shadow it.
        list->push_back(SearchPath{dir, nullptr});
    } else if (!archivesFound) {
        log::line("WARNING: directory \"" + dir + "\" ignored due to empty DirWhiteList");
    }
    std::shared_ptr<const SearchList> shared = std::move(list);
    dirCache.emplace(dir, shared);
    return shared;
}

void printSearchPath(std::string_view match, const SearchList& list) {
    log::line("Search path for \"" + std::string(match) + "\":");
    for (const auto& sp : list) {
        if (sp.isArchive()) {
            log::line(sp.path + " (" + std::to_string(sp.files->size()) + " files)");
        } else {
            log::line(sp.path);
        }
    }
    log::line("--------------------");
}

void scanSearchPaths() {
    std::unique_lock lock(searchPathLock);
    const Config& cfg = config();
    if (!searchPathTable.empty()) {
        retiredTables.push_back(std::move(searchPathTable));
    }
    searchPathTable = std::vector<CompiledSearchPath>();
    searchPathTable.reserve(cfg.SearchPaths.size());
    dirCache.clear();
    for (const auto& sp : cfg.SearchPaths) {
        auto list = std::make_shared<SearchList>();
        for (const auto& dir : sp.Search) {
            auto part = scandir(dir);
            list->insert(list->end(), part->begin(), part->end());
        }
        if (cfg.LogLevel > 0) {
            printSearchPath(sp.Match, *list);
        }
        auto compiled = Pattern::compile(sp.Match);
        if (!compiled) {
            fatal(compiled.error().message, 2);
        }
        searchPathTable.push_back(
            CompiledSearchPath{std::move(*compiled), std::move(list), anchoredLiteral(sp.Match)});
    }
}

Resolution findSearchPath(std::string_view decodedPath, std::string& buf) {
    // Clean as a rooted slash path, then lower-case. The common case (already
    // clean, rooted) skips the cleaning copy.
    buf.clear();
    if (!decodedPath.empty() && decodedPath[0] == '/' && path::isClean(decodedPath)) {
        text::appendLower(buf, decodedPath);
    } else {
        std::string rooted;
        rooted.reserve(decodedPath.size() + 1);
        rooted.push_back('/');
        rooted.append(decodedPath);
        text::appendLower(buf, path::clean(rooted));
    }
    const std::string_view p(buf);

    std::shared_lock lock(searchPathLock);
    std::size_t bestEnd = 0;
    const SearchList* chosen = nullptr;
    for (const auto& csp : searchPathTable) {
        if (csp.literalPrefix) {
            const std::size_t end = csp.literalPrefix->size();
            if (p.starts_with(*csp.literalPrefix) && end > bestEnd) {
                bestEnd = end;
                chosen = csp.search.get();
            }
            continue;
        }
        auto m = csp.match.find(p);
        if (m && m->begin == 0 && m->end > bestEnd) {
            bestEnd = m->end;
            chosen = csp.search.get();
        }
    }
    return Resolution{chosen, p.substr(bestEnd)};
}

} // namespace lumbra
