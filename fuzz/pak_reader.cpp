// PAK archives: the reader (OpenReader) and the index built from it
// (scanpak) over the same bytes. Both must accept or refuse alike, with the
// same error text; an accepted directory has Dirlen / 64 entries whose data
// lies below 2 GiB; and the index holds exactly the last entry of every
// lookup key.

#include "archives/pak999999/reader.hpp"
#include "archives/pak_index.hpp"
#include "common/entry.hpp"
#include "fuzz_support.hpp"

#include <cstring>
#include <map>
#include <optional>
#include <string>

using namespace lumbra;

namespace {

constexpr std::string_view kKnownErrors[] = {
    "EOF",
    "unexpected EOF",
    "pak: bad ident",
    "pak: bad directory length",
    "pak: too many files",
    "pak: bad directory offset",
    "pak: bad file length",
    "pak: bad file position",
};

bool isKnownError(std::string_view m) {
    for (auto k : kKnownErrors) {
        if (m == k) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemFile* file = new fuzz::MemFile();
    const std::string_view bytes = fuzz::asText(data, size);
    file->assign(bytes);

    auto opened = pak999999::OpenReader(file->path());
    auto indexed = scanpak(file->path());

    fuzz::check((opened.reader != nullptr) != opened.error.has_value(),
                "OpenReader sets exactly one of reader and error");
    if (opened.error) {
        fuzz::check(isKnownError(opened.error->message), "OpenReader error text",
                    opened.error->message);
        fuzz::check(!indexed.has_value(), "scanpak accepts what OpenReader refuses");
        fuzz::check(indexed.error().message == opened.error->message,
                    "scanpak and OpenReader report different errors",
                    indexed.error().message + " / " + opened.error->message);
        return 0;
    }
    fuzz::check(indexed.has_value(), "scanpak refuses what OpenReader accepts",
                indexed ? "" : indexed.error().message);

    // The header as the format defines it.
    fuzz::check(size >= 12 && fuzz::le32(bytes, 0) == pak999999::kIdent,
                "accepted without PACK ident");
    const std::uint32_t dirofs = fuzz::le32(bytes, 4);
    const std::uint32_t dirlen = fuzz::le32(bytes, 8);
    fuzz::check(dirlen % 64 == 0, "accepted a directory length that is not a multiple of 64");
    fuzz::check(std::uint64_t{dirofs} + dirlen <= pak999999::kMaxOffset,
                "accepted a directory beyond 2 GiB");
    // An empty directory is never read, so its offset need not lie inside the file.
    fuzz::check(dirlen == 0 || std::uint64_t{dirofs} + dirlen <= size,
                "accepted a directory beyond the file");

    const auto& files = opened.reader->Reader.File;
    fuzz::check(files.size() == dirlen / 64, "entry count differs from Dirlen / 64");

    // Every record read straight from the bytes.
    std::map<std::string, PakFileEntry> expected;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::size_t rec = dirofs + i * 64;
        const char* raw = bytes.data() + rec;
        const void* nul = std::memchr(raw, 0, 56);
        const std::size_t nameLen =
            nul == nullptr ? 56 : static_cast<std::size_t>(static_cast<const char*>(nul) - raw);
        const auto& f = files[i];
        fuzz::check(f.Name == std::string_view(raw, nameLen), "entry name differs from the record");
        fuzz::check(f.Filepos == fuzz::le32(bytes, rec + 56) &&
                        f.Filelen == fuzz::le32(bytes, rec + 60),
                    "entry position or length differs from the record");
        fuzz::check(std::uint64_t{f.Filepos} + f.Filelen <= pak999999::kMaxOffset,
                    "accepted an entry beyond 2 GiB");
        fuzz::check(f.pak == &opened.reader->Reader, "entry does not point back at its reader");
        PakFileEntry e;
        e.offset = f.Filepos;
        e.size = f.Filelen;
        expected[normalizeName(f.Name)] = e; // the last entry of a key wins
    }

    const auto& map = *indexed->files;
    fuzz::check(map.size() == expected.size(), "index size differs from the distinct keys");
    for (const auto& [key, e] : expected) {
        const std::optional<PakFileEntry> got = map.find(key);
        fuzz::check(got.has_value(), "key missing from the index", key);
        fuzz::check(*got == e, "index entry differs from the last record of its key", key);
    }

    auto closed = opened.reader->Close();
    fuzz::check(!closed.has_value(), "first Close failed");
    auto again = opened.reader->Close();
    fuzz::check(again.has_value() && again->message == "invalid argument",
                "second Close did not report invalid argument");
    return 0;
}
