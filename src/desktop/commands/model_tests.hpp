// Model tests, test batches, test history and model health: one short prompt sent to a
// configured model (test_provider), the same over a list of models in the background
// (test_models_batch, get_model_test_batch, cancel_model_tests), and the readers of what the
// tests leave behind (list_model_tests, mark_model_tests_stale, get_model_health).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "provider/provider_error.hpp"

namespace kestrune::db {
struct Provider;
struct Model;
}  // namespace kestrune::db

namespace kestrune::desktop {

class Dispatcher;
struct AppState;

inline constexpr std::string_view kModelTestCancelledText = "model test cancelled";

// The "input" of test_provider.
struct TestProviderInput {
    std::string provider_id;
    std::optional<std::string> model_id;
    std::string prompt;
};
KESTRUNE_RECORD(TestProviderInput)

// The "input" of test_models_batch.
struct BatchTestProviderInput {
    std::optional<std::string> provider_id;
    std::vector<std::string> model_ids;
    std::string prompt;
};
KESTRUNE_RECORD(BatchTestProviderInput)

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

// One test: configuration checks, one cancellable completion, the run row and the health update.
// A provider that answers with an error gives a "failed" result; errors are configuration,
// store and cancellation failures.
core::Result<ModelTestResult> run_model_test(AppState& state, std::string_view provider_id, const std::string& prompt,
                                             const std::optional<std::string>& model_id,
                                             core::CancellationToken cancel);

// Writes the cancelled run row of a model (optionally checking it belongs to `provider_id`).
core::Status record_cancelled_test_run(AppState& state, std::string_view model_id,
                                       const std::optional<std::string>& provider_id);

// The JSON reply of get_model_test_batch for `operation_id` (lower-case hyphenated), or null.
nlohmann::json model_test_batch_json(AppState& state, const std::string& operation_id);

// Starts a batch in the background and returns its first JSON form; the worker stops when the
// batch's token or the state's background work is cancelled.
nlohmann::json start_model_test_batch(AppState& state, BatchTestProviderInput input);

void register_model_tests(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
