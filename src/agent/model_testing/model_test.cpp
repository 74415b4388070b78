/*
 * Makes one short text call to a model and records how it went, both as a test run and as the
 * model's new health. run_model_test checks provider, model and key, calls the client under its
 * retry rule and turns the answer or error into a ModelTestResult, which write_outcome stores. A
 * cancelled test takes another path: it leaves a cancelled row, gives the caller an error and does
 * not touch the health. The functions for the config fingerprint and the request config serve the
 * capability probes too.
 */
#include "agent/model_testing/model_test.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <variant>

#include "agent/model_call_log.hpp"
#include "agent/turn_plan.hpp"
#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/provider.hpp"
#include "db/repository/provider_key.hpp"
#include "provider/call_failure.hpp"
#include "provider/chat_request.hpp"
#include "provider/message.hpp"
#include "provider/provider_client.hpp"
#include "provider/retry.hpp"
#include "provider/stream_event.hpp"
#include "security/artifact_file.hpp"
#include "security/redact.hpp"

namespace kestrune::agent {

namespace model_test_detail {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using provider::ProviderCallError;

constexpr std::size_t kSampleChars = 500;
// Applied after redaction, so text put in by the redaction counts towards the limit.
constexpr std::size_t kSummaryChars = 2048;
// Keeps the test short. An answer cut off at this length still counts as a success.
constexpr uint32_t kTestMaxTokens = 50;

// An empty value becomes null and not a missing key, so the documents built with it have the same
// keys every time.
template <class T>
ordered opt_json(const std::optional<T>& value) {
    return value ? ordered(*value) : ordered(nullptr);
}

std::string redacted_summary(std::string_view text) {
    return std::string(core::unicode::truncate_chars(security::redact_text(text), kSummaryChars));
}


// The sign of b tells which end was passed: taking away a negative number can only overflow
// upwards, a positive one only downwards. The smallest value minus 1 stays the smallest value, and
// the largest minus -1 stays the largest.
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
    // A record without a status gives 0, which failure_result then reports as the HTTP status.
    // Timeout and Cancelled drop the record's message, and the timeout is given 0 as its duration
    // because none is passed on from the record.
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

// Start and end get the same time, since a test may be cancelled before its call began. No health
// is written, so a cancel neither lowers the score nor adds to the failures in a row.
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
    return db::insert_provider_test_run(pool, run);
}

core::Result<ModelTestResult> cancelled_test(db::Pool& pool, const db::Model& model, const db::Provider& provider) {
    // Goes through the public function, which reads both rows again. If that or the insert fails,
    // the caller gets that error in place of the cancel text; either way no ModelTestResult is
    // returned.
    TRY(record_cancelled_test_run(pool, model.id, provider.id));
    return core::fail(std::string(kModelTestCancelledText));
}

ModelTestResult success_result(const provider::StreamEvent& answer, std::chrono::nanoseconds elapsed) {
    // Whole seconds and the rest are split so that both units come from the same span: 2.5 s is 2
    // s and 500000000 ns, which gives 2500 ms and 2.5. Parts of a millisecond are cut off.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const int64_t nanos = (elapsed - secs).count();
    const uint64_t ms = static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos / 1000000);
    const double seconds = static_cast<double>(secs.count()) + static_cast<double>(nanos) / 1e9;

    ModelTestResult r;
    r.status = "success";
    // The call is not streamed, so the moment of the first token is unknown and the whole time is
    // used for both fields.
    r.first_token_ms = ms;
    r.total_ms = ms;
    r.http_status = 200;
    ordered summary = ordered::object();
    // Set first so that the key exists, as null, even when the answer is not a Completed event. A
    // later assignment changes the value and keeps its place in the ordered object.
    summary["finish_reason"] = nullptr;
    if (const auto* done = std::get_if<provider::event::Completed>(&answer)) {
        r.input_tokens = done->input_tokens;
        r.output_tokens = done->output_tokens;
        r.output_sample = security::redact_text(core::unicode::truncate_chars(done->text, kSampleChars));
        // 50 tokens in 2.5 s give 20 per second. The floor of 0.001 s prevents a division by zero.
        if (done->output_tokens) r.tokens_per_second = *done->output_tokens / std::max(seconds, 0.001);
        // The provider's own word when the finish reason does not say it (a refusal, say).
        summary["finish_reason"] = done->stop_reason.value_or(std::string(provider::as_str(done->finish_reason)));
    }
    summary["input_tokens"] = opt_json(r.input_tokens);
    summary["output_sample"] = opt_json(r.output_sample);
    summary["output_tokens"] = opt_json(r.output_tokens);
    r.raw_response_summary = redacted_summary(core::json::dump(summary));
    return r;
}

// The error message names only the kind, as in "provider request failed (rate_limit)". The full
// error text goes into the summary, redacted and cut.
ModelTestResult failure_result(const ProviderCallError& error, std::chrono::nanoseconds elapsed,
                               core::Failure failure) {
    ModelTestResult r;
    r.status = "failed";
    r.total_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    r.error_message = fmt::format("provider request failed ({})", error_kind_name(error));
    // Only these two kinds have their status copied. For the others http_status stays empty, for a
    // rate limit as well.
    if (error.kind() == ProviderCallError::Kind::ServerError || error.kind() == ProviderCallError::Kind::ClientError)
        r.http_status = error.status();
    r.failure_category = std::string(failure_category_name(error));
    r.raw_response_summary = redacted_summary(error.display());
    r.failure = std::move(failure);
    return r;
}

// Unlike a capability probe, the test also sends the model's effective reasoning effort, which
// needs the database.
provider::ChatRequest build_request(db::Pool& pool, const db::Model& model, const std::string& prompt) {
    provider::ChatRequest request;
    request.model = model.model_key;
    request.messages.push_back(provider::ModelMessage{provider::MessageRole::User, {provider::part::Text{prompt}}});
    request.reasoning_effort = db::effective_reasoning_effort(pool, model);
    request.max_tokens = kTestMaxTokens;
    request.model_config = model_request_config(model);
    return request;
}

// Stores the run first and the health second; if the insert fails, the health is left as it was.
// The result's status text alone decides which set of fields is filled.
core::Status write_outcome(db::Pool& pool, const Target& t, const ModelTestResult& r,
                           const std::optional<std::string>& error_kind) {
    const bool success = r.status == "success";
    const int64_t completed = core::now_ms();
    db::ProviderTestRun run;
    run.id = core::new_uuid_v7();
    run.provider_id = t.provider.id;
    run.model_id = t.model.id;
    run.status = success ? db::TestRunStatus::Success : db::TestRunStatus::Failed;
    // A missing total counts as 0. The clamp comes before the cast because a value above the
    // signed range would turn negative.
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
        if (r.failure) run.failure_json = core::json::dump(core::failure_json(*r.failure));
    }
    run.total_ms = total;
    // The start is worked out backwards from the time of writing: completed at 10000 with a total
    // of 2500 gives 7500. The subtraction saturates because the total may be as large as the clamp
    // allows.
    run.started_at_ms = saturating_sub(completed, total);
    run.completed_at_ms = completed;
    run.test_kind = "text";
    run.raw_response_json = r.raw_response_summary;
    run.config_fingerprint = test_config_snapshot(t.provider, t.model);
    TRY(db::insert_provider_test_run(pool, run));

    // The new health depends on the old one, so the stored row is read before it is replaced.
    auto previous = TRY(db::select_model_health(pool, t.model.id));
    db::ModelHealth health;
    health.model_id = t.model.id;
    health.updated_at_ms = completed;
    if (success) {
        // A model without a row counts as having scored 0.8 before.
        const double prev = previous ? previous->score : 0.8;
        // Moves the score a fifth of the way towards 1: 0.5 becomes 0.6, and a model without a row
        // gets 0.84. The upper bound holds even if the stored score was above 1.
        health.score = std::min(prev * 0.8 + 0.2, 1.0);
        // One success clears the count and closes the circuit at once, however many failures came
        // before.
        health.consecutive_failures = 0;
        health.circuit_state = "closed";
    } else {
        // A failure takes away 30 percent, so 0.84 becomes 0.588. A model without a row gets 0.7
        // directly; the 0.8 used for a first success plays no part here.
        health.score = previous ? previous->score * 0.7 : 0.7;
        const uint32_t count = previous ? previous->consecutive_failures : 0;
        // The count stays at its maximum, as wrapping round to 0 would close the circuit again.
        health.consecutive_failures = count == std::numeric_limits<uint32_t>::max() ? count : count + 1;
        // Stored counts of 0 and 1 become 1 and 2 and leave the circuit closed; the third failure
        // in a row opens it.
        health.circuit_state = health.consecutive_failures >= 3 ? "open" : "closed";
        health.last_error = r.error_message;
    }
    return db::upsert_model_health(pool, health);
}

}  // namespace model_test_detail

// Every key is present whatever the outcome, with null where the result has no value, and the keys
// keep the order in which they are set here.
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
    // A default-built ordered_json is null, which matches what opt_json gives for an empty value.
    out["failure"] =
        r.failure ? core::json::to_ordered_value(core::failure_json(*r.failure)) : nlohmann::ordered_json();
    return out;
}

// These names go into the error message and the stored error_kind. They differ from those of
// failure_category_name: a client error is "other" here and "protocol" there, a rejected login
// "authentication" here and "auth" there.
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
    // Reached only by a value outside the listed kinds. Without a default label in the switch,
    // compilers can warn when a new kind is not handled.
    return "other";
}

// The coarser grouping for the result's failure_category. write_outcome does not copy this name
// into the stored run.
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

// The digest covers the text of the JSON document, so key names, their order and the null for an
// unset value are all part of it. Changing one of them gives new fingerprints that no longer match
// the stored rows. The API key is left out, so replacing it keeps the fingerprint.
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

nlohmann::json model_request_config(const db::Model& model) {
    // The views borrow the model's own strings, so the model has to stay alive until
    // make_model_config returns. An empty optional says that nothing is set, which is different
    // from an empty text.
    std::optional<std::string_view> overrides;
    std::optional<std::string_view> headers;
    if (model.request_overrides_json) overrides = *model.request_overrides_json;
    if (model.request_headers_json) headers = *model.request_headers_json;
    return provider::make_model_config(std::string(domain::as_str(model.endpoint_mode)), model.endpoint_path,
                                       overrides, headers);
}

// The provider is always looked up through the model's own row. A provider id from the caller is
// only compared with it, and a mismatch ends the call before anything is written.
core::Status record_cancelled_test_run(db::Pool& pool, std::string_view model_id,
                                       const std::optional<std::string>& provider_id) {
    const std::string mid = TRY(core::parse_uuid(model_id));
    auto model = TRY(db::get_model(pool, mid));
    if (!model) return core::fail("model not found");
    if (provider_id) {
        const std::string pid = TRY(core::parse_uuid(*provider_id));
        if (pid != model->provider_id) return core::fail("model does not belong to provider");
    }
    auto provider = TRY(db::get_provider(pool, model->provider_id));
    if (!provider) return core::fail("provider not found");
    return model_test_detail::write_cancelled_row(pool, *provider, *model);
}

// A refusal before the call, such as a disabled provider or a missing key, returns an error and
// writes neither a run nor health. Only a cancelled test or a call that was really made leaves a
// row.
core::Result<ModelTestResult> run_model_test(db::Pool& pool, std::string_view provider_id, const std::string& prompt,
                                             const std::optional<std::string>& model_id,
                                             core::CancellationToken cancel) {
    namespace d = model_test_detail;
    const std::string pid = TRY(core::parse_uuid(provider_id));
    auto provider_row = TRY(db::get_provider(pool, pid));
    if (!provider_row) return core::fail("provider not found");
    d::Target t{std::move(*provider_row), {}};
    if (!t.provider.enabled) return core::fail("provider is disabled");

    std::optional<db::Model> model;
    if (model_id) {
        const std::string mid = TRY(core::parse_uuid(*model_id));
        model = TRY(db::get_model(pool, mid));
    } else {
        auto models = TRY(db::select_models(pool, t.provider.id));
        // Without a model id the first listed model is taken. If it is disabled, the test fails
        // below and does not move on to the next one.
        if (!models.empty()) model = std::move(models.front());
    }
    if (!model) return core::fail("no model available");
    t.model = std::move(*model);
    // Matters when the caller names a model, because get_model searches by id alone and may find
    // one of another provider.
    if (t.model.provider_id != t.provider.id) return core::fail("model does not belong to provider");
    if (!t.model.enabled) return core::fail("model is disabled");
    // The first point where a cancel can be recorded, as the row needs both the model and the
    // provider.
    if (cancel.is_cancelled()) return d::cancelled_test(pool, t.model, t.provider);

    // Built once because the three ways of having no usable key differ in their text but carry the
    // same failure record.
    const auto key_missing = core::failure<core::FailureCode::provider_key_missing>(t.provider.name);
    if (!t.provider.credential_id) return core::fail("no credential configured", key_missing);
    auto key = TRY(db::load_provider_key(pool, t.provider));
    if (key.lookup == db::ProviderKeyLookup::CredentialNotFound) return core::fail("credential not found", key_missing);
    if (key.lookup != db::ProviderKeyLookup::Found) return core::fail(std::string(kApiKeyMissingText), key_missing);
    const std::string api_key = std::move(key.secret);
    // Checked again after the key was loaded, so that a cancel during those reads ends the test
    // before the client is called.
    if (cancel.is_cancelled()) return d::cancelled_test(pool, t.model, t.provider);

    auto client = provider_client_for(t.provider);
    const provider::ChatRequest request = d::build_request(pool, t.model, prompt);
    // The clock starts when the request is ready, so database reads are not counted, while all
    // attempts of the call are.
    const auto started = std::chrono::steady_clock::now();
    // The test makes the call as a turn would: repeated under the provider's "max retries".
    auto answer = provider::call_with_retries<provider::StreamEvent>(
        client->max_retries(), cancel, [&] { return client->complete_cancellable(request, api_key, cancel); });
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ModelTestResult result;
    std::optional<std::string> error_kind;
    const provider::CallParty party{t.provider.name, t.model.model_key};
    // Logs the failure and sets the result and its kind together, so the two failing branches
    // below cannot store one without the other.
    auto fail_with = [&](const provider::ProviderCallError& error, core::Failure failure) {
        log_failed_model_call(t.provider.name, t.model.model_key, provider::provider_error_from(error));
        result = d::failure_result(error, elapsed, std::move(failure));
        error_kind = std::string(error_kind_name(error));
    };
    if (!answer) {
        // An error of this kind is taken as a cancel without a look at the token. An error event
        // in the answer must also find the token cancelled.
        if (answer.error().kind() == provider::ProviderCallError::Kind::Cancelled)
            return d::cancelled_test(pool, t.model, t.provider);
        fail_with(answer.error(), provider::call_failure(answer.error(), party));
    } else if (const auto* error = std::get_if<provider::event::Error>(&*answer)) {
        // An answer that is an error is a failed test, never a success.
        if (error->error.kind == provider::ProviderErrorKind::Cancelled && cancel.is_cancelled())
            return d::cancelled_test(pool, t.model, t.provider);
        // A cancelled record ends up here when nobody cancelled the test. It then counts as a
        // failed test with the kind "cancelled" and lowers the health.
        fail_with(d::call_error_from_record(error->error), provider::stream_failure(error->error, party));
    } else {
        result = d::success_result(*answer, elapsed);
    }
    // A failed model call is still returned as a value, with the status "failed". If storing
    // fails, the caller gets the database error and not the result.
    TRY(d::write_outcome(pool, t, result, error_kind));
    return result;
}

}  // namespace kestrune::agent
