// The background worker of model test batches and the batch map it publishes to.
#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "agent/model_testing/model_test_batch.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/thread_pools.hpp"
#include "core/uuid.hpp"
#include "desktop/commands/model_tests.hpp"
#include "desktop/error_text.hpp"
#include "desktop/state.hpp"

namespace kestrune::desktop {

namespace model_batch_detail {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::string_view kBatchTarget = "kestrune_desktop_lib::model_test_batch";

ordered batch_form(const ModelTestBatch& batch) {
    ordered results = ordered::array();
    for (const auto& text : batch.results) results.push_back(ordered::parse(text, nullptr, false));
    ordered out = ordered::object();
    out["completed"] = batch.completed;
    out["operation_id"] = batch.operation_id;
    out["results"] = std::move(results);
    out["status"] = batch.status;
    out["total"] = batch.total;
    out["updated_at_ms"] = batch.updated_at_ms;
    return out;
}

void update_batch(AppState& state, const std::string& operation_id, const std::vector<std::string>& results,
                  bool finished) {
    state.model_test_batches.with([&](auto& batches) {
        auto it = batches.find(operation_id);
        if (it == batches.end()) return;
        ModelTestBatch& batch = it->second;
        batch.results = results;
        batch.completed = results.size();
        if (finished) {
            batch.status = agent::finished_batch_status(results);
        } else if (batch.status != "cancelling") {
            batch.status = "running";
        }
        batch.updated_at_ms = core::now_ms();
    });
}

void run_batch(AppState& state, const BatchTestProviderInput& input, const std::string& operation_id,
               const core::CancellationToken& cancel) {
    agent::ModelTestBatchHooks hooks;
    hooks.progress = [&](const std::vector<std::string>& results) { update_batch(state, operation_id, results, false); };
    hooks.error_text = [](const core::Error& error) { return command_error_text(error); };
    auto results = agent::run_model_test_batch(*state.pool, {input.provider_id, input.model_ids, input.prompt},
                                               cancel, hooks);
    update_batch(state, operation_id, results, true);
    state.running_turns.with([&](auto& tokens) { tokens.erase(operation_id); });
}

}  // namespace model_batch_detail

nlohmann::json model_test_batch_json(AppState& state, const std::string& operation_id) {
    auto form = state.model_test_batches.with([&](auto& batches) -> std::optional<nlohmann::ordered_json> {
        auto it = batches.find(operation_id);
        if (it == batches.end()) return std::nullopt;
        return model_batch_detail::batch_form(it->second);
    });
    if (!form) return nullptr;
    // Keeps the reply's order: the dispatcher writes this value as given.
    return nlohmann::json::parse(core::json::dump(*form), nullptr, false);
}

nlohmann::json start_model_test_batch(AppState& state, BatchTestProviderInput input) {
    namespace d = model_batch_detail;
    const std::string operation_id = core::new_uuid_v7();
    core::CancellationToken cancel = state.background.token().child();
    ModelTestBatch batch;
    batch.operation_id = operation_id;
    batch.status = "running";
    batch.total = input.model_ids.size();
    batch.updated_at_ms = core::now_ms();
    const nlohmann::ordered_json reply = [&] {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["completed"] = 0;
        out["operation_id"] = operation_id;
        out["results"] = nlohmann::ordered_json::array();
        out["status"] = "running";
        out["total"] = batch.total;
        return out;
    }();
    state.model_test_batches.with([&](auto& batches) { batches.insert_or_assign(operation_id, batch); });
    state.running_turns.with([&](auto& tokens) { tokens.insert_or_assign(operation_id, cancel); });

    auto finish_unstarted = [&state, operation_id, cancel, model_ids = input.model_ids] {
        // Shutting down: nothing is tested, every model reads as cancelled.
        d::update_batch(state, operation_id, agent::unstarted_batch_entries(model_ids), true);
        state.running_turns.with([&](auto& tokens) { tokens.erase(operation_id); });
    };
    if (!state.background.enter()) {
        finish_unstarted();
    } else {
        auto shared_input = std::make_shared<BatchTestProviderInput>(std::move(input));
        const bool spawned = core::runtime::tasks().spawn([&state, shared_input, operation_id, cancel] {
            d::run_batch(state, *shared_input, operation_id, cancel);
            state.background.leave();
        });
        if (!spawned) {
            core::log::warn(d::kBatchTarget, "Model test batch not started", {{"operation_id", operation_id}});
            finish_unstarted();
            state.background.leave();
        }
    }
    return nlohmann::json::parse(reply.dump(), nullptr, false);
}

}  // namespace kestrune::desktop
