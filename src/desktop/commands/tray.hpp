// The tray commands: get_tray_status ({"available": flag}) and refresh_tray_menu, which refills
// the tray's recent sessions at once and answers null or the refresh's error text.
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_tray(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
