#include "desktop/tray/tray.hpp"

extern "C" const char kestrune_window_icon_begin[];
extern "C" const char kestrune_window_icon_end[];
extern "C" const char kestrune_window_picture_begin[];
extern "C" const char kestrune_window_picture_end[];

namespace kestrune::desktop {

std::string_view default_window_icon() {
    return std::string_view(kestrune_window_icon_begin,
                            static_cast<std::size_t>(kestrune_window_icon_end - kestrune_window_icon_begin));
}

std::string_view window_picture_png() {
    return std::string_view(kestrune_window_picture_begin,
                            static_cast<std::size_t>(kestrune_window_picture_end - kestrune_window_picture_begin));
}

}  // namespace kestrune::desktop
