/*
 * Turns the text of an SQLite constraint failure into a sentence for the user, using a constant
 * table searched from top to bottom. One function words a single text; the other applies it to a
 * whole error, looking through its message and causes and rebuilding the chain around the one text
 * it replaced. Matching depends on how SQLite's text begins, so table order matters: specific
 * constraints must stand before the kind-wide entries that are prefixes of them.
 */
#include "db/constraint_text.hpp"

#include <sqlite3.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "db/error.hpp"

namespace kestrune::db {
namespace {

// One row of the table. A failure containing ": " names a whole constraint and must match in full;
// one without it is a fall-back that matches as a prefix.
struct ConstraintSentence {
    std::string_view failure;  // SQLite's text, as it begins
    std::string_view named;    // "{}" is the name the user gave
    std::string_view unnamed;  // when the writer knows no name
};

// The constraints of the migrations that a command can run into with what a user typed; the
// entries that name a whole constraint come before the kind-wide fall-backs. Constraints kept by
// the application itself (ordinals, sequence numbers, ids it makes) end in the fall-backs.
constexpr std::array kSentences = {
    ConstraintSentence{"UNIQUE constraint failed: providers.protocol, providers.base_url, providers.name",
                       "A provider named \"{}\" already exists", "A provider with this name already exists"},
    ConstraintSentence{
        "UNIQUE constraint failed: models.provider_id, models.model_key, models.endpoint_mode, models.endpoint_path",
        "The model \"{}\" is already set up for this provider with the same endpoint",
        "This model is already set up for this provider with the same endpoint"},
    ConstraintSentence{"UNIQUE constraint failed: collaboration_pools.name",
                       "A collaboration pool named \"{}\" already exists",
                       "A collaboration pool with this name already exists"},
    ConstraintSentence{"UNIQUE constraint failed: mcp_servers.name", "An MCP server named \"{}\" already exists",
                       "An MCP server with this name already exists"},
    ConstraintSentence{"UNIQUE constraint failed: skills.name", "A skill named \"{}\" already exists",
                       "A skill with this name already exists"},
    ConstraintSentence{"CHECK constraint failed: timeout_ms > 0", "The timeout of \"{}\" must be at least 1 ms",
                       "The timeout must be at least 1 ms"},
    ConstraintSentence{"CHECK constraint failed: max_retries >= 0 AND max_retries <= 10",
                       "The retries of \"{}\" must be between 0 and 10",
                       "The number of retries must be between 0 and 10"},
    ConstraintSentence{"CHECK constraint failed: requests_per_second > 0.0",
                       "The requests per second of \"{}\" must be greater than 0",
                       "The requests per second must be greater than 0"},
    ConstraintSentence{"CHECK constraint failed: review_threshold >= 0.0 AND review_threshold <= 1.0",
                       "The review threshold of \"{}\" must be between 0 and 1",
                       "The review threshold must be between 0 and 1"},
    ConstraintSentence{"CHECK constraint failed: score >= 0.0 AND score <= 1.0",
                       "The score of \"{}\" must be between 0 and 1", "The score must be between 0 and 1"},
    ConstraintSentence{"UNIQUE constraint failed", "\"{}\" already exists", "An entry like this already exists"},
    ConstraintSentence{"FOREIGN KEY constraint failed", "\"{}\" refers to something that no longer exists",
                       "This refers to something that no longer exists"},
    ConstraintSentence{"CHECK constraint failed", "A value of \"{}\" is not allowed", "A value is not allowed"},
    ConstraintSentence{"NOT NULL constraint failed", "A required value of \"{}\" is missing",
                       "A required value is missing"},
};

// A prefix test is enough here: each specific entry begins with a fall-back's text, so whatever
// passes also gets a sentence from constraint_sentence.
bool is_constraint_text(std::string_view text) {
    for (const auto& entry : kSentences) {
        if (text.starts_with(entry.failure)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> constraint_sentence(std::string_view sqlite_text, std::optional<std::string_view> subject) {
    for (const auto& entry : kSentences) {
        if (!sqlite_text.starts_with(entry.failure)) continue;
        // An exact entry must match the whole constraint, not just begin like it.
        const bool fallback = entry.failure.find(": ") == std::string_view::npos;
        // Without the length test, "UNIQUE constraint failed: skills.name, skills.x" would take
        // the sentence for skills.name; instead it goes on to the plain "UNIQUE constraint failed"
        // entry.
        if (!fallback && sqlite_text.size() != entry.failure.size()) continue;
        // The pattern is picked at run time, hence fmt::runtime, and each named text needs exactly
        // one "{}". Braces in the subject are printed as they are, since it is only an argument.
        // An empty subject counts as no name.
        if (subject && !subject->empty()) return fmt::format(fmt::runtime(entry.named), *subject);
        return std::string(entry.unnamed);
    }
    return std::nullopt;
}

core::Error explain_constraint(core::Error error, std::optional<std::string_view> subject) {
    // Compares the primary code, so extended ones such as 2067 (a UNIQUE failure, 2067 & 0xff =
    // 19) pass too.
    if (!is_sqlite_code(error, SQLITE_CONSTRAINT)) return error;
    // Copies, because error must stay whole for the unchanged return and for its code and kind
    // below. The message goes first, then the causes.
    std::vector<std::string> texts{error.message()};
    texts.insert(texts.end(), error.causes().begin(), error.causes().end());
    bool changed = false;
    for (auto& text : texts) {
        if (!is_constraint_text(text)) continue;
        if (auto sentence = constraint_sentence(text, subject)) {
            text = std::move(*sentence);
            changed = true;
            // Only the first matching text is replaced.
            break;
        }
    }
    if (!changed) return error;
    // Rebuilt from the last text outwards: with "save" over a skills.name failure, the skill
    // sentence becomes the base and "save" is added as context. The list always holds the message,
    // so back() and rbegin() + 1 are valid.
    core::Error out(texts.back(), error.code());
    for (auto it = texts.rbegin() + 1; it != texts.rend(); ++it) out = std::move(out).context(*it);
    return std::move(out).with_kind(error.kind());
}

}  // namespace kestrune::db
