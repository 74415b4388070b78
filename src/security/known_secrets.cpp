#include "security/known_secrets.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "security/redact.hpp"

namespace kestrune::security {
namespace known_secrets_detail {

std::string percent_encoded(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace known_secrets_detail

void KnownSecrets::add_form(std::string form) {
    if (form.size() < kMinBytes) return;
    if (std::find(values_.begin(), values_.end(), form) != values_.end()) return;
    values_.push_back(std::move(form));
    std::stable_sort(values_.begin(), values_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void KnownSecrets::add(std::string_view value) {
    const std::string_view trimmed = core::unicode::trim_unicode(value);
    if (trimmed.size() < kMinBytes) return;
    add_form(std::string(trimmed));
    std::string quoted = core::json::dump(nlohmann::json(std::string(trimmed)));
    if (quoted.size() >= 2) add_form(quoted.substr(1, quoted.size() - 2));
    add_form(known_secrets_detail::percent_encoded(trimmed));
}

MaskedText KnownSecrets::mask(std::string_view text) const {
    std::string out(text);
    for (const auto& value : values_) {
        for (std::size_t at = out.find(value); at != std::string::npos; at = out.find(value, at + kFullMask.size()))
            out.replace(at, value.size(), kFullMask);
    }
    return MaskedText(redact_text(out));
}

}  // namespace kestrune::security
