// Remote model listing: asks a provider's model-list endpoint which models the service offers
// and turns each entry into a small record for the interface. For a stored provider (its key from
// the credential store) or for settings not saved yet. Nothing is stored.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/http.hpp"
#include "core/result.hpp"
#include "domain/provider.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr std::string_view kRemoteModelsNoCredentialText = "no credential configured for provider";
inline constexpr std::string_view kRemoteModelsSecretMissingText =
    "API key is missing from local credential storage \xE2\x80\x94 open the model configuration and save the key "
    "again";
// The time limit of a listing for settings that are not saved yet.
inline constexpr std::chrono::milliseconds kRemoteModelsConfigTimeout{30000};
// How much of an error answer's body an error text keeps.
inline constexpr std::size_t kRemoteModelsErrorBodyChars = 256;
// The most pages of a paged list (Anthropic's) read in one listing.
inline constexpr std::size_t kRemoteModelsMaxPages = 50;
// Bounds of one listing. The largest list a service publishes (OpenRouter's, some 370 models with
// long descriptions) is about 1 MiB; these leave ample room and keep a service that sends without
// end from filling the app's memory.
inline constexpr std::size_t kRemoteModelsPageMaxBytes = 16u * 1024u * 1024u;
inline constexpr std::size_t kRemoteModelsListMaxBytes = 32u * 1024u * 1024u;
inline constexpr std::size_t kRemoteModelsMaxModels = 10000;

// A first page over the page bound: nothing is read of it.
inline constexpr std::string_view kRemoteModelsPageTooLargeText =
    "{}: the answer is larger than {} MiB, more than any service's model list, so it was not read";
// Why a listing stopped before the service's end, with what it kept ("cut" of the reply).
inline constexpr std::string_view kRemoteModelsRepeatedText =
    "The service listed \"{}\" again on page {}; the list stops at the {} models read before.";
inline constexpr std::string_view kRemoteModelsStuckText =
    "The service's next page would start after \"{}\" again; the list stops at the {} models read so far.";
inline constexpr std::string_view kRemoteModelsPagesText =
    "The service had more pages after {}; the list stops at the {} models read so far.";
inline constexpr std::string_view kRemoteModelsTooManyText = "The list stops at {} models; the service offers more.";
inline constexpr std::string_view kRemoteModelsTooMuchText =
    "The list stops after {} MiB of answers, at the {} models read so far; the service offers more.";
inline constexpr std::string_view kRemoteModelsPageTooLargeCutText =
    "Page {} of the list is larger than {} MiB; the list stops at the {} models read before it.";

// What one listing uses.
struct RemoteModelSettings {
    domain::ProviderProtocol protocol = domain::ProviderProtocol::OpenAi;
    std::string base_url;
    std::string api_key;
    std::chrono::milliseconds timeout{kRemoteModelsConfigTimeout};
    core::http::Headers default_headers;
};

// The URLs to try, in order: every trailing "/" stripped; a base ending in "/v1" gets "/models"
// only; otherwise anthropic gets "/v1/models", openai "/v1/models" then "/models".
std::vector<std::string> remote_model_endpoint_candidates(std::string_view base_url,
                                                          domain::ProviderProtocol protocol);

// Extra headers from a stored or typed JSON object text: at most the first 32 members in
// ascending name order, names lower-cased, protected names, non-string values and invalid names or
// values skipped, a later equal name replacing an earlier one. No text, text that is not JSON and
// JSON that is not an object give none.
core::http::Headers default_headers_from_json(const std::optional<std::string>& text);

// One entry of a service's list as {"id", "display_name", "owned_by", "created_at_ms",
// "context_length", "max_completion_tokens"}; nothing for an entry that is not an object or whose
// "id" is not a string.
std::optional<nlohmann::json> parse_remote_model_entry(const nlohmann::json& entry);
// The records of the entries that yield one, in their order (no sorting, duplicates kept).
nlohmann::json parse_remote_model_list(const std::vector<nlohmann::json>& entries);

// Tries the candidates one after another with the protocol's key headers; the first 2xx JSON
// answer gives {"endpoint", "http_status", "models", "cut"}, even with no models. An Anthropic
// answer with "has_more" and a "last_id" is followed by the pages after it ("after_id"), each read
// as the first one; a page that fails fails its candidate. A page is read as it is parsed, keeping
// only the members a model record takes, so the memory of a listing is about its largest page.
// The listing stops early, keeping what it read, when a page lists an id an earlier page did, the
// next page would start where one did already, 50 pages were read, 10000 models or 32 MiB of
// answers were reached, or a later page is over 16 MiB; "cut" then says so ({"reason":
// "repeated", "stuck", "pages", "models", "bytes" or "page_bytes", "models", "pages", "limit",
// "id", "text"}), else it is null. A first page over 16 MiB fails its candidate. When every
// candidate fails: "remote model list failed: " and the last candidate's error. Error texts hold
// no key and at most 256 characters of a server's answer, redacted.
core::Result<nlohmann::json> fetch_remote_models(const RemoteModelSettings& settings,
                                                 const core::CancellationToken* cancel = nullptr);

// The listing for a stored provider (`provider_id` already in stored form), whether enabled or not:
// its base URL, protocol, timeout_ms (0 counts as 1 ms), default headers and stored key.
core::Result<nlohmann::json> list_remote_models(db::Pool& pool, const std::string& provider_id,
                                                const core::CancellationToken* cancel = nullptr);

// The listing for unsaved settings: the protocol, base URL and key trimmed and checked, a 30 s
// limit and the headers of `default_headers_json`.
core::Result<nlohmann::json> list_remote_models_by_config(std::string_view protocol, std::string_view base_url,
                                                          std::string_view api_key,
                                                          const std::optional<std::string>& default_headers_json,
                                                          const core::CancellationToken* cancel = nullptr);

}  // namespace kestrune::agent
