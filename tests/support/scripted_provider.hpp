// ScriptedProvider: a ProviderClient whose answers are scripted by the test, for the turn
// engine's unit tests. It delivers streams the way the real clients do (Start first, a decoding
// task on the runtime feeding the 128-event channel, Error {Cancelled} and the end of the channel
// when the token fires) and records every call it receives.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "provider/provider_client.hpp"

namespace kestrune::test {

// One step of a scripted stream body.
struct StreamStep {
    enum class Kind { event, hold_until_cancelled, wait_for_release };
    Kind kind = Kind::event;
    std::optional<provider::StreamEvent> event;
    // wait_for_release: the body pauses until this token is cancelled (used as a latch), or the
    // call's own token fires.
    core::CancellationToken release;

    static StreamStep send(provider::StreamEvent event);
    // The model keeps "thinking": nothing more arrives until the call is cancelled.
    static StreamStep hold_until_cancelled();
    static StreamStep wait_for(core::CancellationToken release);
};

// The scripted outcome of one stream call.
struct ScriptedStream {
    std::optional<provider::ProviderCallError> error;  // the call fails before any channel
    std::vector<StreamStep> steps;

    static ScriptedStream fails(provider::ProviderCallError error);
    static ScriptedStream with_steps(std::vector<StreamStep> steps);
    // TextDelta pieces, then Usage and Finish(Stop).
    static ScriptedStream text(const std::vector<std::string>& pieces, uint32_t input_tokens = 10,
                               uint32_t output_tokens = 5);
    // A tool call streamed as a delta and completed, then Usage and Finish(ToolCalls).
    static ScriptedStream tool_call(std::string id, std::string name, const nlohmann::json& arguments,
                                    uint32_t input_tokens = 10, uint32_t output_tokens = 5);
};

// The scripted outcome of one complete call.
struct ScriptedCompletion {
    provider::CallResult<provider::StreamEvent> result;
    // When set, the completion waits until this token is cancelled (a latch) before answering;
    // a completion abandoned by complete_cancellable stops waiting at once.
    std::optional<core::CancellationToken> release;

    static ScriptedCompletion answer(std::string text, provider::FinishReason reason = provider::FinishReason::Stop);
    static ScriptedCompletion fails(provider::ProviderCallError error);
};

class ScriptedProvider : public provider::ProviderClient {
public:
    // `max_retries` stands for the provider's setting: how often its callers may repeat a call.
    explicit ScriptedProvider(std::string name = "scripted", uint32_t max_retries = 0);

    // Answers are used in the order they were pushed; a call with none left fails with
    // Other("scripted provider has no answer left for stream" / "... for complete").
    void push_stream(ScriptedStream stream);
    void push_completion(ScriptedCompletion completion);

    std::string_view name() const override { return name_; }
    provider::CallResult<provider::StreamReceiver> open_stream(const provider::ChatRequest& request,
                                                          const std::string& api_key,
                                                          core::CancellationToken cancel) override;
    provider::CallResult<provider::StreamEvent> run_complete(const provider::ChatRequest& request,
                                                         const std::string& api_key) override;

    struct RecordedCall {
        std::string operation;  // "stream" or "complete"
        provider::ChatRequest request;
        std::string api_key;
    };
    std::vector<RecordedCall> calls() const;
    std::size_t call_count() const;
    // Waits until at least `n` calls were received; false when the limit passed first.
    bool wait_for_calls(std::size_t n, std::chrono::milliseconds limit) const;
    // Stream bodies that have ended (every step done, cancelled, or the consumer went away).
    std::size_t finished_streams() const;
    bool wait_for_finished_streams(std::size_t n, std::chrono::milliseconds limit) const;
    // Completions that stopped because complete_cancellable abandoned them.
    std::size_t abandoned_completions() const;
    bool wait_for_abandoned(std::size_t n, std::chrono::milliseconds limit) const;

protected:
    provider::CallResult<provider::StreamEvent> complete_abandonable(const provider::ChatRequest& request,
                                                                     const std::string& api_key,
                                                                     const core::CancellationToken& abandon) override;

private:
    void record(const char* operation, const provider::ChatRequest& request, const std::string& api_key);
    provider::CallResult<provider::StreamEvent> run_completion(const core::CancellationToken* abandon);

    // Shared with the stream bodies, which may outlive the provider.
    struct State {
        std::mutex mu;
        std::condition_variable changed;
        std::deque<ScriptedStream> streams;
        std::deque<ScriptedCompletion> completions;
        std::vector<RecordedCall> calls;
        std::size_t finished_streams = 0;
        std::size_t abandoned = 0;
    };
    template <class Pred>
    bool wait_until(std::chrono::milliseconds limit, Pred pred) const;

    std::string name_;
    std::shared_ptr<State> state_;
};

}  // namespace kestrune::test
