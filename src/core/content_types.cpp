/*
 * Maps file names to media types by extension. Building collects rows from the built-in list or
 * the configured mapping, brings configured extensions to lower case without a leading dot, sorts
 * the rows and refuses duplicates. The binary search relies on that order, and the longest
 * extension limits how far back a name is scanned. Candidates are tried from the longest to the
 * shortest, so a listed "tar.gz" wins over "gz".
 */
#include "core/content_types.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <utility>

namespace lumbra {
namespace {

// Common web and game-asset types; docs/configuration.md lists the same.
constexpr ContentTypeEntry kBuiltin[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"tga", "image/x-tga"},
    {"pcx", "image/x-pcx"},
    {"ktx2", "image/ktx2"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"mp3", "audio/mpeg"},
    {"flac", "audio/flac"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"gltf", "model/gltf+json"},
    {"glb", "model/gltf-binary"},
    {"zip", "application/zip"},
    {"pk3", "application/zip"},
    {"gz", "application/gzip"},
};

std::string quoted(std::string_view s) {
    std::string q = "\"";
    q.append(s).push_back('"');
    return q;
}

} // namespace

std::span<const ContentTypeEntry> builtinContentTypes() noexcept {
    return kBuiltin;
}

// An empty setting is valid and gives an empty table, in which find matches nothing.
Result<ContentTypeTable> ContentTypeTable::build(const ContentTypeSetting& setting) {
    ContentTypeTable t;
    if (!setting.table.empty()) {
        if (setting.table != "default") {
            return Error{"ContentTypes: unknown table " + quoted(setting.table) +
                         " (write default, or a mapping of extensions to types)"};
        }
        for (const auto& e : kBuiltin) {
            t.items_.push_back({std::string(e.extension), std::string(e.type)});
        }
    }
    // Runs parallel to items_, with empty texts for the built-in rows, so an index leads from an
    // item to its key as the file spells it.
    std::vector<std::string> written; // as in the file, for messages
    written.resize(t.items_.size());
    for (const auto& [key, type] : setting.byExtension) {
        std::string_view ext = key;
        if (!ext.empty() && ext.front() == '.') {
            ext.remove_prefix(1);
        }
        // An extension with a slash could not match, since find looks at the last path element
        // only. Inner dots are allowed: ".tar.gz" is kept as "tar.gz".
        if (ext.empty() || ext.find('/') != std::string_view::npos) {
            return Error{"ContentTypes: " + quoted(key) + " is not a file-name extension"};
        }
        // An empty type has to be refused because lookup reports "not found" as an empty view.
        if (type.empty()) {
            return Error{"ContentTypes: no type for " + quoted(key)};
        }
        t.items_.push_back({text::toLower(ext), type});
        written.push_back(key);
    }
    // Extensions that differ only in case or in the leading "." are one.
    std::vector<std::size_t> order(t.items_.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Sorts indices and not the items, so that `written` still lines up. Being stable, it keeps
    // equal extensions in file order: with "PNG" followed by ".png", the message names ".png", the
    // later one.
    std::stable_sort(order.begin(), order.end(), [&t](std::size_t a, std::size_t b) {
        return t.items_[a].extension < t.items_[b].extension;
    });
    std::vector<Item> sorted;
    sorted.reserve(order.size());
    for (std::size_t i : order) {
        if (!sorted.empty() && sorted.back().extension == t.items_[i].extension) {
            return Error{"ContentTypes: " + quoted(written[i]) + " is listed twice"};
        }
        sorted.push_back(std::move(t.items_[i]));
        t.longest_ = std::max(t.longest_, sorted.back().extension.size());
    }
    t.items_ = std::move(sorted);
    return t;
}

// Compares bytes exactly, and configured extensions are stored in lower case, so the argument must
// be in lower case to match them.
std::string_view ContentTypeTable::lookup(std::string_view extension) const noexcept {
    auto it = std::lower_bound(
        items_.begin(), items_.end(), extension,
        [](const Item& item, std::string_view ext) { return item.extension < ext; });
    if (it != items_.end() && it->extension == extension) {
        return it->type;
    }
    return {};
}

std::string_view ContentTypeTable::find(std::string_view name) const noexcept {
    if (items_.empty()) {
        return {};
    }
    // Cuts off the directories, so that a dot in one of them, as in "v1.2/readme", is not taken
    // for the start of an extension.
    const std::size_t slash = name.rfind('/');
    std::string_view element = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // Only the last `longest_` bytes can hold a listed extension.
    std::size_t from = element.size() > longest_ + 1 ? element.size() - longest_ - 1 : 0;
    // With the built-in table longest_ is 5 ("woff2"). "archive.tar.gz" has 14 bytes, so the scan
    // starts at 14 - 5 - 1 = 8, passes over the dot at 7, finds the one at 11 and looks up "gz".
    for (std::size_t dot = element.find('.', from); dot != std::string_view::npos;
         dot = element.find('.', dot + 1)) {
        auto type = lookup(element.substr(dot + 1));
        if (!type.empty()) {
            return type;
        }
    }
    return {};
}

} // namespace lumbra
