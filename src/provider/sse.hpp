// Server-sent-event decoding of streamed model answers: Utf8StreamDecoder turns body chunks into
// text (a character split between chunks arrives whole), SseDecoder turns that text into events
// however it was cut, and SseBodyCopy keeps the start of the body for the error of a body that
// held no event at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider_error.hpp"

namespace kestrune::provider {

// One event: the value of its last "event" field (absent when it had none) and its "data"
// fields joined with line feeds.
struct SseEvent {
    std::optional<std::string> event;
    std::string data;

    bool operator==(const SseEvent&) const = default;
};

// Reads one event block; nothing when the block has neither a "data" nor an "event" field.
// Comment lines and other fields are skipped; the decoder below keeps "id" and "retry".
std::optional<SseEvent> parse_sse_event(std::string_view block);

// Incremental decoder of one body. Feed the body's text in arrival order; each call returns the
// events its piece completed. Line ends may be LF, CRLF or a lone CR, also split across pieces.
class SseDecoder {
public:
    std::vector<SseEvent> feed(std::string_view piece);
    // Same, appending to `out` (saves an allocation per chunk on hot paths).
    void feed_into(std::string_view piece, std::vector<SseEvent>& out);
    // Called once the body has ended: the event held in the unfinished rest, if any.
    std::optional<SseEvent> finish();

    // The last "id" value read so far, from any block (also one without data, such as the
    // priming event a resumable stream opens with); what a reconnect sends as Last-Event-ID.
    const std::optional<std::string>& last_event_id() const { return last_event_id_; }
    // The last "retry" value (milliseconds) read so far.
    std::optional<uint64_t> retry_ms() const { return retry_ms_; }

private:
    void extract_events(std::vector<SseEvent>& out);
    void take_block(std::string_view block, std::vector<SseEvent>& out);

    std::string buffer_;
    // Where the search for the next blank line resumes (everything before has no "\n\n").
    std::size_t scan_from_ = 0;
    bool pending_cr_ = false;
    std::optional<std::string> last_event_id_;
    std::optional<uint64_t> retry_ms_;
};

// Turns a byte stream into UTF-8 text chunk by chunk: the bytes of a character split between two
// chunks are held back until the next chunk completes them; invalid sequences become U+FFFD
// (one per maximal invalid subpart, as lossy UTF-8 readers do).
class Utf8StreamDecoder {
public:
    std::string decode(std::string_view bytes);
    // Appends the text of `bytes` to `out`.
    void decode_into(std::string_view bytes, std::string& out);
    // The body ended: an incomplete character held back becomes U+FFFD.
    std::string finish();

private:
    unsigned char pending_[4] = {};
    int pending_len_ = 0;                        // bytes of an incomplete character held back
    int needed_ = 0;                             // continuation bytes still expected
    unsigned char lower_ = 0x80, upper_ = 0xBF;  // allowed range of the next continuation byte
};

// The start of a streamed body kept for diagnosis: a piece is appended while the copy holds at
// most 524287 bytes, so the copy stops growing once it has passed that size.
class SseBodyCopy {
public:
    static constexpr std::size_t kKeepLimit = 0x7FFFF;

    void append(std::string_view piece) {
        if (text_.size() <= kKeepLimit) text_.append(piece);
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// "stream ended without any parseable SSE event; body starts with: {}".
std::string no_sse_event_error(std::string_view body_start);

// The Parse error that ends a stream whose whole body yielded no event: the body copy is trimmed
// of white space at both ends and its first 300 characters fill the text above.
ProviderCallError no_sse_event_parse_error(std::string_view body_copy);

}  // namespace kestrune::provider
