#pragma once

// The configuration record, its keys and checks, and loadConfig. The YAML
// reading beneath it: yaml_tree (text to nodes), yaml_scalar (what a scalar
// is), yaml_decode (nodes onto records).

#include "common/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

struct ConfigSearchPath {
    std::string Match;
    std::vector<std::string> Search;
};

struct Config {
    std::string Listen = ":8080";
    std::string ListenTLS;
    std::string CertFile;
    std::string KeyFile;
    std::string ContentType = "application/octet-stream";
    std::string RefererCheck;
    std::vector<std::string> PakBlackList;
    std::vector<std::string> DirWhiteList;
    std::vector<ConfigSearchPath> SearchPaths;
    std::int64_t LogLevel = 0;
    bool LogTimeStamps = false;
    // Time limits of connections in whole seconds; 0: none.
    std::int64_t HandshakeTimeout = 60;
    std::int64_t HeaderTimeout = 60;
    std::int64_t IdleTimeout = 75;
    std::int64_t SendTimeout = 60;
};

// Decodes YAML text onto `cfg`, whose fields hold the defaults (or earlier
// values). Errors: "yaml: unmarshal errors:\n  line N: ..." (all decoding
// problems of the file) or "yaml: line N: ..." (syntax).
Result<void> decodeConfig(std::string_view text, Config& cfg);

// The validation steps after decoding, in order; the message of the first
// failing one ("No search paths configured", ...).
Result<void> validateConfig(const Config& cfg);

// The process-wide configuration, filled by loadConfig and read-only after.
const Config& config() noexcept;

// Command line, read, decode, compile patterns, validate, logger mode.
// Returns only when all is well; otherwise logs and ends the process
// (status 1, or 2 for an invalid pattern).
void loadConfig(int argc, char** argv);

} // namespace lumbra
