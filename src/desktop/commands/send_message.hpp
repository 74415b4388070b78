// send_message: one user message to a thread, answered by one agent turn. The command decodes
// the message and hands it to the agent's message turn (set-up, busy register, run under its
// deadline) with the application's store, event sink, gates, artifacts, tool engine and running
// turns; it replies null when the turn has ended, or the failure's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/approvals.hpp"
#include "agent/runtime.hpp"
#include "agent/turn_plan.hpp"
#include "core/record.hpp"
#include "provider/message.hpp"

namespace kestrune::desktop {

class Dispatcher;
struct AppState;

// The "input" of send_message; members not listed are ignored.
struct SendMessageInput {
    std::string session_id;
    std::string thread_id;
    std::string content;
    std::optional<std::string> model_id;
    std::optional<std::string> workspace_path;
    std::vector<provider::ContentPart> parts;
    std::optional<std::string> collaboration_pool_id;
};
KESTRUNE_RECORD(SendMessageInput)

struct SendMessageOptions {
    // The whole turn's deadline; tests shorten it.
    uint64_t timeout_ms = agent::kSendTurnTimeoutMs;
    // How the tool phase polls a pending approval (used when the shared engine is first made).
    agent::ApprovalWaitOptions approval_wait{};
    // The pause between retries of a turn's model calls and of delegated specialists; tests
    // record the waits instead of sleeping. Null: the token's cancellable sleep.
    agent::RetrySleeper retry_sleeper;
};

// Registers send_message.
void register_send_message(Dispatcher& dispatcher, SendMessageOptions options = {});

}  // namespace kestrune::desktop
