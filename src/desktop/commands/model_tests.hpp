// Model tests, test batches, test history and model health commands: one test of a configured
// model (test_provider, run by the agent's model testing), the same over a list of models in the
// background (test_models_batch, get_model_test_batch, cancel_model_tests), and the readers of
// what the tests leave behind (list_model_tests, mark_model_tests_stale, get_model_health).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model_testing/model_test.hpp"
#include "core/cancel.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace kestrune::desktop {

class Dispatcher;
struct AppState;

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

// The JSON reply of get_model_test_batch for `operation_id` (lower-case hyphenated), or null.
nlohmann::json model_test_batch_json(AppState& state, const std::string& operation_id);

// Starts a batch in the background and returns its first JSON form; the worker stops when the
// batch's token or the state's background work is cancelled.
nlohmann::json start_model_test_batch(AppState& state, BatchTestProviderInput input);

void register_model_tests(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
