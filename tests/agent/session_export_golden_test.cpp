// The export documents of one fixed session, byte for byte, against the files kept beside this
// test: two threads, more than two pages of items of every kind, items without a role, content
// that is not JSON or not valid UTF-8, bodies with quotes, escapes, line breaks and wide
// characters. The documents are the same whether they are built as one text or streamed to a
// file, and a failed export leaves no file behind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/session_export.hpp"
#include "db/conversation_seed.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::agent {
namespace {

using test::conversation::exec_sql;

std::string fixed_id(int n) {
    return fmt::format("0190a000-0000-7000-8000-{:012d}", n);
}

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string golden(std::string_view name) {
    return read_whole(std::filesystem::path(KESTRUNE_EXPORT_GOLDEN_DIR) / std::string(name));
}

class SessionExportGoldenTest : public test::conversation::ConversationStoreTest {
protected:
    const std::string session_id = fixed_id(1);
    test::TempDir folder{"kestrune-export-golden"};

    // The names in the export folder, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    void SetUp() override {
        test::conversation::ConversationStoreTest::SetUp();
        exec_sql(pool(),
                 "INSERT INTO sessions (id, workspace_id, root_thread_id, title, preview, status, default_agent_id, "
                 "is_pinned, is_archived, is_deleted, created_at_ms, updated_at_ms, recency_at_ms, archived_at_ms, "
                 "mode) VALUES (?, NULL, ?, ?, 'a preview', 'idle', NULL, 1, 0, 0, 1000, 2000, 3000, NULL, 'dev')",
                 {session_id, fixed_id(2), "Release «notes» \"draft\" \\ 发布说明"});
        add_thread(fixed_id(2), "root", 5000, std::nullopt);
        add_thread(fixed_id(3), "fork", 9000, fixed_id(2));
        add_turn(fixed_id(10), fixed_id(2));
        add_turn(fixed_id(11), fixed_id(3));
        static const char* const kKinds[] = {"message",  "reasoning_summary", "tool_call",  "tool_result",
                                             "approval", "file_change",       "agent_task", "agent_message",
                                             "error",    "checkpoint"};
        static const char* const kRoles[] = {"user", "assistant", "tool", "system", "agent", nullptr};
        static const char* const kPhases[] = {"none", "commentary", "final", "analysis_summary"};
        static const char* const kStatuses[] = {"completed", "streaming", "failed", "cancelled"};
        const std::string contents[] = {
            R"({"text":"Hello, world"})",
            R"({"text":"Line one\nline two\ttabbed \"quoted\" \\ back\u0001 ctrl"})",
            R"({"text":"汉字 and emoji 🚀, é"})",
            R"({"name":"read_file","arguments":{"path":"/tmp/a b.txt","z":[],"a":{}}})",
            R"({"text":5})",
            R"([1,2,3])",
            "not json at all",
            std::string("{\"text\":\"bad \xff byte\"}"),
            R"({"text":"","b":null})",
            R"({"text":"trailing spaces   \n\n"})",
        };
        auto written = pool().write([&](db::Conn& c) -> core::Status {
            // The root thread takes 1,050 items (three pages), the fork three.
            for (int i = 1; i <= 1053; ++i) {
                const bool fork = i > 1050;
                const int ordinal = fork ? i - 1050 : i;
                const char* role = kRoles[i % 6];
                db::Params params{fixed_id(100 + i),
                                  session_id,
                                  fork ? fixed_id(3) : fixed_id(2),
                                  fork ? fixed_id(11) : fixed_id(10),
                                  int64_t{ordinal},
                                  std::string(kKinds[i % 10]),
                                  role,
                                  std::string(kPhases[i % 4]),
                                  std::string(kStatuses[i % 4]),
                                  contents[(i * 7) % 10],
                                  int64_t{10'000 + i},
                                  int64_t{20'000 + i}};
                TRY(
                    c.execute("INSERT INTO items (id, session_id, thread_id, turn_id, ordinal, kind, role, phase, "
                              "status, content_json, created_at_ms, updated_at_ms) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                              params));
            }
            return core::ok();
        });
        ASSERT_TRUE(written.has_value()) << written.error().full_text();
    }

    void add_thread(const std::string& id, const char* kind, int64_t recency, std::optional<std::string> from) {
        exec_sql(pool(),
                 "INSERT INTO threads (id, session_id, parent_thread_id, forked_from_thread_id, forked_from_item_id, "
                 "agent_id, kind, status, cwd, worktree_path, git_branch, git_sha, history_mode, created_at_ms, "
                 "updated_at_ms, recency_at_ms) VALUES (?, ?, NULL, ?, NULL, NULL, ?, 'completed', '/work/é', NULL, "
                 "'main', NULL, 'paginated', 100, 200, ?)",
                 {id, session_id, from, std::string(kind), recency});
    }

    void add_turn(const std::string& id, const std::string& thread) {
        exec_sql(pool(),
                 "INSERT INTO turns (id, thread_id, ordinal, status, started_at_ms) VALUES (?, ?, 1, 'completed', 1)",
                 {id, thread});
    }
};

TEST_F(SessionExportGoldenTest, TheDocumentsAreTheKeptOnesByteForByte) {
    for (const char* format : {"markdown", "json"}) {
        SCOPED_TRACE(format);
        const std::string kept = golden(std::string("session_export.") + (format[0] == 'm' ? "md" : "json"));
        ASSERT_GT(kept.size(), 20'000u);
        auto text = export_session(pool(), session_id, format);
        ASSERT_TRUE(text.has_value()) << text.error().full_text();
        EXPECT_TRUE(*text == kept) << "the document differs from the kept one";

        const auto target = folder.path() / (std::string("export-") + format);
        auto written = export_session_to_file(pool(), session_id, format, target);
        ASSERT_TRUE(written.has_value()) << written.error().full_text();
        EXPECT_EQ(*written, kept.size());
        EXPECT_TRUE(read_whole(target) == kept) << "the file differs from the kept document";
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"export-json", "export-markdown"}));
}

TEST_F(SessionExportGoldenTest, AFailedExportLeavesTheFileAsItWasAndNothingBeside) {
    const auto target = folder.path() / "notes.md";
    test::write_file(target, "earlier export");
    struct Case {
        std::string name;
        std::string session;
        std::string format;
        std::filesystem::path target;
        std::string error;  // the start of the failure's text
    };
    const std::vector<Case> cases = {
        {"an unknown format, after every read", session_id, "Markdown", target, "unsupported format"},
        {"no such session", fixed_id(99), "markdown", target, "session not found"},
        {"a folder that does not exist", session_id, "json", folder.path() / "gone" / "x.json", "No such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = export_session_to_file(pool(), c.session, c.format, c.target);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().full_text().rfind(c.error, 0), 0u) << written.error().full_text();
        EXPECT_EQ(read_whole(target), "earlier export");
        EXPECT_EQ(entries(), std::vector<std::string>{"notes.md"});
    }
    // A store that fails half-way through the items: the earlier export stays whole.
    test::conversation::exec_unchecked(pool(), "UPDATE items SET kind = 'bogus_kind' WHERE ordinal = 700");
    auto written = export_session_to_file(pool(), session_id, "json", target);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(read_whole(target), "earlier export");
    EXPECT_EQ(entries(), std::vector<std::string>{"notes.md"});
}

}  // namespace
}  // namespace kestrune::agent
