/*
 * Runs the search, symbol, watch and file-claim commands by name through the dispatcher and checks
 * their JSON replies, error texts and events. Tests that need files write them under a temporary
 * folder first and pass its full path. The claim tests go through one registry in the fixture's
 * state, so within a test the order of claims and releases decides what later calls answer. The
 * watch test listens on the event bus before it starts a watch, then collects events for a fixed
 * time and compares them by watch id.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.hpp"
#include "desktop/commands/claims.hpp"
#include "desktop/commands/files.hpp"
#include "desktop/commands/search.hpp"
#include "desktop/event_bus.hpp"
#include "support/temp_dir.hpp"
#include "tools/editor_files.hpp"
#include "tools/file_claims.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class WorkspaceSearchCommandsTest : public CommandFixture {
protected:
    void SetUp() override {
        // The dispatcher finds commands by name, so both groups have to be registered before a
        // test body makes its first call.
        register_search(dispatcher);
        register_claims(dispatcher);
    }

    // Parent folders are made first, so "src/lib.rs" works in an empty folder. Binary mode keeps
    // "\r\n" and bytes that are not UTF-8 exactly as given. The temporary stream closes at the end
    // of its statement, so the bytes are written out before the path is returned.
    fs::path make_file(const std::string& relative, const std::string& bytes) {
        auto path = dir.path() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    test::TempDir dir;
};

TEST_F(WorkspaceSearchCommandsTest, DeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"search_content", "search_files", "extract_symbols", "watch_directory",
                                      "file_claim", "file_release", "file_release_all", "file_claimed_files",
                                      "file_conflicts"});
}

TEST_F(WorkspaceSearchCommandsTest, SearchArgumentsAndDefaults) {
    std::string many;
    // 150 matching lines lie between the default limit of 100 and the explicit 200 used below, so
    // a capped answer and a full one differ in size.
    for (int i = 0; i < 150; ++i) many += "hit " + std::to_string(i) + "\n";
    make_file("many.txt", many);
    const std::string root = dir.path().string();

    // Absent and null "maxResults" and "options" mean 100 rows and the defaults.
    EXPECT_EQ(ok_value("search_content", {{"rootPath", root}, {"query", "HIT"}}).size(), 100u);
    EXPECT_EQ(ok_value("search_content", {{"rootPath", root}, {"query", "HIT"}, {"maxResults", nullptr}, {"options", nullptr}})
                  .size(),
              100u);
    EXPECT_EQ(ok_value("search_content", {{"rootPath", root}, {"query", "hit"}, {"maxResults", 200}}).size(), 150u);
    // Options keys in the interface's spelling; unknown keys are ignored.
    auto exact = ok_value("search_content", {{"rootPath", root},
                                             {"query", "HIT 7"},
                                             {"maxResults", 200},
                                             {"options", {{"caseSensitive", true}, {"later", 1}}}});
    // The file has only the lower-case "hit"; without caseSensitive the same query would find "hit
    // 7" and "hit 70" to "hit 79".
    EXPECT_TRUE(exact.empty());
    auto rows = ok_value("search_content",
                         {{"rootPath", root}, {"query", "^hit 14\\d$"}, {"options", {{"regex", true}, {"glob", "*.txt"}}}});
    // The pattern wants exactly one digit after 14, so it takes 140 to 149 and leaves out "hit 14"
    // itself.
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0], (json{{"file", root + "/many.txt"}, {"line", 141}, {"text", "hit 140"}, {"type", "content"}}));
    EXPECT_TRUE(ok_value("search_content", {{"rootPath", root}, {"query", "hit"}, {"options", {{"exclude", {"many.txt"}}}}})
                    .empty());

    // An unclosed group cannot compile as a regex. Only the start of the message is pinned; the
    // detail after it may vary.
    auto bad = error_of("search_content", {{"rootPath", root}, {"query", "("}, {"options", {{"regex", true}}}});
    EXPECT_TRUE(bad.starts_with("invalid search regex: ")) << bad;
    // A missing folder is no workspace to search.
    EXPECT_EQ(error_of("search_content", {{"rootPath", root + "/nope"}, {"query", "x"}}),
              "Kestrune does not open " + root + "/nope as a project: the folder does not exist");

    auto files = ok_value("search_files", {{"rootPath", root}, {"query", "MANY"}, {"maxResults", 20}});
    EXPECT_EQ(files, json::parse(R"([{"name":"many.txt","path":")" + root + R"(/many.txt","is_dir":false,"type":"filename"}])"));
    // A mistyped argument is the bridge's error.
    EXPECT_FALSE(call("search_files", {{"rootPath", root}, {"query", 1}}).ok);
    // Type checks reach into the nested options too: a string where regex wants a boolean fails
    // the call.
    EXPECT_FALSE(call("search_files", {{"rootPath", root}, {"query", "x"}, {"options", {{"regex", "yes"}}}}).ok);
}

TEST_F(WorkspaceSearchCommandsTest, SymbolsAndTheirReadErrors) {
    auto path = make_file("src/lib.rs", "mod a;\r\n  pub fn hidden() {}\r\nfn shown() {}").string();
    EXPECT_EQ(ok_value("extract_symbols", {{"path", path}}), json::parse(R"([
        {"kind":"module","name":"a","path":")" + path + R"(","line":1},
        {"kind":"function","name":"shown","path":")" + path + R"(","line":3}])"));
    // The text would pass for a Rust function, but a .txt path yields an empty list and no error.
    EXPECT_EQ(ok_value("extract_symbols", {{"path", make_file("a.txt", "fn x() {}").string()}}), json::array());
    // The expected text is built from the error code because the system's wording differs between
    // platforms.
    EXPECT_EQ(error_of("extract_symbols", {{"path", (dir.path() / "missing.rs").string()}}),
              std::make_error_code(std::errc::no_such_file_or_directory).message());
    // The byte E9 followed by "(" is not valid UTF-8; the whole call fails and no partial symbol
    // list comes back.
    EXPECT_EQ(error_of("extract_symbols", {{"path", make_file("latin.rs", "fn caf\xe9() {}").string()}}),
              tools::kInvalidUtf8StreamText);
}

TEST_F(WorkspaceSearchCommandsTest, ClaimsThroughTheCommands) {
    EXPECT_EQ(ok_value("file_claim", {{"filePath", "src/a.rs"}, {"threadId", "t1"}}), json::parse(R"({"Ok":null})"));
    // The same thread may claim a file again, here by another spelling; the listing below still
    // shows t1 once.
    EXPECT_EQ(ok_value("file_claim", {{"filePath", "./src/a.rs"}, {"threadId", "t1"}}), json::parse(R"({"Ok":null})"));
    // Backslashes count as slashes, "lib\.." cancels out and case is ignored, so this is src/a.rs
    // again. A refused claim is still a successful call: the refusal travels in the value as
    // "Err", with the current owners.
    EXPECT_EQ(ok_value("file_claim", {{"filePath", "SRC\\lib\\..\\A.rs"}, {"threadId", "t2"}}),
              json::parse(R"({"Err":{"file_path":"src/a.rs","current_owners":["t1"]}})"));
    EXPECT_EQ(ok_value("file_claim", {{"filePath", "b.rs"}, {"threadId", "not a uuid"}}), json::parse(R"({"Ok":null})"));
    // "./" comes down to the empty name. Holding it does not block files below: t2 gets src/a.rs
    // later while t1 still has it.
    EXPECT_EQ(ok_value("file_claim", {{"filePath", "./"}, {"threadId", "t1"}}), json::parse(R"({"Ok":null})"));
    EXPECT_EQ(ok_value("file_claimed_files"), json::parse(R"([
        {"file_path":"","owners":["t1"]},
        {"file_path":"b.rs","owners":["not a uuid"]},
        {"file_path":"src/a.rs","owners":["t1"]}])"));
    // A refused claim adds no owner, so no file has two and there is no conflict to list.
    EXPECT_EQ(ok_value("file_conflicts"), json::array());

    // Releasing what one does not own answers null like a real release; the next claim shows that
    // t1 kept the file.
    EXPECT_EQ(ok_value("file_release", {{"filePath", "src/a.rs"}, {"threadId", "t2"}}), json(nullptr));  // not an owner
    EXPECT_EQ(ok_value("file_claim", {{"filePath", "src/a.rs"}, {"threadId", "t2"}})["Err"]["current_owners"],
              json::array({"t1"}));
    EXPECT_EQ(ok_value("file_release", {{"filePath", "Src/A.rs"}, {"threadId", "t1"}}), json(nullptr));
    EXPECT_EQ(ok_value("file_claim", {{"filePath", "src/a.rs"}, {"threadId", "t2"}}), json::parse(R"({"Ok":null})"));
    // By now t1 holds only the empty name, so that entry alone disappears.
    EXPECT_EQ(ok_value("file_release_all", {{"threadId", "t1"}}), json(nullptr));
    EXPECT_EQ(ok_value("file_claimed_files"), json::parse(R"([
        {"file_path":"b.rs","owners":["not a uuid"]},
        {"file_path":"src/a.rs","owners":["t2"]}])"));
    // The registry is the one the turn engine is given.
    EXPECT_TRUE(state.file_claims->claim(*tools::claim_name("b.rs"), "t3").has_value());

    // A name that is absolute or climbs out of its workspace claims nothing.
    for (const char* outside : {"/home/someone/.ssh/id_ed25519", "..\\secrets.txt", "src/../../x", "C:\\x.rs"}) {
        // The error repeats the name as it was passed in, not a normalized form. In "src/../../x"
        // the first ".." cancels src and the second climbs out.
        EXPECT_EQ(error_of("file_claim", {{"filePath", outside}, {"threadId", "t9"}}),
                  std::string(tools::kClaimNameRefusedLead) + outside)
            << outside;
    }
    EXPECT_EQ(ok_value("file_claimed_files").size(), 2u);
}

TEST_F(WorkspaceSearchCommandsTest, OfTwoClaimsOfAFreeFileExactlyOneWins) {
    // Each round uses a new path, so all eight threads start from an unclaimed file.
    for (int round = 0; round < 20; ++round) {
        const std::string path = "race/" + std::to_string(round) + ".rs";
        std::atomic<int> wins{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // The loop variable t is copied because it changes while the thread starts; the other
            // captures may be references, as the join below comes before they go out of scope.
            threads.emplace_back([&, t] {
                auto reply = call("file_claim", {{"filePath", path}, {"threadId", "thread-" + std::to_string(t)}});
                // A losing claim also has reply.ok set, so the winner is told by the "Ok" key in
                // the value.
                if (reply.ok && json::parse(reply.value_json).contains("Ok")) ++wins;
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(wins.load(), 1) << path;
    }
    for (const auto& entry : ok_value("file_claimed_files")) EXPECT_EQ(entry["owners"].size(), 1u);
}

TEST_F(WorkspaceSearchCommandsTest, WatchIdsCountUpAndChangesBecomeEvents) {
    // Subscribing comes before the first watch so that no event can be published unheard.
    auto listener = events.subscribe();
    const fs::path folder = dir.path() / "watched";
    fs::create_directories(folder);
    // Present before the watch starts, so it belongs to the starting state and must not be
    // reported.
    make_file("watched/existing.txt", "old");

    auto first = ok_value("watch_directory", {{"path", folder.string()}}).get<std::string>();
    auto second = ok_value("watch_directory", {{"path", (dir.path() / "later").string() + "/"}}).get<std::string>();
    ASSERT_TRUE(first.starts_with("watch-"));
    // Skips the six characters of "watch-" and compares the numbers; only the step of one is
    // pinned, not where counting starts.
    EXPECT_EQ(std::stoll(second.substr(6)), std::stoll(first.substr(6)) + 1);

    // A folder still to appear that turns up as a link to a key folder is never listed.
    auto linked = ok_value("watch_directory", {{"path", (dir.path() / "linked").string()}}).get<std::string>();
    make_file("keys/.ssh/id_ed25519", "PRIVATE");
    // The link appears only after its path was accepted for watching, so the refusal has to work
    // later as well, not just at the call.
    fs::create_directory_symlink(dir.path() / "keys" / ".ssh", dir.path() / "linked");
    // Refused folders are refused at once, and so is a path that is not a full one.
    EXPECT_EQ(error_of("watch_directory", {{"path", (dir.path() / "keys" / ".ssh").string()}})
                  .rfind(std::string(tools::kProjectRefusalStart), 0),
              0u);
    EXPECT_EQ(error_of("watch_directory", {{"path", "watched"}}),
              std::string(tools::kProjectRefusalStart) + "watched as a project: it is not a full path");

    make_file("watched/new.txt", "x");
    make_file("later/appeared.txt", "x");  // the missing folder appears: its entries are new
    std::map<std::string, std::vector<std::string>> seen;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
    // Runs for the full 4.5 seconds even once the expected events are in, because the test must
    // also show that nothing else arrives.
    while (std::chrono::steady_clock::now() < until) {
        std::vector<std::shared_ptr<const std::string>> out;
        if (listener->next(out, std::chrono::milliseconds(100)) == EventListener::Next::closed) break;
        for (const auto& text : out) {
            auto event = json::parse(*text);
            seen[event["event"].get<std::string>()].push_back(event["payload"]["path"]);
        }
    }
    // Comparing the whole list also rules out existing.txt and a second report of new.txt.
    EXPECT_EQ(seen["file-changed-" + first], std::vector<std::string>{folder.string() + "/new.txt"});
    // The watch was asked for with a trailing slash, yet the reported path has no doubled one.
    EXPECT_EQ(seen["file-changed-" + second],
              std::vector<std::string>{(dir.path() / "later").string() + "/appeared.txt"});
    // Indexing the map creates an empty list for an event name that never came, so this holds
    // without a lookup first.
    EXPECT_TRUE(seen["file-changed-" + linked].empty());
}

}  // namespace
}  // namespace kestrune::desktop
