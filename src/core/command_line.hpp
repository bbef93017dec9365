#pragma once

// The command line: `lumbra CONFIG` serves; `-t`/`--test CONFIG` checks a
// configuration the way start-up would and exits; `--version` and `--help`
// print and exit.

#include "common/result.hpp"

#include <string>

namespace lumbra {

struct CommandLine {
    enum class Mode { Serve, Test, Keys, Version, Help };
    Mode mode = Mode::Serve;
    std::string configPath;
};

// Anything else than the forms above is an error whose text is the usage
// line (the start-up stop, exit status 1).
Result<CommandLine> parseCommandLine(int argc, char** argv);

// The text `--help` prints.
std::string helpText(const char* self);

// The text `--keys` prints: each configuration key and what a reload does
// with it, "Listen restart", "SearchPaths reload", one a line.
std::string keysText();

// `-t CONFIG`: loads the configuration (warning about keys no record
// knows), compiles the patterns (every Match before any directory is
// scanned), checks the listen addresses, scans every directory, indexes
// every archive and loads the TLS certificate and key, printing the
// listing; then "configuration OK". Returns the exit status:
// 0, or the status start-up would stop with. Errors are written behind the
// place they concern: "lumbra.yaml: yaml: line 4: ...",
// "PakBlackList[2]: regexp: ...", "SearchPaths[0].Search[1]: open /x: ...".
int testConfiguration(const std::string& path);

} // namespace lumbra
