#include "desktop/session_events.hpp"

#include "desktop/event_bus.hpp"
#include "desktop/tray_refresher.hpp"

namespace kestrune::desktop {

void publish_session_event(EventBus& events, const agent::SessionEvent& event) {
    events.emit_serialized(kSessionEventName, agent::session_event_text(event));
}

agent::SessionEventSink make_send_session_sink(EventBus& events, TrayRefresher& tray) {
    return agent::make_session_event_sink([&events, &tray](agent::SessionEvent event) {
        if (agent::requests_tray_refresh(event)) tray.request();
        // A lost event must never disturb the turn that produced it.
        try {
            publish_session_event(events, event);
        } catch (...) {
        }
    });
}

}  // namespace kestrune::desktop
