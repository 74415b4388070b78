// fuzz-libs: kestrune::provider
// Feeds arbitrary bytes through the body decoding path of a streamed model answer (UTF-8 chunk
// decoding, then the event decoder) and checks that cutting the body into pieces at positions
// taken from the input gives exactly the events of the uncut body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "provider/sse.hpp"

namespace {

std::vector<kestrune::provider::SseEvent> fuzz_sse_decode(const std::vector<std::string_view>& chunks) {
    kestrune::provider::Utf8StreamDecoder utf8;
    kestrune::provider::SseDecoder decoder;
    std::vector<kestrune::provider::SseEvent> out;
    for (auto chunk : chunks) decoder.feed_into(utf8.decode(chunk), out);
    decoder.feed_into(utf8.finish(), out);
    if (auto last = decoder.finish()) out.push_back(std::move(*last));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte seeds the cut positions; the rest is the body.
    uint32_t seed = data[0];
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

    auto whole = fuzz_sse_decode({body});

    std::vector<std::string_view> chunks;
    size_t at = 0;
    while (at < body.size()) {
        seed = seed * 1103515245u + 12345u;
        size_t len = (seed >> 16) % 9;  // pieces of 0 to 8 bytes, empty ones included
        len = std::min(len, body.size() - at);
        chunks.push_back(body.substr(at, len));
        at += len;
    }
    if (fuzz_sse_decode(chunks) != whole) std::abort();

    // Reading a block directly must never fail either.
    (void)kestrune::provider::parse_sse_event(body);
    return 0;
}
