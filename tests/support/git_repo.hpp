// Real git repositories made by tests: each run of a test writes the same commits (fixed author,
// committer and dates) and no global or system git configuration of the machine takes part, in
// the test's own git runs or in the code under test (see isolate_git_config).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scoped_env.hpp"

namespace kestrune::test {

// Points this process (and the children it starts) away from the machine's global and system git
// configuration. Idempotent; call it before the code under test runs git.
void isolate_git_config();

// Runs git in `cwd` and returns its standard output; a start failure or a non-zero exit is a test
// failure (reported with git's message).
std::string run_test_git(const std::filesystem::path& cwd, const std::vector<std::string>& args);

class GitRepo {
public:
    // Makes `dir` (and its parents) and a repository in it on branch "main"; a bare one on request.
    explicit GitRepo(std::filesystem::path dir, bool bare = false);

    const std::filesystem::path& path() const { return path_; }
    std::string git(const std::vector<std::string>& args) const { return run_test_git(path_, args); }
    // Writes `bytes` to a file below the repository, making its folders.
    void write(const std::string& relative, std::string_view bytes) const;
    // Stages everything and commits it.
    void commit_all(const std::string& message) const;
    // The full id of HEAD.
    std::string head() const;

private:
    std::filesystem::path path_;
};

// Writes an executable shell script (mode 0755), making its folder.
void write_script(const std::filesystem::path& path, std::string_view body);

}  // namespace kestrune::test
