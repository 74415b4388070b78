// The tray on the desktop's notification area (ayatana app-indicator: a StatusNotifierItem with
// its menu over dbusmenu, or an X11 system-tray icon where only that host exists).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "desktop/tray/tray_backend.hpp"

namespace kestrune::desktop {

// `loop_gone` turns true once the window's event loop has ended. Null (and the reason in
// `why_none`) when the build has no app-indicator library.
std::unique_ptr<TrayBackend> make_gtk_tray_backend(std::shared_ptr<const std::atomic<bool>> loop_gone,
                                                   std::string* why_none);

}  // namespace kestrune::desktop
