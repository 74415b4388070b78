// Per-model knowledge: which capabilities a model is declared or found to have
// (`model_capabilities`, with a revision counted per write), the results of model tests and
// capability probes (`provider_test_runs`) and each model's health (`model_health`), plus the two
// questions the rest of the system asks of capability rows: which reasoning effort to send, and
// which capabilities a model supports.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_text.hpp"
#include "core/result.hpp"
#include "db/connection.hpp"
#include "db/repository/provider.hpp"
#include "db/store_env.hpp"
#include "domain/provider.hpp"

namespace kestrune::db {

class Pool;

inline constexpr std::string_view kInvalidCapabilityText = "invalid capability";
inline constexpr std::string_view kInvalidSupportLevelText = "invalid support_level";
inline constexpr std::string_view kInvalidSourceText = "invalid source";
inline constexpr std::string_view kInvalidTestStatusText = "invalid test status";

enum class TestRunStatus { Running, Success, Failed, Cancelled };
KESTRUNE_ENUM_TEXTS(TestRunStatus, kTestRunStatuses, parse_test_run_status, "running", "success", "failed", "cancelled")

struct ModelCapability {
    std::string model_id;
    domain::Capability capability = domain::Capability::TextGenerate;
    domain::SupportLevel support_level = domain::SupportLevel::Unknown;
    domain::CapabilitySource source = domain::CapabilitySource::UserDeclared;
    std::optional<float> confidence;
    int64_t checked_at_ms = 0;
    uint64_t revision = 1;
    bool stale = false;

    bool operator==(const ModelCapability&) const = default;
};

struct ProviderTestRun {
    std::string id;
    std::string provider_id;
    std::optional<std::string> model_id;
    TestRunStatus status = TestRunStatus::Running;
    std::optional<int64_t> first_token_ms;
    std::optional<int64_t> total_ms;
    std::optional<double> tokens_per_second;
    std::optional<uint32_t> input_tokens;
    std::optional<uint32_t> output_tokens;
    std::optional<std::string> output_sample;
    std::optional<std::string> error_message;
    int64_t started_at_ms = 0;
    std::optional<int64_t> completed_at_ms;
    std::string test_kind = "text";
    std::optional<std::string> raw_response_json;
    std::optional<std::string> error_kind;
    std::optional<std::string> config_fingerprint;
    bool stale = false;
    bool cancel_requested = false;
    // What a failed run met, as its failure's code and values.
    std::optional<std::string> failure_json;

    bool operator==(const ProviderTestRun&) const = default;
};

struct ModelHealth {
    std::string model_id;
    double score = 1.0;
    uint32_t consecutive_failures = 0;
    // "closed", "open" or "half_open"; kept as text.
    std::string circuit_state = "closed";
    bool stale = false;
    std::optional<std::string> last_error;
    int64_t updated_at_ms = 0;

    bool operator==(const ModelHealth&) const = default;
};

// The name of a capability in the JSON of capability rows: the dotted text with its dot
// replaced by an underscore ("tool.call" -> "tool_call").
std::string capability_json_name(domain::Capability capability);

// The JSON value of a capability row (keys in ascending byte order; "capability" in its
// underscore form; confidence widened from single precision, or null).
nlohmann::json serialize_model_capability(const ModelCapability& capability);

// Writes the row of (model, capability): a new row at revision 1, an existing one takes the new
// values and one more revision; either way stale 0 and checked_at_ms now.
core::Status upsert_model_capability(Pool& pool, std::string_view model_id, domain::Capability capability,
                                     domain::SupportLevel support_level, domain::CapabilitySource source,
                                     std::optional<float> confidence, const StoreEnv& env = {});

// One verdict on one capability of a model, as a caller declares it.
struct CapabilityVerdict {
    domain::Capability capability = domain::Capability::TextGenerate;
    domain::SupportLevel support_level = domain::SupportLevel::Unknown;
    domain::CapabilitySource source = domain::CapabilitySource::UserDeclared;
    std::optional<float> confidence;
};
// upsert_model_capability inside a caller's transaction.
core::Status upsert_model_capability(Conn& conn, std::string_view model_id, const CapabilityVerdict& verdict,
                                     const StoreEnv& env = {});

// Makes a model with its verdicts (written in order, a later one over an earlier one of the same
// capability) and reads it back, in one write transaction: a verdict that cannot be written
// leaves no model behind.
core::Result<Model> create_model(Pool& pool, const NewModel& input, const std::vector<CapabilityVerdict>& verdicts,
                                 const StoreEnv& env = {});

// Copies a model within its provider, in one write transaction: the first free display name of
// `display_name` (or "<name> Copy"), then "<base> (2)", "<base> (3)", ...; the first free key on the
// same endpoint of "<key>-copy", "<key>-copy-2", ...; the same settings and limits; its capability
// verdicts written anew. No value when the source model is unknown.
core::Result<std::optional<Model>> clone_model(Pool& pool, std::string_view source_id,
                                               const std::optional<std::string>& display_name,
                                               const StoreEnv& env = {});

// The model's capability rows in the order the store yields them; every record carries the
// queried model id. The first row that fails ("invalid capability", "invalid support_level",
// "invalid source") fails the read.
core::Result<std::vector<ModelCapability>> select_model_capabilities(Pool& pool, std::string_view model_id);
core::Result<std::vector<ModelCapability>> select_model_capabilities(Conn& conn, std::string_view model_id);

// The reasoning effort to send to the model: its own setting, only when a supported, current
// "reasoning.effort" row backs it. Never fails; an unreadable capability list counts as none.
std::optional<std::string> effective_reasoning_effort(Pool& pool, const Model& model);

// Walks the rows from `position` (advanced past what it consumed) and gives the capability of
// the next supported row, stale or not; nothing at the end.
std::optional<domain::Capability> next_supported_capability(const std::vector<ModelCapability>& rows,
                                                            std::size_t& position);

// Writes the whole run as given (nothing is filled in by the store).
core::Status insert_provider_test_run(Pool& pool, const ProviderTestRun& run);
// Decodes a `provider_test_runs` row; every column must hold its declared type; "invalid test
// status" for an unknown status.
core::Result<ProviderTestRun> decode_provider_test_run_row(const Row& row);

// The newest runs first (by started_at_ms), at most `limit`: those of the model when one is given,
// else those of the provider when one is given, else all.
core::Result<std::vector<ProviderTestRun>> list_provider_test_runs(Pool& pool,
                                                                   const std::optional<std::string>& provider_id,
                                                                   const std::optional<std::string>& model_id,
                                                                   int64_t limit);
// Marks runs stale, chosen as list_provider_test_runs chooses them; gives the number changed.
core::Result<int64_t> mark_provider_test_runs_stale(Pool& pool, const std::optional<std::string>& provider_id,
                                                    const std::optional<std::string>& model_id);

// The model's health row, or nothing when it has none.
core::Result<std::optional<ModelHealth>> select_model_health(Pool& pool, std::string_view model_id);
// The most recently updated health rows first, at most `limit`, for diagnostics: every row is
// kept, a column that cannot be read taking an empty value (0, "", false or no error).
core::Result<std::vector<ModelHealth>> list_recent_model_health(Pool& pool, int64_t limit = 100);
// Writes the whole record (updated_at_ms as given); an existing row is replaced as a whole.
core::Status upsert_model_health(Pool& pool, const ModelHealth& health);

}  // namespace kestrune::db
