// A skill file's front matter read as YAML, with libyaml: the text between the fences is a YAML
// document, and every tool that shares skill files reads it with a YAML parser, so comments,
// quoted and "? " keys, flow mappings, tags, anchors, aliases and merge keys mean here what they
// mean there. Only the top-level keys the skill reader wants are looked at.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tools {

// A top-level value as the skill reader takes it: a scalar's text (null when YAML reads it as
// null: an empty value, "~", "null"), or the scalars of a sequence; a mapping, or a sequence
// holding anything but scalars, is neither.
struct FrontMatterValue {
    std::optional<std::string> text;
    std::optional<std::vector<std::string>> items;
    bool null = false;
};

// The values of the top-level keys, each under its key with ASCII letters lower-cased and
// surrounding white space removed. When one key is written in several cases, the lower-case one
// wins; among the others the last written does. Keys merged in ("<<") count below the mapping's
// own.
struct FrontMatterKeys {
    std::vector<std::pair<std::string, FrontMatterValue>> values;
    const FrontMatterValue* find(std::string_view key) const;
};

// The document's top-level mapping, or none when YAML refuses the text (a syntax error, an
// unknown alias, more than one document) or reads something else than a mapping: the caller's
// line rules then read what authors write but YAML does not take.
std::optional<FrontMatterKeys> read_yaml_front_matter(std::string_view text);

}  // namespace kestrune::tools
