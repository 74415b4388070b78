/*
 * Rebuilds an SVG icon from scratch, keeping only listed elements and attributes, and returns the
 * new markup with its SHA-256. A pull reader hands over one tag at a time, the main loop decides
 * whether that tag is kept or lies inside a dropped subtree, and a writer prints the kept ones.
 * The reader also checks nesting, which the loop's depth counting relies on. Tags hold views into
 * the input text, so that text must outlive the reader and each tag. An error at any point
 * discards what was written so far.
 */
#include "security/svg_sanitizer.hpp"

#include <array>
#include <fmt/format.h>
#include <optional>
#include <vector>

#include "core/digest.hpp"
#include "core/unicode.hpp"

namespace kestrune::security {

namespace svg_sanitizer_detail {

// Compared byte for byte with the tag name, so `SVG` is not `svg` and is dropped.
constexpr std::array<std::string_view, 8> kAllowedElements{"svg",  "path",     "g",       "circle",
                                                           "rect", "line", "polyline", "polygon"};

// Entries must be lower case, because the attribute name is lowered before the comparison:
// `viewBox` is looked up as `viewbox`. A new entry also needs the array size raised.
constexpr std::array<std::string_view, 21> kAllowedAttributes{
    "viewbox", "fill",   "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin", "d",
    "cx",      "cy",     "r",      "rx",           "ry",             "x",               "y",
    "width",   "height", "points", "fill-rule",    "clip-rule",      "opacity",         "transform"};

// Lowers A to Z only and leaves other bytes alone, multi-byte UTF-8 included, so the result does
// not depend on the locale.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Attribute {
    std::string_view name;
    // The source text between the quotes, entities unchanged.
    std::string_view raw_value;
};

enum class TagKind { Start, End, Empty };

struct Tag {
    TagKind kind = TagKind::Start;
    std::string_view name;
    std::vector<Attribute> attributes;
};

// A small pull reader over the markup: yields start, end and empty-element tags and skips
// everything else (text, comments, CDATA, declarations, processing instructions, doctypes).
// Closing tags are checked against the open elements; an element left open at the end, a
// malformed tag or attribute, or a duplicated attribute is a read error, so a damaged icon is
// refused rather than half-kept.
class SvgReader {
public:
    // Keeps a view, not a copy: the caller's text must stay alive while the reader or its tags are
    // in use.
    explicit SvgReader(std::string_view text) : text_(text) {}

    // The next tag, nothing at the end of the input, or the reader's error text.
    core::Result<std::optional<Tag>> next() {
        while (pos_ < text_.size()) {
            if (text_[pos_] != '<') {
                // Text between tags: never written (only white space could be, and trimmed
                // white space produces nothing).
                auto lt = text_.find('<', pos_);
                // With no further `<` the position jumps to the end, which ends the loop and leads
                // to the unclosed-element check.
                pos_ = lt == std::string_view::npos ? text_.size() : lt;
                continue;
            }
            // The longer openers must be tested before the plain `<!` below, which would match
            // comments and CDATA sections too and end them by the doctype rules.
            if (starts_with("<!--")) {
                TRY(skip_past("-->", 4, "comment"));
                continue;
            }
            if (starts_with("<![CDATA[")) {
                TRY(skip_past("]]>", 9, "CDATA section"));
                continue;
            }
            if (starts_with("<?")) {
                TRY(skip_past("?>", 2, "processing instruction"));
                continue;
            }
            if (starts_with("<!")) {
                TRY(skip_doctype());
                continue;
            }
            if (starts_with("</")) return read_end_tag();
            return read_start_tag();
        }
        // Names the innermost element still open; the outer ones are open as well but are not
        // listed.
        if (!open_.empty()) {
            return core::fail(fmt::format("unclosed element `{}` at end of input", open_.back()));
        }
        // An empty optional inside a success marks the end of input, which keeps it apart from a
        // read error.
        return std::optional<Tag>{};
    }

private:
    bool starts_with(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }

    core::Status skip_past(std::string_view terminator, std::size_t opener, std::string_view what) {
        // The search starts behind the opener so that the two cannot overlap: in `<!-->` the
        // dashes belong to the opener, and the comment counts as unterminated.
        auto end = text_.find(terminator, pos_ + opener);
        if (end == std::string_view::npos) {
            return core::fail(fmt::format("unterminated {} at byte {}", what, pos_));
        }
        pos_ = end + terminator.size();
        return {};
    }

    // "<!DOCTYPE ...>" with an optional internal subset in brackets, whose declarations may
    // hold quoted '>' characters.
    core::Status skip_doctype() {
        const std::size_t start = pos_;
        std::size_t i = pos_ + 2;
        int bracket_depth = 0;
        while (i < text_.size()) {
            char c = text_[i];
            if (c == '"' || c == '\'') {
                // Jumps over a quoted string whole, so brackets and `>` inside it do not count. A
                // quote that never closes leaves the loop for the error below.
                auto close = text_.find(c, i + 1);
                if (close == std::string_view::npos) break;
                i = close + 1;
                continue;
            }
            if (c == '[') ++bracket_depth;
            if (c == ']' && bracket_depth > 0) --bracket_depth;
            // Only a `>` outside the brackets ends the declaration. In `<!DOCTYPE svg [<!ENTITY a
            // "x>y">]>` the first is quoted, the second is met at depth 1, and the third, after
            // `]` has brought the depth back to 0, ends it.
            if (c == '>' && bracket_depth == 0) {
                pos_ = i + 1;
                return {};
            }
            ++i;
        }
        return core::fail(fmt::format("unterminated declaration at byte {}", start));
    }

    static bool is_name_end(char c) { return is_xml_space(c) || c == '/' || c == '>' || c == '='; }

    // Stops at a delimiter without consuming it and may return an empty name; the callers treat
    // that as malformed.
    std::string_view read_name() {
        std::size_t start = pos_;
        while (pos_ < text_.size() && !is_name_end(text_[pos_]) && text_[pos_] != '<' && text_[pos_] != '"' &&
               text_[pos_] != '\'') {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    void skip_space() {
        while (pos_ < text_.size() && is_xml_space(text_[pos_])) ++pos_;
    }

    core::Result<std::optional<Tag>> read_end_tag() {
        const std::size_t start = pos_;
        pos_ += 2;
        auto name = read_name();
        skip_space();
        if (name.empty() || pos_ >= text_.size() || text_[pos_] != '>') {
            return core::fail(fmt::format("malformed closing tag at byte {}", start));
        }
        ++pos_;
        if (open_.empty()) {
            return core::fail(fmt::format("unexpected closing tag `</{}>` at byte {}", name, start));
        }
        // Only the innermost open element may be closed, and its name must match exactly, case
        // included. This is what guarantees balanced start and end tags to the caller.
        if (open_.back() != name) {
            return core::fail(fmt::format("expecting `</{}>` found `</{}>` at byte {}", open_.back(), name, start));
        }
        open_.pop_back();
        return std::optional<Tag>(Tag{TagKind::End, name, {}});
    }

    core::Result<std::optional<Tag>> read_start_tag() {
        const std::size_t start = pos_;
        ++pos_;
        Tag tag;
        tag.name = read_name();
        if (tag.name.empty()) return core::fail(fmt::format("malformed tag at byte {}", start));
        while (true) {
            // Noted before the space is skipped, because only an attribute needs white space in
            // front of it; `>` and `/>` may follow directly. `<path d="a"fill="b">` is therefore
            // refused.
            const bool had_space = pos_ < text_.size() && is_xml_space(text_[pos_]);
            skip_space();
            if (pos_ >= text_.size()) return core::fail(fmt::format("unterminated tag `{}` at byte {}", tag.name, start));
            char c = text_[pos_];
            if (c == '>') {
                ++pos_;
                tag.kind = TagKind::Start;
                // Only a start tag is put on the stack. An empty-element tag has no closing tag,
                // so pushing it would make the next closing tag fail.
                open_.push_back(tag.name);
                return std::optional<Tag>(std::move(tag));
            }
            if (c == '/') {
                if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
                    pos_ += 2;
                    tag.kind = TagKind::Empty;
                    return std::optional<Tag>(std::move(tag));
                }
                return core::fail(fmt::format("malformed tag `{}` at byte {}", tag.name, start));
            }
            if (!had_space) {
                return core::fail(fmt::format("attributes of `{}` must be separated by white space at byte {}",
                                              tag.name, pos_));
            }
            TRY(read_attribute(tag));
        }
    }

    core::Status read_attribute(Tag& tag) {
        const std::size_t start = pos_;
        auto name = read_name();
        if (name.empty()) return core::fail(fmt::format("malformed attribute in `{}` at byte {}", tag.name, start));
        skip_space();
        if (pos_ >= text_.size() || text_[pos_] != '=') {
            return core::fail(fmt::format("attribute `{}` has no value at byte {}", name, start));
        }
        ++pos_;
        skip_space();
        if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) {
            return core::fail(fmt::format("value of attribute `{}` is not quoted at byte {}", name, pos_));
        }
        const char quote = text_[pos_];
        auto close = text_.find(quote, pos_ + 1);
        if (close == std::string_view::npos) {
            return core::fail(fmt::format("unterminated value of attribute `{}` at byte {}", name, pos_));
        }
        // The bytes strictly between the quotes: with quotes at 10 and 14 this takes 3 bytes from
        // 11. An empty value gives an empty view.
        auto value = text_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        for (const auto& existing : tag.attributes) {
            if (existing.name == name) {
                return core::fail(fmt::format("duplicate attribute `{}` in `{}` at byte {}", name, tag.name, start));
            }
        }
        tag.attributes.push_back(Attribute{name, value});
        return {};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    // Names of the elements opened and not yet closed, innermost last.
    std::vector<std::string_view> open_;
};

bool keep_attribute(const Attribute& attr) {
    const std::string key = ascii_lower(attr.name);
    // These refusals come before the list is consulted, so adding such a name to the list would
    // not let it through.
    if (key.starts_with("on")) return false;
    if (key == "href" || key == "xlink:href" || key == "style") return false;
    const std::string lowered_value = ascii_lower(attr.raw_value);
    if (lowered_value.find("javascript:") != std::string::npos || lowered_value.find("data:") != std::string::npos) {
        return false;
    }
    // Path data has a limit of its own; the size is counted in source bytes, with entities
    // unexpanded.
    const std::size_t limit = key == "d" ? kSvgMaxPathDataBytes : kSvgMaxAttributeBytes;
    if (attr.raw_value.size() > limit) return false;
    for (auto allowed : kAllowedAttributes) {
        if (key == allowed) return true;
    }
    return false;
}

// The writer: each tag on a line of its own, two spaces per level, no line break before the
// first tag nor after the last.
class SvgWriter {
public:
    // Writes the tag with its surviving attributes, names in their original case. A non-empty tag
    // deepens the indentation for what follows and needs a matching call to end().
    void start(const Tag& tag, bool empty) {
        line_break();
        out_ += '<';
        out_ += tag.name;
        for (const auto& attr : tag.attributes) {
            if (!keep_attribute(attr)) continue;
            out_ += ' ';
            out_ += attr.name;
            out_ += "=\"";
            // The value goes out as it came in; only a double quote (legal inside a value quoted
            // with ') would end the attribute early and must be escaped.
            for (char c : attr.raw_value) {
                if (c == '"')
                    out_ += "&quot;";
                else
                    out_ += c;
            }
            out_ += '"';
        }
        out_ += empty ? "/>" : ">";
        if (!empty) ++depth_;
        wrote_tag_ = true;
    }

    void end(std::string_view name) {
        // Lowered before the line break, so the closing tag lines up with its opening tag: `<svg>`
        // at no indent, `<path/>` at two spaces, `</svg>` at none again.
        if (depth_ > 0) --depth_;
        line_break();
        out_ += "</";
        out_ += name;
        out_ += '>';
        wrote_tag_ = true;
    }

    // Moves the text out, so this is the last call on a writer.
    std::string take() { return std::move(out_); }

private:
    void line_break() {
        if (!wrote_tag_) return;
        out_ += '\n';
        out_.append(depth_ * 2, ' ');
    }

    std::string out_;
    std::size_t depth_ = 0;
    bool wrote_tag_ = false;
};

// True for an empty text as well, which is what the writer yields when no element was kept.
bool only_white_space(std::string_view text) {
    for (char c : text) {
        if (!is_xml_space(c)) return false;
    }
    return true;
}

}  // namespace svg_sanitizer_detail

bool is_allowed_svg_element(std::string_view name) {
    for (auto allowed : svg_sanitizer_detail::kAllowedElements) {
        if (name == allowed) return true;
    }
    return false;
}

core::Result<SanitizedSvg> sanitize_svg_icon(std::string_view svg) {
    namespace d = svg_sanitizer_detail;
    // Checked first, so an oversized input costs no parsing.
    if (svg.size() > kSvgMaxInputBytes) {
        return core::fail(fmt::format(fmt::runtime(kSvgTooLargeText), svg.size(), kSvgMaxInputBytes));
    }
    d::SvgReader reader(svg);
    d::SvgWriter writer;
    // Number of open elements inside a dropped subtree, its root included; 0 means tags are being
    // written.
    std::size_t skip_depth = 0;
    while (true) {
        auto next = reader.next();
        if (!next) return core::fail(fmt::format(fmt::runtime(kSvgParseFailedText), next.error().message()));
        if (!*next) break;
        const d::Tag& tag = **next;
        switch (tag.kind) {
            case d::TagKind::Start:
                if (skip_depth > 0) {
                    // Nested start tags are counted whatever their name, so that the right closing
                    // tag ends the skip. For `<script><g></g></script>` the depth runs 1, 2, 1, 0,
                    // and the `g` is dropped although its name is listed.
                    ++skip_depth;
                } else if (!is_allowed_svg_element(tag.name)) {
                    skip_depth = 1;
                } else {
                    writer.start(tag, false);
                }
                break;
            case d::TagKind::End:
                if (skip_depth > 0) {
                    --skip_depth;
                } else if (is_allowed_svg_element(tag.name)) {
                    writer.end(tag.name);
                }
                break;
            case d::TagKind::Empty:
                // An empty-element tag never changes the skip depth, since no closing tag will
                // follow to undo it.
                if (skip_depth == 0 && is_allowed_svg_element(tag.name)) writer.start(tag, true);
                break;
        }
    }
    std::string out = writer.take();
    // Tests the output, not the input: invalid bytes in a dropped part do not matter, while those
    // in a kept value refuse the icon.
    if (!core::unicode::is_valid_utf8(out)) {
        return core::fail(fmt::format(fmt::runtime(kSvgUtf8FailedText), "invalid UTF-8 sequence in output"));
    }
    if (d::only_white_space(out)) return core::fail(std::string(kSvgNoOutputText));
    // Must run before the text is moved into the result. The hash covers the rewritten markup, so
    // inputs that differ only in dropped parts share it.
    auto hash = core::sha256_hex(out);
    return SanitizedSvg{std::move(out), std::move(hash)};
}

}  // namespace kestrune::security
