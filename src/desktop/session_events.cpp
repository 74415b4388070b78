#include "desktop/session_events.hpp"

#include <memory>
#include <string>

#include "core/json.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/tray_refresher.hpp"

namespace kestrune::desktop {

namespace {

// The parts of a streamed delta's event, rebuilt only when the item changes: on a turn's thread
// consecutive deltas almost always belong to one item, so a delta costs one escape of its text.
template <class Delta>
std::shared_ptr<const JoinParts> delta_parts(std::string_view type, const Delta& d) {
    struct Last {
        std::string type, session_id, thread_id, turn_id, item_id;
        std::shared_ptr<const JoinParts> parts;
    };
    thread_local Last last;
    if (last.parts && last.type == type && last.item_id == d.item_id && last.turn_id == d.turn_id &&
        last.thread_id == d.thread_id && last.session_id == d.session_id)
        return last.parts;
    auto parts = std::make_shared<JoinParts>();
    std::string& head = parts->head;
    const auto member = [&head](std::string_view key, std::string_view value) {
        head += '"';
        head += key;
        head += "\":\"";
        core::json::append_string_body(head, value);
        head += "\",";
    };
    head = "{\"event\":\"";
    core::json::append_string_body(head, kSessionEventName);
    head += "\",\"payload\":{";
    member("type", type);
    member("session_id", d.session_id);
    member("thread_id", d.thread_id);
    member("turn_id", d.turn_id);
    member("item_id", d.item_id);
    head += "\"text\":\"";
    parts->tail = "\"}}";
    last = Last{std::string(type), d.session_id, d.thread_id, d.turn_id, d.item_id, parts};
    return last.parts;
}

template <class Delta>
void publish_delta(EventBus& events, std::string_view type, const Delta& d) {
    std::string body;
    body.reserve(d.text.size() + 8);
    core::json::append_string_body(body, d.text);
    events.emit_joinable(delta_parts(type, d), body);
}

}  // namespace

void publish_session_event(EventBus& events, const agent::SessionEvent& event) {
    // The two streamed kinds go straight to their wire form, joinable per listener; the text is
    // the same as the JSON writer gives the others (type first, then the kind's fields in order).
    const auto type = agent::session_event_type(event);
    if (const auto* d = std::get_if<agent::event::TextDelta>(&event)) return publish_delta(events, type, *d);
    if (const auto* d = std::get_if<agent::event::ThinkingDelta>(&event)) return publish_delta(events, type, *d);
    events.emit_serialized(kSessionEventName, agent::session_event_text(event));
}

agent::SessionEventSink make_send_session_sink(EventBus& events, TrayRefresher& tray) {
    return agent::make_session_event_sink([&events, &tray](const agent::SessionEvent& event) {
        if (agent::requests_tray_refresh(event)) tray.request();
        // A lost event must never disturb the turn that produced it.
        try {
            publish_session_event(events, event);
        } catch (...) {
        }
    });
}

}  // namespace kestrune::desktop
