#include "agent/remote_models.hpp"

#include <nlohmann/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <expected>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/date_time.hpp"
#include "core/failure.hpp"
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

// The members of an entry a model record is made of; the rest of an entry is never kept.
bool rm_record_member(std::string_view key) {
    return key == "id" || key == "display_name" || key == "name" || key == "owned_by" || key == "created" ||
           key == "created_at" || key == "context_length" || key == "max_completion_tokens";
}

// One answer of a listing endpoint, as much of it as a listing uses: its entries (each with the
// members of a record only), where a paged list says it goes on, and its size.
struct RmPage {
    int status = 0;
    std::vector<json> entries;
    bool has_more = false;
    std::string last_id;
    std::size_t bytes = 0;
    bool models_cut = false;  // entries beyond `max_entries` were left out
};

// Reads the JSON of an answer keeping only what a listing uses: the entries of its "data" array
// (or of the answer when it is an array), up to `max_entries`, with their record members, and
// "has_more" and "last_id". Nested values of an entry and other members are dropped as the parser
// meets them, so a page of large entries never stands in memory as a whole document.
bool rm_read_entries(std::string_view text, std::size_t max_entries, RmPage& page) {
    using Event = json::parse_event_t;
    int entry_depth = -1;  // 2 for {"data": [...]}, 1 for a bare array
    bool in_data = false;
    std::size_t kept = 0;
    const json::parser_callback_t keep = [&](int depth, Event event, json& parsed) {
        if (depth == 0 && (event == Event::object_start || event == Event::array_start)) {
            entry_depth = event == Event::object_start ? 2 : 1;
            in_data = entry_depth == 1;
            return true;
        }
        if (event == Event::key) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (entry_depth == 2 && depth == 1) {
                in_data = key == "data";
                return key == "data" || key == "has_more" || key == "last_id";
            }
            return depth != entry_depth + 1 || rm_record_member(key);
        }
        // Whatever nests inside an entry is no part of a record.
        if ((event == Event::object_start || event == Event::array_start) && depth > entry_depth && in_data)
            return false;
        if (event == Event::object_end && depth == entry_depth && in_data) {
            if (kept >= max_entries) {
                page.models_cut = true;
                return false;
            }
            ++kept;
        }
        return true;
    };
    json document = json::parse(text, keep, false);
    if (document.is_discarded()) return false;
    if (document.is_object()) {
        auto data = document.find("data");
        if (data != document.end() && data->is_array()) page.entries.assign(data->begin(), data->end());
        auto more = document.find("has_more");
        page.has_more = more != document.end() && more->is_boolean() && more->get<bool>();
        page.last_id = core::json::string_member(document, "last_id").value_or("");
    } else if (document.is_array()) {
        page.entries.assign(document.begin(), document.end());
    }
    return true;
}

// Why a page was not taken: the text that reports the failed candidate, what the page is told,
// and whether it failed only for its size.
struct RmPageError {
    std::string text;
    bool too_large = false;
    std::optional<core::Failure> failure;
};

// Whole seconds of a time limit, rounded up so a limit of 300 ms is not told as none.
int64_t rm_seconds(std::chrono::milliseconds limit) {
    return (limit.count() + 999) / 1000;
}

// What the page is told of a request that got no answer or lost it: the time limit ran out, or
// the address could not be reached (refused, not resolved, no usable URL, the connection broken).
// A cancelled listing is no failure of the service's and is told by its text alone.
std::optional<core::Failure> rm_transport_failure(const core::Error& error, const std::string& shown,
                                                  std::chrono::milliseconds limit) {
    if (error.kind() == core::http::kKindCancelled) return std::nullopt;
    if (error.kind() == core::http::kKindTimeout)
        return core::failure<core::FailureCode::remote_list_timed_out>(shown, rm_seconds(limit));
    return core::failure<core::FailureCode::remote_list_unreachable>(shown);
}

// A page asked for and read (up to `max_bytes` and `max_entries`), or why not.
std::expected<RmPage, RmPageError> rm_page(const core::http::Client& client, const RemoteModelSettings& settings,
                                           const std::string& url, const core::CancellationToken* cancel,
                                           std::size_t max_bytes, std::size_t max_entries) {
    const std::string shown = core::url::shown(url);
    auto failed = [](std::string text, std::optional<core::Failure> failure) {
        return std::unexpected(RmPageError{std::move(text), false, std::move(failure)});
    };
    auto opened = client.open(rm_request(settings, url), cancel);
    if (!opened)
        return failed(fmt::format("{}: {}", shown, security::redact_text(opened.error().full_text())),
                      rm_transport_failure(opened.error(), shown, settings.timeout));
    core::http::Response& response = *opened;
    const int status = response.status();
    if (status < 200 || status > 299) {
        // 401 is a key the service does not know; 403 one it will not list models for. Either
        // way the key is what to look at.
        auto failure = status == 401 || status == 403
                           ? core::failure<core::FailureCode::remote_list_key_refused>(shown, status)
                           : core::failure<core::FailureCode::remote_list_http_error>(shown, status);
        return failed(fmt::format("{}: HTTP {} {}", shown, status, rm_error_body(response)), std::move(failure));
    }
    auto body = response.read_to_end(max_bytes);
    if (!body && body.error().kind() == core::http::kKindTooLarge)
        return std::unexpected(RmPageError{
            fmt::format(fmt::runtime(kRemoteModelsPageTooLargeText), shown, max_bytes / (1024 * 1024)), true,
            core::failure<core::FailureCode::remote_list_too_large>(shown, max_bytes / (1024 * 1024))});
    if (!body)
        return failed(fmt::format("{}: parse failed {}", shown, security::redact_text(body.error().full_text())),
                      rm_transport_failure(body.error(), shown, settings.timeout));
    RmPage page;
    page.status = status;
    page.bytes = body->size();
    if (!rm_read_entries(*body, max_entries, page)) {
        // The reader's own words say where the text stops being JSON.
        auto parsed = core::json::parse(*body);
        const std::string why = parsed ? std::string("invalid JSON") : parsed.error().full_text();
        return failed(fmt::format("{}: parse failed {}", shown, security::redact_text(why)),
                      core::failure<core::FailureCode::remote_list_not_a_list>(shown));
    }
    return page;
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

// A listing read to its end or to where it stops: the entries of its pages, and why it stopped
// early (null when it did not).
struct RmListing {
    int status = 0;
    std::vector<json> entries;
    json cut = nullptr;
};

json rm_cut(std::string_view reason, std::string text, std::size_t models, std::size_t pages,
            std::optional<std::size_t> limit = std::nullopt, std::optional<std::string> id = std::nullopt) {
    return json{{"reason", reason},
                {"models", models},
                {"pages", pages},
                {"limit", limit ? json(*limit) : json(nullptr)},
                {"id", id ? json(*id) : json(nullptr)},
                {"text", std::move(text)}};
}

// Anthropic's list comes in pages (20 models each unless asked otherwise); the next one starts
// after the last id of the one before. A service that pages badly (the same page again, a cursor
// that does not move, no end) is stopped with what it gave, and said so.
std::expected<RmListing, RmPageError> rm_follow_pages(const core::http::Client& client,
                                                      const RemoteModelSettings& settings, const std::string& url,
                                                      const core::CancellationToken* cancel, RmPage first) {
    RmListing out;
    out.status = first.status;
    std::size_t bytes = first.bytes;
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> cursors;
    const bool paged = settings.protocol == domain::ProviderProtocol::Anthropic;
    auto take = [&](std::vector<json>& entries) {
        for (auto& entry : entries) {
            if (auto id = core::json::string_member(entry, "id")) seen.insert(*id);
            out.entries.push_back(std::move(entry));
        }
    };
    if (first.models_cut)
        out.cut = rm_cut("models", fmt::format(fmt::runtime(kRemoteModelsTooManyText), kRemoteModelsMaxModels),
                         first.entries.size(), 1, kRemoteModelsMaxModels);
    take(first.entries);
    bool more = paged && first.has_more && !first.last_id.empty() && out.cut.is_null();
    std::string cursor = std::move(first.last_id);
    for (std::size_t pages = 1; more; ++pages) {
        const std::size_t models = out.entries.size();
        if (!cursors.insert(cursor).second) {
            out.cut = rm_cut("stuck", fmt::format(fmt::runtime(kRemoteModelsStuckText), cursor, models), models, pages,
                             std::nullopt, cursor);
            break;
        }
        if (pages >= kRemoteModelsMaxPages) {
            out.cut = rm_cut("pages", fmt::format(fmt::runtime(kRemoteModelsPagesText), pages, models), models, pages,
                             kRemoteModelsMaxPages);
            break;
        }
        if (bytes >= kRemoteModelsListMaxBytes) {
            out.cut = rm_cut(
                "bytes", fmt::format(fmt::runtime(kRemoteModelsTooMuchText), kRemoteModelsListMaxBytes >> 20, models),
                models, pages, kRemoteModelsListMaxBytes >> 20);
            break;
        }
        auto next = rm_page(client, settings, rm_after_url(url, cursor), cancel,
                            std::min(kRemoteModelsPageMaxBytes, kRemoteModelsListMaxBytes - bytes),
                            kRemoteModelsMaxModels - models);
        if (!next && next.error().too_large) {
            const bool whole = kRemoteModelsListMaxBytes - bytes >= kRemoteModelsPageMaxBytes;
            out.cut = whole ? rm_cut("page_bytes",
                                     fmt::format(fmt::runtime(kRemoteModelsPageTooLargeCutText), pages + 1,
                                                 kRemoteModelsPageMaxBytes >> 20, models),
                                     models, pages, kRemoteModelsPageMaxBytes >> 20)
                            : rm_cut("bytes",
                                     fmt::format(fmt::runtime(kRemoteModelsTooMuchText),
                                                 kRemoteModelsListMaxBytes >> 20, models),
                                     models, pages, kRemoteModelsListMaxBytes >> 20);
            break;
        }
        if (!next) return std::unexpected(std::move(next).error());
        bytes += next->bytes;
        // A page that lists what an earlier one did goes round in circles: its new models are
        // kept, and the listing ends there.
        std::optional<std::string> repeated;
        for (const auto& entry : next->entries) {
            auto id = core::json::string_member(entry, "id");
            if (id && seen.contains(*id)) {
                repeated = *id;
                break;
            }
        }
        if (repeated) {
            std::vector<json> fresh;
            for (auto& entry : next->entries) {
                auto id = core::json::string_member(entry, "id");
                if (!id || !seen.contains(*id)) fresh.push_back(std::move(entry));
            }
            next->entries = std::move(fresh);
        }
        take(next->entries);
        if (repeated) {
            out.cut =
                rm_cut("repeated", fmt::format(fmt::runtime(kRemoteModelsRepeatedText), *repeated, pages + 1, models),
                       out.entries.size(), pages + 1, std::nullopt, *repeated);
            break;
        }
        if (next->models_cut) {
            out.cut = rm_cut("models", fmt::format(fmt::runtime(kRemoteModelsTooManyText), kRemoteModelsMaxModels),
                             out.entries.size(), pages + 1, kRemoteModelsMaxModels);
            break;
        }
        more = next->has_more && !next->last_id.empty();
        cursor = std::move(next->last_id);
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
    // A listing may have read pages of many MiB on this pool thread: what they took goes back to
    // the system when it ends, rather than staying with the thread's heap.
    struct TrimAfter {
        ~TrimAfter() { ::malloc_trim(0); }
    } trim_after;
    core::http::ClientOptions options;
    options.default_headers = settings.default_headers;
    options.limits.total = std::max(settings.timeout, std::chrono::milliseconds(1));
    // A redirect is answered as it is (a failed candidate), so the key never travels to another host.
    options.follow_redirects = false;
    const core::http::Client client(std::move(options));

    std::string last_error = "no endpoint candidates";
    std::optional<core::Failure> last_failure;
    for (auto& url : remote_model_endpoint_candidates(settings.base_url, settings.protocol)) {
        auto first = rm_page(client, settings, url, cancel, kRemoteModelsPageMaxBytes, kRemoteModelsMaxModels);
        if (!first) {
            last_error = std::move(first.error().text);
            last_failure = std::move(first.error().failure);
            continue;
        }
        auto listed = rm_follow_pages(client, settings, url, cancel, std::move(*first));
        if (!listed) {
            last_error = std::move(listed.error().text);
            last_failure = std::move(listed.error().failure);
            continue;
        }
        return json{{"endpoint", url},
                    {"http_status", listed->status},
                    {"models", parse_remote_model_list(listed->entries)},
                    {"cut", std::move(listed->cut)}};
    }
    // A service may echo the key or a header value in its answer: none of them leaves here.
    security::KnownSecrets secrets;
    secrets.add(settings.api_key);
    for (const auto& header : settings.default_headers.items()) secrets.add(header.value);
    core::Error failed(secrets.mask(fmt::format("remote model list failed: {}", last_error)).str());
    if (last_failure) return core::fail(std::move(failed), std::move(*last_failure));
    return core::fail(std::move(failed));
}

core::Result<json> list_remote_models(db::Pool& pool, const std::string& provider_id,
                                      const core::CancellationToken* cancel) {
    auto provider = TRY(db::get_provider(pool, provider_id));
    if (!provider) return core::fail("provider not found");
    auto key = TRY(db::load_provider_key(pool, *provider));
    // Whichever way the key is missing, the fix is the same: its key entered again.
    auto missing = [&](std::string_view text) {
        return core::fail(std::string(text), core::failure<core::FailureCode::provider_key_missing>(provider->name));
    };
    switch (key.lookup) {
        case db::ProviderKeyLookup::NoCredential:
            return missing(kRemoteModelsNoCredentialText);
        case db::ProviderKeyLookup::CredentialNotFound:
            return missing("credential not found");
        case db::ProviderKeyLookup::SecretMissing:
            return missing(kRemoteModelsSecretMissingText);
        case db::ProviderKeyLookup::Found:
            break;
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
