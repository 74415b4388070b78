#include "provider/sse.hpp"

#include <charconv>
#include <cstring>

#include "core/unicode.hpp"

namespace kestrune::provider {

namespace sse_detail {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Removes one carriage return at the end of a line (only a direct parse_sse_event call can
// still have one; the decoder has normalised line ends already).
std::string_view sse_strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace sse_detail

namespace sse_detail {

// The fields of one block that outlive it: the last "id" and "retry" values, when given.
struct SseBlockState {
    std::optional<std::string> id;
    std::optional<uint64_t> retry_ms;
};

std::optional<SseEvent> sse_parse_block(std::string_view block, SseBlockState* state) {
    std::optional<std::string> event_name;
    std::string data;
    bool has_data = false;

    auto handle_line = [&](std::string_view line) {
        line = sse_strip_cr(line);
        if (line.empty() || line.front() == ':') return;
        std::string_view field = line;
        std::string_view value;
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            field = line.substr(0, colon);
            value = line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        }
        if (field == "data") {
            if (has_data) data.push_back('\n');
            data.append(value);
            has_data = true;
        } else if (field == "event") {
            event_name = std::string(value);
        } else if (state != nullptr && field == "id") {
            // An id holding NUL is ignored, as browsers do.
            if (value.find('\0') == std::string_view::npos) state->id = std::string(value);
        } else if (state != nullptr && field == "retry") {
            uint64_t ms = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
            if (!value.empty() && ec == std::errc() && end == value.data() + value.size()) state->retry_ms = ms;
        }
    };

    std::size_t start = 0;
    while (start < block.size()) {
        auto lf = block.find('\n', start);
        if (lf == std::string_view::npos) {
            handle_line(block.substr(start));
            break;
        }
        handle_line(block.substr(start, lf - start));
        start = lf + 1;
    }

    if (!has_data && !event_name) return std::nullopt;
    return SseEvent{std::move(event_name), std::move(data)};
}

}  // namespace sse_detail

std::optional<SseEvent> parse_sse_event(std::string_view block) { return sse_detail::sse_parse_block(block, nullptr); }

void SseDecoder::take_block(std::string_view block, std::vector<SseEvent>& out) {
    sse_detail::SseBlockState state;
    auto ev = sse_detail::sse_parse_block(block, &state);
    // An empty id resets the last one: a reconnect then names none.
    if (state.id) last_event_id_ = state.id->empty() ? std::nullopt : std::move(state.id);
    if (state.retry_ms) retry_ms_ = state.retry_ms;
    if (ev) out.push_back(std::move(*ev));
}

std::vector<SseEvent> SseDecoder::feed(std::string_view piece) {
    std::vector<SseEvent> out;
    feed_into(piece, out);
    return out;
}

void SseDecoder::feed_into(std::string_view piece, std::vector<SseEvent>& out) {
    // An empty piece (a chunk that held only the start of a character) changes nothing: above
    // all it must not settle a pending CR, whose LF may still open the next piece.
    if (piece.empty()) return;
    if (pending_cr_) {
        // A CR ended the previous piece: it was a line end on its own, or the first half of a
        // CRLF whose LF opens this piece. Either way it is one line end.
        pending_cr_ = false;
        buffer_.push_back('\n');
        if (!piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
    }
    bool ends_with_cr = !piece.empty() && piece.back() == '\r';
    if (ends_with_cr) {
        piece.remove_suffix(1);
        pending_cr_ = true;
    }

    // Normalise CRLF and lone CR to LF while appending.
    buffer_.reserve(buffer_.size() + piece.size());
    std::size_t i = 0;
    while (i < piece.size()) {
        const void* cr = std::memchr(piece.data() + i, '\r', piece.size() - i);
        if (cr == nullptr) {
            buffer_.append(piece.substr(i));
            break;
        }
        std::size_t at = static_cast<const char*>(cr) - piece.data();
        buffer_.append(piece.substr(i, at - i));
        buffer_.push_back('\n');
        i = at + 1;
        if (i < piece.size() && piece[i] == '\n') ++i;
    }

    extract_events(out);
}

void SseDecoder::extract_events(std::vector<SseEvent>& out) {
    std::size_t consumed = 0;
    // The pair may straddle the old end of the buffer: look one byte back.
    std::size_t search = scan_from_ > consumed ? scan_from_ - 1 : consumed;
    std::string_view view(buffer_);
    while (true) {
        auto pos = view.find("\n\n", search);
        if (pos == std::string_view::npos) break;
        take_block(view.substr(consumed, pos + 2 - consumed), out);
        consumed = pos + 2;
        search = consumed;
    }
    if (consumed > 0) buffer_.erase(0, consumed);
    scan_from_ = buffer_.size();
}

std::optional<SseEvent> SseDecoder::finish() {
    if (pending_cr_) {
        pending_cr_ = false;
        buffer_.push_back('\n');
    }
    std::string block = std::move(buffer_);
    buffer_.clear();
    scan_from_ = 0;
    std::vector<SseEvent> out;
    take_block(block, out);
    if (out.empty()) return std::nullopt;
    return std::move(out.front());
}

std::string Utf8StreamDecoder::decode(std::string_view bytes) {
    std::string out;
    decode_into(bytes, out);
    return out;
}

void Utf8StreamDecoder::decode_into(std::string_view bytes, std::string& out) {
    out.reserve(out.size() + bytes.size() + pending_len_);
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (needed_ > 0) {
            if (b >= lower_ && b <= upper_) {
                pending_[pending_len_++] = b;
                lower_ = 0x80;
                upper_ = 0xBF;
                ++i;
                if (--needed_ == 0) {
                    out.append(reinterpret_cast<const char*>(pending_), pending_len_);
                    pending_len_ = 0;
                }
                continue;
            }
            // The character broke off: what was read of it is one maximal invalid subpart; the
            // current byte starts afresh.
            out.append(sse_detail::kReplacement);
            pending_len_ = 0;
            needed_ = 0;
            lower_ = 0x80;
            upper_ = 0xBF;
            continue;
        }
        if (b < 0x80) {
            // Copy a run of ASCII at once.
            std::size_t j = i + 1;
            while (j < n && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
            out.append(bytes.substr(i, j - i));
            i = j;
            continue;
        }
        ++i;
        if (b >= 0xC2 && b <= 0xDF) {
            needed_ = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            needed_ = 2;
            if (b == 0xE0) lower_ = 0xA0;
            if (b == 0xED) upper_ = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            needed_ = 3;
            if (b == 0xF0) lower_ = 0x90;
            if (b == 0xF4) upper_ = 0x8F;
        } else {
            out.append(sse_detail::kReplacement);
            continue;
        }
        pending_[0] = b;
        pending_len_ = 1;
    }
}

std::string Utf8StreamDecoder::finish() {
    std::string out;
    if (needed_ > 0) out.append(sse_detail::kReplacement);
    pending_len_ = 0;
    needed_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
    return out;
}

std::string no_sse_event_error(std::string_view body_start) {
    std::string out = "stream ended without any parseable SSE event; body starts with: ";
    out.append(body_start);
    return out;
}

ProviderCallError no_sse_event_parse_error(std::string_view body_copy) {
    std::string_view trimmed = core::unicode::trim_unicode(body_copy);
    return ProviderCallError::parse(no_sse_event_error(core::unicode::truncate_chars(trimmed, 300)));
}

}  // namespace kestrune::provider
