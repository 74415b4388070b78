// Helpers shared by the OpenAI-compatible client tests: recorded streams, requests, a readable
// one-line summary of each stream event, a retry pause that records instead of waiting, and the
// short names the tests use.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "provider/chat_request.hpp"
#include "provider/event_stream.hpp"
#include "provider/retry.hpp"
#include "provider/stream_event.hpp"
#include "provider_openai/openai_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/recorded_streams.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::openai_test {

namespace kp = kestrune::provider;

using test::read_recorded_stream;

inline kp::ChatRequest user_request(const std::string& text, nlohmann::json model_config = nlohmann::json::object()) {
    kp::ChatRequest r;
    r.model = "gpt-test";
    r.messages.push_back(kp::ModelMessage{kp::MessageRole::User, {kp::part::Text{text}}});
    r.model_config = kp::JsonBox(std::move(model_config));
    return r;
}

inline nlohmann::json responses_config() {
    return nlohmann::json{{"endpoint_mode", "responses"}};
}

// One line per event; Start carries a fresh id and time, so only its kind is kept.
inline std::string summarize(const kp::StreamEvent& ev) {
    namespace e = kp::event;
    if (std::holds_alternative<e::Start>(ev)) return "start";
    if (const auto* t = std::get_if<e::TextDelta>(&ev)) return "text:" + t->text;
    if (const auto* t = std::get_if<e::ThinkingDelta>(&ev)) return "think:" + t->text;
    if (const auto* d = std::get_if<e::ToolCallDelta>(&ev)) {
        return "delta:" + d->tool_call_id + "|" + d->name.value_or("-") + "|" + d->arguments_delta.value_or("-");
    }
    if (const auto* c = std::get_if<e::ToolCallComplete>(&ev)) {
        return "call:" + c->tool_call_id + "|" + c->name + "|" + core::json::dump(c->arguments.get());
    }
    if (const auto* u = std::get_if<e::Usage>(&ev)) {
        return "usage:" + std::to_string(u->input_tokens) + "/" + std::to_string(u->output_tokens);
    }
    if (const auto* f = std::get_if<e::Finish>(&ev)) return "finish:" + std::string(kp::as_str(f->finish_reason));
    if (const auto* c = std::get_if<e::Completed>(&ev)) return "completed:" + c->text;
    if (const auto* err = std::get_if<e::Error>(&ev)) return "error:" + err->error.message;
    return "?";
}

// Reads the stream to its end (generous limit: a stuck stream fails the test instead of hanging).
inline std::vector<kp::StreamEvent> drain(kp::StreamReceiver& receiver) {
    std::vector<kp::StreamEvent> out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        auto ev = receiver.recv_for(std::chrono::milliseconds(500));
        if (ev) {
            out.push_back(std::move(*ev));
            continue;
        }
        if (receiver.is_finished()) break;
    }
    return out;
}

inline std::vector<std::string> summaries(const std::vector<kp::StreamEvent>& events) {
    std::vector<std::string> out;
    for (const auto& ev : events) out.push_back(summarize(ev));
    return out;
}

// Records the pauses between attempts and returns at once (unless the token was cancelled), so
// retry tests take no time.
class RecordedPauses {
public:
    kp::RetrySleeper sleeper() {
        return [this](std::chrono::milliseconds wait, const core::CancellationToken& cancel) {
            std::lock_guard lock(mu_);
            waits_.push_back(wait.count());
            return cancel.is_cancelled();
        };
    }
    std::vector<long long> waits() const {
        std::lock_guard lock(mu_);
        return waits_;
    }

private:
    mutable std::mutex mu_;
    std::vector<long long> waits_;
};

}  // namespace kestrune::openai_test

namespace kp = kestrune::provider;
namespace ko = kestrune::provider_openai;
namespace kt = kestrune::test;
namespace ot = kestrune::openai_test;
using nlohmann::json;
using namespace std::chrono_literals;
