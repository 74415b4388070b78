// The program's own options. Kestrune takes none for its work: a launcher starts it bare, and a
// second launch only hands over to the running instance. --help and --version answer and exit
// before anything is set up (no logger, no folder, no lock), so asking never starts the app.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::desktop {

struct CommandLine {
    enum class Action { run, help, version, bad };
    Action action = Action::run;
    // For `bad`: one line naming what was not understood.
    std::string error;
};

CommandLine parse_command_line(const std::vector<std::string_view>& args);

// The usage, with every environment variable the app reads.
std::string usage_text();
// "Kestrune <version>".
std::string version_text();

// What main does with the command line: prints the usage, the version or the error (to standard
// output, standard output, standard error) and gives the exit code, or nothing for a normal run.
// Exit code 2 is the conventional one for a usage error; 1 says the answer could not be written.
inline constexpr int kUsageErrorExit = 2;
inline constexpr int kWriteErrorExit = 1;
struct EarlyExit {
    bool exit = false;
    int code = 0;
};
EarlyExit answer_command_line(int argc, char** argv);

}  // namespace kestrune::desktop
