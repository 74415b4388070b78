// What the user is told when a write breaks a rule of the store: one table from SQLite's
// constraint failure ("UNIQUE constraint failed: providers.protocol, ...") to a sentence, so no
// raw engine text reaches a reply. Writers that know the name the user gave pass it along and the
// sentence names it ("A provider named \"X\" already exists").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::db {

// The sentence for one SQLite constraint message, with `subject` (the name the user gave) filled
// in where the sentence has a place for it; none when the text is no constraint failure.
std::optional<std::string> constraint_sentence(std::string_view sqlite_text,
                                               std::optional<std::string_view> subject = std::nullopt);

// The error with its constraint failure (in its own text or any of its causes) replaced by the
// sentence; code and kind stay, so callers that branch on SQLITE_CONSTRAINT still can. Any other
// error comes back unchanged.
core::Error explain_constraint(core::Error error, std::optional<std::string_view> subject = std::nullopt);

// The same for a result: a failure is explained, a value passes.
template <class T>
core::Result<T> explain_constraint(core::Result<T> result, std::string_view subject) {
    if (!result) return std::unexpected(explain_constraint(std::move(result).error(), subject));
    return result;
}

}  // namespace kestrune::db
