// fuzz-libs: kestrune::provider
// Decodes arbitrary text as a content part, a list of parts and a model message; whatever
// decodes must encode and decode back to the same value.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "provider/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace kp = kestrune::provider;

    if (auto part = kp::content_part_from_text(text)) {
        auto back = kp::content_part_from_json(kp::content_part_to_json(*part));
        if (!back || !(*back == *part)) std::abort();
    }
    if (auto parts = kp::content_parts_from_text(text)) {
        auto back = kp::content_parts_from_json(kp::content_parts_to_json(*parts));
        if (!back || !(*back == *parts)) std::abort();
    }
    if (auto message = kp::model_message_from_text(text)) {
        auto back = kp::model_message_from_json(kp::model_message_to_json(*message));
        if (!back || !(*back == *message)) std::abort();
    }
    return 0;
}
