// A temporary folder removed with everything in it when the fixture goes away, and the whole-file
// reads and writes the tests make in such folders.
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

// The file's bytes as they stand ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// Writes `bytes` as the whole file, creating its parent folders first.
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kestrune::test
