#include "agent/remote_models.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/date_time.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"
#include "db/repository/provider.hpp"
#include "db/repository/provider_key.hpp"
#include "provider_anthropic/messages_request.hpp"
#include "security/known_secrets.hpp"
#include "security/redact.hpp"

namespace kestrune::agent {

namespace {

using nlohmann::json;

constexpr std::string_view kRemoteModelsAnthropicVersion = "2023-06-01";

json rm_text_or_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

json rm_limit(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    if (it->is_number_unsigned()) return *it;
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<int64_t>();
    return nullptr;
}

// "created" in Unix seconds times 1000, saturating; else an RFC 3339 "created_at"; else null.
json rm_created_at_ms(const json& object) {
    auto created = object.find("created");
    if (created != object.end() && created->is_number_integer() && !created->is_number_unsigned()) {
        const int64_t seconds = created->get<int64_t>();
        constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
        constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / 1000;
        if (seconds > kMax) return std::numeric_limits<int64_t>::max();
        if (seconds < kMin) return std::numeric_limits<int64_t>::min();
        return seconds * 1000;
    }
    if (created != object.end() && created->is_number_unsigned() &&
        created->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        const auto seconds = static_cast<int64_t>(created->get<uint64_t>());
        if (seconds > std::numeric_limits<int64_t>::max() / 1000) return std::numeric_limits<int64_t>::max();
        return seconds * 1000;
    }
    if (auto text = core::json::string_member(object, "created_at")) {
        if (auto ms = core::parse_rfc3339_ms(*text)) return *ms;
    }
    return nullptr;
}

core::http::Request rm_request(const RemoteModelSettings& settings, std::string url) {
    core::http::Request request;
    request.method = "GET";
    request.url = std::move(url);
    if (settings.protocol == domain::ProviderProtocol::Anthropic) {
        request.headers.add("x-api-key", settings.api_key);
        request.headers.add("anthropic-version", std::string(kRemoteModelsAnthropicVersion));
    } else {
        request.headers.add("Authorization", "Bearer " + settings.api_key);
    }
    return request;
}

// The first characters of an error answer's body, redacted; an unreadable body counts as empty.
std::string rm_error_body(core::http::Response& response) {
    auto body = response.read_to_end();
    if (!body) return {};
    const std::string redacted = security::redact_text(core::unicode::repair_utf8(*body));
    return std::string(core::unicode::truncate_chars(redacted, kRemoteModelsErrorBodyChars));
}

}  // namespace

std::vector<std::string> remote_model_endpoint_candidates(std::string_view base_url,
                                                          domain::ProviderProtocol protocol) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    const std::string base(base_url);
    if (base_url.ends_with("/v1")) return {base + "/models"};
    if (protocol == domain::ProviderProtocol::Anthropic) return {base + "/v1/models"};
    return {base + "/v1/models", base + "/models"};
}

core::http::Headers default_headers_from_json(const std::optional<std::string>& text) {
    if (!text) return {};
    auto parsed = json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return {};
    return provider_anthropic::custom_header_map(&parsed);
}

std::optional<json> parse_remote_model_entry(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto id = core::json::string_member(entry, "id");
    if (!id) return std::nullopt;
    auto display_name = core::json::string_member(entry, "display_name");
    if (!display_name) display_name = core::json::string_member(entry, "name");
    return json{{"id", *id},
                {"display_name", rm_text_or_null(display_name)},
                {"owned_by", rm_text_or_null(core::json::string_member(entry, "owned_by"))},
                {"created_at_ms", rm_created_at_ms(entry)},
                {"context_length", rm_limit(entry, "context_length")},
                {"max_completion_tokens", rm_limit(entry, "max_completion_tokens")}};
}

json parse_remote_model_list(const std::vector<json>& entries) {
    json out = json::array();
    for (const auto& entry : entries) {
        if (auto record = parse_remote_model_entry(entry)) out.push_back(std::move(*record));
    }
    return out;
}

core::Result<json> fetch_remote_models(const RemoteModelSettings& settings, const core::CancellationToken* cancel) {
    core::http::ClientOptions options;
    options.default_headers = settings.default_headers;
    options.limits.total = std::max(settings.timeout, std::chrono::milliseconds(1));
    // A redirect is answered as it is (a failed candidate), so the key never travels to another host.
    options.follow_redirects = false;
    const core::http::Client client(std::move(options));

    std::string last_error = "no endpoint candidates";
    for (auto& url : remote_model_endpoint_candidates(settings.base_url, settings.protocol)) {
        auto opened = client.open(rm_request(settings, url), cancel);
        if (!opened) {
            last_error =
                fmt::format("{}: {}", core::url::shown(url), security::redact_text(opened.error().full_text()));
            continue;
        }
        core::http::Response& response = *opened;
        const int status = response.status();
        if (status < 200 || status > 299) {
            last_error = fmt::format("{}: HTTP {} {}", core::url::shown(url), status, rm_error_body(response));
            continue;
        }
        auto body = response.read_to_end();
        if (!body) {
            last_error = fmt::format("{}: parse failed {}", core::url::shown(url),
                                     security::redact_text(body.error().full_text()));
            continue;
        }
        auto parsed = core::json::parse(*body);
        if (!parsed) {
            last_error = fmt::format("{}: parse failed {}", core::url::shown(url),
                                     security::redact_text(parsed.error().full_text()));
            continue;
        }
        std::vector<json> entries;
        if (parsed->is_object()) {
            auto data = parsed->find("data");
            if (data != parsed->end() && data->is_array()) entries.assign(data->begin(), data->end());
        } else if (parsed->is_array()) {
            entries.assign(parsed->begin(), parsed->end());
        }
        return json{{"endpoint", url}, {"http_status", status}, {"models", parse_remote_model_list(entries)}};
    }
    // A service may echo the key or a header value in its answer: none of them leaves here.
    security::KnownSecrets secrets;
    secrets.add(settings.api_key);
    for (const auto& header : settings.default_headers.items()) secrets.add(header.value);
    return core::fail(secrets.mask(fmt::format("remote model list failed: {}", last_error)).str());
}

core::Result<json> list_remote_models(db::Pool& pool, const std::string& provider_id,
                                      const core::CancellationToken* cancel) {
    auto provider = TRY(db::get_provider(pool, provider_id));
    if (!provider) return core::fail("provider not found");
    auto key = TRY(db::load_provider_key(pool, *provider));
    switch (key.lookup) {
        case db::ProviderKeyLookup::NoCredential: return core::fail(std::string(kRemoteModelsNoCredentialText));
        case db::ProviderKeyLookup::CredentialNotFound: return core::fail("credential not found");
        case db::ProviderKeyLookup::SecretMissing: return core::fail(std::string(kRemoteModelsSecretMissingText));
        case db::ProviderKeyLookup::Found: break;
    }
    RemoteModelSettings settings;
    settings.protocol = provider->protocol;
    settings.base_url = provider->base_url;
    settings.api_key = std::move(key.secret);
    settings.timeout = std::chrono::milliseconds(std::max<uint32_t>(provider->timeout_ms, 1));
    settings.default_headers = default_headers_from_json(provider->default_headers_json);
    return fetch_remote_models(settings, cancel);
}

core::Result<json> list_remote_models_by_config(std::string_view protocol, std::string_view base_url,
                                                std::string_view api_key,
                                                const std::optional<std::string>& default_headers_json,
                                                const core::CancellationToken* cancel) {
    const std::string_view trimmed_protocol = core::unicode::trim_unicode(protocol);
    auto parsed = domain::parse_provider_protocol(trimmed_protocol);
    if (!parsed) return core::fail(fmt::format("invalid protocol: {}", security::redact_text(trimmed_protocol)));
    RemoteModelSettings settings;
    settings.protocol = *parsed;
    settings.base_url = std::string(core::unicode::trim_unicode(base_url));
    if (settings.base_url.empty()) return core::fail("base_url is required");
    settings.api_key = std::string(core::unicode::trim_unicode(api_key));
    if (settings.api_key.empty()) return core::fail("api_key is required");
    settings.timeout = kRemoteModelsConfigTimeout;
    settings.default_headers = default_headers_from_json(default_headers_json);
    return fetch_remote_models(settings, cancel);
}

}  // namespace kestrune::agent
