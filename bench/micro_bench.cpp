// Per-call cost of the functions every request runs through: search path
// choice, key normalisation, entry lookup, request head parsing and the
// pieces of the response head (status text, Date, header fields).

#include "archives/archive_place.hpp"
#include "common/entry.hpp"
#include "core/patterns.hpp"
#include "core/search_path.hpp"
#include "http/date_cache.hpp"
#include "http/response_writer.hpp"
#include "http1/http1_parser.hpp"
#include "http1/status_text.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace lumbra;

// Names shaped like the benchmark content: "s/00042-word.txt".
std::vector<std::string> makeNames(std::size_t n) {
    std::vector<std::string> names;
    names.reserve(n);
    char buf[64];
    for (std::size_t i = 0; i < n; ++i) {
        // The width of five is a minimum, so index 42 gives "s/00042-item.txt" and 999999 simply
        // gets six digits; names stay distinct for the largest set used below.
        std::snprintf(buf, sizeof buf, "s/%05zu-item%s", i, i % 2 == 0 ? ".txt" : ".bin");
        names.emplace_back(buf);
    }
    return names;
}

SearchPathTable& searchPaths() {
    static SearchPathTable table;
    return table;
}

// The benchmark library calls a benchmark function several times, once per argument and again
// while it settles on an iteration count. The flag keeps the table at three entries; without it
// each call would lengthen the list being searched.
void installSearchPaths() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    for (const char* match : {"^/pak/", "^/pkz/", "^/zip/"}) {
        auto compiled = Pattern::compile(match);
        if (!compiled) {
            std::abort();
        }
        auto list = std::make_shared<SearchList>();
        // Each pattern gets one place with an empty entry map, because choosing the path is what
        // is measured, not finding an entry.
        list->push_back(std::make_shared<const ArchivePlace>("/srv/x", std::make_shared<EntryMap>(),
                                                             FileIdentity{}));
        searchPaths().paths.push_back(
            CompiledSearchPath{std::move(*compiled), std::move(list), anchoredLiteral(match)});
    }
}

void BM_findSearchPath(benchmark::State& state) {
    installSearchPaths();
    const std::string clean = "/zip/s/00042-Item.TXT";
    // By the usual dot-segment rules this comes down to the same path as the clean one: "//" and
    // "/./" collapse, and "x/.." cancels out.
    const std::string dirty = "/zip//s/./x/../00042-Item.TXT";
    const std::string& in = state.range(0) == 0 ? clean : dirty;
    // Declared outside the loop so that its capacity can be reused from one iteration to the next,
    // leaving the first allocation out of the steady cost.
    std::string buf;
    for (auto _ : state) {
        auto r = findSearchPath(searchPaths(), in, buf);
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(state.range(0) == 0 ? "clean path" : "path needing cleaning");
}
BENCHMARK(BM_findSearchPath)->Arg(0)->Arg(1);

void BM_normalizeName(benchmark::State& state) {
    const std::string plain = "Sound/Door-Knock.WAV";
    // Without the C++ escapes this is Sound\..\Sound\.\Door-Knock.WAV, which resolves to the same
    // two components as the plain name.
    const std::string messy = "Sound\\..\\Sound\\.\\Door-Knock.WAV";
    const std::string& in = state.range(0) == 0 ? plain : messy;
    std::string out;
    for (auto _ : state) {
        normalizeNameInto(out, in);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_normalizeName)->Arg(0)->Arg(1);

void BM_EntryMapFind(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto names = makeNames(n);
    EntryMap map;
    for (std::size_t i = 0; i < n; ++i) {
        (void)map.append(names[i], PakFileEntry{static_cast<std::int64_t>(i), 1, 0, 0, 0, 0});
    }
    // Indexing comes after the last append and before the first find, and stays outside the timed
    // loop.
    map.index();
    std::size_t i = 0;
    for (auto _ : state) {
        const std::optional<PakFileEntry> e = map.find(names[i]);
        benchmark::DoNotOptimize(e);
        // Strides through the names instead of walking them in order, which would flatter the
        // caches. 7919 is prime and divides neither 2000 nor 1000000, so every name is visited
        // before one repeats: with 2000 names the indexes run 0, 1919, 1838.
        i = (i + 7919) % n;
    }
}
BENCHMARK(BM_EntryMapFind)->Arg(2000)->Arg(1000000);

void BM_EntryMapMiss(benchmark::State& state) {
    auto names = makeNames(2000);
    EntryMap map;
    for (const auto& name : names) {
        (void)map.append(name, PakFileEntry{});
    }
    map.index();
    // The generated names stop at "s/01999-item.bin", so this one cannot be present, though it
    // shares their prefix and ending.
    const std::string absent = "s/99999-absent.txt";
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(absent));
    }
}
BENCHMARK(BM_EntryMapMiss);

void BM_parseRequestHead(benchmark::State& state) {
    const std::string req = "GET /pak/s/00042-item.txt HTTP/1.1\r\n"
                            "Host: 127.0.0.1:8080\r\n"
                            "User-Agent: bench\r\n"
                            "Accept-Encoding: gzip\r\n"
                            "\r\n";
    http::RequestParser parser;
    http::RequestHead head;
    for (auto _ : state) {
        // Parser and head are reused across iterations, so the state left by the previous complete
        // request has to be dropped first.
        parser.reset();
        auto r = parser.parse(req, head);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_parseRequestHead);

// What a handler and the connection do for the head of a small answer.
void BM_responseHead(benchmark::State& state) {
    http::Fields fields;
    std::string out;
    for (auto _ : state) {
        fields.clear();
        fields.set("Content-Type", "application/octet-stream");
        fields.set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
        // Clearing, not recreating, the string lets later iterations build the head in storage it
        // already has.
        out.clear();
        out.append("HTTP/1.1 200 ");
        out.append(http::statusText(200));
        out.append("\r\n");
        fields.forEach([&](std::string_view name, std::string_view value) {
            out.append(name).append(": ").append(value).append("\r\n");
        });
        out.append("Content-Length: 4096\r\nDate: ");
        out.append(http::httpDateNow());
        out.append("\r\n\r\n");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_responseHead);

void BM_httpDateNow(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(http::httpDateNow());
    }
}
BENCHMARK(BM_httpDateNow);

} // namespace

BENCHMARK_MAIN();
