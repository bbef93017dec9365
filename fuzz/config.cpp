// The configuration file: YAML decoding onto the defaults, validation, and
// compiling every pattern it names, as start-up does. Decoding is
// deterministic, errors carry their documented prefixes, and a compiled
// pattern's matches agree with its spans.

#include "core/config.hpp"

#include "core/patterns.hpp"
#include "fuzz_support.hpp"

#include <string>
#include <vector>

using namespace lumbra;

namespace {

// Compares member by member, so a field added to Config must be added here too, or a difference in
// it goes unnoticed. The sizes of SearchPaths are compared before the loop, which lets it index
// both lists with one counter; order matters.
bool sameConfig(const Config& a, const Config& b) {
    if (a.Listen != b.Listen || a.ListenTLS != b.ListenTLS || a.CertFile != b.CertFile ||
        a.KeyFile != b.KeyFile || a.ContentType != b.ContentType ||
        a.RefererCheck != b.RefererCheck || a.PakBlackList != b.PakBlackList ||
        a.DirWhiteList != b.DirWhiteList || a.LogLevel != b.LogLevel ||
        a.LogTimeStamps != b.LogTimeStamps || a.SearchPaths.size() != b.SearchPaths.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.SearchPaths.size(); ++i) {
        if (a.SearchPaths[i].Match != b.SearchPaths[i].Match ||
            a.SearchPaths[i].Search != b.SearchPaths[i].Search) {
            return false;
        }
    }
    return true;
}

// Compiles `text`; a compiled pattern is matched against a few subjects.
void compileAndProbe(const std::string& text, std::string_view input) {
    // Refusing a pattern is a normal outcome for arbitrary text. In that case just the form of the
    // error is checked, and there is nothing to match.
    auto p = Pattern::compile(text);
    if (!p) {
        fuzz::check(p.error().message.starts_with("regexp: Compile("),
                    "pattern error without its prefix", p.error().message);
        return;
    }
    fuzz::check(p->text() == text, "pattern does not keep its text", text);
    // The pattern's own text and the start of the input give it subjects related to what the
    // fuzzer is mutating. The cut at 256 bytes bounds the matching work, and substr from position
    // 0 accepts shorter inputs as well.
    const std::string_view subjects[] = {"", "/", "/data/textures/wall.png", text,
                                         input.substr(0, 256)};
    for (auto s : subjects) {
        auto span = p->find(s);
        fuzz::check(p->matches(s) == span.has_value(), "matches() and find() disagree", text);
        if (span) {
            // Begin may equal end, since a pattern can match nothing at all: the empty subject can
            // yield the span 0 to 0.
            fuzz::check(span->begin <= span->end && span->end <= s.size(),
                        "match span outside the subject", text);
        }
    }
    if (text.empty()) {
        fuzz::check(p->matches("anything"), "the empty pattern must match everything");
    }
}

// Earlier values, all different from the defaults.
Config sentinelConfig() {
    // Every value must stay different from its default; otherwise checkOnlyNamedKeysChange could
    // not tell an untouched field from one that was reset. The single search path is recognised
    // there by its Match text, so the two places must agree.
    Config c;
    c.Listen = "sentinel-listen";
    c.ListenTLS = "sentinel-tls";
    c.CertFile = "sentinel-cert";
    c.KeyFile = "sentinel-key";
    c.ContentType = "sentinel/type";
    c.RefererCheck = "sentinel-referer";
    c.PakBlackList = {"sentinel-black"};
    c.DirWhiteList = {"sentinel-white"};
    c.SearchPaths = {ConfigSearchPath{"sentinel-match", {"sentinel-dir"}}};
    c.LogLevel = 77;
    c.LogTimeStamps = true;
    return c;
}

// Decoding onto earlier values changes only what the file sets: each field
// either decodes as it did onto the defaults, or is one the file does not
// touch (default there, earlier value here).
void checkOnlyNamedKeysChange(const Config& fromDefaults, const Config& fromSentinel) {
    const Config defaults;
    const Config sentinel = sentinelConfig();
    auto same = [](const auto& a, const auto& b) { return a == b; };
    // Generic, because the fields are strings, lists, a number and a flag. The arguments are the
    // value decoded onto the sentinel, the one decoded onto the defaults, then the default and the
    // sentinel themselves.
    auto field = [&](const auto& got, const auto& ref, const auto& def, const auto& sen,
                     const char* name) {
        // If the file sets LogLevel to 3, both decodes give 3 and the first half holds. If it does
        // not mention LogLevel, the results are 77 and the default, and the second half holds. A
        // result of 77 beside a 3 fails, as the file's value was lost.
        fuzz::check(same(got, ref) || (same(got, sen) && same(ref, def)),
                    "decoding onto earlier values changed an unnamed key", name);
    };
    field(fromSentinel.Listen, fromDefaults.Listen, defaults.Listen, sentinel.Listen, "Listen");
    field(fromSentinel.ListenTLS, fromDefaults.ListenTLS, defaults.ListenTLS, sentinel.ListenTLS,
          "ListenTLS");
    field(fromSentinel.CertFile, fromDefaults.CertFile, defaults.CertFile, sentinel.CertFile,
          "CertFile");
    field(fromSentinel.KeyFile, fromDefaults.KeyFile, defaults.KeyFile, sentinel.KeyFile,
          "KeyFile");
    field(fromSentinel.ContentType, fromDefaults.ContentType, defaults.ContentType,
          sentinel.ContentType, "ContentType");
    field(fromSentinel.RefererCheck, fromDefaults.RefererCheck, defaults.RefererCheck,
          sentinel.RefererCheck, "RefererCheck");
    field(fromSentinel.PakBlackList, fromDefaults.PakBlackList, defaults.PakBlackList,
          sentinel.PakBlackList, "PakBlackList");
    field(fromSentinel.DirWhiteList, fromDefaults.DirWhiteList, defaults.DirWhiteList,
          sentinel.DirWhiteList, "DirWhiteList");
    field(fromSentinel.LogLevel, fromDefaults.LogLevel, defaults.LogLevel, sentinel.LogLevel,
          "LogLevel");
    field(fromSentinel.LogTimeStamps, fromDefaults.LogTimeStamps, defaults.LogTimeStamps,
          sentinel.LogTimeStamps, "LogTimeStamps");
    // Equal sizes are the precondition for indexing both lists, so a mismatch leaves equal false
    // and the loop never runs.
    const bool searchSame = fromSentinel.SearchPaths.size() == fromDefaults.SearchPaths.size();
    bool equal = searchSame;
    for (std::size_t i = 0; equal && i < fromSentinel.SearchPaths.size(); ++i) {
        equal = fromSentinel.SearchPaths[i].Match == fromDefaults.SearchPaths[i].Match &&
                fromSentinel.SearchPaths[i].Search == fromDefaults.SearchPaths[i].Search;
    }
    // A sentinel entry may survive just when decoding onto the defaults produced no search paths,
    // and then it must be the sole one. A mix of old and new entries fails.
    fuzz::check(equal ||
                    (fromDefaults.SearchPaths.empty() && fromSentinel.SearchPaths.size() == 1 &&
                     fromSentinel.SearchPaths[0].Match == "sentinel-match"),
                "decoding onto earlier values changed an unnamed key", "SearchPaths");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The comma expression makes silenceLog run as part of initialising a static, so once per
    // process and not for each input.
    static const bool silenced = (fuzz::silenceLog(), true);
    (void)silenced;
    const std::string_view text = fuzz::asText(data, size);

    // Two fresh objects, so that nothing carried over from the first decode can hide or cause a
    // difference in the second.
    Config first;
    auto decoded = decodeConfig(text, first);
    Config second;
    auto again = decodeConfig(text, second);
    fuzz::check(decoded.has_value() == again.has_value(), "decoding is not deterministic");
    if (!decoded) {
        const std::string& m = decoded.error().message;
        // The outcomes were compared just above, so a failure here means that the second decode
        // holds an error to read as well.
        fuzz::check(m == again.error().message, "decoding errors differ between runs", m);
        fuzz::check(m.starts_with("yaml: "), "decoding error without \"yaml: \"", m);
        return 0;
    }
    fuzz::check(sameConfig(first, second), "decoding is not deterministic");
    // Decoded a third time, now over the sentinel values. Starting values must not influence
    // whether the text is accepted, so failure here is an error even though the earlier runs
    // passed.
    Config onto = sentinelConfig();
    auto ontoResult = decodeConfig(text, onto);
    fuzz::check(ontoResult.has_value(), "decoding onto earlier values fails where it succeeded",
                ontoResult ? "" : ontoResult.error().message);
    checkOnlyNamedKeysChange(first, onto);

    // Start-up order: the patterns first, then validation.
    for (const auto& s : first.PakBlackList) {
        compileAndProbe(s, text);
    }
    for (const auto& s : first.DirWhiteList) {
        compileAndProbe(s, text);
    }
    // This is a single string, not a list, and it may be empty; compileAndProbe has a check for
    // that case.
    compileAndProbe(first.RefererCheck, text);
    for (const auto& sp : first.SearchPaths) {
        compileAndProbe(sp.Match, text);
    }
    // A decoded configuration may still be unusable, so failing validation is fine as long as the
    // message is one of these three. They are compared whole, which means that rewording one in
    // the validator requires the same change here.
    auto valid = validateConfig(first);
    if (!valid) {
        const std::string& m = valid.error().message;
        fuzz::check(m == "No search paths configured" ||
                        m == "At least one of Listen or ListenTLS must be set" ||
                        m == "CertFile and KeyFile must be set if ListenTLS is set",
                    "unexpected validation error", m);
    }
    return 0;
}
