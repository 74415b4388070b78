// RE2 behind one wrapper. Patterns are rewritten before RE2 sees them so that the Perl classes
// mean their Unicode sets and the syntax RE2 lacks is refused with our own words.
#include "core/regex.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include <cctype>

#include "core/unicode.hpp"

namespace kestrune::core::regex {

struct Regex::Impl {
    std::string pattern;
    std::unique_ptr<RE2> re;
};

namespace {

constexpr std::string_view kRegexWordClass = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}";
constexpr std::string_view kRegexSpaceClass =
    "\\t\\n\\x0B\\f\\r\\x20\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

bool regex_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Rewrites the pattern for RE2, or says what it cannot run.
Result<std::string> regex_rewrite(std::string_view p, bool verbose) {
    std::string out;
    out.reserve(p.size() + 16);
    std::size_t i = 0;
    // A leading flag group may ask for verbose syntax, which RE2 does not know: apply it here.
    if (p.starts_with("(?") && p.size() > 3) {
        std::size_t close = 2;
        while (close < p.size() && std::isalpha(static_cast<unsigned char>(p[close]))) ++close;
        if (close < p.size() && p[close] == ')' && close > 2) {
            std::string flags(p.substr(2, close - 2));
            if (flags.find('x') != std::string::npos) {
                verbose = true;
                std::erase(flags, 'x');
                if (!flags.empty()) out += "(?" + flags + ")";
                i = close + 1;
            }
        }
    }
    bool in_class = false;
    std::size_t class_start = 0;  // index in p just after '[' or '[^'
    while (i < p.size()) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 >= p.size()) return fail("trailing backslash at end of expression");
            const char e = p[i + 1];
            i += 2;
            switch (e) {
                case 'd':
                    out += "\\p{Nd}";
                    continue;
                case 'D':
                    out += "\\P{Nd}";
                    continue;
                case 'w':
                    if (in_class)
                        out += kRegexWordClass;
                    else
                        out += fmt::format("[{}]", kRegexWordClass);
                    continue;
                case 's':
                    if (in_class)
                        out += kRegexSpaceClass;
                    else
                        out += fmt::format("[{}]", kRegexSpaceClass);
                    continue;
                case 'W':
                case 'S':
                    if (in_class) return fail(fmt::format("unsupported \\{} inside a character class", e));
                    out += fmt::format("[^{}]", e == 'W' ? kRegexWordClass : kRegexSpaceClass);
                    continue;
                case 'k':
                    return fail("backreferences are not supported");
                default:
                    if (e >= '1' && e <= '9' && !in_class) return fail("backreferences are not supported");
                    out += '\\';
                    out += e;
                    continue;
            }
        }
        if (in_class) {
            if (c == ']' && i > class_start) {
                in_class = false;
                out += c;
                ++i;
                continue;
            }
            if (c == '[') {
                if (i + 1 < p.size() && p[i + 1] == ':') {
                    const std::size_t end = p.find(":]", i + 2);
                    if (end != std::string_view::npos) {
                        out.append(p.substr(i, end + 2 - i));
                        i = end + 2;
                        continue;
                    }
                }
                return fail("character class set operations (nested classes) are not supported");
            }
            if ((c == '&' || c == '-' || c == '~') && i + 1 < p.size() && p[i + 1] == c &&
                (c != '-' || i > class_start)) {
                return fail("character class set operations are not supported");
            }
            out += c;
            ++i;
            continue;
        }
        if (verbose && regex_is_space(c)) {
            ++i;
            continue;
        }
        if (verbose && c == '#') {
            while (i < p.size() && p[i] != '\n') ++i;
            continue;
        }
        if (c == '[') {
            in_class = true;
            out += c;
            ++i;
            if (i < p.size() && p[i] == '^') {
                out += '^';
                ++i;
            }
            class_start = i;
            continue;
        }
        if (c == '(' && i + 1 < p.size() && p[i + 1] == '?') {
            const std::string_view rest = p.substr(i + 2);
            if (rest.starts_with("=") || rest.starts_with("!") || rest.starts_with("<=") || rest.starts_with("<!")) {
                return fail("look-around is not supported");
            }
            if (rest.starts_with("<")) {
                out += "(?P<";
                i += 3;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace

Regex::Regex() = default;
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;

Result<Regex> Regex::compile(std::string_view pattern, const Options& options) {
    std::string rewritten;
    if (options.literal) {
        rewritten = std::string(pattern);
    } else {
        rewritten = TRY(regex_rewrite(pattern, options.verbose));
    }
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingUTF8);
    o.set_log_errors(false);
    o.set_case_sensitive(!options.case_insensitive);
    o.set_dot_nl(options.dot_all);
    o.set_literal(options.literal);
    o.set_max_mem(64 << 20);
    if (options.multi_line && !options.literal) rewritten = "(?m)" + rewritten;
    auto impl = std::make_shared<Impl>();
    impl->pattern = std::string(pattern);
    impl->re = std::make_unique<RE2>(rewritten, o);
    if (!impl->re->ok()) return fail(impl->re->error());
    Regex r;
    r.impl_ = std::move(impl);
    return r;
}

const std::string& Regex::pattern() const {
    static const std::string empty;
    return impl_ ? impl_->pattern : empty;
}

int Regex::group_count() const {
    return impl_ ? impl_->re->NumberOfCapturingGroups() : 0;
}

std::vector<std::string> Regex::group_names() const {
    std::vector<std::string> names(static_cast<std::size_t>(group_count()) + 1);
    if (!impl_) return names;
    for (const auto& [index, name] : impl_->re->CapturingGroupNames()) {
        if (index >= 0 && static_cast<std::size_t>(index) < names.size()) names[static_cast<std::size_t>(index)] = name;
    }
    return names;
}

bool Regex::full_match(std::string_view subject) const {
    return impl_ && impl_->re->Match(subject, 0, subject.size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

bool Regex::partial_match(std::string_view subject) const {
    return impl_ && impl_->re->Match(subject, 0, subject.size(), RE2::UNANCHORED, nullptr, 0);
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t from) const {
    if (!impl_ || from > subject.size()) return std::nullopt;
    const int n = group_count() + 1;
    std::vector<re2::StringPiece> sub(static_cast<std::size_t>(n));
    if (!impl_->re->Match(subject, from, subject.size(), RE2::UNANCHORED, sub.data(), n)) return std::nullopt;
    Match m;
    m.start = static_cast<std::size_t>(sub[0].data() - subject.data());
    m.end = m.start + sub[0].size();
    m.groups.reserve(sub.size());
    for (const auto& g : sub) {
        if (g.data() == nullptr)
            m.groups.emplace_back(std::nullopt);
        else
            m.groups.emplace_back(std::string(g.data(), g.size()));
    }
    return m;
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    std::size_t from = 0;
    while (from <= subject.size()) {
        auto m = find(subject, from);
        if (!m) break;
        std::size_t next = m->end;
        if (m->end == m->start) {
            // An empty match moves on by one character, never splitting one.
            if (next >= subject.size()) {
                out.push_back(std::move(*m));
                break;
            }
            unicode::decode_next(subject, next);
        }
        out.push_back(std::move(*m));
        from = next;
    }
    return out;
}

std::string Regex::replace(std::string_view subject, std::string_view rewrite, bool all) const {
    std::vector<Match> matches;
    if (all) {
        matches = find_all(subject);
    } else if (auto m = find(subject)) {
        matches.push_back(std::move(*m));
    }
    const auto names = group_names();
    auto group_text = [&](const Match& m, std::string_view ref) -> std::string {
        std::size_t index = 0;
        bool numeric = !ref.empty();
        for (char c : ref) {
            if (c < '0' || c > '9') numeric = false;
        }
        if (numeric) {
            index = static_cast<std::size_t>(std::stoul(std::string(ref)));
        } else {
            index = m.groups.size();
            for (std::size_t k = 0; k < names.size(); ++k)
                if (names[k] == ref) index = k;
        }
        if (index < m.groups.size() && m.groups[index]) return *m.groups[index];
        return {};
    };
    std::string out;
    std::size_t last = 0;
    for (const auto& m : matches) {
        out.append(subject.substr(last, m.start - last));
        for (std::size_t i = 0; i < rewrite.size(); ++i) {
            const char c = rewrite[i];
            if (c != '$' || i + 1 >= rewrite.size()) {
                out += c;
                continue;
            }
            const char n = rewrite[i + 1];
            if (n == '$') {
                out += '$';
                ++i;
            } else if (n == '{') {
                const std::size_t close = rewrite.find('}', i + 2);
                if (close == std::string_view::npos) {
                    out += c;
                    continue;
                }
                out += group_text(m, rewrite.substr(i + 2, close - i - 2));
                i = close;
            } else if (std::isalnum(static_cast<unsigned char>(n)) || n == '_') {
                std::size_t end = i + 1;
                while (end < rewrite.size() &&
                       (std::isalnum(static_cast<unsigned char>(rewrite[end])) || rewrite[end] == '_'))
                    ++end;
                out += group_text(m, rewrite.substr(i + 1, end - i - 1));
                i = end - 1;
            } else {
                out += c;
            }
        }
        last = m.end;
    }
    out.append(subject.substr(last));
    return out;
}

std::string quote(std::string_view text) {
    return RE2::QuoteMeta(text);
}

}  // namespace kestrune::core::regex
