// A failed model call as the page is told it: the failure code of what went wrong (unreachable,
// key refused, no access, rate limited, the provider's own error, an answer that is no model's
// answer, a time-out, a stream cut mid-answer) with the provider and the model it concerns.
#pragma once

#include <optional>
#include <string>

#include "core/failure.hpp"
#include "provider/provider_error.hpp"

namespace kestrune::provider {

// Who was called: the provider's name as the user gave it and the model as the provider knows it.
struct CallParty {
    std::optional<std::string> provider;
    std::optional<std::string> model;
};

// The failure of a call that ended before its answer began (a connect failure, or a whole
// non-streamed call).
core::Failure call_failure(const ProviderCallError& error, const CallParty& party);

// The failure of an error that arrived inside an answer's stream: a network error or a body that
// ended early there is the stream cut mid-answer.
core::Failure stream_failure(const ProviderError& error, const CallParty& party);

}  // namespace kestrune::provider
