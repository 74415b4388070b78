// Where the local-model services report progress and status changes: an event name and its
// serialised JSON payload. The application forwards them to its event stream; an empty sink (some
// tests) drops them.
#pragma once

#include <functional>
#include <string_view>

namespace kestrune::local_models {

using ProgressSink = std::function<void(std::string_view event, std::string_view payload_json)>;

}  // namespace kestrune::local_models
