#include "domain/builtin_brands.hpp"

#include <array>

// The icon markup linked in by brands/brands.S.
#define KESTRUNE_BRAND_SYMBOLS(name)              \
    extern "C" const char kestrune_brand_##name##_begin[]; \
    extern "C" const char kestrune_brand_##name##_end[];
KESTRUNE_BRAND_SYMBOLS(openai)
KESTRUNE_BRAND_SYMBOLS(anthropic)
KESTRUNE_BRAND_SYMBOLS(google)
KESTRUNE_BRAND_SYMBOLS(deepseek)
KESTRUNE_BRAND_SYMBOLS(qwen)
KESTRUNE_BRAND_SYMBOLS(kimi)
KESTRUNE_BRAND_SYMBOLS(minimax)
KESTRUNE_BRAND_SYMBOLS(zhipu)
KESTRUNE_BRAND_SYMBOLS(mistral)
KESTRUNE_BRAND_SYMBOLS(meta)
KESTRUNE_BRAND_SYMBOLS(moonshot)
KESTRUNE_BRAND_SYMBOLS(groq)
KESTRUNE_BRAND_SYMBOLS(openrouter)
KESTRUNE_BRAND_SYMBOLS(xai)
KESTRUNE_BRAND_SYMBOLS(ollama)
KESTRUNE_BRAND_SYMBOLS(generic)
#undef KESTRUNE_BRAND_SYMBOLS

namespace kestrune::domain {

namespace builtin_brands_detail {

std::string_view embedded_icon(const char* begin, const char* end) {
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

#define KESTRUNE_BRAND_ICON(name) embedded_icon(kestrune_brand_##name##_begin, kestrune_brand_##name##_end)

const std::array<BuiltinBrand, 16>& catalogue() {
    static const std::array<BuiltinBrand, 16> brands{{
        {"openai", "OpenAI", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(openai)},
        {"anthropic", "Anthropic", ProviderProtocol::Anthropic, KESTRUNE_BRAND_ICON(anthropic)},
        {"google", "Google", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(google)},
        {"deepseek", "DeepSeek", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(deepseek)},
        {"qwen", "Qwen", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(qwen)},
        {"kimi", "Kimi", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(kimi)},
        {"minimax", "MiniMax", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(minimax)},
        {"zhipu", "Zhipu AI", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(zhipu)},
        {"mistral", "Mistral", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(mistral)},
        {"meta", "Meta", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(meta)},
        {"moonshot", "Moonshot", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(moonshot)},
        {"groq", "Groq", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(groq)},
        {"openrouter", "OpenRouter", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(openrouter)},
        {"xai", "xAI", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(xai)},
        {"ollama", "Ollama", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(ollama)},
        {"generic", "Generic", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(generic)},
    }};
    return brands;
}

#undef KESTRUNE_BRAND_ICON

}  // namespace builtin_brands_detail

std::span<const BuiltinBrand> builtin_brands() { return builtin_brands_detail::catalogue(); }

}  // namespace kestrune::domain
