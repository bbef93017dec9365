#pragma once

// A place to look for a request's name: an archive with its index of
// entries, a plain directory, or any other source of files. The request
// handler asks the places of a search path in order; each answers for
// itself whether the name is there, and opens what it serves.

#include "common/entry_map.hpp"
#include "common/file_handle.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbra {

// What the handler has decided about the name before asking any place.
struct PlaceRequest {
    bool blacklisted = false; // a PakBlackList pattern matches: archives stay out
    bool whitelisted = false; // a DirWhiteList pattern matches: directories may serve it
};

// A place's answer to one name.
struct PlaceAnswer {
    enum class Kind : std::uint8_t {
        NotHere,     // try the next place
        Found,       // serve it from `file`
        Unavailable, // the system could not tell now (descriptors, memory, disk): 503
    };
    Kind kind = Kind::NotHere;
    // Found: the open file, and what of it to send: the entry of an
    // archive, or (no entry) the whole file.
    FileHandle file;
    std::optional<PakFileEntry> entry;
    // Found in an archive: the file that was opened, for validators.
    FileIdentity identity{};
    // Unavailable: why.
    Error error;

    // Makes this the answer to a failed open: unavailable for a resource
    // error (see isResourceError), otherwise not here.
    void openFailed(Error e) noexcept {
        kind = Kind::NotHere;
        if (isResourceError(e)) {
            kind = Kind::Unavailable;
            error = std::move(e);
        }
    }
};

class Place {
public:
    explicit Place(std::string path) : path_(std::move(path)) {}
    virtual ~Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // The archive file or directory this place reads.
    const std::string& path() const noexcept { return path_; }

    // Looks `remainder` (lower-cased, cleaned, without the matched prefix)
    // up and opens what serves it. Called by any number of requests at once.
    virtual PlaceAnswer open(std::string_view remainder, const PlaceRequest& request) const = 0;

    // The number of entries in the place's current index, for the start-up
    // listing and the metrics; none for a place without an index.
    virtual std::optional<std::size_t> entries() const noexcept { return std::nullopt; }

private:
    std::string path_;
};

// One place to look, as the search-path table lists it.
using SearchPath = Place;

// The places of one search path, in order. Places are shared by every
// list naming the same directory.
using SearchList = std::vector<std::shared_ptr<const SearchPath>>;

} // namespace lumbra
