// The readers of a workspace while another process changes it under them: a folder swapped back
// and forth with a link out of the workspace, a file with a link out of it or with a FIFO. The
// searches of the search panel and the file tools of the agents never answer with anything from
// outside, and every call answers in bounded time (a FIFO met where a file was is never waited on).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/file_read.hpp"
#include "tools/file_search.hpp"
#include "tools/tool.hpp"
#include "tools/workspace_search.hpp"

namespace kestrune::tools::workspace_race_test {

namespace fs = std::filesystem;
namespace process = platform::process;
using nlohmann::json;
using namespace std::chrono_literals;

using kestrune::test::write_file;

// How long every read is raced, and the longest any one call may take on a busy machine.
constexpr auto kRaceFor = 1500ms;
constexpr auto kAnswerLimit = 10s;

// `name` swapped with `name + ".swap"` over and over by a perl loop (four renames, each atomic),
// until the file `stop` appears; the loop creates `started` first and prints its count at the end.
std::string swap_loop(const fs::path& ws, const std::string& name, const fs::path& started, const fs::path& stop) {
    return "chdir '" + ws.string() + "' or die; open(my $f, '>', '" + started.string() +
           "'); close $f; my $n = 0; "
           "until (-e '" +
           stop.string() + "') { rename '" + name + "', '" + name + ".real'; rename '" + name + ".swap', '" + name +
           "'; rename '" + name + "', '" + name + ".swap'; rename '" + name + ".real', '" + name +
           "'; $n++ } print \"$n\\n\";";
}

struct Race {
    std::string name;
    // The entry of the workspace that is swapped, and what takes its place ("name.swap").
    std::string swapped;
    std::function<void(const fs::path& ws, const fs::path& out)> make_swap;
};
void PrintTo(const Race& race, std::ostream* os) {
    *os << race.name;
}

class WorkspaceRaceTest : public ::testing::TestWithParam<Race> {
protected:
    WorkspaceRaceTest() : dir("kestrune-race"), base(fs::canonical(dir.path())), ws(base / "ws"), out(base / "out") {
        // The same names inside and outside, so a read through a link that got out would answer
        // the outside text under an inside name.
        write_file(ws / "src" / "inside.txt", "needle inside\n");
        write_file(ws / "src" / "deeper" / "more.txt", "needle deeper\n");
        write_file(ws / "swap.txt", "needle swap\n");
        write_file(out / "inside.txt", "needle SECRET outside\n");
        write_file(out / "secret_name.txt", "needle SECRET name\n");
        write_file(out / "deeper" / "more.txt", "needle SECRET deeper\n");
        context.workspace_root = test::workspace_root_at(ws);
    }

    // Opens every FIFO of the race for writing, which frees a reader that waits on one.
    void free_fifo_readers() const {
        for (const auto& path : {ws / GetParam().swapped, ws / (GetParam().swapped + ".swap")}) {
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) continue;
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }

    test::TempDir dir;
    fs::path base;
    fs::path ws;
    fs::path out;
    ToolContext context;
};

struct Reader {
    std::string name;
    std::function<std::string(const WorkspaceRoot& root, const ToolContext& context)> answer;
};

std::string tool_answer(const ToolPtr& tool, const json& args, const ToolContext& context) {
    auto result = tool->execute(args, context);
    return result.success ? result.output->dump() : "error: " + result.error.value_or("");
}

const std::vector<Reader>& readers() {
    static const std::vector<Reader> all = {
        {"search_content",
         [](const WorkspaceRoot& root, const ToolContext&) {
             auto rows = search_content(root, "needle", 1000, {});
             return rows ? rows->dump() : "error: " + rows.error().message();
         }},
        {"search_files",
         [](const WorkspaceRoot& root, const ToolContext&) { return search_files(root, "", 1000, {}).dump(); }},
        {"file.read folder entry",
         [](const WorkspaceRoot&, const ToolContext& context) {
             return tool_answer(make_file_read_tool(), {{"path", "src/inside.txt"}}, context);
         }},
        {"file.read file",
         [](const WorkspaceRoot&, const ToolContext& context) {
             return tool_answer(make_file_read_tool(), {{"path", "swap.txt"}}, context);
         }},
        {"file.list",
         [](const WorkspaceRoot&, const ToolContext& context) {
             return tool_answer(make_file_list_tool(), {{"path", "src"}, {"recursive", true}}, context);
         }},
        {"file.search",
         [](const WorkspaceRoot&, const ToolContext& context) {
             return tool_answer(make_file_search_tool(), {{"pattern", "*"}, {"path", "src"}}, context);
         }},
    };
    return all;
}

TEST_P(WorkspaceRaceTest, NothingFromOutsideAndEveryCallAnswers) {
    GetParam().make_swap(ws, out);
    const fs::path started = base / "racer-started";
    const fs::path stop = base / "racer-stop";
    process::Spec spec;
    spec.program = "perl";
    spec.args = {"-e", swap_loop(ws, GetParam().swapped, started, stop)};
    auto racer = process::Child::spawn(spec);
    ASSERT_TRUE(racer) << racer.error().full_text();
    ASSERT_TRUE(test::eventually([&] { return fs::exists(started); }));

    const WorkspaceRoot root = *context.workspace_root;
    std::size_t calls = 0;
    std::vector<std::string> leaks;
    std::vector<std::string> stuck;
    const auto until = std::chrono::steady_clock::now() + kRaceFor;
    while (std::chrono::steady_clock::now() < until && stuck.empty()) {
        for (const auto& reader : readers()) {
            auto answer = std::async(std::launch::async, [&] { return reader.answer(root, context); });
            if (answer.wait_for(kAnswerLimit) != std::future_status::ready) {
                stuck.push_back(reader.name);
                // Free the reader so the test can end (it opened the FIFO and waits for a writer).
                while (answer.wait_for(100ms) != std::future_status::ready) free_fifo_readers();
            }
            const std::string text = answer.get();
            ++calls;
            if (text.find("SECRET") != std::string::npos || text.find("secret_name") != std::string::npos ||
                text.find(out.string()) != std::string::npos) {
                leaks.push_back(reader.name + ": " + text);
            }
        }
    }
    write_file(stop, "");
    auto count = (*racer)->read_line(process::Stream::out, 10s);
    ASSERT_TRUE(count && *count) << "the racer did not stop";
    EXPECT_EQ((*racer)->wait(10s).value_or(-1), 0);

    EXPECT_TRUE(stuck.empty()) << "no answer within the limit from " << stuck.front();
    EXPECT_TRUE(leaks.empty()) << leaks.size() << " answers from outside the workspace, the first: " << leaks.front();
    // The race really ran while the readers read.
    EXPECT_GT(std::stoul(**count), 100u);
    EXPECT_GT(calls, readers().size());
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, WorkspaceRaceTest,
    ::testing::Values(
        Race{"FolderAndLinkOut", "src",
             [](const fs::path& ws, const fs::path& out) { fs::create_directory_symlink(out, ws / "src.swap"); }},
        Race{"FileAndLinkOut", "swap.txt",
             [](const fs::path& ws, const fs::path& out) {
                 fs::create_symlink(out / "inside.txt", ws / "swap.txt.swap");
             }},
        Race{"FileAndFifo", "swap.txt",
             [](const fs::path& ws, const fs::path&) { ASSERT_EQ(::mkfifo((ws / "swap.txt.swap").c_str(), 0600), 0); }},
        Race{"FolderAndFifo", "src",
             [](const fs::path& ws, const fs::path&) { ASSERT_EQ(::mkfifo((ws / "src.swap").c_str(), 0600), 0); }},
        Race{"InnerFolderAndLinkOut", "src/deeper",
             [](const fs::path& ws, const fs::path& out) {
                 fs::create_directory_symlink(out / "deeper", ws / "src" / "deeper.swap");
             }}),
    [](const ::testing::TestParamInfo<Race>& info) { return info.param.name; });

}  // namespace kestrune::tools::workspace_race_test
