// The request body of an OpenAI-compatible chat-completions call, built from the provider-neutral
// ChatRequest, and the steps it shares with the responses body: the model's request overrides
// and the audio format names of the wire.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "provider/chat_request.hpp"

namespace kestrune::provider_openai {

// The JSON body of a chat-completions call ("stream" set to `stream`). Never fails: content the
// protocol cannot carry as such is sent as text.
nlohmann::json build_chat_completions_body(const provider::ChatRequest& request, bool stream);

// Applies the "request_overrides" object of the request's model_config to `body`: each member
// replaces the body's member wholesale, except "model", "messages", "input" and "stream", which a
// model's settings may never change. Anything but an object of overrides changes nothing.
void merge_request_overrides(nlohmann::json& body, const provider::ChatRequest& request);

// "audio/mpeg", "audio/mp3" → "mp3"; "audio/mp4", "audio/m4a" → "mp4"; anything else → "wav".
std::string_view audio_input_format(const std::optional<std::string>& mime_type);

// Compact JSON text of tool-call arguments (members in ascending name order, no blanks).
std::string compact_json_text(const nlohmann::json& value);

}  // namespace kestrune::provider_openai
