// The kestrune binary a benchmark starts: $KESTRUNE_BIN, else the one of the same build tree
// (build/bench/x -> build/src/desktop/kestrune).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestrune::bench {

inline std::string kestrune_binary() {
    if (const char* env = std::getenv("KESTRUNE_BIN"); env && *env) return env;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path().parent_path() / "src" / "desktop" / "kestrune").string();
}

}  // namespace kestrune::bench
