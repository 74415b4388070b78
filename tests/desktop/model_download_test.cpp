// Model downloads through their commands against a loopback hub: fresh downloads, resumes with
// range requests (honoured, ignored, answered with another range), cut and slow bodies, failing
// statuses, digests, cancels, and the records, events and files they leave.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "desktop/event_bus.hpp"
#include "local_model_fixture.hpp"
#include "local_models/download.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"

namespace kestrune::desktop {
// The local-model services are used here by their own names.
using namespace local_models;
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The name the tests expect in the models folder. It is also the last segment of kPath, so the two
// constants have to change together.
constexpr const char* kFile = "TinyMistral-248M-v2-Instruct.Q2_K.gguf";
constexpr const char* kPath = "/M4-ai/TinyMistral-248M-v2-Instruct-GGUF/resolve/main/TinyMistral-248M-v2-Instruct.Q2_K.gguf";

// Repeatable letters whose pattern shifts by one every 13 bytes, so index 13 gives (91 + 1) % 26 =
// 14, an 'o'. The sequence comes round only after 169 bytes, and none of the offsets used here
// (1500, 3000, 9500) is a multiple of that, so bytes joined at a wrong place show up in a
// comparison.
std::string blob(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return out;
}

// How the fake hub answers a request for the model file.
enum class Serving { ranges, no_ranges, wrong_range, chunked };

// Holds the loopback hub, the event subscription and the id of the last download started through
// run_download. A test sets the hub's answer with serve, runs the command, then compares the
// events with the stored record and the files on disk.
class ModelDownloadTest : public LocalModelFixture {
protected:
    ModelDownloadTest() {
        // Small enough that short bodies span several pieces: 10000 bytes are reported at 4096,
        // 8192 and 10000.
        manager().download_piece_bytes = 4096;
        // Pieces by size only, so the records of a test do not depend on the machine's speed.
        manager().download_piece_interval = 1h;
        // Subscribed before any test body runs, so the first event of a download cannot be missed.
        listener = events.subscribe();
    }
    void TearDown() override {
        // The hub goes first, so a transfer still under way loses its peer before the background
        // work is stopped; the base fixture is torn down last.
        hub.stop();
        state.background.stop();
        LocalModelFixture::TearDown();
    }

    // Installs the hub's answer for all later requests, until the handler is set again. The lambda
    // copies body and the options, because it runs after this call has returned. It does not look
    // at the path, and a request without a Range header gets status 200 with the full body, which
    // is what lets a client start over.
    void serve(const std::string& body, Serving how, std::optional<size_t> drop_after = std::nullopt,
               std::chrono::milliseconds pause = 0ms) {
        hub.set_handler([=](const test::RecordedRequest& r) {
            auto range = r.headers.get("Range");
            size_t from = 0;
            // Skips the six characters of "bytes=" and reads up to the dash: "bytes=3000-" gives
            // 3000. For no_ranges and chunked, from stays 0, so the answer below is a plain 200
            // even though a range was asked for.
            if (range && how != Serving::no_ranges && how != Serving::chunked)
                from = std::stoull(range->substr(6, range->find('-') - 6));
            // The std::min keeps substr from throwing when the requested start lies past the end
            // of the body.
            test::ScriptedResponse res = test::ScriptedResponse::text(range && from > 0 ? 206 : 200,
                                                                      body.substr(std::min(from, body.size())),
                                                                      "application/octet-stream");
            if (res.status == 206) {
                // For wrong_range a request from 3000 is answered from 1500. Header and body agree
                // with each other, "bytes 1500-11999/12000" for a 12000-byte body, and differ only
                // from what was asked, so the client has to compare Content-Range with its own
                // request to notice.
                const size_t shown = how == Serving::wrong_range ? from / 2 : from;
                res.with_header("Content-Range", "bytes " + std::to_string(shown) + "-" +
                                                     std::to_string(body.size() - 1) + "/" +
                                                     std::to_string(body.size()));
                if (how == Serving::wrong_range) res.pieces = {{body.substr(shown), {}}};
            }
            if (how == Serving::chunked) res.with_chunked();
            std::vector<size_t> cuts;
            // Cuts fall every 1000 bytes and strictly before the end, so no empty last piece
            // arises: 10000 bytes get nine cuts and ten pieces. This happens after the body is
            // settled, since wrong_range replaces it above.
            for (size_t at = 1000; at < res.body().size(); at += 1000) cuts.push_back(at);
            res.split_at(cuts, pause);
            if (drop_after) res.with_drop_after(*drop_after);
            return res;
        });
    }

    // Keys in extra win over the defaults, which is how a test swaps the url or adds a sha256.
    json download_args(json extra = json::object()) {
        json args = {{"modelId", "tiny-mistral"}, {"quantization", "Q2_K"}, {"url", hub.url(kPath)}};
        args.update(extra);
        return args;
    }

    // Every "local-model-download-progress" payload until one that ends the task.
    std::vector<json> progress_until_end() {
        // The namespace is spelled out because this member hides the free function of the same
        // name.
        return desktop::progress_until_end(*listener, kDownloadProgressEvent, 20s);
    }

    // Starts a download and blocks until its closing event, so the record and files can be checked
    // straight afterwards. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value. The reply is a JSON string, and parsing it removes the quotes from the task
    // id.
    std::vector<json> run_download(json extra = json::object()) {
        auto reply = call("local_model_download", download_args(std::move(extra)));
        EXPECT_TRUE(reply.ok) << reply.error;
        task_id = reply.ok ? json::parse(reply.value_json).get<std::string>() : "";
        return progress_until_end();
    }

    json activity_of(const std::string& id) {
        for (const auto& r : ok_value("local_model_activity"))
            if (r["task_id"] == id) return r;
        // JSON null stands for no record with that id.
        return nullptr;
    }

    // Unfinished bytes live beside the final file under the same name plus ".part". Tests plant
    // this file to provoke a resume and read it to see what was kept.
    path partial() const { return models() / (std::string(kFile) + ".part"); }
    path final_file() const { return models() / kFile; }

    test::FakeHttpServer hub;
    std::shared_ptr<EventListener> listener;
    std::string task_id;
};

TEST(ModelDownloadSizes, SizesAreWrittenInTheLargestFittingUnitAndTheSpaceCheckComparesExactly) {
    // Units step by 1024 and stop at TB, so beyond that the number itself grows: 2^50 bytes are
    // 1024.0 TB. The sum in the sixth entry is 18936870912 bytes, or 17.6 GB.
    const std::pair<uint64_t, const char*> sizes[] = {
        {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KB"},         {1536, "1.5 KB"},
        {536870912, "512.0 MB"}, {18400000000ull + 536870912, "17.6 GB"}, {10737418240ull, "10.0 GB"},
        {1ull << 50, "1024.0 TB"}, {UINT64_MAX, "16777216.0 TB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_size(bytes), text) << bytes;
    // Having exactly the needed amount is enough.
    EXPECT_TRUE(check_free_disk_space(100, 100));
    const auto refused = check_free_disk_space(18400000000ull, 10737418240ull);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "not enough free disk space: need 17.1 GB, have 10.0 GB");
}

TEST_F(ModelDownloadTest, RefusedRequestsWriteNothing) {
    // The key has the same model:quantization:suffix form as a real task id, so the last case
    // finds that pair already in progress.
    manager().download_tasks.insert("phi-4:Q4_K_M:running-already", core::CancellationToken());
    struct Case {
        const char* what;
        json args;
        std::optional<uint64_t> free;
        std::string error;
    };
    // Together 642329728 bytes. One byte less still rounds to 612.6 MB, which is why the expected
    // message shows the same figure twice while the request is refused.
    const uint64_t need = 105458816ull + 536870912ull;
    const Case cases[] = {
        {"unknown model", {{"modelId", "nope"}, {"quantization", "Q2_K"}}, {}, "model not found"},
        {"quantization in other case", {{"modelId", "tiny-mistral"}, {"quantization", "q2_k"}}, {}, "quantization not found"},
        {"a file address", {{"modelId", "tiny-mistral"}, {"quantization", "Q2_K"}, {"url", "file:///etc/passwd"}}, {},
         std::string(kNotWebAddressText)},
        {"not an address", {{"modelId", "tiny-mistral"}, {"quantization", "Q2_K"}, {"url", "../x"}}, {},
         std::string(kNotWebAddressText)},
        {"one byte short", {{"modelId", "tiny-mistral"}, {"quantization", "Q2_K"}}, need - 1,
         "not enough free disk space: need 612.6 MB, have 612.6 MB"},
        {"already downloading", {{"modelId", "phi-4"}, {"quantization", "Q4_K_M"}}, {}, std::string(kAlreadyDownloadingText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew for each case, so the short figure of one case does not carry over to the next.
        hardware->free_disk = c.free;
        EXPECT_EQ(error_of("local_model_download", c.args), c.error);
    }
    // Checked after all the refusals, so none of them may have left a record or a partial file.
    EXPECT_FALSE(std::filesystem::exists(root() / "activity.json"));
    EXPECT_TRUE(std::filesystem::is_empty(models()));
    EXPECT_EQ(error_of("local_model_cancel_download", {{"taskId", "nope"}}), kDownloadTaskNotFoundText);
}

TEST_F(ModelDownloadTest, AFreshDownloadIsRecordedPieceByPieceAndInstalledWithItsDigest) {
    hardware->free_disk = 105458816ull + 536870912ull;  // exactly enough
    const std::string body = blob(10000);
    serve(body, Serving::ranges);
    const auto progress = run_download();

    EXPECT_TRUE(task_id.starts_with("tiny-mistral:Q2_K:")) << task_id;
    EXPECT_EQ(task_id.size(), std::string("tiny-mistral:Q2_K:").size() + 36);
    // Three pieces and the closing event. The hub sends in steps of 1000 bytes, yet the counts are
    // exact multiples of 4096 until the 1808-byte remainder, so they follow the piece size and not
    // the arrivals.
    ASSERT_EQ(progress.size(), 4u);
    const uint64_t written[] = {4096, 8192, 10000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(progress[i]["phase"], "download");
        EXPECT_EQ(progress[i]["downloaded_bytes"], written[i]);
        EXPECT_EQ(progress[i]["total_bytes"], 10000);
        EXPECT_FLOAT_EQ(progress[i]["percentage"].get<float>(), static_cast<float>(written[i]) * 100.0f / 10000.0f);
    }
    // The whole object is compared, so an additional key such as "failure" on a successful end
    // would fail here.
    EXPECT_EQ(progress[3], json({{"task_id", task_id}, {"model_id", "tiny-mistral"}, {"phase", "complete"},
                                 {"downloaded_bytes", 10000}, {"total_bytes", 10000}, {"percentage", 100.0},
                                 {"status", "complete"}, {"error", nullptr}}));
    EXPECT_FALSE(hub.requests().front().headers.contains("Range"));
    EXPECT_EQ(text_of(final_file()), body);
    EXPECT_FALSE(std::filesystem::exists(partial()));

    const json installed = ok_value("local_model_installed");
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0]["model_id"], "tiny-mistral");
    EXPECT_EQ(installed[0]["sha256"], core::sha256_hex(body));
    EXPECT_EQ(installed[0]["status"], "verified");
    EXPECT_EQ(installed[0]["file_size_bytes"], 10000);
    EXPECT_EQ(installed[0]["parameters"]["context_tokens"], 4096);
    EXPECT_EQ(installed[0]["parameters"]["quantization"], "Q2_K");
    const json record = activity_of(task_id);
    EXPECT_EQ(record["status"], "complete");
    EXPECT_EQ(record["resumable"], false);
    // Holds because the fixture's clock does not move during the download.
    EXPECT_EQ(record["started_at_ms"], clock.now_ms());

    // A second download of the same quantization replaces the file and its one record.
    serve(blob(5000), Serving::ranges);
    // The new body is shorter than the old one, so a tail left over from the first file would be
    // noticed.
    run_download();
    EXPECT_EQ(ok_value("local_model_installed").size(), 1u);
    EXPECT_EQ(text_of(final_file()), blob(5000));
}

TEST_F(ModelDownloadTest, AKeptPartialFileIsContinuedOnlyWhenTheServerSendsTheRangeAskedFor) {
    const std::string body = blob(12000);
    struct Case {
        const char* what;
        Serving how;
        uint64_t first_written;
        uint64_t total;
    };
    // The first event tells the outcomes apart: an appended piece counts the 3000 kept bytes and
    // reports 7096, while a restart counts from zero and reports 4096.
    const Case cases[] = {
        {"range honoured: appended", Serving::ranges, 3000 + 4096, 12000},
        {"range ignored: restarted", Serving::no_ranges, 4096, 12000},
        {"another range sent: restarted", Serving::wrong_range, 4096, 12000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's result, so the content check at the end cannot pass on an old
        // file.
        std::filesystem::remove(final_file());
        put(partial(), body.substr(0, 3000));
        serve(body, c.how);
        // The hub's request log runs on across the cases; this index picks the first request of
        // the current one. That request asks for the rest of the file in each case, whatever the
        // hub then answers.
        const size_t before = hub.request_count();
        const auto progress = run_download();
        ASSERT_GE(progress.size(), 2u);
        EXPECT_EQ(hub.requests()[before].headers.get("Range"), std::optional<std::string>("bytes=3000-"));
        EXPECT_EQ(progress.front()["downloaded_bytes"], c.first_written);
        EXPECT_EQ(progress.front()["total_bytes"], c.total);
        EXPECT_EQ(progress.back()["status"], "complete") << progress.back();
        EXPECT_EQ(text_of(final_file()), body);
    }
}

TEST_F(ModelDownloadTest, ACutTransferKeepsEveryByteReceivedAndTheNextDownloadFinishesIt) {
    const std::string body = blob(20000);
    // 9500 is no multiple of 4096: the last 1308 bytes lie beyond the second full piece and must
    // still reach the partial file when the connection drops.
    serve(body, Serving::ranges, 9500);
    auto progress = run_download();
    const json last = progress.back();
    EXPECT_EQ(last["status"], "error");
    EXPECT_EQ(text_of(partial()), body.substr(0, 9500));
    const json record = activity_of(task_id);
    EXPECT_EQ(record["resumable"], true);
    EXPECT_EQ(record["error"], last["error"]);

    serve(body, Serving::ranges);
    // The digest is that of the full body, so it matches only if the 9500 kept bytes are hashed
    // along with the new ones.
    progress = run_download({{"sha256", core::sha256_hex(body)}});
    EXPECT_EQ(progress.back()["status"], "complete") << progress.back();
    EXPECT_EQ(hub.requests().back().headers.get("Range"), std::optional<std::string>("bytes=9500-"));
    EXPECT_EQ(text_of(final_file()), body);
    EXPECT_EQ(ok_value("local_model_installed")[0]["status"], "verified");
}

TEST_F(ModelDownloadTest, FailingStatusesKeepThePartialFileAndADigestMismatchRemovesIt) {
    put(partial(), "kept");
    const std::pair<int, const char*> statuses[] = {{404, "download failed with HTTP 404 Not Found"},
                                                    {416, "download failed with HTTP 416 Range Not Satisfiable"},
                                                    {429, "download failed with HTTP 429 Too Many Requests"},
                                                    {503, "download failed with HTTP 503 Service Unavailable"}};
    for (const auto& [status, text] : statuses) {
        SCOPED_TRACE(status);
        // The handler outlives this iteration, so it holds its own copy of the code.
        const int code = status;
        hub.set_handler([code](const test::RecordedRequest&) { return test::ScriptedResponse::text(code, "no"); });
        const auto progress = run_download();
        EXPECT_EQ(progress.back()["status"], "error");
        EXPECT_EQ(progress.back()["error"], text);
        // The server answered: nothing more than the text is known.
        EXPECT_FALSE(progress.back().contains("failure"));
        // The "no" sent with the failing status must not be appended to or replace the kept bytes,
        // not even for 416, where the server rejects the range itself.
        EXPECT_EQ(text_of(partial()), "kept");
    }

    // Without this the next download would try to resume from the four kept bytes.
    std::filesystem::remove(partial());
    const std::string body = blob(3000);
    serve(body, Serving::chunked);
    std::string upper = core::sha256_hex(body);
    // The right digest in capitals serves as the mismatch: the comparison is expected to be
    // case-sensitive. The cast to unsigned char is needed because std::toupper is undefined for
    // negative values.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto progress = run_download({{"sha256", upper}});
    // The closing event is left out. A chunked answer announces no length, so total and percentage
    // stay null while bytes arrive.
    for (size_t i = 0; i + 1 < progress.size(); ++i) {
        EXPECT_TRUE(progress[i]["total_bytes"].is_null());
        EXPECT_TRUE(progress[i]["percentage"].is_null());
    }
    EXPECT_EQ(progress.back()["error"], kDownloadChecksumText);
    EXPECT_FALSE(std::filesystem::exists(partial()));
    EXPECT_FALSE(std::filesystem::exists(final_file()));
    EXPECT_TRUE(ok_value("local_model_installed").empty());
}

TEST_F(ModelDownloadTest, ACancelStopsASlowTransferAtOnceAndKeepsWhatArrived) {
    const std::string body = blob(10000);
    // Ten pieces with 300 ms between them take well over two seconds, which leaves time to cancel
    // midway.
    serve(body, Serving::ranges, std::nullopt, 300ms);
    // Called directly, because run_download would wait for the end and leave no chance to cancel.
    auto reply = call("local_model_download", download_args());
    ASSERT_TRUE(reply.ok) << reply.error;
    task_id = json::parse(reply.value_json);
    ASSERT_TRUE(test::eventually([&] {
        std::error_code ec;
        // On a missing file this overload returns the largest value instead of throwing, which
        // would pass the > 0 test; the check of ec rules that out.
        return std::filesystem::file_size(partial(), ec) > 0 && !ec;
    }));
    // Also a second time while it is still registered.
    EXPECT_TRUE(call("local_model_cancel_download", {{"taskId", task_id}}).ok);
    // The result is not checked, since the task may already have ended by now.
    call("local_model_cancel_download", {{"taskId", task_id}});
    const auto progress = progress_until_end();
    EXPECT_EQ(progress.back()["status"], "cancelled");
    EXPECT_EQ(progress.back()["phase"], "cancelled");
    EXPECT_EQ(progress.back()["error"], kDownloadCancelledText);
    const json cancelled = {{"code", "download_cancelled"}, {"values", json::object()}};
    EXPECT_EQ(progress.back()["failure"], cancelled);
    EXPECT_EQ(activity_of(task_id)["failure"], cancelled);
    // How much arrived depends on timing, so the size is read from disk and only its bounds and
    // the matching prefix are checked.
    const auto kept = std::filesystem::file_size(partial());
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, body.size());
    EXPECT_EQ(text_of(partial()), body.substr(0, kept));
    EXPECT_EQ(activity_of(task_id)["resumable"], true);
    // Once the task has ended its id is no longer registered, so a late cancel is refused like an
    // unknown one.
    EXPECT_EQ(error_of("local_model_cancel_download", {{"taskId", task_id}}), kDownloadTaskNotFoundText);
}

TEST_F(ModelDownloadTest, ADownloadServerThatNeverAnswersIsToldApartFromOneThatRefuses) {
    hub.stop();
    // Nothing listens on the stopped hub's port; ".invalid" never resolves.
    const std::string addresses[] = {hub.url(kPath), std::string("http://hub.invalid") + kPath};
    // A refused connection and a name that does not resolve must both give the same failure code,
    // in the event and in the stored record. A server that answers with a failing status carries
    // no such code.
    for (const auto& url : addresses) {
        SCOPED_TRACE(url);
        const auto progress = run_download({{"url", url}});
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back()["status"], "error");
        // The client's own words stay as the detail.
        EXPECT_FALSE(progress.back()["error"].get<std::string>().empty());
        const json unreachable = {{"code", "download_server_unreachable"}, {"values", json::object()}};
        EXPECT_EQ(progress.back()["failure"], unreachable);
        EXPECT_EQ(activity_of(task_id)["failure"], unreachable);
        EXPECT_EQ(activity_of(task_id)["error"], progress.back()["error"]);
    }
}

TEST_F(ModelDownloadTest, TheCommandsAreDeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"local_model_download", "local_model_cancel_download"});
}

}  // namespace
}  // namespace kestrune::desktop
