#pragma once

// A whitelisted directory as a place. Request names are lower-cased, while
// files on a case-sensitive file system may not be: the exact path is tried
// first, then the path is resolved one element at a time ignoring case,
// strictly inside the directory.

#include "archives/place.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace lumbra {

class DirectoryPlace final : public Place {
public:
    explicit DirectoryPlace(std::string dir) : Place(std::move(dir)) {}

    // Not here unless the name is whitelisted; not here either for a
    // remainder whose first element is ".." (it would name a file outside
    // the directory), or a name with no regular file. Unavailable when the
    // system could not say (see isResourceError). Found: the whole file.
    PlaceAnswer open(std::string_view remainder, const PlaceRequest& request) const override;
};

} // namespace lumbra
