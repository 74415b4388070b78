// The session commands over a benchmark's store, registered as the application registers them and
// called as the page calls them, one reply at a time.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "db/pool.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/state.hpp"

namespace kestrune::bench {

struct SessionCommands {
    desktop::AppState state;
    desktop::EventBus events;
    desktop::Dispatcher dispatcher{state, *state.local_pin, events};

    explicit SessionCommands(std::shared_ptr<db::Pool> pool) {
        state.pool = std::move(pool);
        desktop::register_sessions(dispatcher);
    }
    ~SessionCommands() { dispatcher.shutdown(std::chrono::seconds(30)); }

    desktop::CommandReply call(const std::string& name, const nlohmann::json& args) {
        std::promise<desktop::CommandReply> promise;
        auto future = promise.get_future();
        dispatcher.dispatch(name, desktop::Invocation{args.dump(), true},
                            [&promise](desktop::CommandReply r) { promise.set_value(std::move(r)); });
        return future.get();
    }
};

}  // namespace kestrune::bench
