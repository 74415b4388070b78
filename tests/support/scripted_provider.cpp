#include "support/scripted_provider.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace kestrune::test {

namespace kp = provider;

namespace {

constexpr auto kScriptedLongWait = std::chrono::hours(24);

// Waits until either token fires; true when `primary` (the latch) did, false when `other` did.
bool scripted_wait_either(const core::CancellationToken& primary, const core::CancellationToken& other) {
    core::CancellationToken either;
    core::ScopedCancelCallback a(primary, [either] { either.cancel(); });
    core::ScopedCancelCallback b(other, [either] { either.cancel(); });
    either.wait_for(kScriptedLongWait);
    return primary.is_cancelled();
}

}  // namespace

StreamStep StreamStep::send(kp::StreamEvent event) {
    StreamStep s;
    s.kind = Kind::event;
    s.event = std::move(event);
    return s;
}

StreamStep StreamStep::hold_until_cancelled() {
    StreamStep s;
    s.kind = Kind::hold_until_cancelled;
    return s;
}

StreamStep StreamStep::wait_for(core::CancellationToken release) {
    StreamStep s;
    s.kind = Kind::wait_for_release;
    s.release = std::move(release);
    return s;
}

ScriptedStream ScriptedStream::fails(kp::ProviderCallError error) {
    ScriptedStream s;
    s.error = std::move(error);
    return s;
}

ScriptedStream ScriptedStream::with_steps(std::vector<StreamStep> steps) {
    ScriptedStream s;
    s.steps = std::move(steps);
    return s;
}

ScriptedStream ScriptedStream::text(const std::vector<std::string>& pieces, uint32_t input_tokens,
                                    uint32_t output_tokens) {
    std::vector<StreamStep> steps;
    for (const auto& p : pieces) steps.push_back(StreamStep::send(kp::event::TextDelta{p}));
    steps.push_back(StreamStep::send(kp::event::Usage{input_tokens, output_tokens, std::nullopt, std::nullopt}));
    steps.push_back(StreamStep::send(kp::event::Finish{kp::FinishReason::Stop, kp::utc_now()}));
    return with_steps(std::move(steps));
}

ScriptedStream ScriptedStream::tool_call(std::string id, std::string name, const nlohmann::json& arguments,
                                         uint32_t input_tokens, uint32_t output_tokens) {
    std::vector<StreamStep> steps;
    steps.push_back(StreamStep::send(kp::event::ToolCallDelta{id, name, arguments.dump()}));
    steps.push_back(StreamStep::send(kp::event::ToolCallComplete{id, name, arguments}));
    steps.push_back(StreamStep::send(kp::event::Usage{input_tokens, output_tokens, std::nullopt, std::nullopt}));
    steps.push_back(StreamStep::send(kp::event::Finish{kp::FinishReason::ToolCalls, kp::utc_now()}));
    return with_steps(std::move(steps));
}

ScriptedCompletion ScriptedCompletion::answer(std::string text, kp::FinishReason reason) {
    return ScriptedCompletion{kp::event::Completed{std::move(text), reason, std::nullopt, std::nullopt, kp::utc_now()},
                              std::nullopt};
}

ScriptedCompletion ScriptedCompletion::fails(kp::ProviderCallError error) {
    return ScriptedCompletion{kp::call_fail(std::move(error)), std::nullopt};
}

ScriptedProvider::ScriptedProvider(std::string name, uint32_t max_retries)
    : ProviderClient(max_retries), name_(std::move(name)), state_(std::make_shared<State>()) {}

void ScriptedProvider::push_stream(ScriptedStream stream) {
    std::lock_guard lock(state_->mu);
    state_->streams.push_back(std::move(stream));
}

void ScriptedProvider::push_completion(ScriptedCompletion completion) {
    std::lock_guard lock(state_->mu);
    state_->completions.push_back(std::move(completion));
}

void ScriptedProvider::record(const char* operation, const kp::ChatRequest& request, const std::string& api_key) {
    std::lock_guard lock(state_->mu);
    state_->calls.push_back(RecordedCall{operation, request, api_key});
    state_->changed.notify_all();
}

kp::CallResult<kp::StreamReceiver> ScriptedProvider::open_stream(const kp::ChatRequest& request, const std::string& api_key,
                                                            core::CancellationToken cancel) {
    record("stream", request, api_key);
    if (cancel.is_cancelled()) return kp::call_fail(kp::ProviderCallError::cancelled());
    ScriptedStream script;
    {
        std::lock_guard lock(state_->mu);
        if (state_->streams.empty()) {
            return kp::call_fail(kp::ProviderCallError::other("scripted provider has no answer left for stream"));
        }
        script = std::move(state_->streams.front());
        state_->streams.pop_front();
    }
    if (script.error) return kp::call_fail(std::move(*script.error));

    auto opened = kp::open_event_stream();
    auto state = state_;
    kp::spawn_decoding_task(std::move(opened.sender),
                            [state, cancel, steps = std::move(script.steps)](kp::StreamSender& sender) mutable {
                                auto body = [&] {
                                    for (auto& step : steps) {
                                        if (cancel.is_cancelled()) return kp::finish_cancelled(sender);
                                        switch (step.kind) {
                                            case StreamStep::Kind::event: {
                                                auto outcome = sender.send(std::move(*step.event), &cancel);
                                                if (outcome == kp::StreamSender::Outcome::cancelled)
                                                    return kp::finish_cancelled(sender);
                                                if (outcome == kp::StreamSender::Outcome::receiver_gone) return;
                                                break;
                                            }
                                            case StreamStep::Kind::hold_until_cancelled:
                                                cancel.wait_for(kScriptedLongWait);
                                                return kp::finish_cancelled(sender);
                                            case StreamStep::Kind::wait_for_release:
                                                if (!scripted_wait_either(step.release, cancel))
                                                    return kp::finish_cancelled(sender);
                                                break;
                                        }
                                    }
                                };
                                body();
                                sender.close();
                                std::lock_guard lock(state->mu);
                                ++state->finished_streams;
                                state->changed.notify_all();
                            });
    return std::move(opened.receiver);
}

kp::CallResult<kp::StreamEvent> ScriptedProvider::run_completion(const core::CancellationToken* abandon) {
    ScriptedCompletion script{
        kp::call_fail(kp::ProviderCallError::other("scripted provider has no answer left for complete")), std::nullopt};
    {
        std::lock_guard lock(state_->mu);
        if (!state_->completions.empty()) {
            script = std::move(state_->completions.front());
            state_->completions.pop_front();
        }
    }
    if (script.release) {
        bool released = true;
        if (abandon) {
            released = scripted_wait_either(*script.release, *abandon);
        } else {
            script.release->wait_for(kScriptedLongWait);
        }
        if (!released) {
            std::lock_guard lock(state_->mu);
            ++state_->abandoned;
            state_->changed.notify_all();
            return kp::call_fail(kp::ProviderCallError::cancelled());
        }
    }
    return std::move(script.result);
}

kp::CallResult<kp::StreamEvent> ScriptedProvider::run_complete(const kp::ChatRequest& request, const std::string& api_key) {
    record("complete", request, api_key);
    return run_completion(nullptr);
}

kp::CallResult<kp::StreamEvent> ScriptedProvider::complete_abandonable(const kp::ChatRequest& request,
                                                                       const std::string& api_key,
                                                                       const core::CancellationToken& abandon) {
    record("complete", request, api_key);
    return run_completion(&abandon);
}

std::vector<ScriptedProvider::RecordedCall> ScriptedProvider::calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
}

std::size_t ScriptedProvider::call_count() const {
    std::lock_guard lock(state_->mu);
    return state_->calls.size();
}

template <class Pred>
bool ScriptedProvider::wait_until(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, limit, [&] { return pred(*state_); });
}

bool ScriptedProvider::wait_for_calls(std::size_t n, std::chrono::milliseconds limit) const {
    return wait_until(limit, [n](const State& s) { return s.calls.size() >= n; });
}

std::size_t ScriptedProvider::finished_streams() const {
    std::lock_guard lock(state_->mu);
    return state_->finished_streams;
}

bool ScriptedProvider::wait_for_finished_streams(std::size_t n, std::chrono::milliseconds limit) const {
    return wait_until(limit, [n](const State& s) { return s.finished_streams >= n; });
}

std::size_t ScriptedProvider::abandoned_completions() const {
    std::lock_guard lock(state_->mu);
    return state_->abandoned;
}

bool ScriptedProvider::wait_for_abandoned(std::size_t n, std::chrono::milliseconds limit) const {
    return wait_until(limit, [n](const State& s) { return s.abandoned >= n; });
}

}  // namespace kestrune::test
