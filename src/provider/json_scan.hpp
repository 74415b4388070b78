// JsonScan: a forward reader of JSON text for the small, fixed-shape chunks a stream sends once per
// delta, reading the members it is asked for straight into strings without building a document.
// It refuses (returns false) anything it is not sure to read exactly as the full parser would:
// escapes in member names, numbers other than plain integers, invalid UTF-8, surrogate escapes
// that do not pair, and anything malformed. Callers then take the full decoder, so a refusal only
// costs time, never changes an answer or an error text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::provider {

class JsonScan {
public:
    explicit JsonScan(std::string_view text) : text_(text) {}

    // Skips white space; true when the next character is `c` (which is then consumed).
    bool take(char c);
    // Skips white space; the next character without consuming it ('\0' at the end).
    char peek();
    // A member name (without escapes) and the ':' after it.
    bool key(std::string_view& out);
    // A string value, its escapes decoded, into `out`.
    bool string(std::string& out);
    // Skips a string, a plain integer, true, false or null (not an object or array).
    bool skip_scalar();
    // `null` when it is next (consumed).
    bool take_null();
    // Only white space is left.
    bool at_end();

private:
    void skip_space();
    bool hex4(unsigned& out);

    std::string_view text_;
    std::size_t at_ = 0;
};

// The names of one object's members, to refuse a duplicate as the strict decoder does.
class JsonSeenKeys {
public:
    // False when `key` was seen before (or when more members came than this reader keeps).
    bool add(std::string_view key);

private:
    std::string_view keys_[16];
    std::size_t count_ = 0;
};

}  // namespace kestrune::provider
