/*
 * Answers /healthz, /metrics and /reload over HTTP on a listener with its own worker pool and
 * thread. startAdminListener sets up the router, pool, listener and thread, and stopAdminListener
 * ends them; both reach them through one object that lives as long as the process. adminHandler
 * picks the answer by path: metrics are gathered anew for each request, and a reload is handed to
 * the registered Reloader. Two atomics, the stopping flag and the reloader pointer, pass state
 * from the rest of the process to the handler.
 */
#include "core/admin.hpp"

#include "archives/place.hpp"
#include "common/file_handle.hpp"
#include "common/log.hpp"
#include "common/metrics.hpp"
#include "core/fatal.hpp"
#include "core/reload.hpp"
#include "core/search_path.hpp"
#include "http/router.hpp"
#include "platform/descriptors.hpp"
#include "platform/process.hpp"
#include "server/server.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace lumbra {
namespace {

// Relaxed order is enough for this flag, since no other data is published through it.
std::atomic<bool> gStopping{false};

// The listener is opened with the router's address and the pool, and the thread runs the listener,
// so all of them must stay in place while it serves.
struct AdminServer {
    http::Router router;
    std::unique_ptr<http::WorkerPool> pool;
    std::unique_ptr<http::Listener> listener;
    std::thread thread;
};

// Never destroyed: the process may end while its threads still run.
AdminServer& adminServer() {
    static AdminServer* s = new AdminServer();
    return *s;
}

// How long admin connections may take to finish once the service stopped.
constexpr std::chrono::seconds kAdminGrace{1};

// Writes one sample line: name x, labels result="ok" and value 3 give x{result="ok"} 3. Empty
// labels leave out the braces.
void appendSample(std::string& out, std::string_view name, std::string_view labels,
                  std::uint64_t value) {
    out.append(name);
    if (!labels.empty()) {
        out.push_back('{');
        out.append(labels);
        out.push_back('}');
    }
    out.push_back(' ');
    out.append(std::to_string(value));
    out.push_back('\n');
}

// In the Prometheus text format these two lines belong once to each metric, ahead of its samples,
// so callers write the header first and then every labelled sample.
void appendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Label values are written as they are: every value here is a listener
// name, a protocol name, a number or a fixed word.
std::string label(std::string_view name, std::string_view value) {
    std::string s(name);
    s.append("=\"").append(value).append("\"");
    return s;
}

struct IndexCounts {
    std::uint64_t archives = 0;
    std::uint64_t entries = 0;
};

// Every archive of the table once, however many lists name it, with the
// entries of its current index.
IndexCounts indexCounts() {
    IndexCounts c;
    std::unordered_set<const void*> seen;
    // The shared_ptr keeps this table alive through the loops even if another one becomes current
    // meanwhile.
    const std::shared_ptr<const SearchPathTable> table = currentSearchPathTable();
    if (table == nullptr) {
        return c;
    }
    for (const auto& csp : table->paths) {
        for (const auto& place : *csp.search) {
            const auto entries = place->entries();
            // The place's address is its identity, and insert reports true only the first time, so
            // a place named by two lists counts once. A place without an entry count is left out
            // of both totals.
            if (entries && seen.insert(place.get()).second) {
                ++c.archives;
                c.entries += *entries;
            }
        }
    }
    return c;
}

// Fields of /proc/self/stat after the command name, from the state (field
// 3) on; empty when it cannot be read.
std::vector<std::string_view> statFields(const std::string& text) {
    // The views point into `text`, which must outlive them.
    std::vector<std::string_view> fields;
    // The command name stands in parentheses and may itself contain spaces or ")", so the last ")"
    // is the one that ends it: "7 (a) b) S 1" gives "S" and "1".
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return fields;
    }
    std::string_view rest(text);
    rest.remove_prefix(close + 1);
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ') {
            rest.remove_prefix(1);
        }
        // For the last field find gives npos, which min turns into the rest of the text.
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (end > 0) {
            fields.push_back(rest.substr(0, end));
        }
        rest.remove_prefix(end);
    }
    return fields;
}

// Reads leading digits and stops at the first other character, so "123\nabc" gives 123. When there
// is no digit or the number is too large, from_chars leaves v alone and the result is 0.
std::uint64_t toNumber(std::string_view s) {
    std::uint64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Seconds since 1970 at which the system booted ("btime" of /proc/stat).
std::uint64_t bootTime() {
    auto text = readWholeFile("/proc/stat");
    if (!text) {
        return 0;
    }
    // The leading newline makes the match start at a line's beginning; the 7 added below is the
    // length of the searched text.
    const std::size_t at = text->find("\nbtime ");
    if (at == std::string::npos) {
        return 0;
    }
    return toNumber(std::string_view(*text).substr(at + 7));
}

// The stat fields, the descriptor list and the descriptor limit are independent: a group whose
// source cannot be read is left out and the others still appear.
void appendProcessMetrics(std::string& out) {
    const long ticks = platform::clockTicksPerSecond();
    const long page = platform::pageSize();
    auto stat = readWholeFile("/proc/self/stat");
    if (stat && ticks > 0 && page > 0) {
        const auto f = statFields(*stat);
        // Fields 14 utime, 15 stime, 22 starttime, 23 vsize, 24 rss, counted
        // from 1; f[0] is field 3.
        if (f.size() > 21) {
            // An index is the field number less 3, so field 14 is f[11] and field 24 is f[21], the
            // highest one used; hence the test for more than 21 fields.
            const auto tck = static_cast<std::uint64_t>(ticks);
            const std::uint64_t cpu = toNumber(f[11]) + toNumber(f[12]);
            appendHeader(out, "process_cpu_seconds_total", "counter",
                         "User and system CPU time spent, in seconds.");
            // appendSample writes whole numbers only, so the fraction is formatted here: 250 ticks
            // at 100 per second give "2.50".
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.2f",
                          static_cast<double>(cpu) / static_cast<double>(tck));
            out.append("process_cpu_seconds_total ").append(seconds).append("\n");
            appendHeader(out, "process_start_time_seconds", "gauge",
                         "Start time of the process since 1970, in seconds.");
            // Field 22 counts ticks since boot, so it is divided down to seconds and added to the
            // boot time: 1000 + 550 / 100 gives 1005, the fraction being dropped.
            appendSample(out, "process_start_time_seconds", "", bootTime() + toNumber(f[19]) / tck);
            appendHeader(out, "process_virtual_memory_bytes", "gauge",
                         "Virtual memory size, in bytes.");
            appendSample(out, "process_virtual_memory_bytes", "", toNumber(f[20]));
            appendHeader(out, "process_resident_memory_bytes", "gauge",
                         "Resident memory size, in bytes.");
            // The kernel gives this field in pages: 300 pages of 4096 bytes are written as
            // 1228800.
            appendSample(out, "process_resident_memory_bytes", "",
                         toNumber(f[21]) * static_cast<std::uint64_t>(page));
        }
    }
    if (auto fds = listDirectory("/proc/self/fd")) {
        // The test for an empty listing keeps size() - 1 from wrapping round to a huge number.
        appendHeader(out, "process_open_fds", "gauge", "Open file descriptors.");
        // The listing's own descriptor is not counted.
        appendSample(out, "process_open_fds", "", fds->empty() ? 0 : fds->size() - 1);
    }
    if (const auto limit = platform::descriptorSoftLimit()) {
        appendHeader(out, "process_max_fds", "gauge", "Limit of open file descriptors.");
        appendSample(out, "process_max_fds", "", *limit);
    }
}

} // namespace

// The request, reload and byte counters come from the one totals() call at the top. Gauges, index
// counts and process figures are read as the text reaches them, so one answer can mix slightly
// different moments.
std::string formatMetrics() {
    const metrics::Totals t = metrics::totals();
    std::string out;
    out.reserve(4096);
    appendHeader(out, "lumbra_requests_total", "counter",
                 "Responses sent, by status code and protocol.");
    for (const auto& r : t.responses) {
        // A status of 0 is no HTTP code and is labelled "other".
        const std::string code = r.status == 0 ? "other" : std::to_string(r.status);
        appendSample(out, "lumbra_requests_total",
                     label("code", code) + "," +
                         label("protocol", metrics::protocolName(r.protocol)),
                     r.count);
    }
    appendHeader(out, "lumbra_response_bytes_total", "counter",
                 "Bytes of responses written to clients (heads, bodies, HTTP/2 frames).");
    appendSample(out, "lumbra_response_bytes_total", "", t.responseBytes);
    appendHeader(out, "lumbra_connections_open", "gauge", "Open connections, by listener.");
    for (const auto& g : metrics::connectionGauges()) {
        // A negative count is written as 0; cast directly to unsigned, -1 would show as
        // 18446744073709551615.
        appendSample(out, "lumbra_connections_open", label("listener", g.listener),
                     static_cast<std::uint64_t>(std::max<std::int64_t>(g.open, 0)));
    }
    // Counted by walking the whole table on each call, so the cost grows with the number of listed
    // archives.
    const IndexCounts c = indexCounts();
    appendHeader(out, "lumbra_archives_indexed", "gauge", "Archives in the search-path table.");
    appendSample(out, "lumbra_archives_indexed", "", c.archives);
    appendHeader(out, "lumbra_entries_indexed", "gauge",
                 "Entries in the current indexes of those archives.");
    appendSample(out, "lumbra_entries_indexed", "", c.entries);
    appendHeader(out, "lumbra_reloads_total", "counter", "Configuration reloads, by result.");
    appendSample(out, "lumbra_reloads_total", label("result", "ok"), t.reloadsOk);
    appendSample(out, "lumbra_reloads_total", label("result", "failed"), t.reloadsFailed);
    appendHeader(out, "lumbra_archive_reindexes_total", "counter",
                 "Archives indexed again after they changed on disk, by result.");
    appendSample(out, "lumbra_archive_reindexes_total", label("result", "ok"), t.reindexOk);
    appendSample(out, "lumbra_archive_reindexes_total", label("result", "failed"), t.reindexFailed);
    appendHeader(out, "lumbra_paced_bytes_total", "counter",
                 "Bytes of response bodies sent paced (DownloadRate, TotalDownloadRate).");
    appendSample(out, "lumbra_paced_bytes_total", "", t.pacedBytes);
    appendHeader(out, "lumbra_client_connections_refused_total", "counter",
                 "Connections closed at once: their client held MaxConnectionsPerClient.");
    appendSample(out, "lumbra_client_connections_refused_total", "", t.clientRefused);
    appendHeader(
        out, "lumbra_idle_connections_closed_total", "counter",
        "Idle connections closed because accepted sockets reached the descriptor reserve.");
    appendSample(out, "lumbra_idle_connections_closed_total", "", t.idleClosed);
    appendHeader(out, "lumbra_workers", "gauge", "Request event loops (Workers).");
    appendSample(out, "lumbra_workers", "", metrics::workers());
    appendHeader(out, "lumbra_log_lines_dropped_total", "counter",
                 "Log lines dropped because the log queue was full.");
    appendSample(out, "lumbra_log_lines_dropped_total", "", log::droppedLines());
    appendProcessMetrics(out);
    return out;
}

bool isLoopbackPeer(std::string_view peer) noexcept {
    return peer.starts_with("127.") || peer.starts_with("[::1]:") ||
           peer.starts_with("[::ffff:127.");
}

namespace {

// Null until setAdminReloader is called. The pointer is not owned, so the Reloader must outlive
// any request that may still use it.
std::atomic<Reloader*> gReloader{nullptr};

// How long POST /reload waits for the reload to end before it answers 202.
constexpr std::chrono::seconds kReloadAnswerWait{60};

void answerText(http::ResponseWriter& w, int status, std::string_view text) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(status);
    w.body().appendBytes(text);
}

// POST /reload: the reload SIGHUP asks for, answered once it has ended.
// Only for clients on this machine: whoever reaches the address may not
// reach the configuration file.
void answerReload(http::ResponseWriter& w, const http::Request& r) {
    // The method is tested before the peer, so a GET from another machine gets 405, not 403.
    if (r.method != "POST") {
        w.header().set("Allow", "POST");
        w.writeHeader(405);
        return;
    }
    // Set ahead of the remaining checks, so that refusals carry it as well as results.
    w.header().set("Cache-Control", "no-store");
    if (!isLoopbackPeer(r.peer)) {
        answerText(w, 403, "reload: only from this machine\n");
        return;
    }
    // Loaded once into a local, so the null test and the call below use the same pointer.
    Reloader* reloader = gReloader.load();
    if (reloader == nullptr) {
        answerText(w, 503, "reload: not yet serving\n");
        return;
    }
    // Holds this request until the reload ends or the wait runs out. A 202 therefore says nothing
    // about the outcome; that can be seen later in lumbra_reloads_total.
    const Reloader::Outcome o = reloader->requestAndWait(kReloadAnswerWait);
    // Each case writes its answer and returns. A new kind needs its own case here, or the handler
    // would end without setting a status.
    switch (o.kind) {
    case Reloader::Outcome::Kind::Done:
        answerText(w, 200, "reload: done\n");
        return;
    case Reloader::Outcome::Kind::Failed:
        answerText(w, 500, "reload: failed: " + o.error + "\n");
        return;
    case Reloader::Outcome::Kind::StillRunning:
        answerText(w, 202, "reload: still running\n");
        return;
    case Reloader::Outcome::Kind::Stopping:
        answerText(w, 503, "stopping\n");
        return;
    }
}

} // namespace

// Storing null makes /reload answer 503 again for requests that load the pointer afterwards.
void setAdminReloader(Reloader* reloader) noexcept {
    gReloader.store(reloader);
}

// /reload is picked out first because it takes POST, which the method test for the other paths
// turns away.
void adminHandler(http::ResponseWriter& w, const http::Request& r) {
    if (r.path == "/reload") {
        answerReload(w, r);
        return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
        w.header().set("Allow", "GET, HEAD");
        w.writeHeader(405);
        return;
    }
    // These answers hold only for the moment, so caches must not keep them; the 404 at the end
    // carries the header too.
    w.header().set("Cache-Control", "no-store");
    if (r.path == "/healthz") {
        // The flag is read once, so the status and the text agree even if stopping begins in
        // between.
        const bool stopping = gStopping.load(std::memory_order_relaxed);
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.writeHeader(stopping ? 503 : 200);
        w.body().appendBytes(stopping ? "stopping\n" : "ok\n");
        return;
    }
    if (r.path == "/metrics") {
        // Version 0.0.4 is the Prometheus text exposition format, which formatMetrics writes.
        w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        w.writeHeader(200);
        w.body().appendBytes(formatMetrics());
        return;
    }
    w.writeHeader(404);
}

// Failure to create the pool or open the listener goes to fatal. The code counts on fatal not
// returning, as the lines after each check use the result as present.
void startAdminListener(const std::string& address, const http::Timeouts& limits) {
    AdminServer& s = adminServer();
    // The handler is registered before the listener opens, so the first request already finds it.
    s.router.handle(adminHandler);
    auto pool = http::WorkerPool::create(1, false);
    if (!pool) {
        fatal("admin listener " + address + ": " + pool.error().message);
    }
    s.pool = std::move(*pool);
    s.pool->start();
    // The same time limits as the content listeners: a stuck client here
    // would hold descriptors all the same.
    auto listener = http::Listener::open({.address = address,
                                          .router = &s.router,
                                          .tls = nullptr,
                                          .name = "AdminListen",
                                          .timeouts = limits},
                                         *s.pool);
    if (!listener) {
        fatal(listener.error().message);
    }
    s.listener = std::move(*listener);
    // The thread holds a plain pointer to the listener, so s.listener must not be reset or
    // replaced before the thread is joined. An error from run() ends the whole process, not just
    // the admin service.
    s.thread = std::thread([l = s.listener.get()] {
        auto r = l->run();
        if (!r) {
            fatal(r.error().message);
        }
    });
}

// Does nothing when no admin listener was started, so callers need not know whether one is
// configured.
void setAdminTimeouts(const http::Timeouts& limits) noexcept {
    AdminServer& s = adminServer();
    if (s.listener) {
        s.listener->setTimeouts(limits);
    }
}

// Changes only what /healthz answers. The listener keeps serving until stopAdminListener, which
// gives health checks time to see the 503.
void markStopping() noexcept {
    gStopping.store(true, std::memory_order_relaxed);
}

// Returns at once when no listener was started. Call it only once after a start: the listener
// stays set, and joining the thread a second time would throw.
void stopAdminListener() {
    AdminServer& s = adminServer();
    if (!s.listener) {
        return;
    }
    // The stop has to come before the join, because the thread ends only when run() returns. The
    // pool is drained last, once the thread that runs the listener is gone.
    s.listener->stop();
    s.thread.join();
    s.pool->drain(kAdminGrace);
}

} // namespace lumbra
