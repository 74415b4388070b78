/*
 * Keeps capability rows, provider test runs and model health in SQL tables, and creates or copies
 * models together with their capability verdicts. Selected rows become records through macro-built
 * decoders; where a query is keyed by one model id, of_model adds that id to each record
 * afterwards. The Pool overloads of the capability functions hand a connection to the Conn
 * overloads, which lets create_model and clone_model run the same statements inside their own
 * write transaction. Writes parse their ids before any statement runs, so a malformed id fails
 * with the table untouched.
 */
#include "db/repository/capability.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/row_columns.hpp"

namespace kestrune::db {

namespace capability_repo_detail {

// An absent id stays absent and is bound as no value, while a present one has to parse: a
// malformed id is an error and is not quietly stored as null.
core::Result<std::optional<std::string>> opt_uuid_param(const std::optional<std::string>& text) {
    if (!text) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(core::parse_uuid(*text)));
}

// The model's id is the caller's (the key the rows were selected by). revision and stale came
// with a later migration: 1 and not stale for rows from before it.
KESTRUNE_ROW_DECODER(decode_capability_columns, ModelCapability, (capability, kStrict, kInvalidCapabilityText),
                     (support_level, kStrict, kInvalidSupportLevelText), (source, kStrict, kInvalidSourceText),
                     confidence, checked_at_ms, (revision, kLenient), (stale, kLenient))

// The failure count is written from a 32-bit value; a wider stored integer keeps its low bits.
KESTRUNE_ROW_DECODER(decode_health_columns, ModelHealth, score, (consecutive_failures, kLowBits), circuit_state, stale,
                     last_error, updated_at_ms)

// A decoder of the rows selected by a model's id: the id is the key they were selected by.
template <class T>
auto of_model(core::Result<T> (*decode)(const Row&), const std::string& model_id) {
    // model_id is captured by reference, so the returned decoder must not outlive that string.
    // Both uses pass a local key that lives until the query call has returned.
    return [decode, &model_id](const Row& row) -> core::Result<T> {
        T out = TRY(decode(row));
        // The decoders used here leave model_id out of their column lists, so without this line
        // the record would keep an empty id.
        out.model_id = model_id;
        return out;
    };
}

// The diagnostics keep every row: a column that cannot be read takes an empty value.
KESTRUNE_ROW_DECODER_FLAGS(decode_any_health_row, ModelHealth, kLenientEmpty, model_id, score, consecutive_failures,
                           circuit_state, stale, last_error, updated_at_ms)

}  // namespace capability_repo_detail

// This form is for JSON only. The table holds the dotted text, because the upsert binds
// domain::as_str directly, so the result must not be used as a query value. Each dot is replaced,
// not just the first: a.b.c would become a_b_c.
std::string capability_json_name(domain::Capability capability) {
    std::string name(domain::as_str(capability));
    for (char& c : name) {
        if (c == '.') c = '_';
    }
    return name;
}

nlohmann::json serialize_model_capability(const ModelCapability& row) {
    // The order of the assignments does not shape the output, since a plain nlohmann::json object
    // keeps its keys sorted.
    nlohmann::json out = nlohmann::json::object();
    out["model_id"] = row.model_id;
    out["capability"] = capability_json_name(row.capability);
    out["support_level"] = domain::as_str(row.support_level);
    out["source"] = domain::as_str(row.source);
    // A default-built json value is null, so a missing confidence stays in the object as an
    // explicit null. Widening shows the single-precision value exactly: 0.9f is written as
    // 0.8999999761581421.
    out["confidence"] = row.confidence ? nlohmann::json(static_cast<double>(*row.confidence)) : nlohmann::json();
    out["checked_at_ms"] = row.checked_at_ms;
    out["revision"] = row.revision;
    out["stale"] = row.stale;
    return out;
}

core::Status upsert_model_capability(Pool& pool, std::string_view model_id, domain::Capability capability,
                                     domain::SupportLevel support_level, domain::CapabilitySource source,
                                     std::optional<float> confidence, const StoreEnv& env) {
    return pool.write_one([&](Conn& conn) {
        // The braces fill CapabilityVerdict by position, so their order must follow the order of
        // its fields.
        return upsert_model_capability(conn, model_id, {capability, support_level, source, confidence}, env);
    });
}

core::Status upsert_model_capability(Conn& conn, std::string_view model_id, const CapabilityVerdict& verdict,
                                     const StoreEnv& env) {
    auto key = TRY(core::parse_uuid(model_id));
    // Widened through an optional so that an absent confidence is bound as no value instead of
    // becoming 0.
    std::optional<double> widened;
    if (verdict.confidence) widened = static_cast<double>(*verdict.confidence);
    // The conflict clause turns a second write of the same model and capability into an update, so
    // no read is needed first. The revision is raised from the stored row, since excluded.revision
    // is just the literal 1: three writes of one pair leave a single row at revision 3.
    TRY(conn.execute(
        "INSERT INTO model_capabilities (model_id, capability, support_level, source, confidence, checked_at_ms, "
        "revision, stale) VALUES (?, ?, ?, ?, ?, ?, 1, 0) "
        "ON CONFLICT(model_id, capability) DO UPDATE SET support_level = excluded.support_level, "
        "source = excluded.source, confidence = excluded.confidence, checked_at_ms = excluded.checked_at_ms, "
        "revision = model_capabilities.revision + 1, stale = 0",
        {key, domain::as_str(verdict.capability), domain::as_str(verdict.support_level), domain::as_str(verdict.source),
         widened, env.now_ms()}));
    return {};
}

core::Result<Model> create_model(Pool& pool, const NewModel& input, const std::vector<CapabilityVerdict>& verdicts,
                                 const StoreEnv& env) {
    // A TRY in this lambda returns its error to pool.write, which then drops the whole
    // transaction, the model row included. Each step must use conn; a call through pool would not
    // be part of this transaction.
    return pool.write([&](Conn& conn) -> core::Result<Model> {
        const Model made = TRY(insert_model(conn, input, env));
        // The verdicts need the id that insert_model gave the row, so they follow it. A capability
        // listed twice is written twice: the later verdict stands and its row ends at revision 2.
        for (const auto& verdict : verdicts) TRY(upsert_model_capability(conn, made.id, verdict, env));
        // The result comes from a fresh read on the same connection, not from made, so it shows
        // the model as it stands after the verdicts were written.
        return read_back(get_model(conn, made.id), kModelNotFoundAfterInsertText);
    });
}

namespace capability_repo_detail {

// Clone names are probed up to this counter; the last candidate is taken without a probe.
constexpr int kCloneNameLimit = 10000;

// The first candidate for which `taken` says no: `first`, then make(2), make(3), ...; the
// candidate with the last counter is used without asking.
template <class Make, class Taken>
core::Result<std::string> free_clone_name(std::string first, Make make, Taken taken) {
    // A probe that fails ends the search with its error, so a failed query is not mistaken for a
    // free name.
    if (!TRY(taken(first))) return first;
    // With the limit at 10000 the probed counters run from 2 to 9998, and 9999 is the one returned
    // unasked. The loop bound and the final return both use kCloneNameLimit - 1 and must change
    // together, or a counter would be skipped or used twice.
    for (int counter = 2; counter < kCloneNameLimit - 1; ++counter) {
        std::string candidate = make(counter);
        if (!TRY(taken(candidate))) return candidate;
    }
    return make(kCloneNameLimit - 1);
}

}  // namespace capability_repo_detail

core::Result<std::optional<Model>> clone_model(Pool& pool, std::string_view source_id,
                                               const std::optional<std::string>& display_name, const StoreEnv& env) {
    namespace d = capability_repo_detail;
    // The probes and the inserts share one write transaction; if they were split, another writer
    // could take a name between its probe and the insert.
    return pool.write([&](Conn& conn) -> core::Result<std::optional<Model>> {
        const auto found = TRY(get_model(conn, source_id));
        // An unknown source is a success without a value, returned before anything is written.
        if (!found) return std::optional<Model>{};
        const Model& source = *found;
        // Only an absent display_name leads to the default; a given one is used as the base even
        // if it is empty.
        const std::string base = display_name.value_or(fmt::format("{} Copy", source.display_name));
        NewModel row = new_model_from(source);
        // With source key m, and m-copy and m-copy-2 already taken on the endpoint, the clone gets
        // m-copy-3. The same key on another endpoint mode or path does not count as taken.
        row.model_key = TRY(d::free_clone_name(
            fmt::format("{}-copy", source.model_key),
            [&](int n) { return fmt::format("{}-copy-{}", source.model_key, n); },
            [&](const std::string& candidate) {
                return model_endpoint_key_taken(conn, source.provider_id, candidate, source.endpoint_mode,
                                                source.endpoint_path);
            }));
        // Display names are probed per provider, without the endpoint, so the two counters are
        // independent: a clone may have the key m-copy and the name "A Copy (2)". A name the
        // caller chose is treated alike: if "Fast" is taken, the clone becomes "Fast (2)".
        row.display_name = TRY(d::free_clone_name(
            base, [&](int n) { return fmt::format("{} ({})", base, n); },
            [&](const std::string& candidate) {
                return model_display_name_taken(conn, source.provider_id, candidate);
            }));
        std::vector<CapabilityVerdict> verdicts;
        // Only the four verdict fields are carried over. A source row at revision 5 and marked
        // stale becomes a clone row at revision 1, not stale, checked at the time of cloning. A
        // source row that cannot be decoded fails the clone before the new model is inserted.
        for (const auto& held : TRY(select_model_capabilities(conn, source.id))) {
            verdicts.push_back({held.capability, held.support_level, held.source, held.confidence});
        }
        const Model made = TRY(insert_model(conn, row, env));
        for (const auto& verdict : verdicts) TRY(upsert_model_capability(conn, made.id, verdict, env));
        auto stored = TRY(get_model(conn, made.id));
        // A row missing at this point is an error, which leaves the empty optional with one
        // meaning for callers: the source is unknown.
        if (!stored) return core::fail("cloned model not found after insert");
        return stored;
    });
}

core::Result<std::vector<ModelCapability>> select_model_capabilities(Pool& pool, std::string_view model_id) {
    return pool.with([&](Conn& conn) { return select_model_capabilities(conn, model_id); });
}

core::Result<std::vector<ModelCapability>> select_model_capabilities(Conn& conn, std::string_view model_id) {
    auto key = TRY(core::parse_uuid(model_id));
    // The statement has no ORDER BY, so a caller that needs a fixed order of capabilities has to
    // sort the rows itself.
    return conn.query_all("SELECT * FROM model_capabilities WHERE model_id = ?", {key},
                          capability_repo_detail::of_model(&capability_repo_detail::decode_capability_columns, key));
}

std::optional<std::string> effective_reasoning_effort(Pool& pool, const Model& model) {
    // A model without its own setting is answered without a query.
    if (!model.reasoning_effort) return std::nullopt;
    auto rows = select_model_capabilities(pool, model.id);
    if (!rows) return std::nullopt;
    for (const auto& row : *rows) {
        // All three conditions must hold on one row, and the table has at most one row for a model
        // and capability. A stale row stops counting until upsert_model_capability writes it again
        // and clears the mark. The row only permits the setting; the value returned is the model's
        // own.
        if (row.capability == domain::Capability::ReasoningEffort &&
            row.support_level == domain::SupportLevel::Supported && !row.stale) {
            return model.reasoning_effort;
        }
    }
    return std::nullopt;
}

std::optional<domain::Capability> next_supported_capability(const std::vector<ModelCapability>& rows,
                                                            std::size_t& position) {
    while (position < rows.size()) {
        // The position moves on before the test, so it ends up just behind the returned row and
        // the next call resumes there. For rows Unknown, Supported, Unknown and position 0, the
        // first call gives the second row's capability and leaves 2; the next gives nothing and
        // leaves 3.
        const auto& row = rows[position++];
        if (row.support_level == domain::SupportLevel::Supported) return row.capability;
    }
    return std::nullopt;
}

core::Status insert_provider_test_run(Pool& pool, const ProviderTestRun& run) {
    namespace d = capability_repo_detail;
    auto id = TRY(core::parse_uuid(run.id));
    auto provider_id = TRY(core::parse_uuid(run.provider_id));
    auto model_id = TRY(d::opt_uuid_param(run.model_id));
    // Values are bound by position: the column list, the 20 marks and the 20 values must change
    // together and in the same order. Neighbours of one type, such as input_tokens and
    // output_tokens, would change places without any error.
    TRY(pool.execute(
        "INSERT INTO provider_test_runs (id, provider_id, model_id, status, first_token_ms, total_ms, "
        "tokens_per_second, input_tokens, output_tokens, output_sample, error_message, started_at_ms, "
        "completed_at_ms, test_kind, raw_response_json, error_kind, config_fingerprint, stale, cancel_requested, "
        "failure_json) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id,
         provider_id,
         model_id,
         as_str(run.status),
         run.first_token_ms,
         run.total_ms,
         run.tokens_per_second,
         run.input_tokens,
         run.output_tokens,
         run.output_sample,
         run.error_message,
         run.started_at_ms,
         run.completed_at_ms,
         run.test_kind,
         run.raw_response_json,
         run.error_kind,
         run.config_fingerprint,
         run.stale,
         run.cancel_requested,
         run.failure_json}));
    return {};
}

// The ids are read from the row itself, without of_model, because the lists that use this decoder
// can mix models and providers.
KESTRUNE_ROW_DECODER(decode_provider_test_run_row, ProviderTestRun, (id, kId), (provider_id, kId), (model_id, kId),
                     (status, kStrict, kInvalidTestStatusText), first_token_ms, total_ms, tokens_per_second,
                     input_tokens, output_tokens, output_sample, error_message, started_at_ms, completed_at_ms,
                     test_kind, raw_response_json, error_kind, config_fingerprint, stale, cancel_requested,
                     (failure_json, kLenient))

core::Result<std::vector<ProviderTestRun>> list_provider_test_runs(Pool& pool,
                                                                   const std::optional<std::string>& provider_id,
                                                                   const std::optional<std::string>& model_id,
                                                                   int64_t limit) {
    // The model filter comes first: when both ids are given, provider_id is not looked at, and the
    // model's runs are listed whichever provider they name.
    if (model_id) {
        return pool.query_all("SELECT * FROM provider_test_runs WHERE model_id=? ORDER BY started_at_ms DESC LIMIT ?",
                              {*model_id, limit}, decode_provider_test_run_row);
    }
    if (provider_id) {
        return pool.query_all(
            "SELECT * FROM provider_test_runs WHERE provider_id=? ORDER BY started_at_ms DESC LIMIT ?",
            {*provider_id, limit}, decode_provider_test_run_row);
    }
    return pool.query_all("SELECT * FROM provider_test_runs ORDER BY started_at_ms DESC LIMIT ?", {limit},
                          decode_provider_test_run_row);
}

core::Result<int64_t> mark_provider_test_runs_stale(Pool& pool, const std::optional<std::string>& provider_id,
                                                    const std::optional<std::string>& model_id) {
    // There is no test on the current mark, so runs that are already stale are updated again.
    if (model_id) return pool.execute("UPDATE provider_test_runs SET stale=1 WHERE model_id=?", {*model_id});
    if (provider_id) return pool.execute("UPDATE provider_test_runs SET stale=1 WHERE provider_id=?", {*provider_id});
    // With neither id given the update has no WHERE clause and marks the whole table, so a caller
    // that means one model must make sure its id is set.
    return pool.execute("UPDATE provider_test_runs SET stale=1");
}

core::Result<std::optional<ModelHealth>> select_model_health(Pool& pool, std::string_view model_id) {
    auto key = TRY(core::parse_uuid(model_id));
    // A column that does not hold its declared type fails this read, whereas
    // list_recent_model_health would show an empty value in its place.
    return pool.query_opt("SELECT * FROM model_health WHERE model_id = ?", {key},
                          capability_repo_detail::of_model(&capability_repo_detail::decode_health_columns, key));
}

core::Result<std::vector<ModelHealth>> list_recent_model_health(Pool& pool, int64_t limit) {
    // The rows belong to different models, so model_id is selected and decoded from each row;
    // of_model could only give them all the same id.
    return pool.query_all(
        "SELECT model_id, score, consecutive_failures, circuit_state, stale, last_error, updated_at_ms\n"
        "         FROM model_health ORDER BY updated_at_ms DESC LIMIT ?",
        {limit}, capability_repo_detail::decode_any_health_row);
}

core::Status upsert_model_health(Pool& pool, const ModelHealth& health) {
    auto key = TRY(core::parse_uuid(health.model_id));
    // Nothing is counted or kept from the old row, so the caller must pass a complete record. A
    // ModelHealth with only model_id set would reset the score to 1.0, the failures to 0 and the
    // circuit to "closed", remove last_error and set updated_at_ms to 0.
    TRY(pool.execute(
        "INSERT INTO model_health (model_id, score, consecutive_failures, circuit_state, stale, last_error, "
        "updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(model_id) DO UPDATE SET score = excluded.score, "
        "consecutive_failures = excluded.consecutive_failures, circuit_state = excluded.circuit_state, "
        "stale = excluded.stale, last_error = excluded.last_error, updated_at_ms = excluded.updated_at_ms",
        {key, health.score, health.consecutive_failures, health.circuit_state, health.stale, health.last_error,
         health.updated_at_ms}));
    return {};
}

}  // namespace kestrune::db
