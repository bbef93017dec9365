/*
 * Claims a new directory on construction, fills it through write() and deletes the tree on
 * destruction.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <random>
#include <stdexcept>

namespace lumbra::test {

TempDir::TempDir() {
    // A new directory of a random name (create_directory is false when the
    // name is taken), as mkdtemp makes it, on every platform.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = base / ("lumbra-test-" + std::to_string(random()));
        std::error_code ec;
        // With an error code, a failure does not throw but moves on to another name, up to 100
        // times.
        if (std::filesystem::create_directory(candidate, ec)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary directory");
}

TempDir::~TempDir() {
    // A destructor must not throw, so a failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view rel, std::string_view data) const {
    // `rel` must be relative: an absolute path would replace path_ in the join.
    auto full = path_ / std::filesystem::path(std::string(rel));
    std::filesystem::create_directories(full.parent_path());
    // Binary mode keeps newlines unchanged on Windows. The file is closed by the time the caller
    // has the name.
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return full.string();
}

} // namespace lumbra::test
