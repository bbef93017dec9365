#pragma once

// Tables generated from the Unicode Character Database (see
// tools/gen_unicode_tables.py). Both are sorted by code point.

#include <cstddef>
#include <cstdint>

namespace lumbra::unicode {

struct CaseMapping {
    char32_t from;
    char32_t to;
};
struct CodeRange {
    char32_t first;
    char32_t last;
};

extern const CaseMapping kLowerMappings[];
extern const std::size_t kLowerMappingCount;
extern const CodeRange kDecimalDigits[];
extern const std::size_t kDecimalDigitCount;

} // namespace lumbra::unicode
