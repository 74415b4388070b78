// The ground of the workspace tool tests: a temporary folder (`outer`, its canonical path) and
// `root`, the workspace of `context`: `outer` itself or a folder made inside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/tool.hpp"

namespace kestrune::tools {

class WorkspaceToolTest : public ::testing::Test {
protected:
    explicit WorkspaceToolTest(const std::string& prefix, const std::filesystem::path& inside = {})
        : dir(prefix), outer(std::filesystem::canonical(dir.path())), root(inside.empty() ? outer : outer / inside) {
        std::filesystem::create_directories(root);
        context.workspace_root = test::workspace_root_at(root);
    }

    test::TempDir dir;
    std::filesystem::path outer;
    std::filesystem::path root;
    ToolContext context;
};

}  // namespace kestrune::tools
