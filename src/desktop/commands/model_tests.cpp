#include "desktop/commands/model_tests.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <variant>

#include "agent/agent_provider.hpp"
#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/record_impl.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/provider.hpp"
#include "desktop/commands/provider_validation.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/error_text.hpp"
#include "desktop/record_args.hpp"
#include "desktop/state.hpp"
#include "provider/chat_request.hpp"
#include "provider/message.hpp"
#include "provider/provider_client.hpp"
#include "provider/stream_event.hpp"
#include "security/artifact_file.hpp"
#include "security/credential.hpp"
#include "security/redact.hpp"

namespace kestrune::desktop {

KESTRUNE_RECORD_FIELDS(TestProviderInput, provider_id, model_id, prompt)
KESTRUNE_RECORD_FIELDS(BatchTestProviderInput, provider_id, model_ids, prompt)

namespace model_test_detail {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using provider::ProviderCallError;

constexpr std::string_view kModelTestTarget = "kestrune_desktop_lib::model_tests";
constexpr std::size_t kSampleChars = 500;
constexpr std::size_t kSummaryChars = 2048;
constexpr uint32_t kTestMaxTokens = 50;

template <class T>
ordered opt_json(const std::optional<T>& value) {
    return value ? ordered(*value) : ordered(nullptr);
}

// The first `limit` characters (code points) of UTF-8 text; a broken sequence counts as one byte.
std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < text.size() && count < limit) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        std::size_t len = 1;
        if (lead >= 0xF0)
            len = 4;
        else if (lead >= 0xE0)
            len = 3;
        else if (lead >= 0xC0)
            len = 2;
        pos = std::min(text.size(), pos + len);
        ++count;
    }
    return std::string(text.substr(0, pos));
}

std::string redacted_summary(std::string_view text) {
    return first_chars(security::redact_text(text), kSummaryChars);
}

int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

// A stream-level error record back as a call error, so an answer that is an error is scored
// exactly like a failed call.
ProviderCallError call_error_from_record(const provider::ProviderError& e) {
    using K = provider::ProviderErrorKind;
    switch (e.kind) {
        case K::Network: return ProviderCallError::network(e.message);
        case K::Authentication: return ProviderCallError::authentication(e.message);
        case K::RateLimit: return ProviderCallError::rate_limited(e.message, e.retry_after_ms);
        case K::ServerError: return ProviderCallError::server_error(e.status_code.value_or(0), e.message);
        case K::ClientError: return ProviderCallError::client_error(e.status_code.value_or(0), e.message);
        case K::Parse: return ProviderCallError::parse(e.message);
        case K::Timeout: return ProviderCallError::timeout(0);
        case K::Cancelled: return ProviderCallError::cancelled();
        case K::Unknown: break;
    }
    return ProviderCallError::other(e.message);
}

struct Target {
    db::Provider provider;
    db::Model model;
};

core::Result<std::optional<db::Model>> read_model(db::Pool& pool, const std::string& id) {
    auto model = db::get_model(pool, id);
    if (!model) return core::fail(store_error(std::move(model).error()));
    return std::move(*model);
}

core::Status write_cancelled_row(db::Pool& pool, const db::Provider& provider, const db::Model& model) {
    const int64_t now = core::now_ms();
    db::ProviderTestRun run;
    run.id = core::new_uuid_v7();
    run.provider_id = model.provider_id;
    run.model_id = model.id;
    run.status = db::TestRunStatus::Cancelled;
    run.error_message = std::string(kModelTestCancelledText);
    run.started_at_ms = now;
    run.completed_at_ms = now;
    run.test_kind = "text";
    run.error_kind = "cancelled";
    run.config_fingerprint = test_config_snapshot(provider, model);
    run.cancel_requested = true;
    if (auto st = db::insert_provider_test_run(pool, run); !st) return core::fail(store_error(std::move(st).error()));
    return core::ok();
}

core::Result<ModelTestResult> cancelled_test(AppState& state, const db::Model& model, const db::Provider& provider) {
    TRY(record_cancelled_test_run(state, model.id, provider.id));
    return core::fail(std::string(kModelTestCancelledText));
}

ModelTestResult success_result(const provider::StreamEvent& answer, std::chrono::nanoseconds elapsed) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const int64_t nanos = (elapsed - secs).count();
    const uint64_t ms = static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos / 1000000);
    const double seconds = static_cast<double>(secs.count()) + static_cast<double>(nanos) / 1e9;

    ModelTestResult r;
    r.status = "success";
    r.first_token_ms = ms;
    r.total_ms = ms;
    r.http_status = 200;
    ordered summary = ordered::object();
    summary["finish_reason"] = nullptr;
    if (const auto* done = std::get_if<provider::event::Completed>(&answer)) {
        r.input_tokens = done->input_tokens;
        r.output_tokens = done->output_tokens;
        r.output_sample = security::redact_text(first_chars(done->text, kSampleChars));
        if (done->output_tokens) r.tokens_per_second = *done->output_tokens / std::max(seconds, 0.001);
        summary["finish_reason"] = std::string(provider::finish_reason_name(done->finish_reason));
    }
    summary["input_tokens"] = opt_json(r.input_tokens);
    summary["output_sample"] = opt_json(r.output_sample);
    summary["output_tokens"] = opt_json(r.output_tokens);
    r.raw_response_summary = redacted_summary(core::json::dump(summary));
    return r;
}

ModelTestResult failure_result(const ProviderCallError& error, std::chrono::nanoseconds elapsed) {
    ModelTestResult r;
    r.status = "failed";
    r.total_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    r.error_message = fmt::format("provider request failed ({})", error_kind_name(error));
    if (error.kind() == ProviderCallError::Kind::ServerError || error.kind() == ProviderCallError::Kind::ClientError)
        r.http_status = error.status();
    r.failure_category = std::string(failure_category_name(error));
    r.raw_response_summary = redacted_summary(error.display());
    return r;
}

provider::ChatRequest build_request(db::Pool& pool, const db::Model& model, const std::string& prompt) {
    provider::ChatRequest request;
    request.model = model.model_key;
    request.messages.push_back(provider::ModelMessage{provider::MessageRole::User, {provider::part::Text{prompt}}});
    request.reasoning_effort = db::effective_reasoning_effort(pool, model);
    request.max_tokens = kTestMaxTokens;
    std::optional<std::string_view> overrides;
    std::optional<std::string_view> headers;
    if (model.request_overrides_json) overrides = *model.request_overrides_json;
    if (model.request_headers_json) headers = *model.request_headers_json;
    request.model_config = provider::make_model_config(std::string(domain::as_str(model.endpoint_mode)),
                                                       model.endpoint_path, overrides, headers);
    return request;
}

core::Status write_outcome(db::Pool& pool, const Target& t, const ModelTestResult& r,
                           const std::optional<std::string>& error_kind) {
    const bool success = r.status == "success";
    const int64_t completed = core::now_ms();
    db::ProviderTestRun run;
    run.id = core::new_uuid_v7();
    run.provider_id = t.provider.id;
    run.model_id = t.model.id;
    run.status = success ? db::TestRunStatus::Success : db::TestRunStatus::Failed;
    const auto total =
        static_cast<int64_t>(std::min<uint64_t>(r.total_ms.value_or(0), std::numeric_limits<int64_t>::max()));
    if (success) {
        run.first_token_ms = total;
        run.tokens_per_second = r.tokens_per_second;
        run.input_tokens = r.input_tokens;
        run.output_tokens = r.output_tokens;
        run.output_sample = r.output_sample;
    } else {
        run.error_message = r.error_message;
        run.error_kind = error_kind;
    }
    run.total_ms = total;
    run.started_at_ms = saturating_sub(completed, total);
    run.completed_at_ms = completed;
    run.test_kind = "text";
    run.raw_response_json = r.raw_response_summary;
    run.config_fingerprint = test_config_snapshot(t.provider, t.model);
    if (auto st = db::insert_provider_test_run(pool, run); !st) return core::fail(store_error(std::move(st).error()));

    auto previous = db::select_model_health(pool, t.model.id);
    if (!previous) return core::fail(store_error(std::move(previous).error()));
    db::ModelHealth health;
    health.model_id = t.model.id;
    health.updated_at_ms = completed;
    if (success) {
        // A model without a row counts as having scored 0.8 before.
        const double prev = *previous ? (*previous)->score : 0.8;
        health.score = std::min(prev * 0.8 + 0.2, 1.0);
        health.consecutive_failures = 0;
        health.circuit_state = "closed";
    } else {
        health.score = *previous ? (*previous)->score * 0.7 : 0.7;
        const uint32_t count = *previous ? (*previous)->consecutive_failures : 0;
        health.consecutive_failures = count == std::numeric_limits<uint32_t>::max() ? count : count + 1;
        health.circuit_state = health.consecutive_failures >= 3 ? "open" : "closed";
        health.last_error = r.error_message;
    }
    if (auto st = db::upsert_model_health(pool, health); !st) return core::fail(store_error(std::move(st).error()));
    return core::ok();
}

}  // namespace model_test_detail

nlohmann::ordered_json model_test_result_json(const ModelTestResult& r) {
    using model_test_detail::opt_json;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = r.status;
    out["first_token_ms"] = opt_json(r.first_token_ms);
    out["total_ms"] = opt_json(r.total_ms);
    out["tokens_per_second"] = opt_json(r.tokens_per_second);
    out["input_tokens"] = opt_json(r.input_tokens);
    out["output_tokens"] = opt_json(r.output_tokens);
    out["output_sample"] = opt_json(r.output_sample);
    out["error_message"] = opt_json(r.error_message);
    out["http_status"] = opt_json(r.http_status);
    out["failure_category"] = opt_json(r.failure_category);
    out["raw_response_summary"] = opt_json(r.raw_response_summary);
    return out;
}

std::string_view error_kind_name(const provider::ProviderCallError& error) {
    using K = provider::ProviderCallError::Kind;
    switch (error.kind()) {
        case K::Network: return "network";
        case K::Authentication: return "authentication";
        case K::RateLimited: return "rate_limit";
        case K::ServerError: return "server";
        case K::ClientError: return "other";
        case K::Parse: return "parse";
        case K::Timeout: return "timeout";
        case K::Cancelled: return "cancelled";
        case K::CredentialNotFound: return "authentication";
        case K::ProviderNotConfigured: return "other";
        case K::Other: return "other";
    }
    return "other";
}

std::string_view failure_category_name(const provider::ProviderCallError& error) {
    using K = provider::ProviderCallError::Kind;
    switch (error.kind()) {
        case K::Network: return "network";
        case K::Authentication: return "auth";
        case K::RateLimited: return "rate_limit";
        case K::ServerError: return "server";
        case K::ClientError: return "protocol";
        case K::Parse: return "protocol";
        case K::Timeout: return "timeout";
        case K::Cancelled: return "unknown";
        case K::CredentialNotFound: return "auth";
        case K::ProviderNotConfigured: return "unknown";
        case K::Other: return "unknown";
    }
    return "unknown";
}

std::string test_config_snapshot(const db::Provider& provider, const db::Model& model) {
    using model_test_detail::opt_json;
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["base_url"] = provider.base_url;
    doc["endpoint_mode"] = std::string(domain::as_str(model.endpoint_mode));
    doc["endpoint_path"] = opt_json(model.endpoint_path);
    doc["headers"] = opt_json(provider.default_headers_json);
    doc["model_key"] = model.model_key;
    doc["overrides"] = opt_json(model.request_overrides_json);
    doc["protocol"] = std::string(domain::as_str(provider.protocol));
    return core::sha256_hex(core::json::dump(doc));
}

core::Status record_cancelled_test_run(AppState& state, std::string_view model_id,
                                       const std::optional<std::string>& provider_id) {
    namespace d = model_test_detail;
    db::Pool& pool = *state.pool;
    const std::string mid = TRY(parse_id(model_id));
    auto model = TRY(d::read_model(pool, mid));
    if (!model) return core::fail("model not found");
    if (provider_id) {
        const std::string pid = TRY(parse_id(*provider_id));
        if (pid != model->provider_id) return core::fail("model does not belong to provider");
    }
    auto provider = db::get_provider(pool, model->provider_id);
    if (!provider) return core::fail(store_error(std::move(provider).error()));
    if (!*provider) return core::fail("provider not found");
    return d::write_cancelled_row(pool, **provider, *model);
}

core::Result<ModelTestResult> run_model_test(AppState& state, std::string_view provider_id, const std::string& prompt,
                                             const std::optional<std::string>& model_id,
                                             core::CancellationToken cancel) {
    namespace d = model_test_detail;
    db::Pool& pool = *state.pool;
    const std::string pid = TRY(parse_id(provider_id));
    auto provider_row = db::get_provider(pool, pid);
    if (!provider_row) return core::fail(store_error(std::move(provider_row).error()));
    if (!*provider_row) return core::fail("provider not found");
    d::Target t{std::move(**provider_row), {}};
    if (!t.provider.enabled) return core::fail("provider is disabled");

    std::optional<db::Model> model;
    if (model_id) {
        const std::string mid = TRY(parse_id(*model_id));
        model = TRY(d::read_model(pool, mid));
    } else {
        auto models = db::select_models(pool, t.provider.id);
        if (!models) return core::fail(store_error(std::move(models).error()));
        if (!models->empty()) model = std::move(models->front());
    }
    if (!model) return core::fail("no model available");
    t.model = std::move(*model);
    if (t.model.provider_id != t.provider.id) return core::fail("model does not belong to provider");
    if (!t.model.enabled) return core::fail("model is disabled");
    if (cancel.is_cancelled()) return d::cancelled_test(state, t.model, t.provider);

    if (!t.provider.credential_id) return core::fail("no credential configured");
    auto credential = db::get_provider_credential(pool, *t.provider.credential_id);
    if (!credential) return core::fail(store_error(std::move(credential).error()));
    if (!*credential) return core::fail("credential not found");
    auto secret = security::load_credential((*credential)->keychain_service, (*credential)->keychain_account);
    if (!secret) return core::fail(store_error(std::move(secret).error()));
    if (!*secret) {
        return core::fail(
            "API key is missing from local credential storage — open the model configuration and save the key again");
    }
    const std::string api_key = std::move(**secret);
    if (cancel.is_cancelled()) return d::cancelled_test(state, t.model, t.provider);

    auto client = agent::provider_client_for(t.provider);
    const provider::ChatRequest request = d::build_request(pool, t.model, prompt);
    const auto started = std::chrono::steady_clock::now();
    auto answer = client->complete_cancellable(request, api_key, cancel);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ModelTestResult result;
    std::optional<std::string> error_kind;
    auto fail_with = [&](const provider::ProviderCallError& error) {
        result = d::failure_result(error, elapsed);
        error_kind = std::string(error_kind_name(error));
    };
    if (!answer) {
        if (answer.error().kind() == provider::ProviderCallError::Kind::Cancelled)
            return d::cancelled_test(state, t.model, t.provider);
        fail_with(answer.error());
    } else if (const auto* error = std::get_if<provider::event::Error>(&*answer)) {
        // An answer that is an error is a failed test, never a success.
        if (error->error.kind == provider::ProviderErrorKind::Cancelled && cancel.is_cancelled())
            return d::cancelled_test(state, t.model, t.provider);
        fail_with(d::call_error_from_record(error->error));
    } else {
        result = d::success_result(*answer, elapsed);
    }
    TRY(d::write_outcome(pool, t, result, error_kind));
    return result;
}

namespace model_test_commands {

using json = nlohmann::json;

constexpr std::string_view kCommandsTarget = "kestrune_desktop_lib::commands";

// The JSON form of a run as the interface lists it: texts that may carry a secret redacted,
// the summary as JSON when it parses, and stale runs shown with the status "stale".
json run_json(const db::ProviderTestRun& run) {
    auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
    json out = json::object();
    out["id"] = run.id;
    out["provider_id"] = run.provider_id;
    out["model_id"] = opt(run.model_id);
    out["status"] = run.stale ? std::string("stale") : std::string(db::as_str(run.status));
    out["first_token_ms"] = opt(run.first_token_ms);
    out["total_ms"] = opt(run.total_ms);
    out["tokens_per_second"] = opt(run.tokens_per_second);
    out["input_tokens"] = opt(run.input_tokens);
    out["output_tokens"] = opt(run.output_tokens);
    out["output_sample"] = run.output_sample ? json(security::redact_text(*run.output_sample)) : json(nullptr);
    out["error_message"] = run.error_message ? json(security::redact_text(*run.error_message)) : json(nullptr);
    out["started_at_ms"] = run.started_at_ms;
    out["completed_at_ms"] = opt(run.completed_at_ms);
    out["test_kind"] = run.test_kind;
    json raw = nullptr;
    if (run.raw_response_json) {
        json parsed = json::parse(*run.raw_response_json, nullptr, false);
        raw = parsed.is_discarded() ? json(security::redact_text(*run.raw_response_json))
                                    : security::redact_json(parsed);
    }
    out["raw_response_json"] = std::move(raw);
    out["error_kind"] = opt(run.error_kind);
    out["config_fingerprint"] = opt(run.config_fingerprint);
    out["stale"] = run.stale;
    out["cancel_requested"] = run.cancel_requested;
    return out;
}

core::Result<std::optional<std::string>> optional_id(const Args& args, std::string_view key) {
    auto given = args.opt_text(key);
    if (!given) return std::optional<std::string>();
    return std::optional<std::string>(TRY(parse_id(*given)));
}

core::Result<json> test_provider_body(CommandContext& ctx, const Args& args) {
    const auto& input = args.record<TestProviderInput>("input");
    // A token nothing else holds: a single test is not cancellable.
    auto result = TRY(run_model_test(ctx.state, input.provider_id, input.prompt, input.model_id,
                                     core::CancellationToken()));
    return ordered_reply(model_test_result_json(result));
}

core::Result<json> test_models_batch_body(CommandContext& ctx, const Args& args) {
    return start_model_test_batch(ctx.state, args.record<BatchTestProviderInput>("input"));
}

core::Result<json> get_model_test_batch_body(CommandContext& ctx, const Args& args) {
    const std::string id = TRY(parse_id(args.text("operationId")));
    return model_test_batch_json(ctx.state, id);
}

core::Result<json> cancel_model_tests_body(CommandContext& ctx, const Args& args) {
    const std::string id = TRY(parse_id(args.text("operationId")));
    auto token = ctx.state.running_turns.with([&](auto& tokens) -> std::optional<core::CancellationToken> {
        auto it = tokens.find(id);
        if (it == tokens.end()) return std::nullopt;
        return it->second;
    });
    if (!token) return json(nullptr);
    token->cancel();
    ctx.state.model_test_batches.with([&](auto& batches) {
        auto it = batches.find(id);
        if (it == batches.end()) return;
        if (it->second.status == "running" || it->second.status == "cancelling") {
            it->second.status = "cancelling";
            it->second.updated_at_ms = core::now_ms();
        }
    });
    return json(nullptr);
}

core::Result<json> list_model_tests_body(CommandContext& ctx, const Args& args) {
    const auto provider_id = TRY(optional_id(args, "providerId"));
    const auto model_id = TRY(optional_id(args, "modelId"));
    const int64_t limit = std::min<int64_t>(args.opt_u32("limit").value_or(50), 500);
    db::Pool& pool = *ctx.state.pool;
    auto decode = [](const db::Row& row) { return db::decode_provider_test_run_row(row); };
    core::Result<std::vector<db::ProviderTestRun>> runs;
    if (model_id) {
        runs = pool.query_all("SELECT * FROM provider_test_runs WHERE model_id=? ORDER BY started_at_ms DESC LIMIT ?",
                              {*model_id, limit}, decode);
    } else if (provider_id) {
        runs = pool.query_all(
            "SELECT * FROM provider_test_runs WHERE provider_id=? ORDER BY started_at_ms DESC LIMIT ?",
            {*provider_id, limit}, decode);
    } else {
        runs = pool.query_all("SELECT * FROM provider_test_runs ORDER BY started_at_ms DESC LIMIT ?", {limit}, decode);
    }
    if (!runs) return core::fail(store_error(std::move(runs).error()));
    json out = json::array();
    for (const auto& run : *runs) out.push_back(run_json(run));
    return out;
}

core::Result<json> mark_model_tests_stale_body(CommandContext& ctx, const Args& args) {
    const auto provider_id = TRY(optional_id(args, "providerId"));
    const auto model_id = TRY(optional_id(args, "modelId"));
    db::Pool& pool = *ctx.state.pool;
    core::Result<int64_t> changed;
    if (model_id)
        changed = pool.execute("UPDATE provider_test_runs SET stale=1 WHERE model_id=?", {*model_id});
    else if (provider_id)
        changed = pool.execute("UPDATE provider_test_runs SET stale=1 WHERE provider_id=?", {*provider_id});
    else
        changed = pool.execute("UPDATE provider_test_runs SET stale=1");
    if (!changed) return core::fail(store_error(std::move(changed).error()));
    return json(*changed);
}

core::Result<json> get_model_health_body(CommandContext& ctx, const Args& args) {
    const std::string id = TRY(parse_id(args.text("modelId")));
    auto health = db::select_model_health(*ctx.state.pool, id);
    if (!health) return core::fail(store_error(std::move(health).error()));
    if (!*health) return json(nullptr);
    const db::ModelHealth& h = **health;
    json out = json::object();
    out["circuit_state"] = h.circuit_state;
    out["consecutive_failures"] = h.consecutive_failures;
    out["last_error"] = h.last_error ? json(security::redact_text(*h.last_error)) : json(nullptr);
    out["model_id"] = h.model_id;
    out["score"] = h.score;
    out["stale"] = h.stale;
    out["updated_at_ms"] = h.updated_at_ms;
    return out;
}

}  // namespace model_test_commands

void register_model_tests(Dispatcher& dispatcher) {
    namespace c = model_test_commands;
    register_command(dispatcher, {"test_provider",
                                  RunKind::task,
                                  true,
                                  {record_arg<TestProviderInput>("input", "TestProviderInput")},
                                  c::test_provider_body});
    register_command(dispatcher, {"test_models_batch",
                                  RunKind::task,
                                  true,
                                  {record_arg<BatchTestProviderInput>("input", "BatchTestProviderInput")},
                                  c::test_models_batch_body});
    register_command(dispatcher, {"get_model_test_batch",
                                  RunKind::task,
                                  true,
                                  {ArgSpec::of("operationId", ArgKind::text)},
                                  c::get_model_test_batch_body});
    register_command(dispatcher, {"cancel_model_tests",
                                  RunKind::task,
                                  true,
                                  {ArgSpec::of("operationId", ArgKind::text)},
                                  c::cancel_model_tests_body});
    register_command(dispatcher, {"list_model_tests",
                                  RunKind::task,
                                  true,
                                  {ArgSpec::of("providerId", ArgKind::opt_text),
                                   ArgSpec::of("modelId", ArgKind::opt_text), ArgSpec::of("limit", ArgKind::opt_u32)},
                                  c::list_model_tests_body});
    register_command(dispatcher,
                     {"mark_model_tests_stale",
                      RunKind::task,
                      true,
                      {ArgSpec::of("providerId", ArgKind::opt_text), ArgSpec::of("modelId", ArgKind::opt_text)},
                      c::mark_model_tests_stale_body});
    register_command(
        dispatcher,
        {"get_model_health", RunKind::task, true, {ArgSpec::of("modelId", ArgKind::text)}, c::get_model_health_body});
}

}  // namespace kestrune::desktop
