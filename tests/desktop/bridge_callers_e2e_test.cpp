// The real binary's bridge when more callers come than it can hold: a burst of calls, event
// streams whose pages have gone, a process out of file descriptors. Every caller gets an answer
// (the call's, or 503 with a time to try again), never a silent close.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "desktop/bridge_test_client.hpp"
#include "support/app_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::test {
namespace {

class BridgeCallersE2E : public ::testing::Test {
protected:
    void start(std::optional<rlim_t> open_files = std::nullopt) {
        if (std::getenv("KESTRUNE_BIN") == nullptr) GTEST_SKIP() << "KESTRUNE_BIN is not set";
        AppProcessOptions options;
        options.root = dir.path();
        options.env.emplace("NO_COLOR", "1");
        // The child takes this process's limit on open files with it.
        rlimit before{};
        ::getrlimit(RLIMIT_NOFILE, &before);
        if (open_files) {
            rlimit lowered = before;
            lowered.rlim_cur = *open_files;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        }
        auto started = AppProcess::start(std::move(options));
        if (open_files) ::setrlimit(RLIMIT_NOFILE, &before);
        ASSERT_TRUE(started) << started.error().full_text();
        app = std::move(*started);
    }

    std::string call_text() const {
        return request_text("POST", "/invoke/get_close_preference", app->port(),
                            {{"Authorization", "Bearer " + app->token()}, {"Content-Type", "application/json"}}, "{}");
    }

    int cheap_call() const {
        return http_request(app->port(), "POST", "/invoke/get_close_preference",
                            {{"Authorization", "Bearer " + app->token()}, {"Content-Type", "application/json"}}, "{}",
                            std::chrono::seconds(3))
            .status;
    }

    TempDir dir{"kestrune-bridge-callers"};
    std::unique_ptr<AppProcess> app;
};

// A thousand callers with the token connect at once, far beyond the bridge's places, and then
// send their calls: each is answered, with the call's value or with 503 and when to try again.
TEST_F(BridgeCallersE2E, EveryCallerOfABurstIsAnswered) {
    start();
    if (!app) return;  // skipped, or failed to start
    const std::string text = call_text();
    std::vector<int> callers;
    for (int i = 0; i < 1000; ++i) {
        const int fd = connect_loopback(app->port());
        ASSERT_GE(fd, 0) << i;
        callers.push_back(fd);
    }
    // A refused caller may find its connection answered and closed before it sends.
    for (const int fd : callers) (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::map<int, int> statuses;
    int refusals_without_retry = 0;
    for (const int fd : callers) {
        const std::string raw = read_until_closed(fd, std::chrono::seconds(30));
        ::close(fd);
        const int status = raw_status(raw);
        ++statuses[status];
        if (status == 503 && raw.find("\r\nRetry-After: ") == std::string::npos) ++refusals_without_retry;
    }
    std::string summary;
    for (const auto& [status, count] : statuses) summary += std::to_string(status) + ": " + std::to_string(count) + "  ";
    EXPECT_EQ(statuses[200] + statuses[503], 1000) << summary;
    EXPECT_GT(statuses[200], 0) << summary;
    EXPECT_EQ(refusals_without_retry, 0);
    EXPECT_EQ(cheap_call(), 200);
}

// A page that reconnects often leaves its old streams closed behind it: their places are let go
// as soon as their pages have gone, so the next call is served, not refused.
TEST_F(BridgeCallersE2E, StreamsWhosePagesClosedLeaveTheirPlaces) {
    start();
    if (!app) return;  // skipped, or failed to start
    const std::string host = "Host: 127.0.0.1:" + std::to_string(app->port()) + "\r\n";
    std::vector<int> streams;
    for (int i = 0; i < 256; ++i) {
        const int fd = connect_loopback(app->port());
        ASSERT_GE(fd, 0) << i;
        const std::string head = "GET /events?stream=page-" + std::to_string(i) + " HTTP/1.1\r\n" + host +
                                 "Authorization: Bearer " + app->token() + "\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::string raw;
        char buffer[4096];
        while (raw.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1) << "stream " << i << " did not open";
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0) << "stream " << i << " was closed: " << raw;
            raw.append(buffer, static_cast<std::size_t>(n));
        }
        ASSERT_EQ(raw_status(raw), 200) << i << ": " << raw;
        streams.push_back(fd);
    }
    for (const int fd : streams) ::close(fd);
    EXPECT_EQ(cheap_call(), 200);
    EventStreamReader page(app->port(), app->token(), "page-new");
    ASSERT_TRUE(page.wait_open());
    EXPECT_EQ(invoke(app->port(), app->token(), "get_close_preference", "{}", "next", "page-new").status, 202);
    EXPECT_TRUE(page.wait_reply("next").has_value());
}

// The process's resident size in KiB, from /proc.
long resident_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// 4 MB replies, one call after another, to a page whose stream never reads: the replies count
// against the page's bound like any event, so the page is dropped once they pile up past it, its
// later calls are refused (it reconnects and asks again), and the app's memory grows by a few tens
// of MiB instead of the 800 MB asked for, and goes back down.
TEST_F(BridgeCallersE2E, RepliesToAPageThatStopsReadingAreBoundedAndLetGo) {
    start();
    if (!app) return;  // skipped, or failed to start
    // A folder of its own: the app's root holds its home folder, which it never reads from.
    TempDir files{"kestrune-bridge-replies"};
    const auto file = files.path() / "reply.txt";
    {
        std::ofstream out(file);
        const std::string line = std::string(99, 'r') + "\n";
        for (int i = 0; i < 40000; ++i) out << line;
    }
    const std::string args = nlohmann::json{{"path", file.string()}}.dump();
    // What one call takes here sets the pace, so that the bodies do not pile up on the pools: what
    // is measured is what waits for the page.
    const auto began = std::chrono::steady_clock::now();
    const auto probe = invoke(app->port(), app->token(), "read_file_content", args);
    const auto pace = 2 * (std::chrono::steady_clock::now() - began);
    ASSERT_EQ(probe.status, 200) << probe.body;
    EventStreamReader page(app->port(), app->token(), "held");
    ASSERT_TRUE(page.wait_open());
    page.hold();
    const long idle_kib = resident_of(app->pid());
    long peak_kib = idle_kib;
    int taken = 0;
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
        const auto answer = invoke(app->port(), app->token(), "read_file_content", args, "c" + std::to_string(i), "held");
        if (answer.status == 202) {
            ++taken;
            std::this_thread::sleep_for(pace);
        } else {
            ASSERT_EQ(answer.status, 400) << i << ": " << answer.body;
            EXPECT_NE(answer.body.find("no open event stream"), std::string::npos) << answer.body;
            ++refused;
        }
        peak_kib = std::max(peak_kib, resident_of(app->pid()));
    }
    peak_kib = std::max(peak_kib, resident_of(app->pid()));
    EXPECT_GT(refused, 100) << taken << " calls were taken for a page that read nothing";
    EXPECT_LT(peak_kib - idle_kib, 32 * 1024) << "idle " << idle_kib << " KiB, peak " << peak_kib << " KiB";
    page.release();
    EXPECT_TRUE(page.wait_closed(std::chrono::seconds(20)));
    EXPECT_LT(page.events().size(), static_cast<std::size_t>(taken));
    EXPECT_TRUE(eventually([&] { return resident_of(app->pid()) - idle_kib < 16 * 1024; }))
        << resident_of(app->pid()) - idle_kib << " KiB more than idle";
    // The page comes back and is served.
    EventStreamReader again(app->port(), app->token(), "held");
    ASSERT_TRUE(again.wait_open());
    EXPECT_EQ(invoke(app->port(), app->token(), "read_file_content", args, "after", "held").status, 202);
    const auto reply = again.wait_reply("after", std::chrono::seconds(30));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["ok"], true);
}

// Started with few file descriptors and held connections taking the rest: the shortage is logged
// once, with the limit; callers are still answered (connections that said nothing give way), and
// once the connections close every call is served again.
TEST_F(BridgeCallersE2E, RunningOutOfFileDescriptorsIsLoggedOnceAndCallersAreStillAnswered) {
    constexpr rlim_t kLimit = 128;
    start(kLimit);
    if (!app) return;  // skipped, or failed to start
    std::vector<int> held;
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_loopback(app->port());
        ASSERT_GE(fd, 0) << i;
        held.push_back(fd);
    }
    const std::string text = call_text();
    std::map<int, int> statuses;
    for (int i = 0; i < 20; ++i) {
        const int fd = connect_loopback(app->port());
        ASSERT_GE(fd, 0);
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        ++statuses[raw_status(read_until_closed(fd, std::chrono::seconds(30)))];
        ::close(fd);
    }
    EXPECT_EQ(statuses[0], 0) << statuses[200] << " answered, " << statuses[503] << " refused";
    EXPECT_GT(statuses[200], 0);
    const std::string said = "Bridge is out of file descriptors";
    EXPECT_TRUE(eventually([&] { return app->output().find(said) != std::string::npos; })) << app->output();
    for (const int fd : held) ::close(fd);
    EXPECT_TRUE(eventually([&] { return cheap_call() == 200; }, std::chrono::seconds(15)));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(cheap_call(), 200) << i;
    const std::string output = app->output();
    const auto first = output.find(said);
    ASSERT_NE(first, std::string::npos) << output;
    EXPECT_EQ(first, output.rfind(said)) << output;
    const auto line_end = output.find('\n', first);
    EXPECT_NE(output.substr(first, line_end - first).find(std::to_string(kLimit)), std::string::npos)
        << output.substr(first, line_end - first);
}

}  // namespace
}  // namespace kestrune::test
