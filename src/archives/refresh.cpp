#include "archives/refresh.hpp"

#include "archives/discovery.hpp"
#include "common/log.hpp"
#include "common/metrics.hpp"

#include <optional>
#include <utility>

namespace lumbra {

std::optional<PakFileEntry> ArchiveRefresh::find(const std::string& path,
                                                 const FileIdentity& opened, std::string_view key) {
    const ArchiveIndex* index = indexFor(path, opened);
    return index != nullptr ? index->files->find(key) : std::nullopt;
}

bool ArchiveRefresh::checkAfterMiss(const std::string& path, const FileIdentity& indexed,
                                    bool failed) {
    // One request per interval does the look; the others go on.
    if (!failed && !missCheck_.pass()) {
        return false;
    }
    const std::optional<FileIdentity> now = fileIdentity(path);
    if (!now || *now == indexed) {
        return false; // gone (skipped as before), or unchanged
    }
    indexFor(path, *now);
    return true;
}

const ArchiveIndex* ArchiveRefresh::indexFor(const std::string& path, const FileIdentity& opened) {
    std::lock_guard lock(mutex_);
    // Another request may have made the index while this one waited.
    if (const ArchiveIndex* l = latest_.load(std::memory_order_relaxed);
        l != nullptr && l->identity == opened) {
        return l;
    }
    auto index = std::make_unique<ArchiveIndex>();
    auto scanned = indexArchive(path, index->identity);
    std::string line = "WARNING: archive \"";
    line.append(path).append("\" changed on disk; ");
    if (scanned) {
        index->files = std::move(scanned->files);
        line.append("re-indexed");
        metrics::countArchiveReindex(true);
    } else {
        // Remembered as empty, so that the same broken file is not read
        // again by every request that opens it.
        index->files = std::make_shared<const EntryMap>();
        index->failed = true;
        line.append("skipped: ").append(scanned.error().message);
        metrics::countArchiveReindex(false);
    }
    log::line(line);
    const ArchiveIndex* made = index.get();
    kept_.push_back(std::move(index));
    latest_.store(made, std::memory_order_release);
    // The identity was taken before reading: when the file changed again
    // since this request opened it, the new index does not describe the
    // file this request holds.
    return made->identity == opened ? made : nullptr;
}

} // namespace lumbra
