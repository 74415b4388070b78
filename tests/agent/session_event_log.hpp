// The session events a turn publishes, in their JSON form, collected from its sink (which may be
// called from any thread) for a test to read back.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/session_event.hpp"

namespace kestrune::agent::test_support {

class SessionEventLog {
public:
    // A sink that records every event into this log; the log must outlive it.
    SessionEventSink sink() {
        return make_session_event_sink([this](const SessionEvent& e) {
            std::lock_guard lock(mu_);
            events_.push_back(session_event_json(e));
        });
    }
    // The events of one "type", oldest first.
    std::vector<nlohmann::ordered_json> of(std::string_view type) const {
        std::lock_guard lock(mu_);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : events_)
            if (e["type"] == type) out.push_back(e);
        return out;
    }
    // Every event's "type", oldest first.
    std::vector<std::string> types() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e["type"].get<std::string>());
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<nlohmann::ordered_json> events_;
};

}  // namespace kestrune::agent::test_support
