// The configuration commands of the settings screen: get_user_config, update_user_config and
// open_config_file.
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_config(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
