// Usage reports and the CSV export against a real store with the time zone pinned to central
// European rules (daylight saving from 2026-03-29 01:00 UTC): local days across the change, a
// deleted model reported by its raw id, the start filter, clamping, the CSV byte for byte, the
// path checks, and a failed export that leaves an earlier file whole.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "core/uuid.hpp"
#include "db/repository/provider.hpp"
#include "db/repository/usage.hpp"
#include "desktop/commands/usage.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;

// Central European time as a POSIX rule, so no time zone database is needed.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr int64_t kR0 = -1;                 // 1970-01-01 00:59:59 local
constexpr int64_t kR1 = 1774737000000;      // 2026-03-28 22:30 UTC = 23:30 CET
constexpr int64_t kR2 = 1774740600000;      // 2026-03-28 23:30 UTC = 03-29 00:30 CET
constexpr int64_t kR3 = 1774747800000;      // 2026-03-29 01:30 UTC = 03:30 CEST
constexpr int64_t kR4 = 1774778400250;      // 2026-03-29 10:00:00.250 UTC = 12:00:00 CEST
constexpr int64_t kR5 = 1774858500000;      // 2026-03-30 08:15 UTC = 10:15 CEST
const std::string kGoneModel = "0190aaaa-bbbb-7ccc-8ddd-eeeeeeeeeeee";

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class UsageCommandsTest : public StoreCommandFixture {
protected:
    static void SetUpTestSuite() {
        zone_ = new test::ScopedEnv("TZ", kZone);
        ::tzset();
    }
    static void TearDownTestSuite() {
        delete zone_;
        zone_ = nullptr;
        ::tzset();
    }

    void prepare() override { register_usage(dispatcher); }

    std::string model(const std::string& provider_id, const std::string& key, const std::string& name) {
        auto m = db::insert_model(store.pool(), db::NewModel{.provider_id = provider_id, .model_key = key, .display_name = name});
        EXPECT_TRUE(m) << m.error().full_text();
        return m ? m->id : std::string();
    }

    void usage(const std::string& model_id, int64_t at, int64_t in, int64_t out, std::optional<int64_t> cache_read = {},
               std::optional<int64_t> cache_write = {}, std::optional<int64_t> latency = {}) {
        db::UsageRecord r;
        r.id = core::new_uuid_v7();
        r.provider_id = provider_;
        r.model_id = model_id;
        r.input_tokens = in;
        r.output_tokens = out;
        r.cache_read_tokens = cache_read;
        r.cache_write_tokens = cache_write;
        r.latency_ms = latency;
        r.recorded_at_ms = at;
        ASSERT_TRUE(db::insert_usage_record(store.pool(), r));
    }

    // Alpha (a comma in its name), Beta (a double quote), Gamma (plain; negative tokens) and a
    // model that no longer exists.
    void fill() {
        auto p = db::insert_provider(store.pool(), db::NewProvider{.name = "P", .base_url = "http://127.0.0.1:9/v1",
                                                                     .timeout_ms = 1000});
        ASSERT_TRUE(p) << p.error().full_text();
        provider_ = p->id;
        alpha_ = model(provider_, "alpha-key", "Alpha, one");
        beta_ = model(provider_, "beta-key", "Say \"hi\"");
        gamma_ = model(provider_, "gamma-key", "Gamma");
        usage(gamma_, kR0, 3, 4);
        usage(alpha_, kR1, 100, 10, 5, 6, 700);
        usage(alpha_, kR2, 50, 5);
        usage(beta_, kR3, 200, 20, 0, std::nullopt, 12);
        usage(kGoneModel, kR4, 1, 1);
        usage(gamma_, kR5, -40, 0);
    }

    json overview(const json& start) { return ok_value("get_usage_overview", {{"startMs", start}}); }
    json daily(const json& start) { return ok_value("usage_daily", {{"startAtMs", start}}); }

    test::TempDir out_{"kestrune-usage-csv"};
    std::string provider_, alpha_, beta_, gamma_;
    static inline test::ScopedEnv* zone_ = nullptr;
};

TEST_F(UsageCommandsTest, DeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"get_usage_overview", "usage_daily", "export_usage_csv"});
}

TEST_F(UsageCommandsTest, AnEmptyStoreReportsZerosAndAnExportOfTheHeaderOnly) {
    // Members in declaration order.
    EXPECT_EQ(call("get_usage_overview").value_json,
              R"({"total_input_tokens":0,"total_output_tokens":0,"total_calls":0,"models":[],"daily":[]})");
    EXPECT_EQ(daily(nullptr), json::array());
    const fs::path target = out_ / "empty.csv";
    EXPECT_EQ(ok_value("export_usage_csv", {{"path", target.string()}}), 0);
    EXPECT_EQ(read_all(target), "\xEF\xBB\xBFrecorded_at,model,input_tokens,output_tokens,cache_read_tokens,"
                                "cache_write_tokens,latency_ms\r\n");
}

TEST_F(UsageCommandsTest, OverviewByModelAndLocalDay) {
    fill();
    const json all = overview(nullptr);
    // Totals are plain sums; the per-model and per-day rows are clamped one by one.
    EXPECT_EQ(all["total_input_tokens"], 3 + 100 + 50 + 200 + 1 - 40);
    EXPECT_EQ(all["total_output_tokens"], 4 + 10 + 5 + 20 + 1);
    EXPECT_EQ(all["total_calls"], 6);
    const json models = json::array({
        {{"model_id", beta_}, {"model_name", "Say \"hi\""}, {"input_tokens", 200}, {"output_tokens", 20}, {"call_count", 1}},
        {{"model_id", alpha_}, {"model_name", "Alpha, one"}, {"input_tokens", 150}, {"output_tokens", 15}, {"call_count", 2}},
        {{"model_id", kGoneModel}, {"model_name", kGoneModel}, {"input_tokens", 1}, {"output_tokens", 1}, {"call_count", 1}},
        // -37 input tokens in all: reported as 0.
        {{"model_id", gamma_}, {"model_name", "Gamma"}, {"input_tokens", 0}, {"output_tokens", 4}, {"call_count", 2}},
    });
    EXPECT_EQ(all["models"], models);
    // 03-29 00:30 local is still 03-28 in UTC; the day of -1 ms is the epoch's (SQLite divides
    // towards zero).
    const json days = json::array({
        {{"day", "1970-01-01"}, {"input_tokens", 3}, {"output_tokens", 4}},
        {{"day", "2026-03-28"}, {"input_tokens", 100}, {"output_tokens", 10}},
        {{"day", "2026-03-29"}, {"input_tokens", 251}, {"output_tokens", 26}},
        {{"day", "2026-03-30"}, {"input_tokens", 0}, {"output_tokens", 0}},
    });
    EXPECT_EQ(all["daily"], days);
    const std::string text = call("get_usage_overview").value_json;
    EXPECT_EQ(text.substr(0, 22), R"({"total_input_tokens":)") << "members in declaration order";
    EXPECT_NE(text.find(R"({"model_id":")" + beta_ + R"(","model_name":"Say \"hi\"","input_tokens":200,"output_tokens":20,"call_count":1})"),
              std::string::npos) << text;

    // The start time selects the rows recorded at or after it.
    struct Case {
        int64_t start;
        int64_t calls;
        int64_t input;
    };
    for (const Case& c : std::vector<Case>{{kR0, 6, 314}, {kR3, 3, 161}, {kR5, 1, 0 /* -40, clamped */}, {kR5 + 1, 0, 0}}) {
        const json some = overview(c.start);
        EXPECT_EQ(some["total_calls"], c.calls) << c.start;
        EXPECT_EQ(some["total_input_tokens"], c.input) << c.start;
    }
    const json none = overview(kR5 + 1);
    EXPECT_EQ(none["models"], json::array());
    EXPECT_EQ(none["daily"], json::array());
}

TEST_F(UsageCommandsTest, DailyRowsByLocalDayThenMostTokens) {
    fill();
    auto row = [](const char* day, const std::string& id, const std::string& name, int64_t in, int64_t out, int64_t n) {
        return json{{"day", day},           {"model_id", id},        {"model_name", name},
                    {"input_tokens", in},   {"output_tokens", out},  {"call_count", n}};
    };
    EXPECT_EQ(daily(nullptr), json::array({
                                  row("1970-01-01", gamma_, "Gamma", 3, 4, 1),
                                  row("2026-03-28", alpha_, "Alpha, one", 100, 10, 1),
                                  row("2026-03-29", beta_, "Say \"hi\"", 200, 20, 1),
                                  row("2026-03-29", alpha_, "Alpha, one", 50, 5, 1),
                                  row("2026-03-29", kGoneModel, kGoneModel, 1, 1, 1),
                                  row("2026-03-30", gamma_, "Gamma", 0, 0, 1),
                              }));
    EXPECT_EQ(daily(kR4), json::array({row("2026-03-29", kGoneModel, kGoneModel, 1, 1, 1),
                                       row("2026-03-30", gamma_, "Gamma", 0, 0, 1)}));
    EXPECT_EQ(daily(kR5 + 1), json::array());
    EXPECT_EQ(call("usage_daily", {{"startAtMs", kR5}}).value_json,
              R"([{"day":"2026-03-30","model_id":")" + gamma_ +
                  R"(","model_name":"Gamma","input_tokens":0,"output_tokens":0,"call_count":1}])");
}

TEST_F(UsageCommandsTest, CsvByteForByte) {
    fill();
    const std::string header = "\xEF\xBB\xBFrecorded_at,model,input_tokens,output_tokens,cache_read_tokens,"
                               "cache_write_tokens,latency_ms\r\n";
    const std::string lines = "1970-01-01 00:59:59,Gamma,3,4,,,\r\n"
                              "2026-03-28 23:30:00,\"Alpha, one\",100,10,5,6,700\r\n"
                              "2026-03-29 00:30:00,\"Alpha, one\",50,5,,,\r\n"
                              "2026-03-29 03:30:00,\"Say \"\"hi\"\"\",200,20,0,,12\r\n"
                              "2026-03-29 12:00:00," + kGoneModel + ",1,1,,,\r\n"
                              "2026-03-30 10:15:00,Gamma,-40,0,,,\r\n";
    // Blanks around the path are trimmed; an existing file is replaced.
    const fs::path target = out_ / "usage.csv";
    std::ofstream(target) << "an older export that is longer than nothing at all";
    EXPECT_EQ(ok_value("export_usage_csv", {{"path", "  " + target.string() + "\t\n"}}), 6);
    EXPECT_EQ(read_all(target), header + lines);
    EXPECT_EQ(ok_value("export_usage_csv", {{"path", target.string()}, {"startAtMs", kR4}}), 2);
    EXPECT_EQ(read_all(target), header + lines.substr(lines.find("2026-03-29 12:00:00")));
    EXPECT_EQ(ok_value("export_usage_csv", {{"path", target.string()}, {"startAtMs", kR5 + 1}}), 0);
    EXPECT_EQ(read_all(target), header);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"usage.csv"}) << "no temporary file is left";
}

TEST_F(UsageCommandsTest, CsvFieldsAndLocalTimes) {
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"plain", "plain"}, {"", ""}, {"a,b", "\"a,b\""}, {"say \"x\"", "\"say \"\"x\"\"\""},
        {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""}, {"semi;colon 'quote'", "semi;colon 'quote'"},
    };
    for (const auto& [text, field] : fields) EXPECT_EQ(csv_field(text), field) << text;
    // Around both changes of 2026: the last second before and the first after.
    const std::vector<std::pair<int64_t, std::string>> times = {
        {kR3 - 1'800'001, "2026-03-29 01:59:59"}, {kR3 - 1'800'000, "2026-03-29 03:00:00"},
        {1792890000000 - 1, "2026-10-25 02:59:59"}, {1792890000000, "2026-10-25 02:00:00"},
        {0, "1970-01-01 01:00:00"}, {-1, "1970-01-01 00:59:59"}, {-1000, "1970-01-01 00:59:59"},
        {-1001, "1970-01-01 00:59:58"},
    };
    for (const auto& [ms, text] : times) EXPECT_EQ(local_date_time_text(ms), text) << ms;
}

TEST_F(UsageCommandsTest, BadPathsAreRefusedBeforeAnythingIsRead) {
    fs::create_directories(out_ / "folder");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "path must be a file path"},
        {" \t ", "path must be a file path"},
        {(out_ / "folder").string(), "path must be a file path"},
        {" " + (out_ / "folder").string() + "/ ", "path must be a file path"},
        {"usage.csv", "parent directory does not exist: usage.csv"},
        {"  usage.csv ", "parent directory does not exist: usage.csv"},
        {(out_ / "absent" / "u.csv").string(),
         "parent directory does not exist: " + (out_ / "absent" / "u.csv").string()},
    };
    for (const auto& [path, error] : cases) EXPECT_EQ(error_of("export_usage_csv", {{"path", path}}), error) << path;
    EXPECT_FALSE(fs::exists("usage.csv"));
    // The bridge refuses what is not an integer.
    EXPECT_EQ(error_of("export_usage_csv", {{"path", (out_ / "x.csv").string()}, {"startAtMs", 1.5}}).find(
                  "invalid args `startAtMs` for command `export_usage_csv`"),
              0u);
}

TEST_F(UsageCommandsTest, AFailedExportLeavesTheEarlierFileWhole) {
    fill();
    // A row whose time is no integer fails the read halfway through the rows.
    ASSERT_TRUE(store.pool().execute(
        "INSERT INTO usage_records (id, provider_id, model_id, input_tokens, output_tokens, recorded_at_ms) "
        "VALUES (?, ?, ?, 1, 1, 'soon')",
        {core::new_uuid_v7(), provider_, alpha_}));
    const fs::path target = out_ / "kept.csv";
    std::ofstream(target) << "the user's earlier export";
    const std::string error = error_of("export_usage_csv", {{"path", target.string()}});
    EXPECT_NE(error.find("recorded_at_ms"), std::string::npos) << error;
    EXPECT_EQ(read_all(target), "the user's earlier export");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"kept.csv"});
}

}  // namespace
}  // namespace kestrune::desktop
