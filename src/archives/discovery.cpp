#include "archives/discovery.hpp"

namespace lumbra {

std::vector<SearchPath> scanArchives(const std::string& /*dir*/,
                                     const std::vector<std::string>& /*names*/) {
    return {};
}

} // namespace lumbra
