// UUIDs: version 7 generation (time-ordered, monotonic within the process) and parsing of the
// four usual text forms with the parser's own error texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::core {

// A new version 7 UUID in lower-case hyphenated form. Ids made by one process sort (as text) in
// the order they were made, also within one millisecond.
std::string new_uuid_v7();

// Parses the hyphenated form, 32 hex digits, the braced form "{...}" and "urn:uuid:..." (hex
// digits in either case) and gives the lower-case hyphenated form. Errors use the parser's texts:
// "invalid character: found `{}` at {}" (1-based position), "invalid length: found {}",
// "invalid length: expected 16 bytes, found {}", "invalid group count: expected 5, found {}",
// "invalid group length in group {}: expected {}, found {}", "non-UTF8 input",
// "failed to parse a UUID".
Result<std::string> parse_uuid(std::string_view text);

// Text of the wrapper used when a JSON member holds a string that is not a UUID.
inline constexpr std::string_view kUuidParsingFailed = "UUID parsing failed: ";

// Where ids come from; tests inject a deterministic one.
class IdGenerator {
public:
    virtual ~IdGenerator() = default;
    virtual std::string next_id() = 0;
};

// The process-wide generator: new_uuid_v7().
IdGenerator& default_ids();

// Deterministic ids for tests: version-7-shaped UUIDs whose timestamp is `base_ms` and whose
// remaining bits count up from `seed`: 00000000-0000-7000-8000-000000000001, ... (sorted in the
// order they are made). Thread-safe.
class SequentialIds : public IdGenerator {
public:
    explicit SequentialIds(uint64_t base_ms = 0, uint64_t seed = 1);
    std::string next_id() override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kestrune::core
