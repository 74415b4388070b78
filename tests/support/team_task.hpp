// A task of a stored session's root thread, titled "T <id>", for the tests that fill a team's
// graph; each test sets the rest.
#pragma once

#include <string>
#include <utility>

#include "db/repository/session.hpp"
#include "db/repository/task.hpp"

namespace kestrune::test {

inline db::AgentTask root_thread_task(const db::Session& session, std::string id, std::string description) {
    db::AgentTask task;
    task.id = std::move(id);
    task.session_id = session.id;
    task.creator_thread_id = *session.root_thread_id;
    task.title = "T " + task.id;
    task.description = std::move(description);
    return task;
}

}  // namespace kestrune::test
