// Command arguments: the declared argument list of a command (camelCase keys with their kinds)
// and the decoded argument object a body reads. Decoding checks every declared key before the
// body runs, so a body's typed reads cannot fail.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace kestrune::core::json {
struct TypeShape;
}

namespace kestrune::desktop {

enum class ArgKind {
    text,
    opt_text,
    boolean,
    opt_boolean,
    u16,
    opt_u16,
    u32,
    opt_u32,
    opt_u64,
    opt_i64,
    opt_number,
    text_list,
    opt_text_list,
    json,
    record,
    opt_record,
    record_list,
};

// The kind's name as the command table writes it ("text", "u32?", "text_list", "record?"...).
std::string_view arg_kind_name(ArgKind kind);
bool arg_kind_is_optional(ArgKind kind);

// Turns one JSON value into a record; the error text is the decoder's detail.
using RecordDecoder = std::function<core::Result<std::any>(const nlohmann::json&)>;

struct ArgSpec {
    std::string key;
    ArgKind kind = ArgKind::text;
    // Records only: the record's name (for the table), its decoder and its declared form (for the
    // contract the page is built against).
    std::string record_name;
    RecordDecoder decode;
    const core::json::TypeShape* shape = nullptr;

    static ArgSpec of(std::string key, ArgKind kind) { return ArgSpec{std::move(key), kind, {}, {}, nullptr}; }
    static ArgSpec record(std::string key, std::string name, RecordDecoder decode, const core::json::TypeShape& shape,
                          ArgKind kind = ArgKind::record) {
        return ArgSpec{std::move(key), kind, std::move(name), std::move(decode), &shape};
    }
};

// The request body as the bridge received it.
struct Invocation {
    std::string body;
    // False when the caller sent raw bytes instead of JSON.
    bool is_json = true;
};

class Args {
public:
    Args();
    ~Args();
    Args(Args&&) noexcept;
    Args& operator=(Args&&) noexcept;

    // Decodes `object` against the declared arguments of `command`. The error is the whole
    // command failure text ("invalid args `key` for command `name`: detail").
    static core::Result<Args> decode(std::string_view command, const std::vector<ArgSpec>& specs,
                                     const Invocation& invocation);
    static core::Result<Args> decode_value(std::string_view command, const std::vector<ArgSpec>& specs,
                                           nlohmann::json object);

    const std::string& text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_boolean(std::string_view key) const;
    uint16_t u16(std::string_view key) const;
    std::optional<uint16_t> opt_u16(std::string_view key) const;
    uint32_t u32(std::string_view key) const;
    std::optional<uint32_t> opt_u32(std::string_view key) const;
    std::optional<uint64_t> opt_u64(std::string_view key) const;
    std::optional<int64_t> opt_i64(std::string_view key) const;
    std::optional<double> opt_number(std::string_view key) const;
    std::vector<std::string> text_list(std::string_view key) const;
    std::optional<std::vector<std::string>> opt_text_list(std::string_view key) const;
    // A JSON argument (null when sent as null).
    const nlohmann::json& json(std::string_view key) const;
    // Whether the key was present and not null.
    bool has(std::string_view key) const;

    template <class T>
    const T& record(std::string_view key) const {
        return std::any_cast<const T&>(records_.at(std::string(key)));
    }
    template <class T>
    const T* opt_record(std::string_view key) const {
        auto it = records_.find(std::string(key));
        return it == records_.end() ? nullptr : &std::any_cast<const T&>(it->second);
    }
    template <class T>
    const std::vector<T>& record_list(std::string_view key) const {
        return std::any_cast<const std::vector<T>&>(records_.at(std::string(key)));
    }

private:
    std::unique_ptr<nlohmann::json> object_;
    std::map<std::string, std::any> records_;
};

// Names and titles are listed in replies again and again: one pasted document in a title would
// weigh on every later list. Members named "name", "display_name"/"displayName" and "title", among
// the arguments or inside a record argument, are refused above these lengths (in characters).
inline constexpr std::size_t kMaxNameChars = 256;
inline constexpr std::size_t kMaxTitleChars = 500;
// "{key} is too long ({chars} characters; at most {max_chars})"
std::string label_too_long_text(std::string_view key, std::size_t chars, std::size_t max_chars);

// A body that is not JSON at all: "invalid JSON body: " and the reader's text with its line and
// column.
inline constexpr std::string_view kInvalidJsonBodyText = "invalid JSON body: ";

// The failure text of an argument: "invalid args `key` for command `command`: detail".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);
// The same refusal as a failed result, carrying its code, the command and the key.
std::unexpected<core::Error> invalid_args(std::string_view key, std::string_view command, std::string_view detail);
// The decoding step's detail texts.
std::string missing_key_detail(std::string_view command, std::string_view key);
std::string bytes_payload_detail(std::string_view command, std::string_view key);

// An id argument in the form the store keeps ids (lower-case, hyphenated); a refused text fails
// with the id parser's message.
core::Result<std::string> parse_id(std::string_view text);

}  // namespace kestrune::desktop
