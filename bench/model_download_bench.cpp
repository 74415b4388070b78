// A model download resumed from a partial file cut at half its size, next to `curl -C -` resuming
// the same cut file from the same server in the same run. The server runs in a child process (so
// its work is counted for neither side) and serves a generated body with range support. Reported:
// wall time and CPU as ratios against curl (and against curl followed by sha256sum, since the
// download also hashes the whole file before it installs it), bytes the server sent, and the
// activity writes and events per GiB transferred. KESTRUNE_BENCH_DOWNLOAD_GIB sets the size (2).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/state.hpp"
#include "local_models/download.hpp"
#include "local_models/manager.hpp"
#include "platform/hardware.hpp"
#include "support/temp_dir.hpp"

// Rounds alternate between the in-process download, followed on the event bus until a status other
// than "running" arrives, and curl plus sha256sum run as child programs on an equal half file. The
// forked server reports back in two ways: its port comes once through a pipe, and the bytes of
// each body go to a log whose last line is read right after a client ends. The server is forked
// before the manager, bus and background work exist, so the child carries no copies of them.
// Totals are summed over the rounds and turned into ratios after the loop.
extern char** environ;

namespace fs = std::filesystem;
namespace desktop = kestrune::desktop;

namespace {

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;
// The partial and the finished file both have to use this name, because the job is given just
// "tiny-mistral" and "Q2_K" and the benchmark looks for its result under this path.
constexpr const char* kFile = "TinyMistral-248M-v2-Instruct.Q2_K.gguf";

uint64_t body_size() {
    // atoi gives 0 for text that is not a number, and max lifts that to 1, so "abc" and "0" both
    // mean 1 GiB while "4" means 4 GiB.
    if (const char* env = std::getenv("KESTRUNE_BENCH_DOWNLOAD_GIB")) return std::max(1, std::atoi(env)) * kGiB;
    return 2 * kGiB;
}

// The body's bytes [offset, offset + size): a pattern that is cheap to make and not all zeros.
void fill(char* out, uint64_t offset, size_t size) {
    // The value depends on the absolute position alone, so a prefix written to disk and a tail
    // sent by the server join without a seam whatever their block sizes. Multiplication comes
    // before the shift: position 8 gives 8 * 131 = 1048, shifted to 131, then cut to one byte.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((offset + i) * 131 >> 3);
}

void write_prefix(const fs::path& file, uint64_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (uint64_t at = 0; at < size; at += block.size()) {
        // The last block may be short: 2.5 MiB is written as 1 MiB, 1 MiB and 0.5 MiB.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
        fill(block.data(), at, n);
        out.write(block.data(), static_cast<std::streamsize>(n));
    }
}

// The server child: answers GET /model with the body or, for "Range: bytes=S-", with 206 and the
// rest; appends the bytes of every finished body to `sent_log`. Gives its pid and port.
std::pair<pid_t, int> start_server(uint64_t size, const fs::path& sent_log) {
    int ports[2];
    if (::pipe(ports) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ports[0]);
        httplib::Server server;
        server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
            // httplib parses the Range header into `ranges` and would apply it to the response
            // itself. Emptying the list leaves the range to the handler below, which reads the raw
            // header, so the offset is not applied twice.
            const_cast<httplib::Request&>(req).ranges.clear();
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.Get("/model", [size, sent_log](const httplib::Request& req, httplib::Response& res) {
            uint64_t from = 0;
            const std::string range = req.get_header_value("Range");
            // Parsing stops at the dash, so "bytes=1073741824-" gives 1073741824. With no such
            // header `from` stays 0 and the whole body is sent without the 206 status.
            if (range.rfind("bytes=", 0) == 0) from = std::strtoull(range.c_str() + 6, nullptr, 10);
            if (from > 0) {
                res.status = 206;
                // The end position is inclusive, hence size - 1: resuming a 2 GiB body at half
                // gives "bytes 1073741824-2147483647/2147483648".
                res.set_header("Content-Range",
                               "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
            }
            // The counter is shared by the provider and the release callback, which both run after
            // this handler has returned.
            auto sent = std::make_shared<uint64_t>(0);
            res.set_content_provider(
                size - from, "application/octet-stream",
                [from, sent](size_t offset, size_t length, httplib::DataSink& sink) {
                    // httplib calls the provider again until the full length is delivered, so a
                    // block may be smaller than `length`. Its `offset` counts from the start of
                    // this response, which is why `from` is added to find the position in the
                    // body.
                    std::string block(std::min<size_t>(length, 256 * 1024), '\0');
                    fill(block.data(), from + offset, block.size());
                    *sent += block.size();
                    return sink.write(block.data(), block.size());
                },
                [sent, sent_log](bool) { std::ofstream(sent_log, std::ios::app) << *sent << "\n"; });
        });
        const int port = server.bind_to_any_port("127.0.0.1");
        // The port must be sent before listen_after_bind, which blocks for as long as the server
        // runs.
        if (::write(ports[1], &port, sizeof port) != sizeof port) std::_Exit(1);
        ::close(ports[1]);
        server.listen_after_bind();
        // Leaves without running the exit handlers and static destructors inherited from the
        // parent, and keeps the child from returning into the benchmark.
        std::_Exit(0);
    }
    ::close(ports[1]);
    int port = 0;
    // Blocks until the child has bound its port. Because the parent has closed its own write end,
    // a child that dies early makes this read return 0 bytes and abort instead of hanging.
    if (::read(ports[0], &port, sizeof port) != sizeof port) std::abort();
    ::close(ports[0]);
    return {pid, port};
}

// The log grows across both clients and all rounds, so the result belongs to the latest logged
// body and has to be fetched before the next request. A missing or empty log gives 0.
uint64_t last_sent(const fs::path& sent_log) {
    std::ifstream in(sent_log);
    uint64_t value = 0, last = 0;
    while (in >> value) last = value;
    return last;
}

double cpu_seconds(const struct rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Run {
    double wall_s = 0;
    double cpu_s = 0;
};

// Runs a program to its end; its wall time and CPU.
Run run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which is taken by value and so stays alive and
    // writable until the program has ended.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
    int status = 0;
    struct rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // A failed program aborts the whole run, since its time would make the ratios meaningless.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpu_seconds(usage)};
}

void BM_ResumedDownloadVsCurl(benchmark::State& state) {
    const uint64_t size = body_size();
    const uint64_t half = size / 2;
    kestrune::test::TempDir dir("kestrune-download-bench");
    const fs::path sent_log = dir.path() / "sent.log";
    const auto [server, port] = start_server(size, sent_log);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/model";

    kestrune::local_models::LocalModelManager manager(dir.path() / "local-models",
                                                      std::make_shared<kestrune::platform::LinuxHardwareSource>(),
                                                      &kestrune::core::system_clock(), "http://hub.invalid");
    const fs::path models = dir.path() / "local-models" / "models";
    fs::create_directories(models);
    desktop::EventBus bus;
    kestrune::core::BackgroundWork background;

    Run ours, curl, curl_sha;
    uint64_t ours_sent = 0, curl_sent = 0, events = 0, running = 0;
    for (auto _ : state) {
        fs::remove(models / kFile);
        // The ".part" file is what the download resumes from; the finished file is removed first
        // so that no round finds the model already there.
        write_prefix(models / (std::string(kFile) + ".part"), half);
        // Subscribing before the start keeps early events, even the final one, from being missed.
        auto listener = bus.subscribe();
        // RUSAGE_SELF sums all threads of this process, so background download work is included,
        // as is the event parsing below, while the server child is not.
        struct rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        auto task = kestrune::local_models::start_model_download(
            kestrune::local_models::LocalJobHost{manager, bus.emitter(), background},
            {"tiny-mistral", "Q2_K", url, std::nullopt});
        if (!task) {
            state.SkipWithError(task.error().message().c_str());
            break;
        }
        std::string end_status;
        while (end_status.empty()) {
            std::vector<std::shared_ptr<const std::string>> got;
            // A wait that times out leaves `got` empty and the loop simply waits again.
            listener->next(got, std::chrono::milliseconds(200));
            for (const auto& text : got) {
                const auto event = nlohmann::json::parse(*text);
                ++events;
                const std::string status = event["payload"]["status"];
                if (status == "running") ++running;
                else end_status = status;
            }
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ::getrusage(RUSAGE_SELF, &after);
        bus.unsubscribe(listener);
        if (end_status != "complete" || fs::file_size(models / kFile) != size) {
            state.SkipWithError("the resumed download did not complete");
            break;
        }
        // Only the download's own time becomes the reported time; curl, sha256sum and file
        // preparation stay outside it.
        state.SetIterationTime(took);
        ours.wall_s += took;
        ours.cpu_s += cpu_seconds(after) - cpu_seconds(before);
        ours_sent += last_sent(sent_log);

        const fs::path curl_file = dir.path() / "curl.gguf";
        write_prefix(curl_file, half);
        fs::remove(models / kFile);
        // "-C -" makes curl take the offset from the size of the existing file, and "-f" turns an
        // HTTP error into a failing exit code, which run_program aborts on.
        const Run c = run_program({"curl", "-s", "-S", "-f", "-C", "-", "-o", curl_file.string(), url});
        curl.wall_s += c.wall_s;
        curl.cpu_s += c.cpu_s;
        curl_sent += last_sent(sent_log);
        const Run s = run_program({"sha256sum", curl_file.string()});
        // The two programs run one after the other, so their times add up.
        curl_sha.wall_s += c.wall_s + s.wall_s;
        curl_sha.cpu_s += c.cpu_s + s.cpu_s;
        if (fs::file_size(curl_file) != size) {
            state.SkipWithError("curl did not complete the file");
            break;
        }
        fs::remove(curl_file);
    }
    // Background work is stopped before the server is killed, also when a round broke off early,
    // so no job is left talking to a dead server.
    background.stop();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    // With the default 2 GiB body and two rounds this is 1 GiB * 2 = 2 GiB.
    const double resumed_gib = static_cast<double>(size - half) / static_cast<double>(kGiB) *
                               static_cast<double>(state.iterations());
    state.counters["wall_over_curl"] = ours.wall_s / curl.wall_s;
    state.counters["cpu_over_curl"] = ours.cpu_s / curl.cpu_s;
    state.counters["wall_over_curl_then_sha256sum"] = ours.wall_s / curl_sha.wall_s;
    state.counters["cpu_over_curl_then_sha256sum"] = ours.cpu_s / curl_sha.cpu_s;
    state.counters["sent_over_curl_sent"] = static_cast<double>(ours_sent) / static_cast<double>(curl_sent);
    // 1 means just the missing half was sent in each round; restarting from byte zero would give
    // 2.
    state.counters["sent_over_half_body"] =
        static_cast<double>(ours_sent) / (static_cast<double>(size - half) * static_cast<double>(state.iterations()));
    // Counts one write for each "running" event and one for the end of each round: 20 running
    // events over two rounds and 2 GiB give 22 / 2 = 11.
    state.counters["activity_writes_per_gib"] = static_cast<double>(running + state.iterations()) / resumed_gib;
    state.counters["events_per_gib"] = static_cast<double>(events) / resumed_gib;
}

// The fixed count keeps the library from calling the function repeatedly to find one, which would
// start a new server each time.
BENCHMARK(BM_ResumedDownloadVsCurl)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
