// The exact secret values one call knows (a provider's API key and the values of the headers it
// sends; an MCP server's header and environment values, as written and as expanded), and the one
// way an error text passes them: every occurrence is masked before the text is stored, logged or
// shown. A peer that echoes what it was sent (a 401 body repeating the key, a server repeating its
// request headers) then shows nothing of it, whatever the secret looks like.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::security {

// An error text that has passed the known secrets (and the marker redaction). Only
// KnownSecrets::mask makes one.
class MaskedText {
public:
    const std::string& str() const& { return text_; }
    std::string str() && { return std::move(text_); }

private:
    friend class KnownSecrets;
    explicit MaskedText(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

class KnownSecrets {
public:
    // Values shorter than this are not masked: a header value "1" or "on" is no secret, and
    // masking it would eat digits and words of every text.
    static constexpr std::size_t kMinBytes = 4;

    // Adds a value (surrounding white space is ignored). It is known in every spelling a peer may
    // echo it in: inside a JSON document (short escapes such as "\/", "\u" escapes in either hex
    // case, surrogate pairs), percent-encoded in a URL, form-encoded with "+" for a space, or a
    // mixture of these.
    void add(std::string_view value);
    bool empty() const { return values_.empty(); }

    // Every occurrence of a known value replaced by the full mask, then redact_text.
    MaskedText mask(std::string_view text) const;

private:
    std::vector<std::string> values_;  // longest first, so a value inside another goes with it
};

}  // namespace kestrune::security
