// The setting rules shared by providers, models and collaboration policies: extra request
// headers, request rates and request overrides, the endpoint modes each protocol accepts, and the
// automatic choice of a provider's display brand. Each check gives the user-facing error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "domain/provider.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

// Header names no stored header may replace (compared ignoring ASCII case).
inline constexpr std::string_view kProtectedHeaderNames[] = {"host",          "x-api-key",      "content-type",
                                                             "authorization", "content-length", "anthropic-version"};
inline constexpr std::size_t kMaxCustomHeaders = 32;
inline constexpr std::size_t kMaxHeaderNameBytes = 128;
inline constexpr std::size_t kMaxHeaderValueBytes = 512;
inline constexpr double kMaxRequestsPerSecond = 100000.0;

// A JSON object of header names to text values: at most 32 members, no protected name, names up
// to 128 bytes, values up to 512 bytes. Members are checked in ascending name order, so the
// smallest faulty name is the one reported. No text passes.
core::Status validate_custom_headers(const std::optional<std::string>& text);
// Finite, above 0 and at most 100000. No value passes.
core::Status validate_requests_per_second(std::optional<double> value);
// A JSON object that sets none of "model", "messages", "input", "stream" at its top level.
core::Status validate_request_overrides(const std::optional<std::string>& text);
// openai: responses, chat_completions, custom; anthropic: messages, custom.
core::Status validate_endpoint_mode_for_protocol(domain::ProviderProtocol protocol, domain::EndpointMode mode);

// The enabled brand inferred from a provider's name and base URL, or none; only a store failure
// is an error. A match is logged.
core::Result<std::optional<std::string>> auto_match_provider_brand(db::Pool& pool, std::string_view name,
                                                                   std::string_view base_url);

// Text trimmed of Unicode white space; nothing when the result is empty.
std::optional<std::string> trimmed_or_none(std::string_view text);

}  // namespace kestrune::agent
