// The application menu as data: its submenus, items, separators and the platform edit items, with
// the accelerator each item shows. Kept free of GTK so the table can be checked without a display;
// the window builds its GTK menu bar from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::desktop {

enum class MenuEntryKind { item, standard, separator };

// The platform's own edit items; their action is carried out by the web view's editing commands.
enum class StandardEdit { none, undo, redo, cut, copy, paste };

struct MenuEntry {
    MenuEntryKind kind = MenuEntryKind::item;
    std::string id;           // items only; what "menu-event" carries
    std::string label;        // items: the menu text; standard items: the platform label
    std::string accelerator;  // "CmdOrCtrl+N" style; empty: none
    StandardEdit edit = StandardEdit::none;
    // Only these keys are taken by the window itself; the others are shown in the menu and left
    // to the page's own key handlers, so one key press never acts twice.
    bool bound = false;
};

struct Submenu {
    std::string label;
    std::vector<MenuEntry> entries;
};

// File, Edit, View, Help.
const std::vector<Submenu>& application_menu();

// An accelerator taken apart: modifiers and the key as a GDK key name ("n", "comma", "grave").
struct ParsedAccelerator {
    bool control = false;
    bool shift = false;
    bool alt = false;
    std::string key_name;
};
// Parses "CmdOrCtrl+Shift+P" / "CmdOrCtrl+Backquote"; nullopt for an unknown key or modifier.
std::optional<ParsedAccelerator> parse_accelerator(std::string_view text);

}  // namespace kestrune::desktop
