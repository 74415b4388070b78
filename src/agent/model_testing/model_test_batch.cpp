#include "agent/model_testing/model_test_batch.hpp"

#include <nlohmann/json.hpp>

#include "agent/model_testing/model_test.hpp"
#include "core/ignore_error.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/provider.hpp"

namespace kestrune::agent {

std::string model_test_batch_entry(const std::string& model_id, std::string_view status,
                                   std::optional<nlohmann::ordered_json> result, std::optional<std::string> error) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (error) out["error"] = *error;
    out["model_id"] = model_id;
    if (result) out["result"] = std::move(*result);
    out["status"] = std::string(status);
    return core::json::dump(out);
}

std::vector<std::string> run_model_test_batch(db::Pool& pool, const ModelTestBatchRequest& request,
                                              const core::CancellationToken& cancel,
                                              const ModelTestBatchHooks& hooks) {
    std::vector<std::string> results;
    auto add = [&](std::string entry) {
        results.push_back(std::move(entry));
        hooks.progress(results);
    };
    for (const auto& model_id : request.model_ids) {
        if (cancel.is_cancelled()) {
            // The outcome of recording a skipped model does not change its result.
            core::ignore_error(record_cancelled_test_run(pool, model_id, request.provider_id),
                               "cancelled test run not recorded; the model's result is cancelled either way");
            add(model_test_batch_entry(model_id, "cancelled"));
            continue;
        }
        std::string provider_id;
        if (request.provider_id) {
            provider_id = *request.provider_id;
        } else {
            auto id = core::parse_uuid(model_id);
            if (!id) {
                add(model_test_batch_entry(model_id, "failed", std::nullopt, hooks.error_text(id.error())));
                continue;
            }
            auto model = db::get_model(pool, *id);
            if (!model || !*model) {
                std::string text = model ? std::string("model not found") : model.error().message();
                add(model_test_batch_entry(model_id, "failed", std::nullopt, std::move(text)));
                continue;
            }
            provider_id = (*model)->provider_id;
        }
        auto outcome = run_model_test(pool, provider_id, request.prompt, model_id, cancel);
        if (outcome) {
            add(model_test_batch_entry(model_id, outcome->status, model_test_result_json(*outcome)));
        } else if (cancel.is_cancelled() || outcome.error().message() == kModelTestCancelledText) {
            add(model_test_batch_entry(model_id, "cancelled"));
        } else {
            add(model_test_batch_entry(model_id, "failed", std::nullopt, hooks.error_text(outcome.error())));
        }
    }
    return results;
}

std::vector<std::string> unstarted_batch_entries(const std::vector<std::string>& model_ids) {
    std::vector<std::string> results;
    for (const auto& id : model_ids) results.push_back(model_test_batch_entry(id, "cancelled"));
    return results;
}

std::string finished_batch_status(const std::vector<std::string>& entries) {
    for (const auto& text : entries) {
        const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_object() && parsed.value("status", "") == "cancelled") return "cancelled";
    }
    return "completed";
}

}  // namespace kestrune::agent
