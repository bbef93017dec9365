#pragma once

// The configuration record, its keys and checks, and loadConfig. The YAML
// reading beneath it: yaml_tree (text to nodes), yaml_scalar (what a scalar
// is), yaml_decode (nodes onto records).

#include "common/result.hpp"
#include "core/patterns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbra {

struct ConfigSearchPath {
    std::string Match;
    std::vector<std::string> Search;
};

// `ContentTypes`: "default" (the built-in table) or a mapping from file-name
// extension to media type, kept as written; content_types builds the lookup.
struct ContentTypeSetting {
    std::string table; // "default", or empty with a mapping
    std::vector<std::pair<std::string, std::string>> byExtension;
};

struct Config {
    std::string Listen = ":8080";
    std::string ListenTLS;
    std::string CertFile;
    std::string KeyFile;
    // UDP "host:port" of the HTTP/3 listener; empty: none.
    std::string ListenQUIC;
    std::string ContentType = "application/octet-stream";
    std::string RefererCheck;
    std::vector<std::string> PakBlackList;
    std::vector<std::string> DirWhiteList;
    std::vector<ConfigSearchPath> SearchPaths;
    std::int64_t LogLevel = 0;
    bool LogTimeStamps = false;
    // Strong ETag and Last-Modified on archive entries and plain files, and
    // the If-* fields answered with 304 and 412.
    bool Validators = false;
    // Sent as Cache-Control on 200, 206 and 304 answers; empty: none.
    std::string CacheControl;
    // Range and If-Range for archive entries (not for inflated answers).
    bool ArchiveRanges = false;
    ContentTypeSetting ContentTypes;      // empty: every file gets ContentType
    std::vector<std::string> AllowOrigin; // "*" or origins; empty: no CORS headers
    bool PlainHTTP2 = false;              // HTTP/2 with prior knowledge on Listen
    // "host:port" of the health and metrics listener; empty: none.
    std::string AdminListen;
    // Time limits of connections in whole seconds; 0: none.
    std::int64_t HandshakeTimeout = 60;
    std::int64_t HeaderTimeout = 60;
    std::int64_t IdleTimeout = 75;
    std::int64_t SendTimeout = 60;
    // Request event loops; 0: one for each usable CPU (the affinity mask,
    // lowered to a cgroup CPU quota).
    std::int64_t Workers = 0;
    // Connections one client address (IPv4, or IPv6 /64) may hold at once;
    // 0: no limit. Off by default: behind a load balancer every connection
    // comes from one address.
    std::int64_t MaxConnectionsPerClient = 0;
    // Bytes per second for each response body and for all of them
    // together (a text may carry K, M or G, powers of 1024); 0: unpaced.
    std::int64_t DownloadRate = 0;
    std::int64_t TotalDownloadRate = 0;
};

// What a reload does with a key: takes it into use, or leaves the running
// value until the next restart (and says so in a warning).
enum class ReloadEffect { Applies, Restart };

struct ConfigKey {
    std::string_view name;
    ReloadEffect reload;
};

// Every key of the configuration record, in the order of the key table.
std::vector<ConfigKey> configKeys();

// The keys whose new values a running process cannot take over, as the
// reload warning names them ("Listen", "LogLevel (access log)").
std::vector<std::string> keysWaitingForRestart(const Config& running, const Config& next);

// Decodes YAML text onto `cfg`, whose fields hold the defaults (or earlier
// values). Errors: "yaml: unmarshal errors:\n  line N: ..." (all decoding
// problems of the file) or "yaml: line N: ..." (syntax). Keys that no record
// knows are ignored; with `unknownKeys`, each is described there ("unknown
// key \"Serch\" in SearchPaths[0] (did you mean \"Search\"?)").
Result<void> decodeConfig(std::string_view text, Config& cfg,
                          std::vector<std::string>* unknownKeys = nullptr);

// The validation steps after decoding, in order; the message of the first
// failing one ("No search paths configured", ...).
Result<void> validateConfig(const Config& cfg);

// A configuration file with its patterns compiled and its checks passed.
struct LoadedConfig {
    Config config;
    CompiledPatterns patterns;
};

// Why a configuration could not be taken into use: the text a start-up stop
// writes, the exit status it ends with (2 for an invalid pattern), and where
// the fault lies: the file for a decoding or check error, the key for a
// pattern ("PakBlackList[2]", "SearchPaths[0].Match"), empty when the text
// names the file already (an open error).
struct ConfigFault {
    std::string message;
    int status = 1;
    std::string where;

    // "lumbra.yaml: yaml: line 4: ...": the message behind its place.
    std::string located() const;
};

// The outcome of loading: the configuration, or why there is none.
struct ConfigLoad {
    std::optional<LoadedConfig> loaded;
    ConfigFault fault;
    // Keys of the file that no record knows (decodeConfig's descriptions);
    // start-up ignores them, the configuration test and reloads warn.
    std::vector<std::string> unknownKeys;
};

// Read, decode, compile patterns (PakBlackList, DirWhiteList, RefererCheck,
// in that order), validate: loadConfig's steps and order, without ending
// the process. Used by start-up, the configuration test and reloads.
ConfigLoad readConfig(const std::string& path);

// The process-wide configuration, filled by loadConfig and read-only after.
// A reload does not change it: it stays what the listeners were started with.
const Config& config() noexcept;

// Start-up: readConfig, then the logger mode. Returns only when all is well;
// otherwise logs the message and ends the process (status 1, or 2 for an
// invalid pattern).
LoadedConfig loadConfig(const std::string& path);

// The start-up stop for a wrong command line: "Usage: %s <config> (MAX
// FILES per PKZ: 999999)" with the program as invoked.
std::string usageLine(const char* self);

} // namespace lumbra
