#include "archives/discovery.hpp"

#include "archives/pak_index.hpp"
#include "archives/zip_index.hpp"
#include "common/log.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

#include <cstddef>
#include <limits>
#include <utility>

namespace lumbra {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The kinds of archive: the extension that selects a name, and its index.
// The first kind also indexes any other name it is asked to.
struct ArchiveKind {
    std::string_view extension; // lower-case, with the dot
    Result<IndexedArchive> (*index)(const std::string& path);
};
constexpr ArchiveKind kArchiveKinds[] = {
    {".pak", scanpak},
    {".pkz", scanzip},
};

// The kind of a lower-cased archive name; null for a name of no kind.
const ArchiveKind* kindOf(std::string_view lowered) {
    for (const ArchiveKind& k : kArchiveKinds) {
        if (endsWith(lowered, k.extension)) {
            return &k;
        }
    }
    return nullptr;
}

// Selection on the lower-cased name.
bool isArchiveLowered(std::string_view lowered) {
    return lowered.size() > 3 && kindOf(lowered) != nullptr;
}

bool isPakNamed(std::string_view lowered) {
    return lowered.substr(0, 3) == "pak";
}

// The relation on lower-cased names with their numbers already worked out.
struct OrderKey {
    std::string lowered;
    std::optional<std::int64_t> number;
    bool pakNamed = false;
};

OrderKey makeKey(std::string_view name) {
    OrderKey k;
    k.lowered = text::toLower(name);
    k.pakNamed = isPakNamed(k.lowered);
    k.number = archiveNumber(k.lowered);
    return k;
}

bool comesBefore(const OrderKey& a, const OrderKey& b) {
    if (a.pakNamed && b.pakNamed) {
        if (a.number && b.number) {
            return *a.number > *b.number;
        }
        return a.lowered > b.lowered;
    }
    if (b.pakNamed) {
        return true;
    }
    if (a.pakNamed) {
        return false;
    }
    return a.lowered > b.lowered;
}

// A stable bottom-up merge sort. The relation is not a strict weak order
// when "pak" names with and without numbers are mixed (pakb1, paka, pak2),
// which std::sort does not allow; merging only ever compares one element of
// each run and stays inside the runs' bounds, so any relation is safe here
// and the result is simply some order.
template <typename T, typename Before> void mergeSort(std::vector<T>& v, Before before) {
    std::vector<T> tmp(v.size());
    for (std::size_t width = 1; width < v.size(); width *= 2) {
        for (std::size_t lo = 0; lo < v.size(); lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, v.size());
            const std::size_t hi = std::min(lo + 2 * width, v.size());
            std::size_t i = lo;
            std::size_t j = mid;
            std::size_t out = lo;
            while (i < mid && j < hi) {
                // Take from the right run only when it strictly comes first.
                if (before(v[j], v[i])) {
                    tmp[out++] = std::move(v[j++]);
                } else {
                    tmp[out++] = std::move(v[i++]);
                }
            }
            while (i < mid) {
                tmp[out++] = std::move(v[i++]);
            }
            while (j < hi) {
                tmp[out++] = std::move(v[j++]);
            }
        }
        v.swap(tmp);
    }
}

} // namespace

bool isArchiveName(std::string_view name) {
    return isArchiveLowered(text::toLower(name));
}

std::optional<std::int64_t> archiveNumber(std::string_view lowered) {
    // Find the first run of decimal digits of any script.
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    std::size_t end = lowered.size();
    while (i < lowered.size()) {
        const text::DecodedRune r = text::decodeRune(lowered.substr(i));
        const bool digit = text::isDecimalDigit(r.rune);
        if (start == std::string_view::npos) {
            if (digit) {
                start = i;
            }
        } else if (!digit) {
            end = i;
            break;
        }
        i += r.width;
    }
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (std::size_t k = start; k < end; ++k) {
        const char c = lowered[k];
        if (c < '0' || c > '9') {
            return std::nullopt; // a digit of another script
        }
        const int d = c - '0';
        if (value > (kMax - d) / 10) {
            return std::nullopt;
        }
        value = value * 10 + d;
    }
    return value;
}

bool archiveComesBefore(std::string_view a, std::string_view b) {
    return comesBefore(makeKey(a), makeKey(b));
}

std::vector<std::string> orderArchives(const std::vector<std::string>& names) {
    std::vector<std::pair<OrderKey, std::string>> items;
    for (const auto& name : names) {
        OrderKey k = makeKey(name);
        if (isArchiveLowered(k.lowered)) {
            items.emplace_back(std::move(k), name);
        }
    }
    mergeSort(items, [](const auto& a, const auto& b) { return comesBefore(a.first, b.first); });
    std::vector<std::string> out;
    out.reserve(items.size());
    for (auto& item : items) {
        out.push_back(std::move(item.second));
    }
    return out;
}

Result<IndexedArchive> indexArchive(const std::string& path, FileIdentity& identity) {
    const std::optional<FileIdentity> before = fileIdentity(path);
    const ArchiveKind* kind = kindOf(text::toLower(path));
    auto scanned = (kind != nullptr ? kind : &kArchiveKinds[0])->index(path);
    const std::optional<FileIdentity> after = fileIdentity(path);
    identity = FileIdentity{};
    if (before && after && *before == *after) {
        identity = *before;
    } else {
        identity.mtime = std::numeric_limits<std::int64_t>::min(); // matches no file
    }
    return scanned;
}

Result<std::shared_ptr<const ArchivePlace>> scanArchive(const std::string& path) {
    FileIdentity identity;
    auto scanned = indexArchive(path, identity);
    if (!scanned) {
        return std::move(scanned).error();
    }
    return std::make_shared<const ArchivePlace>(std::move(scanned->path), std::move(scanned->files),
                                                identity);
}

SearchList scanArchives(const std::string& dir, const std::vector<std::string>& names) {
    SearchList list;
    for (const auto& name : orderArchives(names)) {
        auto scanned = scanArchive(path::joinNative(dir, name));
        if (!scanned) {
            std::string line = "ERROR: scan \"";
            line.append(name).append("\": ").append(scanned.error().message);
            log::line(line);
            continue;
        }
        list.push_back(std::move(*scanned));
    }
    return list;
}

} // namespace lumbra
