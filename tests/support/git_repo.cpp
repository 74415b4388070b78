#include "support/git_repo.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "platform/process.hpp"

namespace kestrune::test {

namespace fs = std::filesystem;

void isolate_git_config() {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

std::string run_test_git(const fs::path& cwd, const std::vector<std::string>& args) {
    isolate_git_config();
    platform::process::Spec spec;
    spec.program = "git";
    spec.args = args;
    spec.cwd = cwd.string();
    spec.env = {{"GIT_AUTHOR_NAME", "Agent"},
                {"GIT_AUTHOR_EMAIL", "agent@example.test"},
                {"GIT_AUTHOR_DATE", "2026-01-02T03:04:05Z"},
                {"GIT_COMMITTER_NAME", "Agent"},
                {"GIT_COMMITTER_EMAIL", "agent@example.test"},
                {"GIT_COMMITTER_DATE", "2026-01-02T03:04:05Z"}};
    auto out = platform::process::run(spec);
    std::string shown;
    for (const auto& a : args) shown += " " + a;
    EXPECT_TRUE(out.has_value()) << "git" << shown << ": " << (out ? "" : out.error().message());
    if (!out) return {};
    EXPECT_EQ(out->exit_code, 0) << "git" << shown << ": " << out->stderr;
    return out->stdout;
}

GitRepo::GitRepo(fs::path dir, bool bare) : path_(std::move(dir)) {
    fs::create_directories(path_);
    if (bare) {
        run_test_git(path_, {"init", "-q", "--bare", "-b", "main"});
    } else {
        run_test_git(path_, {"init", "-q", "-b", "main"});
    }
}

void GitRepo::write(const std::string& relative, std::string_view bytes) const {
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

void GitRepo::commit_all(const std::string& message) const {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
}

std::string GitRepo::head() const {
    std::string id = git({"rev-parse", "HEAD"});
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id;
}

void write_script(const fs::path& path, std::string_view body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace kestrune::test
