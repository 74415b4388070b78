// A temporary folder removed with everything in it when the fixture goes away.
#pragma once

#include <filesystem>
#include <string>

namespace kestrune::test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kestrune-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

}  // namespace kestrune::test
