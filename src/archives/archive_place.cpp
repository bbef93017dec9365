#include "archives/archive_place.hpp"

#include <cstddef>
#include <utility>

namespace lumbra {

ArchivePlace::ArchivePlace(std::string path, std::shared_ptr<const EntryMap> files,
                           FileIdentity identity)
    : Place(std::move(path)), files_(std::move(files)), identity_(identity) {}

ArchivePlace::CurrentIndex ArchivePlace::currentIndex() const noexcept {
    if (const ArchiveIndex* l = refresh_.latest()) {
        return {l->files.get(), &l->identity, l->failed};
    }
    return {files_.get(), &identity_, false};
}

std::optional<std::size_t> ArchivePlace::entries() const noexcept {
    return currentIndex().files->size();
}

PlaceAnswer ArchivePlace::open(std::string_view remainder, const PlaceRequest& request) const {
    // One answer object on every path, so that it is built in place.
    PlaceAnswer answer;
    if (request.blacklisted) {
        return answer;
    }
    CurrentIndex index = currentIndex();
    std::optional<PakFileEntry> entry = index.files->find(remainder);
    if (!entry) {
        // A name the archive gained since it was indexed.
        if (!refresh_.checkAfterMiss(path(), *index.identity, index.failed)) {
            return answer;
        }
        index = currentIndex();
        entry = index.files->find(remainder);
        if (!entry) {
            return answer;
        }
    }
    // Reopened for every request: a deleted archive is skipped, and one that
    // is no longer a regular file (a FIFO would block the worker) is
    // skipped. One that is not the file the index was made from is
    // answered from an index of the file now there.
    auto file = FileHandle::openRegular(path(), answer.identity);
    if (!file) {
        answer.openFailed(std::move(file).error());
        return answer;
    }
    if (answer.identity != *index.identity) {
        entry = refresh_.find(path(), answer.identity, remainder);
        if (!entry) {
            return answer;
        }
    }
    answer.kind = PlaceAnswer::Kind::Found;
    answer.file = std::move(*file);
    answer.entry = entry;
    return answer;
}

} // namespace lumbra
