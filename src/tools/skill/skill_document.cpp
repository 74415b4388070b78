#include "tools/skill/skill_document.hpp"

#include <map>
#include <optional>

#include "core/unicode.hpp"

namespace kestrune::tools {
namespace skill_document_detail {

using core::unicode::trim_unicode;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view strip_byte_order_marks(std::string_view text) {
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return text;
}

// Lines split at "\n", each without a "\r" before its line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

bool is_block_marker(std::string_view value) {
    return value == "|" || value == ">" || value == "|-" || value == ">-";
}

bool continues_block(std::string_view line) {
    return core::unicode::is_blank(line) || line.starts_with(' ') || line.starts_with('\t');
}

std::string strip_quote_pair(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

std::map<std::string, std::string> front_matter_map(std::string_view front_matter) {
    std::map<std::string, std::string> keys;
    const auto lines = split_lines(front_matter);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view trimmed = trim_unicode(lines[i]);
        if (trimmed.empty() || trimmed.starts_with('#')) continue;
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        std::string key(trim_unicode(lines[i].substr(0, colon)));
        const std::string_view value = trim_unicode(lines[i].substr(colon + 1));
        if (!is_block_marker(value)) {
            keys[std::move(key)] = strip_quote_pair(value);
            continue;
        }
        // Every marker folds its lines into one line of words.
        std::string folded;
        while (i + 1 < lines.size() && continues_block(lines[i + 1])) {
            ++i;
            for (std::string_view word : core::unicode::split_white_space(lines[i])) {
                if (!folded.empty()) folded += ' ';
                folded += word;
            }
        }
        keys[std::move(key)] = std::move(folded);
    }
    return keys;
}

std::optional<std::string> required_value(const std::map<std::string, std::string>& keys, const std::string& key) {
    auto it = keys.find(key);
    if (it == keys.end()) return std::nullopt;
    std::string_view value = trim_unicode(it->second);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

// The heading's text when the trimmed line is a Markdown heading with text after its marks.
std::optional<std::string_view> heading_text(std::string_view line) {
    std::string_view trimmed = trim_unicode(line);
    if (!trimmed.starts_with('#')) return std::nullopt;
    trimmed.remove_prefix(trimmed.find_first_not_of('#') == std::string_view::npos ? trimmed.size()
                                                                                     : trimmed.find_first_not_of('#'));
    trimmed = trim_unicode(trimmed);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

constexpr std::string_view kRiskPattern = R"(
      https?://
    | \bcurl\b | \bwget\b | \binvoke-webrequest\b
    | \bfetch\s*\( | \bxmlhttprequest\b | \bwebsocket\b
    | \bsubprocess\b | \bos\.system\b | \bchild_process\b
    | \bpowershell\b | \bpwsh\b | \bbash\b | \bcmd\.exe\b | /bin/sh\b
    | \bstd::process\b
    | \bprocess\.env\b | \bos\.environ\b | \bstd::env\b | \bgetenv\s*\( | \benv::var\b | \$env:
    | \%[A-Z_][A-Z0-9_]{1,}\%
)";

}  // namespace skill_document_detail

SkillParse parse_skill_front_matter(std::string_view file_text) {
    namespace d = skill_document_detail;
    const std::string_view text = core::unicode::trim_unicode(d::strip_byte_order_marks(file_text));
    std::size_t opened = 0;
    if (text.starts_with("---\n")) {
        opened = 4;
    } else if (text.starts_with("---\r\n")) {
        opened = 5;
    } else {
        return SkillParseFailure::front_matter;
    }
    // The opening line's own line feed may be the one that starts the closing "\n---".
    const std::size_t closing = text.find("\n---", 3);
    if (closing == std::string_view::npos) return SkillParseFailure::front_matter;
    const std::string_view front_matter =
        closing > opened ? text.substr(opened, closing - opened) : std::string_view();
    std::size_t body_start = closing + 4;
    if (text.substr(body_start).starts_with("\r\n")) {
        body_start += 2;
    } else if (text.substr(body_start).starts_with('\n')) {
        body_start += 1;
    }

    const auto keys = d::front_matter_map(front_matter);
    auto name = d::required_value(keys, "name");
    if (!name) return SkillParseFailure::front_matter;
    auto description = d::required_value(keys, "description");
    if (!description) return SkillParseFailure::front_matter;

    const std::string_view body = core::unicode::trim_unicode(text.substr(body_start));
    if (body.empty()) return SkillParseFailure::body;
    const auto lines = d::split_lines(body);
    std::size_t heading_line = 0;
    std::optional<std::string_view> heading;
    for (; heading_line < lines.size() && !heading; ++heading_line) heading = d::heading_text(lines[heading_line]);
    if (!heading) return SkillParseFailure::body;
    std::string rest;
    for (std::size_t i = heading_line; i < lines.size(); ++i) {
        if (i > heading_line) rest += '\n';
        rest += lines[i];
    }
    const std::string_view rest_trimmed = core::unicode::trim_unicode(rest);
    if (rest_trimmed.empty()) return SkillParseFailure::body;

    SkillDocument doc;
    doc.name = std::move(*name);
    doc.description = std::move(*description);
    doc.heading = std::string(*heading);
    doc.body = std::string(rest_trimmed);
    doc.permission_risk = skill_risk_matches(text);
    return doc;
}

const core::regex::Regex& skill_risk_regex() {
    static const core::regex::Regex compiled = [] {
        auto re = core::regex::Regex::compile(skill_document_detail::kRiskPattern,
                                              {.case_insensitive = true, .verbose = true});
        // The pattern is fixed text; a failure here is a defect of this file, found by its tests.
        return re ? std::move(*re) : core::regex::Regex();
    }();
    return compiled;
}

bool skill_risk_matches(std::string_view text) { return skill_risk_regex().partial_match(text); }

std::string skills_prompt_block(const std::vector<SkillPromptEntry>& skills) {
    if (skills.empty()) return {};
    std::string out(kSkillsPromptPreamble);
    out += '\n';
    for (const auto& skill : skills) {
        out += "\n## Skill: ";
        out += skill.name;
        out += '\n';
        out += skill.description;
        out += "\n\n";
        if (skill.body.size() > kSkillPromptBodyLimit) {
            out += core::unicode::truncate_bytes(skill.body, kSkillPromptBodyLimit);
            out += "\n\u2026";
        } else {
            out += skill.body;
        }
        out += '\n';
    }
    return out;
}

}  // namespace kestrune::tools
