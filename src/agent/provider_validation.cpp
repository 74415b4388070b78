/*
 * Checks optional provider and model settings and proposes a brand from a provider's name and
 * address. The validators are pure: they stop at the first broken rule and return a message
 * describing it, leaving the input as it was. An absent optional setting passes. Only the brand
 * match reads the database and writes a log line. The functions share no state and may be called
 * in any order.
 */
#include "agent/provider_validation.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "db/repository/brand.hpp"

namespace kestrune::agent {
namespace {

constexpr std::string_view kBrandMatchLogTarget = "kestrune_desktop_lib::commands";

// Changes A to Z only and ignores the locale; bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string validation_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

core::Status validate_custom_headers(const std::optional<std::string>& text) {
    if (!text) return core::ok();
    auto parsed = core::json::parse(*text);
    if (!parsed) return core::fail(fmt::format("custom headers JSON: {}", parsed.error().message()));
    if (!parsed->is_object()) return core::fail("custom headers must be a JSON object");
    // Names are distinct by their bytes, so two that differ only in case count as two entries.
    if (parsed->size() > kMaxCustomHeaders) return core::fail("custom headers cannot exceed 32 entries");
    // nlohmann's object keeps its members in ascending byte order of their names.
    for (const auto& [name, value] : parsed->items()) {
        // Lowered for the comparison alone; the message quotes the name as written. With several
        // bad entries, the first in byte order is the one reported.
        const std::string lowered = validation_ascii_lower(name);
        for (std::string_view protected_name : kProtectedHeaderNames) {
            if (lowered == protected_name)
                return core::fail(fmt::format("protected header cannot be overridden: {}", name));
        }
        // Lengths are in bytes, not characters: "é" in UTF-8 counts as two. A length equal to the
        // limit is accepted.
        if (name.size() > kMaxHeaderNameBytes) return core::fail(fmt::format("header name too long (>128): {}", name));
        // Must precede the length test, since get_ref throws when the value is not a string.
        if (!value.is_string()) return core::fail(fmt::format("header value must be a string: {}", name));
        if (value.get_ref<const std::string&>().size() > kMaxHeaderValueBytes) {
            return core::fail(fmt::format("header value too long (>512): {}", name));
        }
    }
    return core::ok();
}

core::Status validate_requests_per_second(std::optional<double> value) {
    if (!value) return core::ok();
    const double v = *value;
    // Zero is refused, while the maximum itself is accepted.
    if (!std::isfinite(v) || !(v > 0.0) || v > kMaxRequestsPerSecond) {
        return core::fail("requests_per_second must be finite and between 0 and 100000");
    }
    return core::ok();
}

core::Status validate_request_overrides(const std::optional<std::string>& text) {
    if (!text) return core::ok();
    auto parsed = core::json::parse(*text);
    if (!parsed) return core::fail(fmt::format("request overrides JSON: {}", parsed.error().message()));
    if (!parsed->is_object()) return core::fail("request overrides must be a JSON object");
    // Looks at top-level members only, by exact name: a "model" nested inside another member
    // passes.
    for (std::string_view key : {"model", "messages", "input", "stream"}) {
        if (parsed->contains(std::string(key))) {
            return core::fail(fmt::format("request override cannot replace protected field: {}", key));
        }
    }
    return core::ok();
}

core::Status validate_endpoint_mode_for_protocol(domain::ProviderProtocol protocol, domain::EndpointMode mode) {
    // Starts as refused, so a protocol value matched by no case is turned down.
    bool allowed = false;
    switch (protocol) {
        case domain::ProviderProtocol::OpenAi:
            // Excludes one mode, whereas the Anthropic case lists the permitted ones: a mode added
            // to the enum would be allowed here at once and refused there.
            allowed = mode != domain::EndpointMode::Messages;
            break;
        case domain::ProviderProtocol::Anthropic:
            allowed = mode == domain::EndpointMode::Messages || mode == domain::EndpointMode::Custom;
            break;
    }
    if (allowed) return core::ok();
    return core::fail(
        fmt::format("endpoint_mode '{}' is not allowed for protocol '{}' (openai: responses|chat_completions|custom; "
                    "anthropic: messages|custom)",
                    domain::as_str(mode), domain::as_str(protocol)));
}

// An inferred brand is only a proposal: it counts when the store has it and it is enabled. No
// proposal, an unknown brand and a disabled one all give an empty success, while a failed lookup
// is an error.
core::Result<std::optional<std::string>> auto_match_provider_brand(db::Pool& pool, std::string_view name,
                                                                   std::string_view base_url) {
    auto proposal = domain::infer_provider_brand(name, base_url, {});
    if (!proposal) return std::optional<std::string>{};
    auto brand = db::get_provider_brand(pool, *proposal);
    if (!brand) return core::fail(std::move(brand).error());
    if (!*brand || !(*brand)->enabled) return std::optional<std::string>{};
    core::log::info(kBrandMatchLogTarget, "provider brand auto-matched",
                    {{"provider", std::string(name)}, {"brand", (*brand)->id}});
    return std::optional<std::string>((*brand)->id);
}

// Text of white space alone gives nothing, so a caller need not tell blank from absent.
std::optional<std::string> trimmed_or_none(std::string_view text) {
    std::string_view trimmed = core::unicode::trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace kestrune::agent
