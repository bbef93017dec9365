/*
 * Reads a YAML file into a configuration record through two tables of keys, whose rows pair a name
 * with a decoding function and, for the top-level record, with what a reload does. Each key of a
 * mapping is looked up in its table, and the field's type mostly decides how the value is decoded.
 * readConfig chains reading, decoding, pattern compiling and checking, and returns a complete
 * result or a fault; loadConfig adds the process-wide copy and ends the process on a fault. The
 * top-level table also serves to compare a running configuration with a new one.
 */
#include "core/config.hpp"

#include "common/file_handle.hpp"
#include "common/log.hpp"
#include "core/content_types.hpp"
#include "core/fatal.hpp"
#include "core/patterns.hpp"
#include "yaml/quote.hpp"
#include "yaml/yaml_decode.hpp"
#include "yaml/yaml_tree.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace lumbra {
namespace {

using yaml::Decoder;

// Holds the defaults until loadConfig assigns it. config() hands out a reference without a lock,
// so the assignment has to come before other threads read it.
Config gConfig;

// The usage line names this limit; it is the same as the PAK entry limit.
constexpr int kMaxFilesPerArchive = 999999;
// The largest time limit accepted (a day); 0 switches a limit off.
constexpr std::int64_t kMaxTimeout = 86400;
// The most request event loops a configuration may ask for.
constexpr std::int64_t kMaxWorkers = 1024;
// The largest MaxConnectionsPerClient (the client counts hold 24 bits).
constexpr std::int64_t kMaxPerClient = 1000000;

// How a field is decoded follows from its type.
bool decodeField(Decoder& d, std::size_t value, std::string& field) {
    return d.text(value, field);
}
bool decodeField(Decoder& d, std::size_t value, std::vector<std::string>& field) {
    return d.textList(value, field);
}
bool decodeField(Decoder& d, std::size_t value, std::int64_t& field) {
    return d.int64(value, field);
}
bool decodeField(Decoder& d, std::size_t value, bool& field) {
    return d.boolean(value, field);
}
// Defined further down, since its body needs decodeRecord and kSearchPathKeys, which come after
// decodeMember.
bool decodeField(Decoder& d, std::size_t value, std::vector<ConfigSearchPath>& field);

// "default", or a mapping of extensions to types.
bool decodeField(Decoder& d, std::size_t value, ContentTypeSetting& field) {
    // Filled as a local and moved in at the end, so the field keeps its earlier value when the
    // decoding returns false. On success table and mapping are replaced together, and an earlier
    // "default" does not linger beside a new mapping.
    ContentTypeSetting s;
    if (d.kind(value) != yaml::NodeKind::Mapping) {
        if (!d.text(value, s.table)) {
            return false;
        }
    } else if (!d.record(value, "map[string]string", [&](const std::string& key, std::size_t v) {
                   std::string type;
                   if (d.text(v, type)) {
                       s.byExtension.emplace_back(key, std::move(type));
                   }
               })) {
        return false;
    }
    field = std::move(s);
    return true;
}

// `AllowOrigin` is one text or a list of them; an empty text is none.
void decodeAllowOrigin(Decoder& d, std::size_t value, Config& into) {
    if (d.kind(value) == yaml::NodeKind::Sequence) {
        d.textList(value, into.AllowOrigin);
        return;
    }
    std::string one;
    if (d.text(value, one)) {
        // The text form replaces the whole list: an empty text clears an earlier value, and "*"
        // gives a list of one.
        into.AllowOrigin.clear();
        if (!one.empty()) {
            into.AllowOrigin.push_back(std::move(one));
        }
    }
}

// "*", "null", or scheme "://" host [":" port], as browsers send in Origin.
bool isOrigin(std::string_view o) noexcept {
    if (o == "*" || o == "null") {
        return true;
    }
    const auto sep = o.find("://");
    if (sep == std::string_view::npos || sep == 0) {
        return false;
    }
    const std::string_view host = o.substr(sep + 3);
    return !host.empty() && host.find_first_of("/?# ,") == std::string_view::npos;
}

// The decoder of the configuration file: yaml's, plus the keys that no
// record knows, for the configuration test and reloads to point out.
class ConfigDecoder : public Decoder {
public:
    using Decoder::Decoder;

    std::vector<std::string> unknownKeys; // "unknown key \"X\" (did you mean \"Y\"?)"
    std::string where;                    // the record being decoded: "", "SearchPaths[2]"
};

// One key of a record: its name as written in the file, its decoding, and
// for the configuration record what a reload does with it.
template <typename Record> struct Key {
    std::string_view name;
    // A plain function pointer, so that the key tables can be constexpr.
    void (*decode)(ConfigDecoder& d, std::size_t value, Record& into);
    ReloadEffect reload = ReloadEffect::Applies;
    // Restart keys: whether the running process differs from the new file
    // in what only a restart can change.
    bool (*needsRestart)(const Record& running, const Record& next) = nullptr;
    std::string_view restartNote{}; // named in the warning after the key
};

// The member pointer is a template argument, so each instantiation is a function of the type
// Key::decode wants, and the member's type picks the decodeField overload. The bool result is
// dropped because decodeConfig asks the decoder for its problems at the end.
template <auto Member, typename Record>
void decodeMember(ConfigDecoder& d, std::size_t value, Record& into) {
    decodeField(d, value, into.*Member);
}

// Uses the member's own comparison, so the same AllowOrigin entries in another order count as a
// change.
template <auto Member, typename Record> bool differs(const Record& a, const Record& b) {
    return a.*Member != b.*Member;
}

// The rates need their own function because they are int64 fields like Workers: decodeMember would
// pick the plain integer overload, which does not go through byteRate and its K, M and G suffixes.
template <auto Member> void decodeRate(ConfigDecoder& d, std::size_t value, Config& into) {
    d.byteRate(value, into.*Member);
}

// Fits decodeAllowOrigin, written for the base Decoder, to the pointer type the table holds.
void decodeAllowOriginKey(ConfigDecoder& d, std::size_t value, Config& into) {
    decodeAllowOrigin(d, value, into);
}

// Requests are logged by a wrapper set up at start-up; the listing follows
// LogLevel at every reload.
bool accessLogChanged(const Config& a, const Config& b) {
    // Only crossing the line between 1 and 2 counts: 0 to 1 or 2 to 3 needs no restart, 1 to 2
    // does.
    return (a.LogLevel >= 2) != (b.LogLevel >= 2);
}

// A row with this effect must also give a needsRestart function, because keysWaitingForRestart
// calls it without a null test.
constexpr ReloadEffect kRestart = ReloadEffect::Restart;

// The keys of the file. A new key is a field (with its default) in Config
// and one line here, which also says whether a reload applies it; keys not
// listed are ignored.
constexpr Key<Config> kConfigKeys[] = {
    {"Listen", decodeMember<&Config::Listen>, kRestart, differs<&Config::Listen>},
    {"ListenTLS", decodeMember<&Config::ListenTLS>, kRestart, differs<&Config::ListenTLS>},
    {"ListenQUIC", decodeMember<&Config::ListenQUIC>, kRestart, differs<&Config::ListenQUIC>},
    {"CertFile", decodeMember<&Config::CertFile>},
    {"KeyFile", decodeMember<&Config::KeyFile>},
    {"ContentType", decodeMember<&Config::ContentType>},
    {"RefererCheck", decodeMember<&Config::RefererCheck>},
    {"PakBlackList", decodeMember<&Config::PakBlackList>},
    {"DirWhiteList", decodeMember<&Config::DirWhiteList>},
    {"SearchPaths", decodeMember<&Config::SearchPaths>},
    {"LogLevel", decodeMember<&Config::LogLevel>, kRestart, accessLogChanged, " (access log)"},
    {"LogTimeStamps", decodeMember<&Config::LogTimeStamps>},
    {"Validators", decodeMember<&Config::Validators>},
    {"CacheControl", decodeMember<&Config::CacheControl>},
    {"ArchiveRanges", decodeMember<&Config::ArchiveRanges>},
    {"ContentTypes", decodeMember<&Config::ContentTypes>},
    {"AllowOrigin", decodeAllowOriginKey, kRestart, differs<&Config::AllowOrigin>},
    {"PlainHTTP2", decodeMember<&Config::PlainHTTP2>, kRestart, differs<&Config::PlainHTTP2>},
    {"AdminListen", decodeMember<&Config::AdminListen>, kRestart, differs<&Config::AdminListen>},
    {"HandshakeTimeout", decodeMember<&Config::HandshakeTimeout>},
    {"HeaderTimeout", decodeMember<&Config::HeaderTimeout>},
    {"IdleTimeout", decodeMember<&Config::IdleTimeout>},
    {"SendTimeout", decodeMember<&Config::SendTimeout>},
    {"Workers", decodeMember<&Config::Workers>, kRestart, differs<&Config::Workers>},
    {"MaxConnectionsPerClient", decodeMember<&Config::MaxConnectionsPerClient>},
    {"DownloadRate", decodeRate<&Config::DownloadRate>},
    {"TotalDownloadRate", decodeRate<&Config::TotalDownloadRate>},
};

// These rows leave the reload effect at its default; configKeys and keysWaitingForRestart walk the
// top-level table only.
constexpr Key<ConfigSearchPath> kSearchPathKeys[] = {
    {"Match", decodeMember<&ConfigSearchPath::Match>},
    {"Search", decodeMember<&ConfigSearchPath::Search>},
};

// Edits (insert, delete, replace) between two names, ignoring case.
std::size_t editDistance(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    // One row of the edit table, updated in place: row[j] is the distance between the part of `a`
    // read so far and the first j bytes of `b`. It starts with nothing read, where reaching j
    // bytes takes j inserts.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Keeps the upper-left value, which the in-place update would otherwise have overwritten
        // by the time it is needed. "Serch" against "Search" differs by one inserted letter, so
        // the result is 1.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
            diagonal = above;
        }
    }
    return row[b.size()];
}

template <typename Record, std::size_t N>
void noteUnknownKey(ConfigDecoder& d, const std::string& key, const Key<Record> (&keys)[N]) {
    std::string line = "unknown key " + doubleQuoted(key);
    if (!d.where.empty()) {
        line += " in " + d.where;
    }
    std::string_view best;
    std::size_t bestDistance = 3; // further than two edits is no typo
    for (const Key<Record>& k : keys) {
        const std::size_t dist = editDistance(key, k.name);
        // A tie keeps the earlier row. The second test stops short names from matching almost
        // anything: two edits between four-letter names fail, as 4 < 4 is false. The shortest name
        // in the present tables has five letters, so there two edits still pass (4 < 5).
        if (dist < bestDistance && dist * 2 < std::max(key.size(), k.name.size())) {
            best = k.name;
            bestDistance = dist;
        }
    }
    if (!best.empty()) {
        line += " (did you mean " + doubleQuoted(best) + "?)";
    }
    d.unknownKeys.push_back(std::move(line));
}

// `type` names the record in decoding messages.
template <typename Record, std::size_t N>
bool decodeRecord(ConfigDecoder& d, std::size_t idx, std::string_view type,
                  const Key<Record> (&keys)[N], Record& into) {
    // Names must match exactly, case included. `listen` is therefore not decoded but noted as
    // unknown, with "Listen" suggested, because editDistance ignores case and gives 0.
    return d.record(idx, type, [&](const std::string& key, std::size_t value) {
        for (const Key<Record>& k : keys) {
            if (k.name == key) {
                k.decode(d, value, into);
                return;
            }
        }
        noteUnknownKey(d, key, keys);
    });
}

bool decodeField(Decoder& d, std::size_t value, std::vector<ConfigSearchPath>& field) {
    // The cast holds because decodeMember, the way into this overload, takes a ConfigDecoder.
    // Passing any other Decoder here would be undefined behaviour.
    auto& cd = static_cast<ConfigDecoder&>(d);
    const std::string outer = cd.where;
    std::size_t index = 0;
    const bool set =
        d.list(value, field, "[]main.ConfigSearchPath",
               [&cd, &index](std::size_t item, ConfigSearchPath& sp) {
                   // Set before the item is decoded, so that noteUnknownKey can name the place.
                   // The outer value is put back after the list; otherwise unknown top-level keys
                   // further down the file would be reported as part of the last search path.
                   cd.where = "SearchPaths[" + std::to_string(index++) + "]";
                   return decodeRecord(cd, item, "main.ConfigSearchPath", kSearchPathKeys, sp);
               });
    cd.where = outer;
    return set;
}

} // namespace

// Changes `cfg` and `unknownKeys` only when the text decodes without a problem; on an error both
// keep what the caller passed in.
Result<void> decodeConfig(std::string_view text, Config& cfg,
                          std::vector<std::string>* unknownKeys) {
    auto tree = yaml::parseFirstDocument(text);
    if (!tree) {
        return std::move(tree).error();
    }
    // A text without content is no error here and leaves `cfg` as it was. With the defaults,
    // validateConfig then refuses it, since SearchPaths starts out empty.
    if (!tree->root) {
        return {};
    }
    // The copy starts with the caller's values, so keys absent from the file keep them, and a
    // partly decoded record is not handed back.
    Config decoded = cfg;
    ConfigDecoder d(*tree);
    decodeRecord(d, *tree->root, "main.Config", kConfigKeys, decoded);
    // A stop is reported alone, ahead of the collected problems, which are joined into one message
    // with a line for each.
    if (d.stopped()) {
        return Error{*d.stopped()};
    }
    if (!d.problems().empty()) {
        std::string m = "yaml: unmarshal errors:";
        for (const auto& p : d.problems()) {
            m += "\n  ";
            m += p;
        }
        return Error{std::move(m)};
    }
    cfg = std::move(decoded);
    if (unknownKeys != nullptr) {
        *unknownKeys = std::move(d.unknownKeys);
    }
    return {};
}

// The names are views of the string literals in kConfigKeys, so they stay valid after the vector
// is gone.
std::vector<ConfigKey> configKeys() {
    std::vector<ConfigKey> keys;
    for (const Key<Config>& k : kConfigKeys) {
        keys.push_back({k.name, k.reload});
    }
    return keys;
}

std::vector<std::string> keysWaitingForRestart(const Config& running, const Config& next) {
    std::vector<std::string> names;
    for (const Key<Config>& k : kConfigKeys) {
        // The effect is tested first because needsRestart is null in the other rows. If Workers
        // goes from 0 to 4 and LogLevel from 0 to 2, the result is "LogLevel (access log)", then
        // "Workers", in table order.
        if (k.reload == ReloadEffect::Restart && k.needsRestart(running, next)) {
            names.push_back(std::string(k.name) + std::string(k.restartNote));
        }
    }
    return names;
}

// The first failing check returns, so the order decides which message a file with several faults
// gets.
Result<void> validateConfig(const Config& cfg) {
    if (cfg.SearchPaths.empty()) {
        return Error{"No search paths configured"};
    }
    if (cfg.Listen.empty() && cfg.ListenTLS.empty()) {
        return Error{"At least one of Listen or ListenTLS must be set"};
    }
    if (!cfg.ListenTLS.empty() && (cfg.CertFile.empty() || cfg.KeyFile.empty())) {
        return Error{"CertFile and KeyFile must be set if ListenTLS is set"};
    }
    if (!cfg.ListenQUIC.empty() && (cfg.CertFile.empty() || cfg.KeyFile.empty())) {
        return Error{"CertFile and KeyFile must be set if ListenQUIC is set"};
    }
#ifndef LUMBRA_HTTP3
    if (!cfg.ListenQUIC.empty()) {
        return Error{"ListenQUIC is set, but this build has no HTTP/3"};
    }
#endif
    // Built only to learn whether the setting is valid; the table itself is dropped.
    if (auto types = ContentTypeTable::build(cfg.ContentTypes); !types) {
        return std::move(types).error();
    }
    for (const auto& o : cfg.AllowOrigin) {
        if (!isOrigin(o)) {
            return Error{"AllowOrigin: \"" + o + "\" is not an origin (scheme://host[:port] or *)"};
        }
    }
    const std::pair<std::string_view, std::int64_t> timeouts[] = {
        {"HandshakeTimeout", cfg.HandshakeTimeout},
        {"HeaderTimeout", cfg.HeaderTimeout},
        {"IdleTimeout", cfg.IdleTimeout},
        {"SendTimeout", cfg.SendTimeout},
    };
    for (const auto& [name, value] : timeouts) {
        if (value < 0 || value > kMaxTimeout) {
            return Error{std::string(name) + " must be between 0 and " +
                         std::to_string(kMaxTimeout) + " seconds"};
        }
    }
    if (cfg.Workers < 0 || cfg.Workers > kMaxWorkers) {
        return Error{"Workers must be between 1 and " + std::to_string(kMaxWorkers) +
                     " (0 or unset: one for each usable CPU)"};
    }
    if (cfg.MaxConnectionsPerClient < 0 || cfg.MaxConnectionsPerClient > kMaxPerClient) {
        return Error{"MaxConnectionsPerClient must be between 0 and " +
                     std::to_string(kMaxPerClient) + " (0 or unset: no limit)"};
    }
    return {};
}

const Config& config() noexcept {
    return gConfig;
}

std::string ConfigFault::located() const {
    return where.empty() ? message : where + ": " + message;
}

// `self` may be null, as parseCommandLine passes it when argc is 0. The name is then left empty,
// since adding a null pointer to a string is undefined.
std::string usageLine(const char* self) {
    return std::string("Usage: ") + (self != nullptr ? self : "") +
           " <config> (MAX FILES per PKZ: " + std::to_string(kMaxFilesPerArchive) + ")";
}

// Each early return leaves `loaded` empty, so callers test that before they read `fault`.
// `unknownKeys` is filled as soon as decoding succeeds and survives a failure in a later step.
ConfigLoad readConfig(const std::string& path) {
    ConfigLoad out;
    auto text = readWholeFile(path);
    if (!text) {
        out.fault = ConfigFault{text.error().message, 1, {}};
        return out;
    }
    LoadedConfig loaded;
    if (auto decoded = decodeConfig(*text, loaded.config, &out.unknownKeys); !decoded) {
        out.fault = ConfigFault{decoded.error().message, 1, path};
        return out;
    }

    // Patterns first: a bad pattern is reported before any other check.
    const Config& cfg = loaded.config;
    CompiledPatterns& pats = loaded.patterns;
    // `into` is a slot that already exists when the pattern is compiled. After a failure it stays
    // as constructed, but nobody sees it, because readConfig then returns without setting
    // `loaded`.
    auto compileInto = [&out](const std::string& source, std::string where, Pattern& into) {
        auto p = Pattern::compile(source);
        if (!p) {
            out.fault = ConfigFault{p.error().message, 2, std::move(where)};
            return false;
        }
        into = std::move(*p);
        return true;
    };
    // Each round appends one slot before compiling, so pattern i of the file is at index i of the
    // compiled list.
    for (std::size_t i = 0; i < cfg.PakBlackList.size(); ++i) {
        if (!compileInto(cfg.PakBlackList[i], "PakBlackList[" + std::to_string(i) + "]",
                         pats.pakBlackListRegexps.emplace_back())) {
            return out;
        }
    }
    for (std::size_t i = 0; i < cfg.DirWhiteList.size(); ++i) {
        if (!compileInto(cfg.DirWhiteList[i], "DirWhiteList[" + std::to_string(i) + "]",
                         pats.dirWhiteListRegexps.emplace_back())) {
            return out;
        }
    }
    if (!compileInto(cfg.RefererCheck, "RefererCheck", pats.refererCheckRegexp)) {
        return out;
    }

    if (auto valid = validateConfig(cfg); !valid) {
        out.fault = ConfigFault{valid.error().message, 1, path};
        return out;
    }
    // Set last, so a value in `loaded` means that the patterns compiled and the checks passed.
    // `cfg` and `pats` refer to the moved-from object after this.
    out.loaded = std::move(loaded);
    return out;
}

LoadedConfig loadConfig(const std::string& path) {
    ConfigLoad load = readConfig(path);
    if (!load.loaded) {
        fatal(load.fault.message, load.fault.status);
    }
    // Copied, because the caller still receives the whole LoadedConfig below.
    gConfig = load.loaded->config;
    // Only ever switches timestamps on; with false the logger keeps the mode it has.
    if (gConfig.LogTimeStamps) {
        log::setTimestamps(true);
    }
    return std::move(*load.loaded);
}

} // namespace lumbra
