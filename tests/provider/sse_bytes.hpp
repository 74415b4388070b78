// Bytes to text to events, as a stream decoding task does it: the UTF-8 decoder in front of the
// SSE decoder, each chunk fed as it comes and both finished at the end.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "provider/sse.hpp"

namespace kestrune::test {

inline std::vector<provider::SseEvent> decode_sse_bytes(const std::vector<std::string_view>& chunks) {
    provider::Utf8StreamDecoder utf8;
    provider::SseDecoder decoder;
    std::vector<provider::SseEvent> out;
    for (auto c : chunks) decoder.feed_into(utf8.decode(c), out);
    decoder.feed_into(utf8.finish(), out);
    if (auto last = decoder.finish()) out.push_back(std::move(*last));
    return out;
}

}  // namespace kestrune::test
