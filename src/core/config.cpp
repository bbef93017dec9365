#include "core/config.hpp"

#include "common/file_handle.hpp"
#include "common/log.hpp"
#include "core/content_types.hpp"
#include "core/fatal.hpp"
#include "core/patterns.hpp"
#include "core/yaml_decode.hpp"
#include "core/yaml_tree.hpp"

#include <cstddef>
#include <utility>

namespace lumbra {
namespace {

using yaml::Decoder;

Config gConfig;

// The usage line names this limit; it is the same as the PAK entry limit.
constexpr int kMaxFilesPerArchive = 999999;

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
bool decodeField(Decoder& d, std::size_t value, std::vector<ConfigSearchPath>& field);

// "default", or a mapping of extensions to types.
bool decodeField(Decoder& d, std::size_t value, ContentTypeSetting& field) {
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

// One key of a record: its name as written in the file, and its decoding.
template <typename Record> struct Key {
    std::string_view name;
    void (*decode)(Decoder& d, std::size_t value, Record& into);
};

template <auto Member, typename Record>
void decodeMember(Decoder& d, std::size_t value, Record& into) {
    decodeField(d, value, into.*Member);
}

// The keys of the file. A new key is a field (with its default) in Config
// and one line here; keys not listed are ignored.
constexpr Key<Config> kConfigKeys[] = {
    {"Listen", decodeMember<&Config::Listen>},
    {"ListenTLS", decodeMember<&Config::ListenTLS>},
    {"CertFile", decodeMember<&Config::CertFile>},
    {"KeyFile", decodeMember<&Config::KeyFile>},
    {"ContentType", decodeMember<&Config::ContentType>},
    {"RefererCheck", decodeMember<&Config::RefererCheck>},
    {"PakBlackList", decodeMember<&Config::PakBlackList>},
    {"DirWhiteList", decodeMember<&Config::DirWhiteList>},
    {"SearchPaths", decodeMember<&Config::SearchPaths>},
    {"LogLevel", decodeMember<&Config::LogLevel>},
    {"LogTimeStamps", decodeMember<&Config::LogTimeStamps>},
    {"Validators", decodeMember<&Config::Validators>},
    {"CacheControl", decodeMember<&Config::CacheControl>},
    {"ArchiveRanges", decodeMember<&Config::ArchiveRanges>},
    {"ContentTypes", decodeMember<&Config::ContentTypes>},
    {"AllowOrigin", decodeAllowOrigin},
    {"PlainHTTP2", decodeMember<&Config::PlainHTTP2>},
    {"AdminListen", decodeMember<&Config::AdminListen>},
};

constexpr Key<ConfigSearchPath> kSearchPathKeys[] = {
    {"Match", decodeMember<&ConfigSearchPath::Match>},
    {"Search", decodeMember<&ConfigSearchPath::Search>},
};

// `type` names the record in decoding messages.
template <typename Record, std::size_t N>
bool decodeRecord(Decoder& d, std::size_t idx, std::string_view type, const Key<Record> (&keys)[N],
                  Record& into) {
    return d.record(idx, type, [&](const std::string& key, std::size_t value) {
        for (const Key<Record>& k : keys) {
            if (k.name == key) {
                k.decode(d, value, into);
                return;
            }
        }
    });
}

bool decodeField(Decoder& d, std::size_t value, std::vector<ConfigSearchPath>& field) {
    return d.list(value, field, "[]main.ConfigSearchPath",
                  [&d](std::size_t item, ConfigSearchPath& sp) {
                      return decodeRecord(d, item, "main.ConfigSearchPath", kSearchPathKeys, sp);
                  });
}

} // namespace

Result<void> decodeConfig(std::string_view text, Config& cfg) {
    auto tree = yaml::parseFirstDocument(text);
    if (!tree) {
        return std::move(tree).error();
    }
    if (!tree->root) {
        return {};
    }
    Config decoded = cfg;
    Decoder d(*tree);
    decodeRecord(d, *tree->root, "main.Config", kConfigKeys, decoded);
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
    return {};
}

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
    if (auto types = ContentTypeTable::build(cfg.ContentTypes); !types) {
        return std::move(types).error();
    }
    for (const auto& o : cfg.AllowOrigin) {
        if (!isOrigin(o)) {
            return Error{"AllowOrigin: \"" + o + "\" is not an origin (scheme://host[:port] or *)"};
        }
    }
    return {};
}

const Config& config() noexcept {
    return gConfig;
}

std::string ConfigFault::located() const {
    return where.empty() ? message : where + ": " + message;
}

std::string usageLine(const char* self) {
    return std::string("Usage: ") + (self != nullptr ? self : "") +
           " <config> (MAX FILES per PKZ: " + std::to_string(kMaxFilesPerArchive) + ")";
}

ConfigLoad readConfig(const std::string& path) {
    ConfigLoad out;
    auto text = readWholeFile(path);
    if (!text) {
        out.fault = ConfigFault{text.error().message, 1, {}};
        return out;
    }
    LoadedConfig loaded;
    if (auto decoded = decodeConfig(*text, loaded.config); !decoded) {
        out.fault = ConfigFault{decoded.error().message, 1, path};
        return out;
    }

    // Patterns first: a bad pattern is reported before any other check.
    const Config& cfg = loaded.config;
    CompiledPatterns& pats = loaded.patterns;
    auto compileInto = [&out](const std::string& source, std::string where, Pattern& into) {
        auto p = Pattern::compile(source);
        if (!p) {
            out.fault = ConfigFault{p.error().message, 2, std::move(where)};
            return false;
        }
        into = std::move(*p);
        return true;
    };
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
    out.loaded = std::move(loaded);
    return out;
}

LoadedConfig loadConfig(const std::string& path) {
    ConfigLoad load = readConfig(path);
    if (!load.loaded) {
        fatal(load.fault.message, load.fault.status);
    }
    gConfig = load.loaded->config;
    if (gConfig.LogTimeStamps) {
        log::setTimestamps(true);
    }
    return std::move(*load.loaded);
}

} // namespace lumbra
