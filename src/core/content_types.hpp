#pragma once

// Content-Type by file-name extension (`ContentTypes`). The table is built
// once at start-up; a lookup is a scan of the name's last element and a
// binary search over a small sorted array of lower-case extensions, with no
// allocation.

#include "common/result.hpp"
#include "core/config.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

struct ContentTypeEntry {
    std::string_view extension; // lower case, without the leading "."
    std::string_view type;
};

// The table `ContentTypes: default` stands for.
std::span<const ContentTypeEntry> builtinContentTypes() noexcept;

class ContentTypeTable {
public:
    // Checks and prepares the setting. Extensions may be written with or
    // without their leading "." and in any case. Errors name the key:
    // "ContentTypes: ...".
    static Result<ContentTypeTable> build(const ContentTypeSetting& setting);

    // The type for a lower-cased name (a request's remainder): the longest
    // listed extension that ends its last path element ("tar.gz" before
    // "gz"); empty when none is listed.
    std::string_view find(std::string_view name) const noexcept;

    bool empty() const noexcept { return items_.empty(); }

private:
    struct Item {
        std::string extension;
        std::string type;
    };
    std::string_view lookup(std::string_view extension) const noexcept;

    std::vector<Item> items_; // sorted by extension
    std::size_t longest_ = 0; // length of the longest extension
};

} // namespace lumbra
