#include "archives/pak_index.hpp"

#include "archives/pak999999/reader.hpp"
#include "common/entry.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace lumbra {

Result<IndexedArchive> scanpak(const std::string& path) {
    // The streaming form of the reader: same validation as OpenReader, but
    // a 999999-entry directory is never held in memory as a list.
    pak999999::DirectoryScanner scanner;
    if (auto err = scanner.open(path)) {
        return Error{std::move(err->message)};
    }
    // Room for the entries the file can actually hold (a damaged header may
    // announce far more). Names are at most 56 bytes, so this is room for
    // every key in the usual case; pages never written are never resident.
    const std::uint64_t size = scanner.section().size();
    const std::uint64_t dirofs = scanner.header().Dirofs;
    const std::size_t expected = static_cast<std::size_t>(
        std::min<std::uint64_t>(scanner.count(), size > dirofs ? (size - dirofs) / 64 : 0));
    auto files = std::make_shared<EntryMap>();
    files->reserve(expected, expected * 56);
    std::string key;
    pak999999::DirectoryScanner::Entry e;
    while (scanner.next(e)) {
        normalizeNameInto(key, e.Name);
        PakFileEntry entry;
        entry.offset = static_cast<std::int64_t>(e.Filepos);
        entry.size = e.Filelen;
        if (auto added = files->append(key, entry); !added) {
            return std::move(added).error();
        }
    }
    if (scanner.error()) {
        return Error{scanner.error()->message};
    }
    // Nothing more is read from the archive; a failing close does not
    // make the index wrong.
    (void)scanner.close();
    files->index(); // equal keys: the last entry in the directory wins
    files->shrinkToFit();
    return IndexedArchive{path, std::move(files)};
}

} // namespace lumbra
