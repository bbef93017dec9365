#pragma once

// Archives that change on disk while they are served. A request opens its
// archive afresh and compares what it opened with what was indexed; when
// they differ, the offsets of the old index mean nothing in the file now
// there, so the archive is indexed again (once per change, by the first
// request to notice; requests that notice meanwhile wait for that index)
// and the request is answered from the new index.

#include "common/entry_map.hpp"
#include "common/file_handle.hpp"
#include "common/interval_gate.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

// The index of one archive file as it was at `identity`.
struct ArchiveIndex {
    FileIdentity identity;
    std::shared_ptr<const EntryMap> files; // empty when the file could not be indexed
    bool failed = false;                   // the file could not be indexed
};

// How often a name missing from an archive's index makes the request look
// whether the archive changed (a name added since is found then).
inline constexpr std::int64_t kMissCheckIntervalNs = 1000000000;

class ArchiveRefresh {
public:
    // The most recent index made after the scan; null while the scan's own
    // is the latest.
    const ArchiveIndex* latest() const noexcept { return latest_.load(std::memory_order_acquire); }

    // For a request that opened the archive at `path` and found `opened`,
    // which is not what the index it looked in was made from: the entry
    // for `key` in an index of exactly that file, or none (not in the new
    // archive, the new archive cannot be indexed, or the file changed again
    // while it was being indexed). Logs the change once per change.
    std::optional<PakFileEntry> find(const std::string& path, const FileIdentity& opened,
                                     std::string_view key);

    // For a request whose name is not in the index it looked in (made from
    // `indexed`): looks whether the file changed, at most once a second
    // (every time while the file could not be indexed), and re-indexes it
    // when it did. True when there is a newer index to look in.
    bool checkAfterMiss(const std::string& path, const FileIdentity& indexed, bool failed);

private:
    const ArchiveIndex* indexFor(const std::string& path, const FileIdentity& opened);

    std::mutex mutex_; // one re-index at a time
    std::atomic<const ArchiveIndex*> latest_{nullptr};
    IntervalGate missCheck_{kMissCheckIntervalNs};
    // Every index made is kept as long as this state: a request may still
    // be looking in an earlier one. A new scan of the search paths makes
    // new states.
    std::vector<std::unique_ptr<const ArchiveIndex>> kept_;
};

} // namespace lumbra
