#include "agent/remote_models.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <expected>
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

// One answer of a listing endpoint: its status and its JSON.
struct RmPage {
    int status = 0;
    json body;
};

// A page asked for and read, or the text that reports the failed candidate.
std::expected<RmPage, std::string> rm_page(const core::http::Client& client, const RemoteModelSettings& settings,
                                           const std::string& url, const core::CancellationToken* cancel) {
    auto opened = client.open(rm_request(settings, url), cancel);
    if (!opened)
        return std::unexpected(
            fmt::format("{}: {}", core::url::shown(url), security::redact_text(opened.error().full_text())));
    core::http::Response& response = *opened;
    const int status = response.status();
    if (status < 200 || status > 299)
        return std::unexpected(fmt::format("{}: HTTP {} {}", core::url::shown(url), status, rm_error_body(response)));
    auto body = response.read_to_end();
    if (!body)
        return std::unexpected(fmt::format("{}: parse failed {}", core::url::shown(url),
                                           security::redact_text(body.error().full_text())));
    auto parsed = core::json::parse(*body);
    if (!parsed)
        return std::unexpected(fmt::format("{}: parse failed {}", core::url::shown(url),
                                           security::redact_text(parsed.error().full_text())));
    return RmPage{status, std::move(*parsed)};
}

// The entries of an answer: its "data" array, or the answer itself when it is an array.
std::vector<json> rm_page_entries(const json& page) {
    if (page.is_object()) {
        auto data = page.find("data");
        if (data != page.end() && data->is_array()) return {data->begin(), data->end()};
    } else if (page.is_array()) {
        return {page.begin(), page.end()};
    }
    return {};
}

std::string rm_last_id(const json& page) { return core::json::string_member(page, "last_id").value_or(""); }

// Whether the answer says more pages follow and names where this one ended.
bool rm_has_more(const json& page) {
    if (!page.is_object()) return false;
    auto more = page.find("has_more");
    return more != page.end() && more->is_boolean() && more->get<bool>() && !rm_last_id(page).empty();
}

// The page after `last_id`: the id percent-encoded as a query value.
std::string rm_after_url(const std::string& url, std::string_view last_id) {
    std::string out = url + "?after_id=";
    for (const char c : last_id) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", b);
        }
    }
    return out;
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
        auto first = rm_page(client, settings, url, cancel);
        if (!first) {
            last_error = std::move(first).error();
            continue;
        }
        std::vector<json> entries = rm_page_entries(first->body);
        // Anthropic's list comes in pages (20 models each unless asked otherwise); the next one
        // starts after the last id of the one before.
        const bool paged = settings.protocol == domain::ProviderProtocol::Anthropic;
        json page = std::move(first->body);
        std::optional<std::string> failed;
        for (std::size_t pages = 1; paged && pages < kRemoteModelsMaxPages && rm_has_more(page); ++pages) {
            auto next = rm_page(client, settings, rm_after_url(url, rm_last_id(page)), cancel);
            if (!next) {
                failed = std::move(next).error();
                break;
            }
            const std::vector<json> more = rm_page_entries(next->body);
            entries.insert(entries.end(), more.begin(), more.end());
            page = std::move(next->body);
        }
        if (failed) {
            last_error = std::move(*failed);
            continue;
        }
        return json{{"endpoint", url}, {"http_status", first->status}, {"models", parse_remote_model_list(entries)}};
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
