#include "archives/archive_place.hpp"

#include "common/event_turn.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace lumbra {

namespace {

// The archives this thread has opened in the current turn of its event
// loop, for the other requests of the turn that arrived before the open:
// one open and one identity check per archive and turn while the worker is
// busy. Let go when the turn ends; a response still sending keeps its own
// share of the file.
struct TurnOpens {
    struct Open {
        std::string path; // its capacity is kept from turn to turn
        FileHandle file;
        FileIdentity identity;
        std::uint64_t afterRead = 0; // opened after this read and every one before
    };
    // A turn that opens more archives than this opens the rest per request.
    static constexpr std::size_t kMax = 16;
    std::array<Open, kMax> opens;
    std::size_t count = 0;

    void release() noexcept {
        for (std::size_t i = 0; i < count; ++i) {
            opens[i].file.reset();
        }
        count = 0;
    }
};

thread_local TurnOpens turnOpens;

void releaseTurnOpens() noexcept {
    turnOpens.release();
}

// The archive at `path`, open and known to be a regular file, with its
// identity: an open made after the request arrived, shared with the other
// requests of this turn that arrived before it.
Result<FileHandle> openShared(const std::string& path, FileIdentity& identity) {
    const std::uint64_t arrived = event_turn::arrivedBy();
    if (arrived == 0 || !event_turn::join(&releaseTurnOpens)) {
        return FileHandle::openRegular(path, identity);
    }
    TurnOpens& t = turnOpens;
    TurnOpens::Open* slot = nullptr;
    for (std::size_t i = 0; i < t.count; ++i) {
        TurnOpens::Open& o = t.opens[i];
        if (o.path == path) {
            if (arrived <= o.afterRead) {
                identity = o.identity;
                return o.file.share();
            }
            slot = &o; // opened before this request arrived: open again
            break;
        }
    }
    const std::uint64_t afterRead = event_turn::readsSoFar();
    auto file = FileHandle::openRegular(path, identity);
    if (!file) {
        return file;
    }
    if (slot == nullptr && t.count < TurnOpens::kMax) {
        slot = &t.opens[t.count++];
        slot->path = path;
    }
    if (slot != nullptr) {
        slot->file = file->share();
        slot->identity = identity;
        slot->afterRead = afterRead;
    }
    return file;
}

} // namespace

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
    // Opened afresh for each request, or shared with requests that arrived
    // with it (see common/event_turn.hpp): a deleted archive is skipped, and one that
    // is no longer a regular file (a FIFO would block the worker) is
    // skipped. One that is not the file the index was made from is
    // answered from an index of the file now there.
    auto file = openShared(path(), answer.identity);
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
