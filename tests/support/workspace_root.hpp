// A checked workspace folder for tests that hand one to the code under test; a folder the check
// refuses fails the test with the refusal.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "tools/workspace_root.hpp"

namespace kestrune::test {

inline tools::WorkspaceRoot workspace_root_at(const std::filesystem::path& folder) {
    auto root = tools::check_workspace_root(folder.string(), {});
    if (!root) throw std::runtime_error(root.error().full_text());
    return std::move(*root);
}

}  // namespace kestrune::test
