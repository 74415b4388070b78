#include "desktop/window/menu_model.hpp"

#include <cctype>

namespace kestrune::desktop {
namespace menu_model_detail {

MenuEntry menu_item(std::string id, std::string label, std::string accelerator = {}, bool bound = false) {
    MenuEntry e;
    e.kind = MenuEntryKind::item;
    e.id = std::move(id);
    e.label = std::move(label);
    e.accelerator = std::move(accelerator);
    e.bound = bound;
    return e;
}

// The platform's edit items with the usual GTK labels and shortcuts. The web view handles these
// keys itself, so the shortcuts are only shown.
MenuEntry standard_item(StandardEdit edit, std::string label, std::string accelerator) {
    MenuEntry e;
    e.kind = MenuEntryKind::standard;
    e.edit = edit;
    e.label = std::move(label);
    e.accelerator = std::move(accelerator);
    return e;
}

MenuEntry separator() {
    MenuEntry e;
    e.kind = MenuEntryKind::separator;
    return e;
}

std::vector<Submenu> build_menu_table() {
    return {
        {"File",
         {menu_item("new_session", "New Session", "CmdOrCtrl+N"),
          menu_item("close_session", "Close Session", "CmdOrCtrl+W"), separator(),
          // Ctrl+O is the page's key for the transcript view, so this item has none.
          menu_item("open_folder", "Open Folder\u2026"), separator(),
          menu_item("quit_app", "Quit", "CmdOrCtrl+Q", true)}},
        {"Edit",
         {standard_item(StandardEdit::undo, "Undo", "CmdOrCtrl+Z"),
          standard_item(StandardEdit::redo, "Redo", "CmdOrCtrl+Shift+Z"), separator(),
          standard_item(StandardEdit::cut, "Cut", "CmdOrCtrl+X"),
          standard_item(StandardEdit::copy, "Copy", "CmdOrCtrl+C"),
          standard_item(StandardEdit::paste, "Paste", "CmdOrCtrl+V"), separator(),
          menu_item("find", "Find\u2026", "CmdOrCtrl+F"), separator(),
          menu_item("preferences", "Preferences\u2026", "CmdOrCtrl+Comma")}},
        {"View",
         {menu_item("toggle_sidebar", "Toggle Sidebar", "CmdOrCtrl+B"),
          menu_item("toggle_inspector", "Toggle Inspector", "CmdOrCtrl+Backslash"),
          menu_item("toggle_terminal", "Toggle Terminal", "CmdOrCtrl+Backquote", true), separator(),
          menu_item("normal_view", "Normal View"), menu_item("verbose_view", "Verbose View"),
          menu_item("summary_view", "Summary View"), separator(),
          menu_item("cmd_palette", "Command Palette\u2026", "CmdOrCtrl+Shift+P")}},
        {"Help",
         // There is no documentation to open from the window, so no item offers it.
         {menu_item("shortcuts", "Keyboard Shortcuts", "CmdOrCtrl+Slash"), separator(),
          menu_item("about", "About Kestrune")}},
    };
}

std::optional<std::string> key_name_of(std::string_view key) {
    if (key.size() == 1) {
        const auto c = static_cast<unsigned char>(key[0]);
        if (std::isalpha(c)) return std::string(1, static_cast<char>(std::tolower(c)));
        if (std::isdigit(c)) return std::string(1, static_cast<char>(c));
        return std::nullopt;
    }
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"Comma", "comma"}, {"Backslash", "backslash"}, {"Backquote", "grave"}, {"Slash", "slash"},
        {"Period", "period"}, {"Minus", "minus"}, {"Equal", "equal"}, {"Semicolon", "semicolon"},
    };
    for (const auto& [name, gdk] : kNamed)
        if (key == name) return std::string(gdk);
    return std::nullopt;
}

}  // namespace menu_model_detail

const std::vector<Submenu>& application_menu() {
    static const std::vector<Submenu> table = menu_model_detail::build_menu_table();
    return table;
}

std::optional<ParsedAccelerator> parse_accelerator(std::string_view text) {
    ParsedAccelerator out;
    while (true) {
        const auto plus = text.find('+');
        if (plus == std::string_view::npos) break;
        const auto part = text.substr(0, plus);
        if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control" || part == "CommandOrControl")
            out.control = true;
        else if (part == "Shift")
            out.shift = true;
        else if (part == "Alt")
            out.alt = true;
        else
            return std::nullopt;
        text.remove_prefix(plus + 1);
    }
    auto key = menu_model_detail::key_name_of(text);
    if (!key) return std::nullopt;
    out.key_name = std::move(*key);
    return out;
}

}  // namespace kestrune::desktop
