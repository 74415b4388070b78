// The search commands of the real binary, over the bridge, while another process keeps swapping a
// folder of the workspace with a link out of it and a file with a FIFO: every call answers within
// its limit, and no answer holds anything from outside the workspace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/bridge_call.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop {
namespace workspace_race_e2e {

namespace fs = std::filesystem;
namespace process = platform::process;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(WorkspaceRaceE2eTest, SearchesAnswerAndStayInsideWhileTheTreeIsSwappedUnderThem) {
    test::TempDir dir("kestrune-race-e2e");
    const fs::path base = fs::canonical(dir.path());
    const fs::path ws = base / "ws";
    const fs::path out = base / "out";
    test::write_file(ws / "src" / "inside.txt", "needle inside\n");
    test::write_file(ws / "swap.txt", "needle swap\n");
    test::write_file(out / "inside.txt", "needle SECRET outside\n");
    test::write_file(out / "secret_name.txt", "needle SECRET name\n");
    fs::create_directory_symlink(out, ws / "src.swap");
    ASSERT_EQ(::mkfifo((ws / "swap.txt.swap").c_str(), 0600), 0);

    auto app = test::start_app();
    ASSERT_TRUE(app);

    // Four renames a swap, each atomic, over and over until `stop` appears.
    const fs::path started = base / "started";
    const fs::path stop = base / "stop";
    std::string loop = "chdir '" + ws.string() + "' or die; open(my $f, '>', '" + started.string() +
                       "'); close $f; until (-e '" + stop.string() + "') {";
    for (const char* name : {"src", "swap.txt"}) {
        const std::string n = name;
        loop += " rename '" + n + "', '" + n + ".real'; rename '" + n + ".swap', '" + n + "'; rename '" + n + "', '" +
                n + ".swap'; rename '" + n + ".real', '" + n + "';";
    }
    loop += " }";
    process::Spec spec;
    spec.program = "perl";
    spec.args = {"-e", loop};
    auto racer = process::Child::spawn(spec);
    ASSERT_TRUE(racer) << racer.error().full_text();
    ASSERT_TRUE(test::eventually([&] { return fs::exists(started); }));

    // At least five rounds of both searches, and as many more as two seconds hold (a starved
    // machine may fit only one round in those).
    std::vector<std::string> wrong;
    const auto until = std::chrono::steady_clock::now() + 2s;
    for (int round = 0; round < 5 || std::chrono::steady_clock::now() < until; ++round) {
        for (const char* command : {"search_content", "search_files"}) {
            auto [status, rows] = test::bridge_call(*app, command, {{"rootPath", ws.string()}, {"query", ""}}, 20s);
            const std::string text = rows.dump();
            if (status != 200 || text.find("SECRET") != std::string::npos ||
                text.find("secret_name") != std::string::npos || text.find(out.string()) != std::string::npos)
                wrong.push_back(std::string(command) + " " + std::to_string(status) + ": " + text);
        }
        if (!wrong.empty()) break;
    }
    test::write_file(stop, "");
    EXPECT_EQ((*racer)->wait(10s).value_or(-1), 0);
    EXPECT_TRUE(wrong.empty()) << wrong.front();
}

}  // namespace workspace_race_e2e
}  // namespace kestrune::desktop
