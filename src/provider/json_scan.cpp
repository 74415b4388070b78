#include "provider/json_scan.hpp"

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace kestrune::provider {

namespace {

std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u; };
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        unsigned b = byte(k);
        return b >= lo && b <= hi;
    };
    const unsigned b0 = byte(i);
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (b0 == 0xE0) return cont(i + 1, 0xA0, 0xBF) && cont(i + 2) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (b0 == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    if (b0 == 0xF0) return cont(i + 1, 0x90, 0xBF) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (b0 == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
}

}  // namespace

void JsonScan::skip_space() {
    while (at_ < text_.size()) {
        char c = text_[at_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
        ++at_;
    }
}

bool JsonScan::take(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
        ++at_;
        return true;
    }
    return false;
}

char JsonScan::peek() {
    skip_space();
    return at_ < text_.size() ? text_[at_] : '\0';
}

bool JsonScan::at_end() {
    skip_space();
    return at_ == text_.size();
}

bool JsonScan::key(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    while (at_ < text_.size()) {
        const unsigned char c = static_cast<unsigned char>(text_[at_]);
        if (c == '"') {
            out = text_.substr(start, at_ - start);
            ++at_;
            return take(':');
        }
        // Escapes and anything beyond ASCII in names are left to the full decoder.
        if (c == '\\' || c < 0x20 || c >= 0x80) return false;
        ++at_;
    }
    return false;
}

bool JsonScan::hex4(unsigned& out) {
    if (at_ + 4 > text_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = text_[at_++];
        out <<= 4;
        if (c >= '0' && c <= '9')
            out |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            out |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            out |= static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
    }
    return true;
}

bool JsonScan::string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    while (at_ < text_.size()) {
        // The plain run up to the next quote, escape, control or non-ASCII byte is copied at once.
        std::size_t run = at_;
        while (run < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[run]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++run;
        }
        out.append(text_.data() + at_, run - at_);
        at_ = run;
        if (at_ >= text_.size()) return false;
        const unsigned char c = static_cast<unsigned char>(text_[at_]);
        if (c == '"') {
            ++at_;
            return true;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(text_, at_);
            if (n == 0) return false;
            out.append(text_.data() + at_, n);
            at_ += n;
            continue;
        }
        // An escape.
        if (++at_ >= text_.size()) return false;
        const char e = text_[at_++];
        if (auto plain = core::json::short_escape(e)) {
            out += *plain;
            continue;
        }
        switch (e) {
            case 'u': {
                unsigned cp = 0;
                if (!hex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned low = 0;
                    if (at_ + 2 > text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') return false;
                    at_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                core::unicode::append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

bool JsonScan::take_null() {
    skip_space();
    if (text_.substr(at_, 4) == "null") {
        at_ += 4;
        return true;
    }
    return false;
}

bool JsonScan::skip_scalar() {
    const char c = peek();
    if (c == '"') {
        std::string ignored;
        return string(ignored);
    }
    for (std::string_view word : {std::string_view("null"), std::string_view("true"), std::string_view("false")}) {
        if (text_.substr(at_, word.size()) == word) {
            at_ += word.size();
            return true;
        }
    }
    // A plain integer of up to 18 digits; fractions, exponents and larger figures go to the full
    // decoder.
    std::size_t k = at_;
    if (k < text_.size() && text_[k] == '-') ++k;
    const std::size_t digits = k;
    while (k < text_.size() && text_[k] >= '0' && text_[k] <= '9') ++k;
    const std::size_t count = k - digits;
    if (count == 0 || count > 18 || (count > 1 && text_[digits] == '0')) return false;
    if (k < text_.size() && (text_[k] == '.' || text_[k] == 'e' || text_[k] == 'E')) return false;
    at_ = k;
    return true;
}

bool JsonSeenKeys::add(std::string_view key) {
    if (count_ == std::size(keys_)) return false;
    for (std::size_t i = 0; i < count_; ++i)
        if (keys_[i] == key) return false;
    keys_[count_++] = key;
    return true;
}

}  // namespace kestrune::provider
