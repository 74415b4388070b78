// A batch of model tests: the models tested one after another with the same prompt, each giving
// one result entry (compact JSON text) in the order of the batch's model ids. Where the batch is
// kept and polled is the application's; this is the work and the form of its entries.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

struct ModelTestBatchRequest {
    // Absent: each model's own provider.
    std::optional<std::string> provider_id;
    std::vector<std::string> model_ids;
    std::string prompt;
};

// One entry: {"error"?, "model_id", "result"?, "status"} with ascending keys; the nested test
// result keeps its field order.
std::string model_test_batch_entry(const std::string& model_id, std::string_view status,
                                   std::optional<nlohmann::ordered_json> result = std::nullopt,
                                   std::optional<std::string> error = std::nullopt);

// What the application does with a running batch.
struct ModelTestBatchHooks {
    // Every entry so far, after each model.
    std::function<void(const std::vector<std::string>& entries)> progress;
    // The text a failed test's entry carries.
    std::function<std::string(const core::Error& error)> error_text;
};

// Tests the models in order. Once the token fires, every model not yet tested gets a cancelled
// row and a "cancelled" entry; a model that cannot be found or tested gets a "failed" entry with
// the failure's text. Gives all entries.
std::vector<std::string> run_model_test_batch(db::Pool& pool, const ModelTestBatchRequest& request,
                                              const core::CancellationToken& cancel,
                                              const ModelTestBatchHooks& hooks);

// A batch that never started: every model "cancelled".
std::vector<std::string> unstarted_batch_entries(const std::vector<std::string>& model_ids);

// The status of a finished batch: "cancelled" when any entry is, else "completed".
std::string finished_batch_status(const std::vector<std::string>& entries);

}  // namespace kestrune::agent
