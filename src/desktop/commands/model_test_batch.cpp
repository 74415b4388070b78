// The background worker of model test batches and the batch map it publishes to.
#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/provider.hpp"
#include "desktop/commands/model_tests.hpp"
#include "desktop/commands/provider_validation.hpp"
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

// Result objects keep ascending keys; the nested test result keeps its field order.
std::string result_text(const std::string& model_id, std::string_view status,
                        std::optional<ordered> result = std::nullopt, std::optional<std::string> error = std::nullopt) {
    ordered out = ordered::object();
    if (error) out["error"] = *error;
    out["model_id"] = model_id;
    if (result) out["result"] = std::move(*result);
    out["status"] = std::string(status);
    return core::json::dump(out);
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
            bool any_cancelled = false;
            for (const auto& text : results) {
                const json parsed = json::parse(text, nullptr, false);
                if (parsed.is_object() && parsed.value("status", "") == "cancelled") any_cancelled = true;
            }
            batch.status = any_cancelled ? "cancelled" : "completed";
        } else if (batch.status != "cancelling") {
            batch.status = "running";
        }
        batch.updated_at_ms = core::now_ms();
    });
}

void run_batch(AppState& state, const BatchTestProviderInput& input, const std::string& operation_id,
               const core::CancellationToken& cancel) {
    std::vector<std::string> results;
    for (const auto& model_id : input.model_ids) {
        if (cancel.is_cancelled()) {
            // The outcome of recording a skipped model does not change its result.
            (void)record_cancelled_test_run(state, model_id, input.provider_id);
            results.push_back(result_text(model_id, "cancelled"));
            update_batch(state, operation_id, results, false);
            continue;
        }
        std::string provider_id;
        if (input.provider_id) {
            provider_id = *input.provider_id;
        } else {
            auto id = parse_id(model_id);
            if (!id) {
                results.push_back(result_text(model_id, "failed", std::nullopt, id.error().message()));
                update_batch(state, operation_id, results, false);
                continue;
            }
            auto model = db::get_model(*state.pool, *id);
            if (!model || !*model) {
                std::string text = model ? std::string("model not found") : model.error().message();
                results.push_back(result_text(model_id, "failed", std::nullopt, std::move(text)));
                update_batch(state, operation_id, results, false);
                continue;
            }
            provider_id = (*model)->provider_id;
        }
        auto outcome = run_model_test(state, provider_id, input.prompt, model_id, cancel);
        if (outcome) {
            results.push_back(result_text(model_id, outcome->status, model_test_result_json(*outcome)));
        } else if (cancel.is_cancelled() || outcome.error().message() == kModelTestCancelledText) {
            results.push_back(result_text(model_id, "cancelled"));
        } else {
            results.push_back(result_text(model_id, "failed", std::nullopt, outcome.error().message()));
        }
        update_batch(state, operation_id, results, false);
    }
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
        std::vector<std::string> results;
        for (const auto& id : model_ids) results.push_back(d::result_text(id, "cancelled"));
        d::update_batch(state, operation_id, results, true);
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
