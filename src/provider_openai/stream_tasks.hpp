// The decoding tasks of a streamed call that got a success status: they read the answer body as
// server-sent events and send the provider-neutral events made from it into the call's channel
// (Start is already in it). Each runs alone on the runtime and reaches its caller only through the
// channel and the token; a slow reader slows it down, a vanished reader does not stop it.
#pragma once

#include "core/cancel.hpp"
#include "core/http.hpp"
#include "provider/event_stream.hpp"

namespace kestrune::provider_openai {

// Chat completions: one chunk per event, until "[DONE]" or the end of the body; a body that held
// no chunk is read as one plain JSON answer. Tool-call fragments are gathered per call by their
// index and completed, in the order first seen, when a choice finishes with "tool_calls".
void chat_completions_stream_task(core::http::Response& response, provider::StreamSender& sender,
                                  const core::CancellationToken& token);

// Responses API: events tagged by "type", read to the end of the body (also after
// "response.completed" and provider error events); function calls are keyed by their item id.
void responses_stream_task(core::http::Response& response, provider::StreamSender& sender,
                           const core::CancellationToken& token);

// The text of a provider error event that carries no message of its own.
inline constexpr const char* kResponsesFailedText = "Responses request failed";
// The error of a stream whose choice finished with "error" and that sent no error object.
inline constexpr const char* kFinishedWithErrorText = "the provider ended the answer with an error";
// The item id of function-call events that name none.
inline constexpr const char* kResponsesToolItemId = "response_tool";

}  // namespace kestrune::provider_openai
