#include "core/handler.hpp"

#include "archives/place.hpp"
#include "common/interval_gate.hpp"
#include "common/log.hpp"
#include "core/config.hpp"
#include "core/content_types.hpp"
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

    const PlaceRequest request{.blacklisted = blacklisted, .whitelisted = whitelisted};
    for (const auto& place : *res.list) {
        PlaceAnswer found = place->open(remainder, request);
        if (found.kind == PlaceAnswer::Kind::NotHere) {
            continue;
        }
        if (found.kind == PlaceAnswer::Kind::Unavailable) {
            answerUnavailable(w, found.error);
            return;
        }
        w.header().set("Content-Type", contentTypeOf(remainder, *table));
        if (!found.entry) {
            http::serveContent(w, r, std::move(found.file),
                               {.validators = cfg.Validators, .cacheControl = cfg.CacheControl});
            return;
        }
        std::optional<FileIdentity> archive;
        if (entryOptions.validators) {
            archive = found.identity;
        }
        if (withBody) {
            w.body().setFile(std::move(found.file));
        }
        deliverEntry(*found.entry, w, r, ae, entryOptions, archive);
        return;
    }
    w.writeHeader(404);
}

} // namespace lumbra
