#include "tools/skill/skill_front_matter.hpp"

#include <yaml.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "core/unicode.hpp"

namespace kestrune::tools {
namespace skill_front_matter_detail {

// One node of the document. Aliases are the node they name, so a node may be reached twice.
struct Node {
    enum class Kind { scalar, sequence, mapping };
    Kind kind = Kind::scalar;
    std::string text;
    bool null = false;
    bool merge_key = false;       // a plain, untagged "<<"
    std::vector<Node*> children;  // a mapping's keys and values alternate
};

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
// Merges inside merges are followed this deep; a mapping merged into itself stops there.
constexpr int kMaxMergeDepth = 8;

std::string_view as_view(const yaml_char_t* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// The core schema's nulls: an untagged plain scalar that is empty, "~" or "null" in its three
// spellings, or any scalar tagged "!!null".
bool reads_as_null(const yaml_event_t& event) {
    const auto& scalar = event.data.scalar;
    if (as_view(scalar.tag) == kNullTag) return true;
    if (scalar.tag || scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
    const std::string_view value(reinterpret_cast<const char*>(scalar.value), scalar.length);
    return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

struct ParserDeleter {
    void operator()(yaml_parser_t* parser) const {
        yaml_parser_delete(parser);
        delete parser;
    }
};

struct Event {
    yaml_event_t event{};
    bool filled = false;
    ~Event() {
        if (filled) yaml_event_delete(&event);
    }
};

// The node tree of the text's one document, built from the parser's events; none when the parser
// refuses the text, an alias names no anchor, or a second document follows.
class TreeBuilder {
public:
    const Node* build(std::string_view text) {
        std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t{});
        if (!yaml_parser_initialize(parser.get())) return nullptr;
        yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
        for (;;) {
            Event e;
            if (!yaml_parser_parse(parser.get(), &e.event)) return nullptr;
            e.filled = true;
            const yaml_event_t& ev = e.event;
            switch (ev.type) {
                case YAML_STREAM_END_EVENT:
                    return root_;
                case YAML_DOCUMENT_START_EVENT:
                    if (++documents_ > 1) return nullptr;
                    break;
                case YAML_SCALAR_EVENT: {
                    Node& node = make(Node::Kind::scalar, ev.data.scalar.anchor);
                    node.text.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
                    node.null = reads_as_null(ev);
                    node.merge_key = node.text == "<<" &&
                                     ((!ev.data.scalar.tag && ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) ||
                                      as_view(ev.data.scalar.tag) == kMergeTag);
                    if (!attach(&node)) return nullptr;
                    break;
                }
                case YAML_SEQUENCE_START_EVENT:
                case YAML_MAPPING_START_EVENT: {
                    const bool mapping = ev.type == YAML_MAPPING_START_EVENT;
                    Node& node = make(mapping ? Node::Kind::mapping : Node::Kind::sequence,
                                      mapping ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor);
                    if (!attach(&node)) return nullptr;
                    open_.push_back(&node);
                    break;
                }
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    if (!open_.empty()) open_.pop_back();
                    break;
                case YAML_ALIAS_EVENT: {
                    auto it = anchors_.find(std::string(as_view(ev.data.alias.anchor)));
                    if (it == anchors_.end() || !attach(it->second)) return nullptr;
                    break;
                }
                default:
                    break;
            }
        }
    }

private:
    Node& make(Node::Kind kind, const yaml_char_t* anchor) {
        Node& node = arena_.emplace_back();
        node.kind = kind;
        // A later anchor of the same name names the later node, as YAML says.
        if (anchor) anchors_[std::string(as_view(anchor))] = &node;
        return node;
    }

    bool attach(Node* node) {
        if (!open_.empty()) {
            open_.back()->children.push_back(node);
            return true;
        }
        if (root_) return false;
        root_ = node;
        return true;
    }

    std::deque<Node> arena_;
    std::map<std::string, Node*> anchors_;
    std::vector<Node*> open_;
    const Node* root_ = nullptr;
    int documents_ = 0;
};

// The mapping's pairs in the order that makes the last of a key the one that counts: what "<<"
// merges in first (of a list of mappings, the later ones first, as the earlier win), then the
// mapping's own pairs.
void flatten(const Node& mapping, std::vector<std::pair<const Node*, const Node*>>& out, int depth) {
    const auto& c = mapping.children;
    if (depth < kMaxMergeDepth) {
        for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
            if (!c[i]->merge_key) continue;
            const Node& merged = *c[i + 1];
            if (merged.kind == Node::Kind::mapping) {
                flatten(merged, out, depth + 1);
            } else if (merged.kind == Node::Kind::sequence) {
                for (auto it = merged.children.rbegin(); it != merged.children.rend(); ++it)
                    if ((*it)->kind == Node::Kind::mapping) flatten(**it, out, depth + 1);
            }
        }
    }
    for (std::size_t i = 0; i + 1 < c.size(); i += 2)
        if (!c[i]->merge_key) out.emplace_back(c[i], c[i + 1]);
}

FrontMatterValue value_of(const Node& node) {
    FrontMatterValue value;
    if (node.kind == Node::Kind::scalar) {
        value.null = node.null;
        if (!node.null) value.text = node.text;
    } else if (node.kind == Node::Kind::sequence) {
        std::vector<std::string> items;
        for (const Node* item : node.children) {
            if (item->kind != Node::Kind::scalar) return value;
            if (!item->null) items.push_back(item->text);
        }
        value.items = std::move(items);
    }
    return value;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace skill_front_matter_detail

const FrontMatterValue* FrontMatterKeys::find(std::string_view key) const {
    for (const auto& [name, value] : values)
        if (name == key) return &value;
    return nullptr;
}

std::optional<FrontMatterKeys> read_yaml_front_matter(std::string_view text) {
    namespace d = skill_front_matter_detail;
    d::TreeBuilder builder;
    const d::Node* root = builder.build(text);
    if (!root || root->kind != d::Node::Kind::mapping) return std::nullopt;

    std::vector<std::pair<const d::Node*, const d::Node*>> pairs;
    d::flatten(*root, pairs, 0);
    // Per folded key: the value of its lower-case spelling, and of the last other spelling.
    struct Spellings {
        std::optional<FrontMatterValue> lower;
        std::optional<FrontMatterValue> other;
    };
    std::vector<std::pair<std::string, Spellings>> keys;
    for (const auto& [key, value] : pairs) {
        if (key->kind != d::Node::Kind::scalar || key->null) continue;
        const std::string_view written = core::unicode::trim_unicode(key->text);
        std::string folded = d::ascii_lower(written);
        auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == folded; });
        if (it == keys.end()) it = keys.insert(keys.end(), {folded, Spellings{}});
        (written == folded ? it->second.lower : it->second.other) = d::value_of(*value);
    }
    FrontMatterKeys out;
    for (auto& [key, spellings] : keys)
        out.values.emplace_back(std::move(key), std::move(spellings.lower ? *spellings.lower : *spellings.other));
    return out;
}

}  // namespace kestrune::tools
