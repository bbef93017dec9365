#pragma once

// What a YAML scalar stands for: null, a boolean, an integer, a float, a
// timestamp or text, from its tag and, when it is plain, from its text.

#include "common/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace lumbra::yaml {

enum class ScalarKind { Null, Bool, Int, Uint, Float, Text, Timestamp };

struct Resolved {
    ScalarKind kind = ScalarKind::Text;
    std::string tag = "!!str"; // short form for messages
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
};

// "tag:yaml.org,2002:int" as "!!int"; other tags unchanged.
std::string shortTag(std::string_view tag);

// A plain scalar: null (empty, "~", null in three spellings), a boolean
// (true/false in three spellings), an integer (decimal, 0x, 0o, 0b,
// leading-zero octal; underscores ignored), a float, a timestamp (when
// allowed), or else text.
Resolved resolvePlain(std::string_view s, bool allowTimestamp);

// A scalar node by its tag ("?" plain, "!" quoted or block, otherwise the
// full tag). A core tag the text does not fit is an error:
// "cannot decode !!str `abc` as a !!int".
Result<Resolved> resolveScalar(std::string_view tag, std::string_view value);

} // namespace lumbra::yaml
