// Publishing session events to the user interface ("session-event" on the event bus); turn and
// task events also ask the tray to rebuild its recent-sessions menu.
#pragma once

#include <string_view>

#include "agent/session_event.hpp"

namespace kestrune::desktop {

class EventBus;
class TrayRefresher;

inline constexpr std::string_view kSessionEventName = "session-event";

// Broadcasts one event as "session-event" (the compact JSON object, keys in the kind's order) to
// every open event stream.
void publish_session_event(EventBus& events, const agent::SessionEvent& event);

// The sink of a sent message's turn: the seven turn and task kinds first ask `tray` for a refresh,
// then every event is published. Runs on the producer's thread and takes no lock of its own.
agent::SessionEventSink make_send_session_sink(EventBus& events, TrayRefresher& tray);

}  // namespace kestrune::desktop
