/*
 * Turns the argument vector into a mode and a configuration path, supplies the texts for the help
 * and the key list, and runs the configuration check. The check reads the configuration, compiles
 * the Match patterns, looks at the addresses, builds the search path table and loads the TLS
 * files, in that order, and returns at the first failure with an exit status. Its messages go to
 * the log, while the two texts are returned as strings.
 */
#include "core/command_line.hpp"

#include "common/log.hpp"
#include "core/config.hpp"
#include "core/patterns.hpp"
#include "core/search_path.hpp"
#include "net/tls.hpp"
#include "server/server.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace lumbra {

// argc is compared exactly, so an option with a surplus argument ends at the usage error:
// `--version x` has argc 3 and matches no form.
Result<CommandLine> parseCommandLine(int argc, char** argv) {
    const char* self = argc > 0 ? argv[0] : nullptr;
    const std::string_view first = argc > 1 && argv[1] != nullptr ? argv[1] : "";
    if (argc == 2 && (first == "--version" || first == "-V")) {
        return CommandLine{CommandLine::Mode::Version, {}};
    }
    if (argc == 2 && (first == "--help" || first == "-h")) {
        return CommandLine{CommandLine::Mode::Help, {}};
    }
    if (argc == 2 && first == "--keys") {
        return CommandLine{CommandLine::Mode::Keys, {}};
    }
    const bool test = first == "-t" || first == "--test";
    if (argc == 3 && test) {
        return CommandLine{CommandLine::Mode::Test, argv[2]};
    }
    // Any other single word is the path, even one that starts with a dash. A lone `-t` is kept
    // out, so it gives the usage line and is not read as a file name.
    if (argc == 2 && !test) {
        return CommandLine{CommandLine::Mode::Serve, argv[1]};
    }
    return Error{usageLine(self)};
}

std::string helpText(const char* self) {
    const std::string s = self != nullptr ? self : "lumbra";
    std::string t = "Usage: " + s + " CONFIG\n";
    t += "       " + s + " -t CONFIG\n";
    t += "       " + s + " --keys | --version | --help\n";
    t += "\n"
         "Serves files from the PAK and PKZ archives and the directories named in\n"
         "the YAML file CONFIG.\n"
         "\n"
         "  -t, --test CONFIG  check CONFIG: load it, compile its patterns, scan\n"
         "                     every directory, index every archive and load the\n"
         "                     TLS files, print the listing and \"configuration OK\";\n"
         "                     exit 0, or with the status start-up would stop with;\n"
         "                     keys no record knows are warned about\n"
         "  --keys             list the configuration keys, each with \"reload\" (a\n"
         "                     reload applies it) or \"restart\" (it waits for one)\n"
         "  -V, --version      print the version and the libraries' versions\n"
         "  -h, --help         print this text\n"
         "\n"
         "Signals: TERM and INT stop gracefully; HUP reloads CONFIG and re-indexes\n"
         "every archive; USR1 and USR2 are ignored.\n";
    return t;
}

std::string keysText() {
    std::string t;
    for (const ConfigKey& k : configKeys()) {
        t.append(k.name);
        t.append(k.reload == ReloadEffect::Applies ? " reload\n" : " restart\n");
    }
    return t;
}

int testConfiguration(const std::string& path) {
    ConfigLoad load = readConfig(path);
    // Warnings come before the test of `loaded`, so unknown keys are shown even when a later step,
    // such as a bad pattern, rejects the file.
    for (const std::string& unknown : load.unknownKeys) {
        log::line("WARNING: " + unknown);
    }
    if (!load.loaded) {
        log::line(load.fault.located());
        return load.fault.status;
    }
    // A copy, because the table build below is handed the loaded value as an rvalue, while
    // ListenTLS, CertFile and KeyFile are still read after it.
    const Config cfg = load.loaded->config;
    // Every Match pattern before any directory is scanned, which may take
    // long; start-up meets them one search path at a time.
    for (std::size_t i = 0; i < cfg.SearchPaths.size(); ++i) {
        // The compiled pattern is dropped, since only its validity matters here. Status 2 is the
        // one readConfig gives its own pattern faults.
        if (auto p = Pattern::compile(cfg.SearchPaths[i].Match); !p) {
            log::line("SearchPaths[" + std::to_string(i) + "].Match: " + p.error().message);
            return 2;
        }
    }
    // The addresses as the listeners will read them (binding waits for
    // start-up: a running server holds them).
    const std::pair<const char*, const std::string*> addresses[] = {
        {"Listen", &cfg.Listen}, {"ListenTLS", &cfg.ListenTLS}, {"AdminListen", &cfg.AdminListen}};
    for (const auto& [key, address] : addresses) {
        if (address->empty()) {
            continue;
        }
        if (auto ok = http::checkListenAddress(*address); !ok) {
            log::line(std::string(key) + ": " + ok.error().message);
            return 1;
        }
    }
    TableBuild built = buildSearchPathTable(std::move(*load.loaded), true);
    if (!built.table) {
        log::line(built.fault.located());
        return built.fault.status;
    }
    if (!cfg.ListenTLS.empty()) {
        auto tls = http::loadTlsContext(cfg.CertFile, cfg.KeyFile);
        if (!tls) {
            log::line(tls.error().message);
            return 1;
        }
    }
    log::line("configuration OK");
    return 0;
}

} // namespace lumbra
