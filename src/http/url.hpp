#pragma once

// Request-target parsing and URL path escaping. Nothing here allocates except
// the caller's output strings, which are reused across requests.

#include <cstdint>
#include <string>
#include <string_view>

namespace lumbra::http::url {

enum class TargetForm : std::uint8_t {
    Origin,    // "/path?query"
    Absolute,  // "http://host/path?query"
    Authority, // "host:port" (CONNECT only)
    Asterisk,  // "*"
};

struct Target {
    TargetForm form = TargetForm::Origin;
    std::string_view rawPath;   // still percent-encoded; empty for authority and "*"
    std::string_view rawQuery;  // after "?", without it
    std::string_view authority; // absolute- and authority-form only
};

// Splits a request target into its parts. `isConnect` selects authority-form
// for targets that do not begin with "/". False for a target that fits no
// form: a relative path, a URI without "//authority", userinfo in the
// authority, an empty CONNECT target.
bool parseTarget(std::string_view target, bool isConnect, Target& out) noexcept;

// Percent-decodes `in` into `out` (replacing its contents). False when a "%"
// is not followed by two hexadecimal digits; `out` is then unspecified.
bool unescapePath(std::string_view in, std::string& out);

// Appends `path` escaped for use as the path of a URL: unreserved characters,
// "/" and the sub-delimiters that need no escaping in a path stay as they
// are, every other byte becomes "%XX" (upper-case hex).
void appendEscapedPath(std::string& out, std::string_view path);

// Appends `query` with every byte outside printable ASCII written as "%XX";
// everything else (including existing escapes) is kept as sent.
void appendEscapedQuery(std::string& out, std::string_view query);

} // namespace lumbra::http::url
