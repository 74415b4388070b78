/*
 * Sends small fixed requests to a configured model, stores each outcome as a test run and records
 * a capability when the answer passes. probe_model_capabilities loads the model, sample, provider
 * and key first, then takes the probes one at a time: build a request, run it, store the row,
 * store the verdict. run_probe picks the streamed or the completed path by the profile, and both
 * reduce what the client gives to one Answer, which judge_probe_answer then checks. Blocking
 * client calls go through run_within, which applies the time limit. The client call, its retries
 * and the stream's cleanup share one child token, so a timeout stops them without cancelling the
 * caller's.
 */
#include "agent/model_testing/capability_probe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <type_traits>
#include <variant>

#include "agent/model_testing/model_test.hpp"
#include "agent/turn_plan.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/thread_pools.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/artifact.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/provider.hpp"
#include "db/repository/provider_key.hpp"
#include "provider/message.hpp"
#include "provider/retry.hpp"
#include "provider/stream_event.hpp"
#include "security/redact.hpp"

namespace kestrune::agent {

namespace probe_detail {

using domain::ProbeKind;
using provider::ProviderCallError;
using Clock = std::chrono::steady_clock;

// Used for the stored sample of a passed probe. The answer is cut first and redacted afterwards,
// so the stored text need not have exactly this length.
constexpr std::size_t kProbeSampleChars = 500;
// Written with each capability a probe confirms, however good the answer looked.
constexpr float kProbeConfidence = 0.9f;

// The rows must stand in the order of the ProbeKind values, because probe_profile uses the enum
// value as the index. Moving a row or an enumerator alone would pair a kind with another kind's
// prompt and capability. The tool-call row has to stream: only streamed_answer looks for tool
// calls, completed_answer sees nothing but text and counts.
constexpr std::array<ProbeProfile, 6> kProfiles = {{
    {ProbeKind::Text, domain::Capability::TextGenerate, false, 0, false, "Reply with exactly KESTRUNE_PROBE_OK."},
    {ProbeKind::Streaming, domain::Capability::Streaming, false, 0, true,
     "Stream the short response KESTRUNE_STREAM_OK."},
    {ProbeKind::ToolCall, domain::Capability::ToolCall, false, 0, true,
     "Call the kestrune_probe tool with {\"ok\":true}; do not answer with prose."},
    {ProbeKind::JsonSchema, domain::Capability::JsonSchema, false, 0, false,
     "Return the JSON object {\"ok\":true} and no markdown."},
    {ProbeKind::Vision, domain::Capability::VisionInput, true, kProbeSampleLimitBytes, false,
     "Describe the attached sample in one short sentence."},
    {ProbeKind::Audio, domain::Capability::AudioInput, true, kProbeSampleLimitBytes, false,
     "Describe the attached audio sample in one short sentence."},
}};

// Offered to the model with the tool-call probe. The tool is not run and its arguments are not
// checked: the probe passes once the model asks for a call.
provider::ToolDefinition probe_tool() {
    // Nested pairs with a string in front become JSON objects. The list of required names uses
    // json::array so that a braced single value cannot be taken for the value itself.
    nlohmann::json parameters = {{"type", "object"},
                                 {"properties", {{"ok", {{"type", "boolean"}}}}},
                                 {"required", nlohmann::json::array({"ok"})},
                                 {"additionalProperties", false}};
    return {std::string(kProbeToolName), "A no-op capability probe tool.", std::move(parameters)};
}

// Keeps the call's own result beside the timeout flag, because a call stopped at the limit can
// still return a value, such as a stream that opened at the last moment and now has to be ended.
template <class R>
struct Bounded {
    R result;
    bool limit_reached = false;
};

// Runs `call` on the blocking pool (the caller is usually a task of the task pool) and waits at
// most `limit` for it. At the limit `stop` is cancelled and the call is waited for to its end:
// the clients end a stopped transfer at once, and nothing of it may outlive the probe.
template <class F>
Bounded<std::invoke_result_t<F>> run_within(std::chrono::milliseconds limit, const core::CancellationToken& stop,
                                            F call) {
    using R = std::invoke_result_t<F>;
    // packaged_task can only be moved. Sharing it makes the spawned lambda copyable and keeps the
    // task at hand here for the case that the pool refuses it.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(call));
    auto future = task->get_future();
    if (!core::runtime::blocking().spawn([task] { (*task)(); })) {
        // The runtime is stopping: run here; the application's exit cancels `stop`.
        (*task)();
        // Run inline, the call is already over when the future is read, so the limit was not
        // enforced and the flag stays false. A failure that took too long is still recognised by
        // out_of_time through the clock.
        return {future.get(), false};
    }
    if (future.wait_for(limit) == std::future_status::ready) return {future.get(), false};
    // Returning without the second wait would be wrong even after the cancel: the callers pass
    // lambdas that hold references to their own locals, which must stay alive until the call has
    // ended.
    stop.cancel();
    return {future.get(), true};
}

// A call that failed once the limit had passed ran out of time: the client's own head limit has
// the same length and may fire a moment before ours.
template <class R>
bool out_of_time(const Bounded<R>& call, Clock::time_point started, std::chrono::milliseconds limit) {
    // With a limit of 10000 ms, a call that fails by itself after 10000 ms is reported as a
    // timeout, while one that fails after 200 ms keeps its own error text. A success that arrives
    // within the wait is never turned into a timeout.
    return call.limit_reached || (!call.result && Clock::now() - started >= limit);
}

// Ends a stream that is no longer read: stops it and takes what is left until its decoding
// task has closed the channel.
void end_stream(provider::StreamReceiver& receiver, const core::CancellationToken& stop) {
    // The cancel has to come first, otherwise the loop would sit through the rest of a live
    // answer. The events taken out are thrown away.
    stop.cancel();
    while (receiver.recv()) {
    }
}

// The common result of the streamed and the completed path. A token count stays empty when the
// provider reported none.
struct Answer {
    std::string text;
    std::optional<uint32_t> input_tokens;
    std::optional<uint32_t> output_tokens;
};

// Opens the stream, then folds its events into one Answer. Opening and reading each get the full
// limit: with 10 s, a stream that opens after 9 s may be read until about second 19. Once the
// stream is open, each way out of the reading loop passes through end_stream before the result is
// decided.
core::Result<Answer> streamed_answer(const provider::ProviderClientPtr& client, const provider::ChatRequest& request,
                                     const std::string& api_key, std::string_view profile,
                                     std::chrono::milliseconds limit, const core::CancellationToken& stop) {
    namespace ev = provider::event;
    const auto started = Clock::now();
    // Repeated under the provider's "max retries", all within the wait's limit.
    auto opened = run_within(limit, stop, [&] {
        return provider::call_with_retries<provider::StreamReceiver>(
            client->max_retries(), stop, [&] { return client->stream(request, api_key, stop); });
    });
    if (out_of_time(opened, started, limit)) {
        // The stream may have opened just as the limit was reached. It is then live although the
        // probe has failed, and has to be ended before the receiver goes away.
        if (opened.result) end_stream(*opened.result, stop);
        return core::fail(fmt::format("probe {} timed out while opening stream", profile));
    }
    if (!opened.result) return core::fail(opened.result.error().display());
    provider::StreamReceiver& receiver = *opened.result;

    // The kind arrives here only as its text, so the extra rule for tool calls is switched on by
    // comparing that text.
    const bool wants_tool = profile == domain::as_str(ProbeKind::ToolCall);
    Answer answer;
    bool finished = false;
    bool tool_seen = false;
    // Set by a timeout or an error event. It takes precedence over the checks after the loop, and
    // text received until then is dropped.
    std::optional<std::string> failure;
    // One fixed end for the whole reading. A wait counted anew for each event would let a slow
    // trickle of small events go on without end.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            failure = fmt::format("probe {} timed out while reading stream", profile);
            break;
        }
        // Rounding up avoids waits of zero: with 0.4 ms left the receiver waits 1 ms, while
        // rounding down would make the loop spin until the deadline.
        auto event = receiver.recv_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        if (!event) {
            // No event means either that the channel is closed or that the wait ran out. Only the
            // first ends the loop here; the second goes back to the deadline check.
            if (receiver.is_finished()) break;
            continue;
        }
        if (const auto* text = std::get_if<ev::TextDelta>(&*event)) {
            answer.text += text->text;
        } else if (const auto* thinking = std::get_if<ev::ThinkingDelta>(&*event)) {
            // Reasoning joins the same text as the reply, so a stream that carried only reasoning
            // is not judged blank.
            answer.text += thinking->text;
        } else if (const auto* usage = std::get_if<ev::Usage>(&*event)) {
            // A later usage event replaces the earlier counts and is not added to them.
            answer.input_tokens = usage->input_tokens;
            answer.output_tokens = usage->output_tokens;
        } else if (std::holds_alternative<ev::ToolCallComplete>(*event)) {
            // A finished call event or, further down, a finish reason of ToolCalls is enough, so a
            // provider that sends only one of the two signs still passes.
            tool_seen = true;
        } else if (const auto* finish = std::get_if<ev::Finish>(&*event)) {
            // Reading goes on after the finish, since events such as the usage counts may still
            // follow. The loop ends when the channel closes.
            finished = true;
            if (wants_tool && finish->finish_reason == provider::FinishReason::ToolCalls) tool_seen = true;
        } else if (const auto* done = std::get_if<ev::Completed>(&*event)) {
            answer.text += done->text;
            // Unlike a usage event, this one overwrites a count only when it carries one, so
            // figures received earlier survive.
            if (done->input_tokens) answer.input_tokens = done->input_tokens;
            if (done->output_tokens) answer.output_tokens = done->output_tokens;
            finished = true;
            if (wants_tool && done->finish_reason == provider::FinishReason::ToolCalls) tool_seen = true;
        } else if (const auto* error = std::get_if<ev::Error>(&*event)) {
            failure = error->error.message;
            break;
        }
    }
    end_stream(receiver, stop);
    if (failure) return core::fail(std::move(*failure));
    // A channel that closes without a finish means a broken-off answer. Text that had already
    // arrived does not make the probe pass.
    if (!finished) return core::fail("probe stream ended without a finish event");
    // This is where a tool-call probe fails for want of a call; judge_probe_answer accepts
    // whatever text comes with it.
    if (wants_tool && !tool_seen) return core::fail("probe provider did not produce a tool call");
    return answer;
}

// The retries run inside the bounded call and share its limit: with 10 s, a first attempt that
// fails after 7 s leaves about 3 s for all the others.
core::Result<Answer> completed_answer(const provider::ProviderClientPtr& client, const provider::ChatRequest& request,
                                      const std::string& api_key, std::string_view profile,
                                      std::chrono::milliseconds limit, const core::CancellationToken& stop) {
    const auto started = Clock::now();
    auto call = run_within(limit, stop, [&] {
        return provider::call_with_retries<provider::StreamEvent>(
            client->max_retries(), stop, [&] { return client->complete_stoppable(request, api_key, stop); });
    });
    if (out_of_time(call, started, limit)) return core::fail(fmt::format("probe {} timed out", profile));
    if (!call.result) return core::fail(call.result.error().display());
    // A call that succeeded still returns a general stream event. Only Completed becomes an
    // answer; an Error event fails with its own message, and other events fail with a fixed text.
    if (const auto* done = std::get_if<provider::event::Completed>(&*call.result)) {
        return Answer{done->text, done->input_tokens, done->output_tokens};
    }
    if (const auto* error = std::get_if<provider::event::Error>(&*call.result)) {
        return core::fail(error->error.message);
    }
    return core::fail("probe provider returned no completed response");
}

// Read once per command and held by value, so a change to the stored rows while the probes run
// does not reach the later ones.
struct Target {
    db::Model model;
    db::Provider provider;
    std::string api_key;
};

// The probes to run: the profile named, else "text", else "text" and the media probe the
// artifact's type calls for.
core::Result<std::vector<ProbeKind>> probe_list(db::Pool& pool, const CapabilityProbeInput& input) {
    // A named profile wins over the artifact's type: "text" together with an image runs the text
    // probe alone.
    if (input.profile) {
        auto kind = domain::parse_probe_kind(*input.profile);
        if (!kind) return core::fail(fmt::format("unknown model probe profile: {}", *input.profile));
        return std::vector<ProbeKind>{*kind};
    }
    if (!input.artifact_id) return std::vector<ProbeKind>{ProbeKind::Text};
    const std::string id = TRY(core::parse_uuid(*input.artifact_id));
    // Only the media type is needed here. The size check and the bytes are left to probe_sample.
    auto artifact = TRY(db::get_artifact(pool, id));
    if (!artifact) return core::fail(std::string(db::kArtifactNotFoundError));
    if (artifact->mime_type.starts_with("image/")) return std::vector<ProbeKind>{ProbeKind::Text, ProbeKind::Vision};
    if (artifact->mime_type.starts_with("audio/")) return std::vector<ProbeKind>{ProbeKind::Text, ProbeKind::Audio};
    return core::fail("capability probe artifact must be an image or audio file");
}

// The artifact as the content part the media probes attach. The size is checked on the row
// before the bytes are read, so an oversized file is never loaded.
core::Result<provider::ContentPart> probe_sample(db::Pool& pool, const std::filesystem::path& artifact_dir,
                                                 const std::string& artifact_id) {
    const std::string id = TRY(core::parse_uuid(artifact_id));
    auto row = TRY(db::get_artifact(pool, id));
    if (!row) return core::fail(std::string(db::kArtifactNotFoundError));
    // A sample of 2097152 bytes passes and one of 2097153 does not. A negative size in the row is
    // refused with the same text.
    if (row->size_bytes < 0 || static_cast<uint64_t>(row->size_bytes) > kProbeSampleLimitBytes) {
        return core::fail(
            fmt::format("probe sample exceeds the {} MiB safety limit", kProbeSampleLimitBytes / (1024 * 1024)));
    }
    auto content = TRY(db::read_artifact_content(pool, artifact_dir, id));
    const std::string& mime = content.artifact.mime_type;
    if (mime.starts_with("image/")) {
        // Base64 makes 4 characters of 3 bytes, so a sample of the full 2097152 bytes takes
        // 2796204 characters in the request.
        return provider::ContentPart{provider::part::ImageBase64{mime, core::base64_encode(content.bytes)}};
    }
    if (mime.starts_with("audio/")) {
        return provider::ContentPart{provider::part::AudioBase64{mime, core::base64_encode(content.bytes)}};
    }
    return core::fail("capability probe artifact must be an image or audio file");
}

// Gives the key only when the lookup says Found; each other outcome is an error. It runs before
// the first probe, so a missing key leaves no test run behind.
core::Result<std::string> provider_api_key(db::Pool& pool, const db::Provider& provider) {
    if (!provider.credential_id) return core::fail("no credential configured");
    auto key = TRY(db::load_provider_key(pool, provider));
    if (key.lookup == db::ProviderKeyLookup::CredentialNotFound) return core::fail("credential not found");
    if (key.lookup != db::ProviderKeyLookup::Found) return core::fail(std::string(kApiKeyMissingText));
    return std::move(key.secret);
}

// Builds the single user message for one probe. The caller passes the sample for every kind, and
// it is attached only where the profile wants media.
provider::ChatRequest probe_request(const db::Model& model, const ProbeProfile& profile,
                                    const nlohmann::json& model_config,
                                    const std::optional<provider::ContentPart>& sample) {
    provider::ChatRequest request;
    request.model = model.model_key;
    provider::ModelMessage message{provider::MessageRole::User, {provider::part::Text{std::string(profile.prompt)}}};
    if (profile.requires_media && sample) message.parts.push_back(*sample);
    request.messages.push_back(std::move(message));
    // Only the tool-call kind gets an addition of its own. The JSON kind depends on its prompt and
    // on the check in judge_probe_answer, as no schema is set here.
    if (profile.kind == ProbeKind::ToolCall) request.tools.push_back(probe_tool());
    request.max_tokens = kProbeMaxOutputTokens;
    request.model_config = model_config;
    return request;
}

// Turns an outcome into the row to store. A failed probe gets an error and no timings or token
// counts, so its elapsed_ms of 0 is not taken for a measurement.
db::ProviderTestRun probe_row(const Target& t, const ProbeProfile& profile, const ProbeOutcome& outcome,
                              int64_t started_at_ms) {
    db::ProviderTestRun run;
    run.id = core::new_uuid_v7();
    run.provider_id = t.provider.id;
    run.model_id = t.model.id;
    if (outcome.passed) {
        run.status = db::TestRunStatus::Success;
        // run_probe measures one span for the whole call, so the first-token time equals the
        // total, for streamed probes too.
        run.first_token_ms = outcome.elapsed_ms;
        run.total_ms = outcome.elapsed_ms;
        if (outcome.output_tokens) {
            // The floor of 1 ms prevents a division by zero: 12 tokens in 0 ms give 12000 per
            // second, and 12 tokens in 1500 ms give 8.
            const double seconds = std::max(static_cast<double>(outcome.elapsed_ms) / 1000.0, 0.001);
            run.tokens_per_second = static_cast<double>(*outcome.output_tokens) / seconds;
        }
        run.input_tokens = outcome.input_tokens;
        run.output_tokens = outcome.output_tokens;
        run.output_sample = security::redact_text(core::unicode::truncate_chars(outcome.answer, kProbeSampleChars));
    } else {
        run.status = db::TestRunStatus::Failed;
        // The outcome's error is raw and may quote the provider. The failure text of the whole
        // command is taken from this redacted field.
        run.error_message = security::redact_text(outcome.error);
        run.error_kind = "probe";
    }
    run.started_at_ms = started_at_ms;
    run.completed_at_ms = core::now_ms();
    // The prefix keeps probe rows apart from those of the ordinary model test, which use plain
    // "text".
    run.test_kind = fmt::format("probe:{}", domain::as_str(profile.kind));
    run.config_fingerprint = test_config_snapshot(t.provider, t.model);
    return run;
}

}  // namespace probe_detail

const std::array<ProbeProfile, 6>& probe_profiles() {
    return probe_detail::kProfiles;
}

// The kind serves as the index without a bounds check, so its value must lie between 0 and 5.
const ProbeProfile& probe_profile(domain::ProbeKind kind) {
    return probe_detail::kProfiles[static_cast<std::size_t>(kind)];
}

std::optional<std::string> judge_probe_answer(domain::ProbeKind kind, std::string_view answer) {
    using domain::ProbeKind;
    // streamed_answer has already failed the probe if no call was seen, and a correct tool call
    // may come with no text at all.
    if (kind == ProbeKind::ToolCall) return std::nullopt;
    if (kind == ProbeKind::JsonSchema) {
        // Trimming comes before the fences because a leading line break would hide them, and again
        // afterwards to drop the line breaks that stood inside them. A fenced {"ok":true} on its
        // own line is thus reduced to the bare object.
        std::string_view rest = core::unicode::trim_unicode(answer);
        while (rest.starts_with("```json")) rest.remove_prefix(7);
        while (rest.starts_with("```")) rest.remove_prefix(3);
        while (rest.ends_with("```")) rest.remove_suffix(3);
        rest = core::unicode::trim_unicode(rest);
        auto parsed = core::json::parse(rest);
        if (!parsed) return fmt::format("probe JSON Schema response is invalid: {}", parsed.error().message());
        const auto ok = parsed->is_object() ? parsed->find("ok") : parsed->end();
        // The object test comes first so that the iterator is read only when it belongs to a found
        // key. {"ok":true,"x":1} passes, while {"ok":"true"} and [true] fail.
        if (!parsed->is_object() || ok == parsed->end() || !ok->is_boolean() || !ok->get<bool>()) {
            return "probe JSON Schema response did not contain ok=true";
        }
        return std::nullopt;
    }
    // The wording is not compared with the prompt: "Sure, KESTRUNE_PROBE_OK!" passes the text
    // probe, as does any other visible text.
    if (core::unicode::is_blank(answer)) return "probe provider returned an empty response";
    return std::nullopt;
}

ProbeOutcome run_probe(const provider::ProviderClientPtr& client, const provider::ChatRequest& request,
                       const std::string& api_key, domain::ProbeKind kind, std::chrono::milliseconds limit,
                       const core::CancellationToken& cancel) {
    namespace d = probe_detail;
    const auto started = d::Clock::now();
    const std::string_view profile = domain::as_str(kind);
    // The call's own token: the limits stop it without touching the caller's.
    const core::CancellationToken stop = cancel.child();
    // Both paths return only after their call has ended and an opened stream is drained, so the
    // references they were given are no longer in use afterwards.
    auto answer = probe_profile(kind).streams ? d::streamed_answer(client, request, api_key, profile, limit, stop)
                                              : d::completed_answer(client, request, api_key, profile, limit, stop);
    ProbeOutcome outcome;
    if (!answer) {
        outcome.error = answer.error().message();
        return outcome;
    }
    if (auto failure = judge_probe_answer(kind, answer->text)) {
        outcome.error = std::move(*failure);
        return outcome;
    }
    outcome.passed = true;
    outcome.answer = std::move(answer->text);
    outcome.input_tokens = answer->input_tokens;
    outcome.output_tokens = answer->output_tokens;
    // Counts everything since the start, retries included: a failed attempt of 2 s followed by a
    // good one of 1 s gives at least 3000.
    outcome.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(d::Clock::now() - started).count();
    return outcome;
}

core::Result<std::vector<db::ModelCapability>> probe_model_capabilities(db::Pool& pool,
                                                                        const std::filesystem::path& artifact_dir,
                                                                        const CapabilityProbeInput& input,
                                                                        const core::CancellationToken& cancel) {
    namespace d = probe_detail;
    d::Target t;
    const std::string model_id = TRY(core::parse_uuid(input.model_id));
    auto model = TRY(db::get_model(pool, model_id));
    if (!model) return core::fail("model not found");
    t.model = std::move(*model);

    const std::vector<domain::ProbeKind> kinds = TRY(d::probe_list(pool, input));
    std::optional<provider::ContentPart> sample;
    // Loaded whenever an artifact is named, even if no chosen profile will send it, so an unusable
    // artifact ends the command before any call.
    if (input.artifact_id) sample = TRY(d::probe_sample(pool, artifact_dir, *input.artifact_id));

    auto provider_row = TRY(db::get_provider(pool, t.model.provider_id));
    if (!provider_row) return core::fail("provider not found");
    t.provider = std::move(*provider_row);
    t.api_key = TRY(d::provider_api_key(pool, t.provider));
    const provider::ProviderClientPtr client = provider_client_for(t.provider);

    // The overrides are the same for every probe, so a broken text ends the command before the
    // first call.
    if (t.model.request_overrides_json) {
        // Parsed only to check it. The result is dropped, and model_request_config starts again
        // from the stored text.
        auto parsed = core::json::parse(*t.model.request_overrides_json);
        if (!parsed) {
            return core::fail(fmt::format("model request overrides are invalid: {}", parsed.error().message()));
        }
    }
    const nlohmann::json model_config = model_request_config(t.model);
    // A stored timeout of 0 becomes 1 ms, since a limit of zero would put the reading deadline in
    // the past at once.
    const std::chrono::milliseconds limit(std::max<uint32_t>(t.provider.timeout_ms, 1));

    std::vector<std::string> failures;
    bool any_passed = false;
    for (const domain::ProbeKind kind : kinds) {
        const ProbeProfile& profile = probe_profile(kind);
        // Reached when "vision" or "audio" is named without an artifact. Such a list has one
        // entry, so nothing has been written yet.
        if (profile.requires_media && !sample) {
            return core::fail(fmt::format("probe profile {} requires an image/audio Artifact", domain::as_str(kind)));
        }
        const provider::ChatRequest request = d::probe_request(t.model, profile, model_config, sample);
        // Wall-clock time for the row; the duration is measured separately in run_probe on the
        // steady clock, which clock changes do not affect.
        const int64_t started_at_ms = core::now_ms();
        const ProbeOutcome outcome = run_probe(client, request, t.api_key, kind, limit, cancel);
        const db::ProviderTestRun row = d::probe_row(t, profile, outcome, started_at_ms);
        // The run is stored before the verdict, so it stays on record even if saving the
        // capability fails.
        TRY(db::insert_provider_test_run(pool, row));
        if (!outcome.passed) {
            // probe_row sets the error message on every failed run, so it can be dereferenced
            // here.
            failures.push_back(fmt::format("{}: {}", domain::as_str(kind), *row.error_message));
            continue;
        }
        TRY(db::upsert_model_capability(pool, t.model.id, profile.capability, domain::SupportLevel::Supported,
                                        domain::CapabilitySource::Probe, d::kProbeConfidence));
        any_passed = true;
    }
    // One pass is enough: if "text" passes and "vision" fails, the command succeeds and the vision
    // error is found only in its own row.
    if (!any_passed) {
        return core::fail(fmt::format("model probe failed: {}", fmt::join(failures, "; ")),
                          core::failure<core::FailureCode::probe_failed>());
    }
    // Read back from the database, so the list can also hold verdicts stored by earlier commands.
    return db::select_model_capabilities(pool, t.model.id);
}

}  // namespace kestrune::agent
