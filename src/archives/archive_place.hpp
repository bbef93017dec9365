#pragma once

// An archive as a place: its index, the file the index was made from, and
// the re-indexing state for when that file changes on disk.

#include "archives/place.hpp"
#include "archives/refresh.hpp"
#include "common/entry_map.hpp"
#include "common/file_handle.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

class ArchivePlace final : public Place {
public:
    // `files` as indexed from the archive at `path` when it was `identity`.
    ArchivePlace(std::string path, std::shared_ptr<const EntryMap> files, FileIdentity identity);

    // Not here when the name is blacklisted, not in the index (a name the
    // archive gained since is looked for at most once a second), or the
    // archive can't be opened as a regular file (deleted, replaced by a
    // FIFO, ...). The archive is opened afresh for every request, except
    // that requests a worker handles in one turn share an open made after
    // they arrived (see common/event_turn.hpp); when the file opened is not
    // the one indexed, the entry comes from an
    // index of the file now there.
    PlaceAnswer open(std::string_view remainder, const PlaceRequest& request) const override;
    std::optional<std::size_t> entries() const noexcept override;

    // The file the scan indexed, and the re-indexing state since.
    const FileIdentity& identity() const noexcept { return identity_; }
    const ArchiveRefresh& refresh() const noexcept { return refresh_; }

private:
    // The index a request looks in first, and the file it describes.
    struct CurrentIndex {
        const EntryMap* files;
        const FileIdentity* identity;
        bool failed;
    };
    CurrentIndex currentIndex() const noexcept;

    std::shared_ptr<const EntryMap> files_;
    FileIdentity identity_;
    // Changes while requests are served; it guards itself.
    mutable ArchiveRefresh refresh_;
};

} // namespace lumbra
