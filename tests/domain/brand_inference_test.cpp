/*
 * Checks how a provider's brand is worked out from its name, base URL and model names. Four tests
 * cover the steps separately: text into tokens, tokens into brands, URL into host, host into
 * brands. The last one runs the whole inference, where the name is asked first, then the host,
 * then the models, and a name that fits two brands settles nothing. Each table row is one case.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "domain/provider.hpp"

namespace kd = kestrune::domain;

namespace {

// Tokens come out in lower case, and runs of separators leave no empty tokens: "Qwen2.5-72B"
// breaks at "." and "-" into three, while "--__.." gives none.
TEST(BrandTokens, SplitAtEveryNonAsciiAlphanumeric) {
    const struct {
        std::string text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"Qwen2.5-72B", {"qwen2", "5", "72b"}},
        {"My Claude proxy", {"my", "claude", "proxy"}},
        {"--__..", {}},
        {"", {}},
        // Non-ASCII letters separate like punctuation.
        {"Kimi\xE6\x99\xBA\xE8\x83\xBD"
         "K2",
         {"kimi", "k2"}},
        {"\xC3\x89tudeGPT", {"tudegpt"}},
        {"gpt-4o/mini", {"gpt", "4o", "mini"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kd::split_brand_tokens(c.text), c.tokens) << c.text;
    }
}

// What follows the keyword must be digits or nothing: "claude3" leaves "3" and counts, "claudex"
// leaves "x" and does not. For the same reason "metadata" names no brand.
TEST(BrandKeywords, ExactOrFollowedByDigitsOnly) {
    const struct {
        std::vector<std::string> tokens;
        std::vector<std::string_view> brands;
    } cases[] = {
        {{"claude3"}, {"anthropic"}},
        {{"claudex"}, {}},
        {{"openrouter"}, {"openrouter"}},
        {{"claude", "openrouter"}, {"anthropic", "openrouter"}},
        // Table order, each brand once.
        {{"grok", "gemini", "chatgpt", "openai"}, {"openai", "google", "xai"}},
        {{"glm"}, {}},
        {{"chatglm4"}, {"zhipu"}},
        {{"qwen2"}, {"qwen"}},
        {{"metadata"}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kd::match_brand_keywords(c.tokens), c.brands);
    }
}

// The host ends at the first "/", "?" or "#", is lowered and loses outer spaces. A port is cut
// only if digits follow the colon: ":8443" goes, but ":abc" and a bare ":" stay.
TEST(BrandHost, TakenFromTheBaseUrl) {
    const struct {
        std::string url;
        std::string host;
    } cases[] = {
        {"https://api.openai.com/v1", "api.openai.com"},
        {"http://localhost:11434/v1", "localhost"},
        {"API.DeepSeek.COM/v1/chat", "api.deepseek.com"},
        {"https://example.com?x=1", "example.com"},
        {"https://example.com#frag", "example.com"},
        {"  https://host.example:8443 ", "host.example"},
        {"https://host:abc/x", "host:abc"},
        {"https://host:/x", "host:"},
        {"", ""},
        {"https:///v1", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kd::brand_host(c.url), c.host) << c.url;
    }
}

TEST(BrandDomains, WholeLabelsOnly) {
    // A domain matches as itself or with further labels in front of it, here "api".
    EXPECT_EQ(kd::match_brand_domains("api.anthropic.com"), std::vector<std::string_view>{"anthropic"});
    EXPECT_EQ(kd::match_brand_domains("anthropic.com"), std::vector<std::string_view>{"anthropic"});
    // The domain's letters glued to a longer name do not count.
    EXPECT_TRUE(kd::match_brand_domains("notanthropic.com").empty());
    EXPECT_TRUE(kd::match_brand_domains("localhost").empty());
    EXPECT_TRUE(kd::match_brand_domains("").empty());
    // The brand's name need not be in the last two labels; the customer's own label in front does
    // not disturb the match.
    EXPECT_EQ(kd::match_brand_domains("myresource.openai.azure.com"), std::vector<std::string_view>{"openai"});
}

// "Claude through OpenRouter" holds two brand keywords, so the URL is asked: openrouter.ai settles
// it, even against a claude model. With proxy.example no domain matches, and "claude-3-opus"
// decides for anthropic. Several models may decide together only if they agree, as "qwen-max" and
// "qwen2-7b" do.
TEST(BrandInference, StagesDecideInOrder) {
    const struct {
        const char* label;
        std::string name;
        std::string url;
        std::vector<std::string> models;
        std::optional<std::string> brand;
    } cases[] = {
        {"name decides whatever the url", "My Claude proxy", "https://api.openai.com/v1", {"gpt-4o"}, "anthropic"},
        {"openrouter is not openai", "OpenRouter", "", {}, "openrouter"},
        {"two brands by name, url decides",
         "Claude through OpenRouter",
         "https://openrouter.ai/api/v1",
         {"anthropic/claude-3.5"},
         "openrouter"},
        {"two brands by name, no url match, models decide",
         "Claude through OpenRouter",
         "https://proxy.example/v1",
         {"claude-3-opus"},
         "anthropic"},
        {"localhost host, models decide", "Local", "http://localhost:11434", {"qwen-max", "qwen2-7b"}, "qwen"},
        {"no scheme still yields a host", "Gateway", "API.DEEPSEEK.COM/v1", {}, "deepseek"},
        {"glued domain does not match", "Gateway", "https://notgroq.com/v1", {}, std::nullopt},
        {"models of two brands give nothing", "Gateway", "", {"qwen-max", "deepseek-chat"}, std::nullopt},
        {"nothing at all", "", "", {}, std::nullopt},
        {"generic never inferred", "Generic", "", {"generic"}, std::nullopt},
        {"model key prefix with digits", "Hub", "", {"gemini2"}, "google"},
        {"host of two domains of one brand", "Hub", "https://chatgpt.com", {}, "openai"},
        {"xai by domain", "Hub", "https://api.x.ai/v1", {"model"}, "xai"},
    };
    for (const auto& c : cases) {
        // An undecided case must return no value; an empty string would not equal nullopt.
        EXPECT_EQ(kd::infer_provider_brand(c.name, c.url, c.models), c.brand) << c.label;
    }
}

}  // namespace
