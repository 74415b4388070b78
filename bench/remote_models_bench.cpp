// Memory and time of the real binary listing a service's models when the service pages badly,
// against fake list services on loopback: one that sends the same Anthropic page again and again
// (its cursor repeated), one whose pages never end, one 50 MB page, and pages of 15 MB without
// end; beside them the whole OpenRouter-sized list a service really sends (about 1 MB), read the
// same way. Each step runs `list_remote_models_by_config` once and reports, over the idle
// resident size measured in the same run: the peak's growth (VmHWM of /proc/<pid>/status, the
// peak reset through /proc/<pid>/clear_refs before the step) as `_peak_growth_mib` and
// `_growth_over_idle`, what stays resident a second after the answer (`_kept_mib`: the memory
// given back), the wall time (`_ms`), the requests the service got and the models listed. With
// `--baseline-bin PATH` the earlier binary runs the same steps and `_peak_over_baseline` and
// `_ms_over_baseline` compare the two.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_binary.hpp"
#include "bench_memory.hpp"
#include "support/app_process.hpp"
#include "support/fake_http_server.hpp"

namespace {

using kestrune::bench::reset_peak;
using kestrune::bench::status_kib;
using kestrune::test::AppProcess;
using kestrune::test::AppProcessOptions;
using kestrune::test::FakeHttpServer;
using kestrune::test::RecordedRequest;
using kestrune::test::ScriptedResponse;
using nlohmann::json;

constexpr std::size_t kMB = 1000 * 1000;

// A page of `count` models in the form Anthropic's API reference gives, named "<prefix>-<n>", with
// `padding` bytes of description on each.
std::string page_of(const std::string& prefix, int count, bool has_more, std::size_t padding = 0) {
    json data = json::array();
    for (int i = 0; i < count; ++i) {
        json entry = {{"type", "model"},
                      {"id", prefix + "-" + std::to_string(i)},
                      {"display_name", "Model " + std::to_string(i)},
                      {"created_at", "2025-05-14T00:00:00Z"}};
        if (padding > 0) entry["description"] = std::string(padding, 'x');
        data.push_back(std::move(entry));
    }
    return json{{"data", data},
                {"has_more", has_more},
                {"first_id", prefix + "-0"},
                {"last_id", prefix + "-" + std::to_string(count - 1)}}
        .dump();
}

// The cursor a request asks to start after; empty for the first page.
std::string after_of(const RecordedRequest& r) {
    const auto at = r.target.find("after_id=");
    return at == std::string::npos ? "" : r.target.substr(at + 9);
}

struct Step {
    const char* name;
    const char* protocol;
    std::function<ScriptedResponse(const RecordedRequest&)> answer;
    // Run on the baseline binary too: pages of 15 MB without end would grow a binary that keeps
    // every page's whole document to many GB on a machine others share.
    bool on_baseline = true;
};

struct Measured {
    double peak_growth_mib = 0;
    double kept_mib = 0;
    double ms = 0;
    std::size_t requests = 0;
    std::size_t models = 0;
    bool ok = false;
};

std::vector<Measured> run_steps(const std::string& binary, const std::vector<Step>& steps, bool baseline,
                                int64_t& idle_kib, std::string& failure) {
    AppProcessOptions options;
    options.binary = binary;
    auto started = AppProcess::start(options);
    if (!started) {
        failure = started.error().full_text();
        return {};
    }
    const AppProcess& app = **started;
    const pid_t pid = app.pid();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle_kib = status_kib(pid, "VmRSS");
    std::vector<Measured> out;
    for (const auto& step : steps) {
        if (baseline && !step.on_baseline) {
            out.emplace_back();
            continue;
        }
        FakeHttpServer service;
        service.set_handler(step.answer);
        reset_peak(pid);
        const auto begin = std::chrono::steady_clock::now();
        const json args = {{"protocol", step.protocol}, {"baseUrl", service.base_url()}, {"apiKey", "sk-bench"}};
        auto reply = app.invoke("list_remote_models_by_config", args.dump(), std::chrono::minutes(10));
        Measured m;
        m.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        m.peak_growth_mib = static_cast<double>(status_kib(pid, "VmHWM") - idle_kib) / 1024.0;
        m.requests = service.request_count();
        if (reply && reply->status == 200) {
            const json body = json::parse(reply->body, nullptr, false);
            if (body.is_object() && body.contains("models")) m.models = body["models"].size();
        }
        m.ok = reply.has_value();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        m.kept_mib = static_cast<double>(status_kib(pid, "VmRSS") - idle_kib) / 1024.0;
        out.push_back(m);
    }
    return out;
}

void BM_ListingPeakOverIdle(benchmark::State& state) {
    // Built once: every request of a step answers from these.
    const std::string repeated = page_of("claude", 20, true);
    const std::string openrouter_sized = page_of("vendor/model", 371, false, 2500);
    // About 50 MB of entries as a service writes them, each with a short description.
    const std::string fifty_mb = page_of("huge", 190000, false, 100);
    std::atomic<int> pages{0};
    const std::vector<Step> steps = {
        {"whole_1mb_list", "openai",
         [&](const RecordedRequest&) { return ScriptedResponse::json(200, openrouter_sized); }},
        {"repeated_cursor", "anthropic", [&](const RecordedRequest&) { return ScriptedResponse::json(200, repeated); }},
        {"endless", "anthropic",
         [&](const RecordedRequest&) {
             return ScriptedResponse::json(200, page_of("p" + std::to_string(pages++), 20, true));
         }},
        {"page_50mb", "openai", [&](const RecordedRequest&) { return ScriptedResponse::json(200, fifty_mb); }},
        {"pages_15mb_endless", "anthropic",
         [&](const RecordedRequest& r) {
             // Each page ends with an id of its own, so only the bounds stop the listing.
             return ScriptedResponse::json(200,
                                           page_of("large" + std::to_string(after_of(r).size()), 1, true, 15 * kMB));
         },
         false},

    };

    const std::string baseline = kestrune::bench::baseline_binary();
    for (auto _ : state) {
        int64_t idle = 0, baseline_idle = 0;
        std::string failure;
        const auto current = run_steps(kestrune::bench::kestrune_binary(), steps, false, idle, failure);
        if (current.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        std::vector<Measured> earlier;
        if (!baseline.empty()) earlier = run_steps(baseline, steps, true, baseline_idle, failure);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const std::string name = steps[i].name;
            const Measured& m = current[i];
            state.counters[name + "_peak_growth_mib"] = m.peak_growth_mib;
            state.counters[name + "_growth_over_idle"] = m.peak_growth_mib * 1024.0 / static_cast<double>(idle);
            state.counters[name + "_kept_mib"] = m.kept_mib;
            state.counters[name + "_ms"] = m.ms;
            state.counters[name + "_requests"] = static_cast<double>(m.requests);
            state.counters[name + "_models"] = static_cast<double>(m.models);
            if (i < earlier.size() && earlier[i].ok) {
                const Measured& b = earlier[i];
                state.counters[name + "_baseline_peak_growth_mib"] = b.peak_growth_mib;
                state.counters[name + "_baseline_kept_mib"] = b.kept_mib;
                state.counters[name + "_baseline_ms"] = b.ms;
                state.counters[name + "_peak_over_baseline"] =
                    b.peak_growth_mib > 0 ? m.peak_growth_mib / b.peak_growth_mib : 0;
                state.counters[name + "_ms_over_baseline"] = b.ms > 0 ? m.ms / b.ms : 0;
            }
        }
        state.counters["idle_rss_mib"] = static_cast<double>(idle) / 1024.0;
    }
}
BENCHMARK(BM_ListingPeakOverIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return kestrune::bench::run_benchmarks(argc, argv);
}
