#include "core/handler.hpp"

#include "archives/refresh.hpp"
#include "common/file_handle.hpp"
#include "common/interval_gate.hpp"
#include "common/log.hpp"
#include "core/config.hpp"
#include "core/content_types.hpp"
#include "core/dir_lookup.hpp"
#include "core/patterns.hpp"
#include "core/search_path.hpp"
#include "delivery/content_coding.hpp"
#include "http/static_content.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumbra {

void closeWithError(http::ResponseWriter& w, const http::Request& r, int code) {
    if (r.atLeast11()) {
        w.header().set("Connection", "close");
    }
    w.writeHeader(code);
}

namespace {

// Seconds a client is asked to wait after a 503.
constexpr std::string_view kRetryAfter = "5";

// The server ran short of descriptors or memory, or the disk failed: the
// entry may well be there, so the answer is "not now", never "not here",
// and nothing may cache it. Logged once a second at most, however many
// requests meet it.
void answerUnavailable(http::ResponseWriter& w, const Error& e) {
    static IntervalGate logGate(1000000000);
    if (logGate.pass()) {
        log::line("ERROR: " + e.message + " (answered 503)");
    }
    w.header().set("Retry-After", kRetryAfter);
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(503);
}

bool firstElementIsDotDot(std::string_view remainder) {
    std::size_t i = 0;
    while (i < remainder.size() && remainder[i] == '/') {
        ++i;
    }
    std::string_view rest = remainder.substr(i);
    return rest.substr(0, 2) == ".." && (rest.size() == 2 || rest[2] == '/');
}

// `ContentTypes` by the name's extension, else `ContentType`.
std::string_view contentTypeOf(std::string_view remainder, const SearchPathTable& table) noexcept {
    const std::string_view listed = table.contentTypes.find(remainder);
    return listed.empty() ? std::string_view(table.config.ContentType) : listed;
}

} // namespace

void handler(http::ResponseWriter& w, const http::Request& r) {
    if (r.path.find('\\') != std::string_view::npos) {
        closeWithError(w, r, 403);
        return;
    }
    // The table in use when the request began serves all of it, even when a
    // reload swaps in another meanwhile.
    const std::shared_ptr<const SearchPathTable> table = currentSearchPathTable();
    const CompiledPatterns& patterns = table->patterns;
    // An empty expression matches every Referer, present or not.
    if (!patterns.refererCheckRegexp.text().empty() &&
        !patterns.refererCheckRegexp.matches(r.header("Referer").value_or(std::string_view{}))) {
        closeWithError(w, r, 403);
        return;
    }

    thread_local std::string pathBuf;
    const Resolution res = findSearchPath(*table, r.path, pathBuf);
    if (res.list == nullptr || res.remainder.empty()) {
        w.writeHeader(404);
        return;
    }
    const std::string_view remainder = res.remainder;
    const bool blacklisted = matchRegexpList(patterns.pakBlackListRegexps, remainder);
    const bool whitelisted = matchRegexpList(patterns.dirWhiteListRegexps, remainder);
    if (blacklisted && !whitelisted) {
        w.writeHeader(404);
        return;
    }
    const AcceptEncoding ae = parseAcceptEncoding(r);
    const bool withBody = !r.isHead();
    const Config& cfg = table->config;
    EntryOptions entryOptions;
    entryOptions.validators = cfg.Validators;
    entryOptions.ranges = cfg.ArchiveRanges;
    entryOptions.cacheControl = cfg.CacheControl;

    for (const SearchPath& sp : *res.list) {
        if (sp.isArchive()) {
            if (blacklisted) {
                continue;
            }
            CurrentIndex index = currentIndex(sp);
            std::optional<PakFileEntry> entry = index.files->find(remainder);
            if (!entry) {
                // A name the archive gained since it was indexed.
                if (sp.refresh == nullptr ||
                    !sp.refresh->checkAfterMiss(sp, *index.identity, index.failed)) {
                    continue;
                }
                index = currentIndex(sp);
                entry = index.files->find(remainder);
                if (!entry) {
                    continue;
                }
            }
            // Reopened for every request: a deleted archive is skipped, and
            // one that is no longer a regular file (a FIFO would block the
            // worker) is skipped. One that is not the file the index was
            // made from is answered from an index of the file now there.
            FileIdentity opened;
            auto file = FileHandle::openRegular(sp.path, opened);
            if (!file) {
                if (isResourceError(file.error())) {
                    answerUnavailable(w, file.error());
                    return;
                }
                continue;
            }
            if (opened != *index.identity && sp.refresh != nullptr) {
                entry = sp.refresh->find(sp, opened, remainder);
                if (!entry) {
                    continue;
                }
            }
            std::optional<FileIdentity> archive;
            if (entryOptions.validators) {
                archive = opened;
            }
            if (withBody) {
                w.body().setFile(std::move(*file));
            }
            w.header().set("Content-Type", contentTypeOf(remainder, *table));
            if (entryOptions.any()) {
                deliverEntry(*entry, w, r, ae, entryOptions, archive);
                return;
            }
            deliverEntry(*entry, w, ae, withBody);
            return;
        }
        if (!whitelisted || firstElementIsDotDot(remainder)) {
            continue;
        }
        auto file = openInDirectory(sp.path, remainder);
        if (!file) {
            if (isResourceError(file.error())) {
                answerUnavailable(w, file.error());
                return;
            }
            continue;
        }
        w.header().set("Content-Type", contentTypeOf(remainder, *table));
        http::serveContent(w, r, std::move(*file),
                           {.validators = cfg.Validators, .cacheControl = cfg.CacheControl});
        return;
    }
    w.writeHeader(404);
}

} // namespace lumbra
