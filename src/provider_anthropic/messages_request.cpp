#include "provider_anthropic/messages_request.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "security/user_key.hpp"

namespace kestrune::provider_anthropic {

namespace request_detail {

using Json = nlohmann::json;

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool header_name_ok(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool header_value_ok(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

constexpr std::array<std::string_view, 6> kProtectedHeaders{"host",          "x-api-key",      "content-type",
                                                            "authorization", "content-length", "anthropic-version"};
constexpr std::size_t kMaxHeaderMembers = 32;

bool thinking_disabled_word(std::string_view effort) {
    return effort == "disabled" || effort == "none" || effort == "off";
}

uint32_t thinking_budget(std::string_view effort) {
    if (effort == "low") return 2048;
    if (effort == "high") return 8192;
    if (effort == "xhigh") return 16384;
    if (effort == "max") return 32768;
    return 4096;
}

Json ephemeral() {
    return Json{{"type", "ephemeral"}};
}

bool cacheable_block(const Json& block) {
    if (!block.is_object()) return false;
    auto it = block.find("type");
    if (it == block.end() || !it->is_string()) return false;
    const auto& type = it->get_ref<const std::string&>();
    return type == "text" || type == "tool_use" || type == "tool_result";
}

}  // namespace request_detail

MediaFetcher default_media_fetcher() {
    return [](std::string_view url) { return security::fetch_remote_media(url, security::default_media_policy()); };
}

std::string anthropic_endpoint_url(std::string_view base_url, const provider::ChatRequest& request) {
    std::string path;
    if (auto configured = request.config_string("endpoint_path"))
        path = std::string(core::unicode::trim_unicode(*configured));
    if (path.empty()) path = std::string(kDefaultEndpointPath);
    if (path.starts_with("http://") || path.starts_with("https://")) return path;

    std::string base(core::unicode::trim_unicode(base_url));
    while (base.ends_with('/')) base.pop_back();
    if (!path.starts_with('/')) path.insert(path.begin(), '/');

    std::string lower_base = request_detail::lower_ascii(base);
    std::string lower_path = request_detail::lower_ascii(path);
    if (lower_base.ends_with(lower_path)) return base;
    std::string_view rest = lower_path;
    if (rest.starts_with("/v1")) rest.remove_prefix(3);
    if (core::unicode::char_count(rest) >= 2 && lower_base.ends_with(rest)) return base;
    if (lower_base.ends_with("/v1") && core::unicode::char_count(path) >= 4 && lower_path.starts_with("/v1/")) {
        path.erase(0, 3);
    }
    return base + path;
}

std::string strip_bearer_prefix(std::string_view api_key) {
    std::string_view key = core::unicode::trim_unicode(api_key);
    if (key.size() >= 7 && request_detail::lower_ascii(key.substr(0, 7)) == "bearer ") {
        return std::string(core::unicode::trim_unicode(key.substr(7)));
    }
    return std::string(key);
}

core::http::Headers custom_header_map(const nlohmann::json* value) {
    core::http::Headers out;
    if (value == nullptr || !value->is_object()) return out;
    std::size_t visited = 0;
    // Object members are kept in ascending byte order of their names.
    for (const auto& [raw_name, member] : value->items()) {
        if (visited++ >= request_detail::kMaxHeaderMembers) break;
        std::string name = request_detail::lower_ascii(raw_name);
        bool is_protected = false;
        for (auto p : request_detail::kProtectedHeaders) is_protected = is_protected || name == p;
        if (is_protected || !member.is_string()) continue;
        const auto& text = member.get_ref<const std::string&>();
        if (!request_detail::header_name_ok(name) || !request_detail::header_value_ok(text)) continue;
        out.set(std::move(name), text);
    }
    return out;
}

core::http::Headers anthropic_request_headers(const nlohmann::json* value) {
    return custom_header_map(value);
}

provider::ProviderCallError media_call_error(const security::MediaError& error) {
    std::string message = security::media_error_message(error);
    if (message.find("exceeds") != std::string::npos) return provider::ProviderCallError::client_error(413, message);
    if (message.find("HTTP") != std::string::npos) return provider::ProviderCallError::client_error(400, message);
    if (message.find("not allowed") != std::string::npos) {
        return provider::ProviderCallError::client_error(400, message);
    }
    return provider::ProviderCallError::network(message);
}

provider::CallResult<nlohmann::json> anthropic_content_blocks(const provider::ContentPart& part,
                                                              const MediaFetcher& fetch_media) {
    using Json = request_detail::Json;
    namespace pp = provider::part;
    using Out = provider::CallResult<Json>;
    return std::visit(
        [&](const auto& p) -> Out {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, pp::Text>) {
                return Json{{"type", "text"}, {"text", p.text}};
            } else if constexpr (std::is_same_v<P, pp::ImageUrl>) {
                auto fetched = fetch_media ? fetch_media(p.url) : default_media_fetcher()(p.url);
                if (!fetched) return provider::call_fail(media_call_error(fetched.error()));
                return Json{{"type", "image"},
                            {"source",
                             {{"type", "base64"},
                              {"media_type", fetched->content_type},
                              {"data", core::base64_encode(fetched->bytes)}}}};
            } else if constexpr (std::is_same_v<P, pp::ImageBase64>) {
                return Json{{"type", "image"},
                            {"source", {{"type", "base64"}, {"media_type", p.mime_type}, {"data", p.data}}}};
            } else if constexpr (std::is_same_v<P, pp::AudioUrl> || std::is_same_v<P, pp::AudioBase64>) {
                return provider::call_fail(
                    provider::ProviderCallError::client_error(400, std::string(kAudioNotAccepted)));
            } else if constexpr (std::is_same_v<P, pp::ArtifactRef>) {
                auto id = core::parse_uuid(p.artifact_id);
                return Json{{"type", "text"}, {"text", provider::artifact_placeholder_text(id ? *id : p.artifact_id)}};
            } else if constexpr (std::is_same_v<P, pp::ToolCall>) {
                return Json{{"type", "tool_use"}, {"id", p.id}, {"name", p.name}, {"input", *p.arguments}};
            } else if constexpr (std::is_same_v<P, pp::ToolResult>) {
                return Json{{"type", "tool_result"},
                            {"tool_use_id", p.tool_call_id},
                            {"content", p.content},
                            {"is_error", p.is_error}};
            } else {
                static_assert(std::is_same_v<P, pp::Reasoning>);
                Json block{{"type", "thinking"}, {"thinking", p.text}};
                if (p.signature) block["signature"] = *p.signature;
                return block;
            }
        },
        part);
}

provider::CallResult<nlohmann::json> build_messages_body(const provider::ChatRequest& request, bool stream,
                                                         const MediaFetcher& fetch_media) {
    using Json = request_detail::Json;
    const bool thinking_on =
        request.reasoning_effort && !request_detail::thinking_disabled_word(*request.reasoning_effort);

    Json messages = Json::array();
    for (const auto& message : request.messages) {
        Json blocks = Json::array();
        for (const auto& part : message.parts) {
            if (!thinking_on && std::holds_alternative<provider::part::Reasoning>(part)) continue;
            auto block = anthropic_content_blocks(part, fetch_media);
            if (!block) return provider::call_fail(std::move(block).error());
            blocks.push_back(std::move(*block));
        }
        if (blocks.empty()) continue;
        std::string_view role = message.role == provider::MessageRole::Assistant ? "assistant" : "user";
        messages.push_back(Json{{"role", role}, {"content", std::move(blocks)}});
    }

    Json body = Json::object();
    body["model"] = request.model;
    body["messages"] = std::move(messages);
    body["max_tokens"] = request.effective_max_tokens().value_or(kDefaultMaxTokens);
    body["stream"] = stream;

    if (request.reasoning_effort) {
        const std::string& effort = *request.reasoning_effort;
        if (request_detail::thinking_disabled_word(effort)) {
            body["thinking"] = Json{{"type", "disabled"}};
        } else {
            uint64_t budget = request_detail::thinking_budget(effort);
            const Json& max = body["max_tokens"];
            uint64_t max_tokens = max.is_number_unsigned() ? max.get<uint64_t>() : kDefaultMaxTokens;
            if (budget >= max_tokens) body["max_tokens"] = budget + 1024;
            body["thinking"] = Json{{"type", "enabled"}, {"budget_tokens", budget}};
        }
    }

    if (request.system) body["system"] = *request.system;
    if (request.temperature) {
        float t = *request.temperature;
        body["temperature"] = std::isfinite(t) ? Json(t) : Json(nullptr);
    }
    if (!request.tools.empty()) {
        Json tools = Json::array();
        for (const auto& tool : request.tools) {
            tools.push_back(
                Json{{"name", tool.name}, {"description", tool.description}, {"input_schema", *tool.parameters}});
        }
        body["tools"] = std::move(tools);
    }

    const Json* cache_setting = request.config_member("prompt_cache");
    bool cache_on = !(cache_setting && cache_setting->is_boolean() && !cache_setting->get<bool>());
    if (cache_on) {
        if (request.system) {
            body["system"] = Json::array(
                {Json{{"type", "text"}, {"text", *request.system}, {"cache_control", request_detail::ephemeral()}}});
        }
        if (auto it = body.find("tools"); it != body.end() && !it->empty()) {
            it->back()["cache_control"] = request_detail::ephemeral();
        }
        Json& all = body["messages"];
        if (!all.empty()) {
            Json& blocks = all.back()["content"];
            for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
                if (request_detail::cacheable_block(*it)) {
                    (*it)["cache_control"] = request_detail::ephemeral();
                    break;
                }
            }
        }
    }

    if (const Json* overrides = request.config_member("request_overrides"); overrides && overrides->is_object()) {
        for (const auto& [key, value] : overrides->items()) {
            if (key == "model" || key == "stream" || key == "messages" || key == "max_tokens") continue;
            body[key] = value;
        }
    }
    return body;
}

}  // namespace kestrune::provider_anthropic
