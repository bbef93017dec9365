#include "core/directory_place.hpp"

#include "common/path.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <vector>

namespace lumbra {
namespace {

// Lower-cased name -> names on disk, for one directory as it was when listed.
struct Listing {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t mtime = 0;
    std::uint32_t mtimeNanos = 0;
    std::vector<std::pair<std::string, std::string>> byLower; // sorted by (lower, real)
};

// Per worker thread, so the miss path takes no lock. Validated by the
// directory's identity and modification time on every use.
class ListingCache {
public:
    // The listing of `dir`; null with `failure` set when there is none.
    const Listing* get(const std::string& dir, Error& failure) {
        platform::FileStatus st;
        if (const int e = platform::statusOfPath(dir.c_str(), st); e != 0) {
            failure = systemError("stat", dir, e);
            return nullptr;
        }
        if (!st.directory) {
            failure = systemError("open", dir, ENOTDIR);
            return nullptr;
        }
        auto it = map_.find(dir);
        if (it != map_.end() && it->second.dev == st.device && it->second.ino == st.inode &&
            it->second.mtime == st.mtime && it->second.mtimeNanos == st.mtimeNanos) {
            return &it->second;
        }
        auto names = listDirectory(dir);
        if (!names) {
            failure = std::move(names).error();
            return nullptr;
        }
        if (map_.size() >= kMaxDirectories) {
            map_.clear();
        }
        Listing l;
        l.dev = st.device;
        l.ino = st.inode;
        l.mtime = st.mtime;
        l.mtimeNanos = st.mtimeNanos;
        l.byLower.reserve(names->size());
        for (auto& n : *names) {
            std::string lower = text::toLower(n);
            l.byLower.emplace_back(std::move(lower), std::move(n));
        }
        std::sort(l.byLower.begin(), l.byLower.end());
        auto [pos, _] = map_.insert_or_assign(dir, std::move(l));
        return &pos->second;
    }

private:
    static constexpr std::size_t kMaxDirectories = 256;
    std::unordered_map<std::string, Listing> map_;
};

Error notFound(std::string_view name) {
    return systemError("open", name, ENOENT);
}

bool firstElementIsDotDot(std::string_view remainder) {
    std::size_t i = 0;
    while (i < remainder.size() && remainder[i] == '/') {
        ++i;
    }
    std::string_view rest = remainder.substr(i);
    return rest.substr(0, 2) == ".." && (rest.size() == 2 || rest[2] == '/');
}

// An open regular file, or why there is none: an error about the name (not
// found, not a regular file, ...) or a resource error when the system could
// not say. `remainder` must not begin with a ".." element.
Result<FileHandle> openInDirectory(const std::string& dir, std::string_view remainder) {
    if (remainder.find('\0') != std::string_view::npos) {
        return notFound(dir);
    }
    const std::string full = path::joinNative(dir, remainder);
    auto exact = FileHandle::openRegular(full);
    if (exact || isResourceError(exact.error())) {
        return exact; // found, or the system cannot tell now
    }

    // Resolve element by element, ignoring case. The remainder comes from a
    // cleaned path, but check every element anyway: nothing here may step
    // outside `dir`.
    thread_local ListingCache cache;
    std::string cur = dir;
    std::string_view rest = remainder;
    bool any = false;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view elem = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (elem.empty()) {
            continue;
        }
        if (elem == "." || elem == "..") {
            return notFound(full);
        }
        Error failure;
        const Listing* l = cache.get(cur.empty() ? std::string(".") : cur, failure);
        if (l == nullptr) {
            return failure;
        }
        const std::string lowered = text::toLower(elem);
        auto it = std::lower_bound(l->byLower.begin(), l->byLower.end(), lowered,
                                   [](const std::pair<std::string, std::string>& e,
                                      const std::string& v) { return e.first < v; });
        if (it == l->byLower.end() || it->first != lowered) {
            return notFound(full);
        }
        // Several names may fold to the same key; the exact one wins, otherwise
        // the first in byte order, so the choice is stable.
        std::string_view chosen = it->second;
        for (auto j = it; j != l->byLower.end() && j->first == lowered; ++j) {
            if (j->second == elem) {
                chosen = j->second;
                break;
            }
        }
        cur = path::joinNative(cur, chosen);
        any = true;
    }
    if (!any) {
        return notFound(full);
    }
    return FileHandle::openRegular(cur);
}

} // namespace

PlaceAnswer DirectoryPlace::open(std::string_view remainder, const PlaceRequest& request) const {
    PlaceAnswer answer;
    if (!request.whitelisted || firstElementIsDotDot(remainder)) {
        return answer;
    }
    auto file = openInDirectory(path(), remainder);
    if (!file) {
        answer.openFailed(std::move(file).error());
        return answer;
    }
    answer.kind = PlaceAnswer::Kind::Found;
    answer.file = std::move(*file);
    return answer;
}

} // namespace lumbra
