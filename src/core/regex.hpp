// Regular expressions over RE2 (linear time). \d \w \s \b and their negations mean their Unicode
// classes here (RE2's own are ASCII-only); constructs RE2 cannot run (look-around,
// back-references, class set operations) are refused with a clear text. Named groups may be
// written (?<name>...) or (?P<name>...); verbose syntax ((?x) or Options::verbose: white space
// and # comments outside classes are ignored) is supported. \b and \B keep RE2's ASCII word
// boundary: RE2 has no Unicode one and no look-around to build it from.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kestrune::core::regex {

struct Options {
    bool case_insensitive = false;
    bool multi_line = false;  // ^ and $ match at line ends
    bool dot_all = false;     // . matches \n
    bool literal = false;     // the pattern is plain text
    bool verbose = false;     // ignore white space and # comments in the pattern
};

// One match: the whole match and each capture group (nullopt when a group did not take part).
struct Match {
    std::size_t start = 0;  // byte offsets into the subject
    std::size_t end = 0;
    std::vector<std::optional<std::string>> groups;  // groups[0] is the whole match
};

class Regex {
public:
    Regex();
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&);
    Regex& operator=(const Regex&);

    // Compiles; the error text is the engine's reason (or ours for refused syntax), without a
    // lead, so callers can put their own ("invalid search regex: ") in front.
    static Result<Regex> compile(std::string_view pattern, const Options& options = {});

    const std::string& pattern() const;
    // Number of capture groups (without the whole match).
    int group_count() const;
    // Names of the named groups, by group index (empty for unnamed).
    std::vector<std::string> group_names() const;

    // The whole subject matches.
    bool full_match(std::string_view subject) const;
    // Some part of the subject matches.
    bool partial_match(std::string_view subject) const;
    // First match at or after byte `from`.
    std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
    // Every non-overlapping match, left to right (an empty match advances one character).
    std::vector<Match> find_all(std::string_view subject) const;
    // Replaces the first (or every) match; `rewrite` may use $0..$9, ${name}, $$ for "$".
    std::string replace(std::string_view subject, std::string_view rewrite, bool all = true) const;

    struct Impl;

private:
    std::shared_ptr<const Impl> impl_;
};

// Escapes every character that has a meaning in a pattern.
std::string quote(std::string_view text);

}  // namespace kestrune::core::regex
