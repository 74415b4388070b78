// What a terminal runs and where: the user's shell, found through a short table of candidates,
// and the folder it starts in (the one asked for, else the home folder, else ours).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/workspace_root.hpp"

namespace kestrune::desktop {

inline constexpr std::string_view kPtyLogTarget = "kestrune_desktop_lib::pty";
inline constexpr std::string_view kPtyCwdMissingWarning =
    "terminal cwd does not exist; falling back to home directory";
inline constexpr std::string_view kPtyNoHomeWarning = "home directory unavailable; terminal falls back to process cwd";

struct ShellChoice {
    std::string path;
    std::vector<std::string> args;
    // The program's file name ("bash", "zsh"), the terminal's title.
    std::string label;
};

// One step of the choice: the path $SHELL names, or a fixed path. A checked candidate is taken
// only when it names an executable file; the last one is taken as it is (a failed start then
// says why).
struct ShellCandidate {
    std::string_view path;
    bool from_shell_variable = false;
    bool checked = true;
};

inline constexpr ShellCandidate kShellCandidates[] = {
    {"", true, true},
    {"/bin/bash", false, true},
    {"/bin/sh", false, false},
};

// The first candidate that fits; `shell_variable` is the value of $SHELL (nullopt: unset). Only an
// absolute $SHELL counts: the shell starts in another folder than ours.
ShellChoice choose_shell(std::span<const ShellCandidate> candidates, std::optional<std::string_view> shell_variable);
// The table above with this process's $SHELL.
ShellChoice choose_shell();

// The folder a terminal starts in: `requested` when it is still a folder; else, with a warning
// when one was asked for, `home` when it is a folder; else, with a warning, the process's folder,
// or "." when even that cannot be read.
std::string resolve_terminal_cwd(const std::optional<tools::WorkspaceRoot>& requested,
                                 const std::optional<std::filesystem::path>& home);

}  // namespace kestrune::desktop
