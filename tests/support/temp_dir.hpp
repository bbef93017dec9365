#pragma once

// A fresh temporary directory, removed with everything in it on destruction.

#include <filesystem>
#include <string>
#include <string_view>

namespace lumbra::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // Writes `data` to path()/rel (creating parent directories); returns the full path.
    std::string write(std::string_view rel, std::string_view data) const;

private:
    std::filesystem::path path_;
};

} // namespace lumbra::test
