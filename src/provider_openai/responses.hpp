// The request body of an OpenAI-compatible responses-API call: the system prompt as
// "instructions", the conversation as a list of input items (role messages with typed content,
// function calls and their outputs), and the model's request overrides.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "provider/chat_request.hpp"

namespace kestrune::provider_openai {

// The JSON body of a responses call ("stream" set to `stream`). Never fails. The request's
// temperature is not sent (only an override can add one).
nlohmann::json build_responses_body(const provider::ChatRequest& request, bool stream);

// How a media part is shown as text inside an assistant message of the responses input, e.g.
// `ImageUrl { url: "https://x/a.png", detail: None }`. Nothing reads it back.
std::string media_part_rendering(const provider::ContentPart& part);

}  // namespace kestrune::provider_openai
