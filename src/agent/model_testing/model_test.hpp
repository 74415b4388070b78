// One model test: a short prompt sent to a configured model through a fresh client, scored, kept
// as a `provider_test_runs` row and folded into the model's health. Also the cancelled row of a
// model that a stopped batch never reached, and the texts and fingerprint the rows carry.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/failure.hpp"
#include "core/result.hpp"
#include "provider/provider_error.hpp"

namespace kestrune::db {
class Pool;
struct Provider;
struct Model;
}  // namespace kestrune::db

namespace kestrune::agent {

inline constexpr std::string_view kModelTestCancelledText = "model test cancelled";

// The outcome of a finished test ("success" or "failed").
struct ModelTestResult {
    std::string status;
    std::optional<uint64_t> first_token_ms;
    std::optional<uint64_t> total_ms;
    std::optional<double> tokens_per_second;
    std::optional<uint32_t> input_tokens;
    std::optional<uint32_t> output_tokens;
    std::optional<std::string> output_sample;
    std::optional<std::string> error_message;
    std::optional<uint16_t> http_status;
    std::optional<std::string> failure_category;
    std::optional<std::string> raw_response_summary;
    // What failed, as data for the page (null for a success).
    std::optional<core::Failure> failure;
};
// Every field in declaration order, absent ones as null.
nlohmann::ordered_json model_test_result_json(const ModelTestResult& result);

// "network", "authentication", "rate_limit", "server", "other", "parse", "timeout", "cancelled".
std::string_view error_kind_name(const provider::ProviderCallError& error);
// "network", "auth", "rate_limit", "server", "protocol", "timeout", "unknown".
std::string_view failure_category_name(const provider::ProviderCallError& error);

// The fingerprint of the tested configuration: SHA-256 (lower-case hex) of the compact JSON of
// base_url, endpoint_mode, endpoint_path, headers (stored text), model_key, overrides (stored
// text) and protocol. The API key is never part of it.
std::string test_config_snapshot(const db::Provider& provider, const db::Model& model);

// The endpoint settings sent with a test request to the model: its endpoint mode and path, and
// its stored request overrides and headers parsed (a text that does not parse is left out).
nlohmann::json model_request_config(const db::Model& model);

// One test of the model (or the provider's first model): configuration checks ("provider not
// found", "provider is disabled", "no model available", "model does not belong to provider",
// "model is disabled", "no credential configured", "credential not found", kApiKeyMissingText),
// one cancellable completion, the run row and the health update. A provider that answers with an
// error gives a "failed" result; a cancellation writes the cancelled row and fails with
// kModelTestCancelledText. Store and id failures come back as they are.
core::Result<ModelTestResult> run_model_test(db::Pool& pool, std::string_view provider_id, const std::string& prompt,
                                             const std::optional<std::string>& model_id,
                                             core::CancellationToken cancel);

// Writes the cancelled run row of a model (optionally checking it belongs to `provider_id`).
core::Status record_cancelled_test_run(db::Pool& pool, std::string_view model_id,
                                       const std::optional<std::string>& provider_id);

}  // namespace kestrune::agent
