// delegate_task: hands a task text to another agent outside any model turn and answers the
// agent's final text once its run in a new child thread of the parent thread has ended.
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_delegate(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
