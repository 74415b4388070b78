#include "domain/provider.hpp"

#include <algorithm>
#include <utility>

#include "core/unicode.hpp"

namespace kestrune::domain {

namespace provider_enum_detail {

struct BrandRule {
    std::string_view id;
    std::vector<std::string_view> keywords;
    std::vector<std::string_view> domains;
};

const std::vector<BrandRule>& brand_rules() {
    static const std::vector<BrandRule> rules{
        {"openai", {"openai", "chatgpt"}, {"openai.com", "chatgpt.com", "openai.azure.com"}},
        {"anthropic", {"anthropic", "claude"}, {"anthropic.com", "claude.ai"}},
        {"google", {"google", "gemini"}, {"googleapis.com", "google.com"}},
        {"deepseek", {"deepseek"}, {"deepseek.com"}},
        {"qwen", {"qwen"}, {"qwen.ai"}},
        {"kimi", {"kimi"}, {"kimi.com"}},
        {"moonshot", {"moonshot"}, {"moonshot.cn", "moonshot.ai"}},
        {"minimax", {"minimax"}, {"minimax.io", "minimaxi.com", "minimax.chat"}},
        {"zhipu", {"zhipu", "chatglm", "bigmodel"}, {"bigmodel.cn", "zhipuai.cn", "z.ai"}},
        {"mistral", {"mistral"}, {"mistral.ai"}},
        {"meta", {"meta"}, {"meta.com", "llama.com"}},
        {"groq", {"groq"}, {"groq.com"}},
        {"openrouter", {"openrouter"}, {"openrouter.ai"}},
        {"xai", {"xai", "grok"}, {"x.ai"}},
        {"ollama", {"ollama"}, {"ollama.com"}},
    };
    return rules;
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool keyword_matches(std::string_view keyword, std::string_view token) {
    if (token.size() < keyword.size() || token.substr(0, keyword.size()) != keyword) return false;
    return std::all_of(token.begin() + static_cast<std::ptrdiff_t>(keyword.size()), token.end(), is_ascii_digit);
}

std::optional<std::string> single(const std::vector<std::string_view>& brands) {
    if (brands.size() == 1) return std::string(brands.front());
    return std::nullopt;
}

}  // namespace provider_enum_detail

namespace ped = provider_enum_detail;

std::vector<std::string> split_brand_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    for (char c : text) {
        if (ped::is_ascii_alnum(c)) {
            current.push_back(ped::ascii_lower(c));
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

std::vector<std::string_view> match_brand_keywords(const std::vector<std::string>& tokens) {
    std::vector<std::string_view> out;
    for (const auto& rule : ped::brand_rules()) {
        bool hit = std::any_of(rule.keywords.begin(), rule.keywords.end(), [&](std::string_view kw) {
            return std::any_of(tokens.begin(), tokens.end(),
                               [&](const std::string& token) { return ped::keyword_matches(kw, token); });
        });
        if (hit) out.push_back(rule.id);
    }
    return out;
}

std::string brand_host(std::string_view base_url) {
    std::string_view rest = base_url;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
    if (auto end = rest.find_first_of("/?#"); end != std::string_view::npos) rest = rest.substr(0, end);
    rest = core::unicode::trim_unicode(rest);
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        std::string_view port = rest.substr(colon + 1);
        if (!port.empty() && std::all_of(port.begin(), port.end(), ped::is_ascii_digit)) rest = rest.substr(0, colon);
    }
    std::string host(rest);
    for (char& c : host) c = ped::ascii_lower(c);
    return host;
}

std::vector<std::string_view> match_brand_domains(std::string_view host) {
    std::vector<std::string_view> out;
    if (host.empty()) return out;
    for (const auto& rule : ped::brand_rules()) {
        bool hit = std::any_of(rule.domains.begin(), rule.domains.end(), [&](std::string_view domain) {
            if (host == domain) return true;
            return host.size() > domain.size() && host.ends_with(domain) &&
                   host[host.size() - domain.size() - 1] == '.';
        });
        if (hit) out.push_back(rule.id);
    }
    return out;
}

std::optional<std::string> infer_provider_brand(std::string_view provider_name, std::string_view base_url,
                                                const std::vector<std::string>& further_texts) {
    if (auto by_name = ped::single(match_brand_keywords(split_brand_tokens(provider_name)))) return by_name;

    if (auto host = brand_host(base_url); !host.empty()) {
        if (auto by_host = ped::single(match_brand_domains(host))) return by_host;
    }

    std::vector<std::string> tokens;
    for (const auto& text : further_texts) {
        auto more = split_brand_tokens(text);
        tokens.insert(tokens.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return ped::single(match_brand_keywords(tokens));
}

}  // namespace kestrune::domain
