#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "desktop/window/menu_model.hpp"
#include "desktop/window/window.hpp"

namespace kestrune::desktop {
namespace {

// One row per menu entry: "id|label|accelerator|bound", "---" for a separator, "std:label|accel"
// for a platform edit item.
std::vector<std::string> flatten(const Submenu& submenu) {
    std::vector<std::string> out;
    for (const auto& e : submenu.entries) {
        switch (e.kind) {
            case MenuEntryKind::separator: out.push_back("---"); break;
            case MenuEntryKind::standard: out.push_back("std:" + e.label + "|" + e.accelerator); break;
            case MenuEntryKind::item:
                out.push_back(e.id + "|" + e.label + "|" + e.accelerator + (e.bound ? "|bound" : ""));
                break;
        }
    }
    return out;
}

TEST(WindowMenuTest, MenuBarHasTheFourSubmenusInOrder) {
    const auto& menu = application_menu();
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].label, "File");
    EXPECT_EQ(menu[1].label, "Edit");
    EXPECT_EQ(menu[2].label, "View");
    EXPECT_EQ(menu[3].label, "Help");
}

TEST(WindowMenuTest, ItemsIdsLabelsAndShownAccelerators) {
    const auto& menu = application_menu();
    EXPECT_EQ(flatten(menu[0]), (std::vector<std::string>{
                                    "new_session|New Session|CmdOrCtrl+N", "close_session|Close Session|CmdOrCtrl+W",
                                    "---", "open_folder|Open Folder\u2026|", "---",
                                    "quit_app|Quit|CmdOrCtrl+Q|bound"}));
    EXPECT_EQ(flatten(menu[1]),
              (std::vector<std::string>{"std:Undo|CmdOrCtrl+Z", "std:Redo|CmdOrCtrl+Shift+Z", "---",
                                        "std:Cut|CmdOrCtrl+X", "std:Copy|CmdOrCtrl+C", "std:Paste|CmdOrCtrl+V", "---",
                                        "find|Find\u2026|CmdOrCtrl+F", "---",
                                        "preferences|Preferences\u2026|CmdOrCtrl+Comma"}));
    EXPECT_EQ(flatten(menu[2]),
              (std::vector<std::string>{"toggle_sidebar|Toggle Sidebar|CmdOrCtrl+B",
                                        "toggle_inspector|Toggle Inspector|CmdOrCtrl+Backslash",
                                        "toggle_terminal|Toggle Terminal|CmdOrCtrl+Backquote|bound", "---",
                                        "normal_view|Normal View|", "verbose_view|Verbose View|",
                                        "summary_view|Summary View|", "---",
                                        "cmd_palette|Command Palette\u2026|CmdOrCtrl+Shift+P"}));
    EXPECT_EQ(flatten(menu[3]), (std::vector<std::string>{"shortcuts|Keyboard Shortcuts|CmdOrCtrl+Slash", "---",
                                                          "about|About Kestrune|"}));
}

TEST(WindowMenuTest, EllipsisLabelsUseTheSingleCharacter) {
    for (const auto& submenu : application_menu())
        for (const auto& e : submenu.entries) {
            EXPECT_EQ(e.label.find("..."), std::string::npos) << e.label;
            if (e.label.find("\u2026") != std::string::npos) {
                EXPECT_TRUE(e.label.ends_with("\u2026")) << e.label;
            }
        }
}

TEST(WindowMenuTest, OnlyQuitAndTerminalAreBoundAndEveryAcceleratorParses) {
    std::set<std::string> bound;
    for (const auto& submenu : application_menu())
        for (const auto& e : submenu.entries) {
            if (e.bound) bound.insert(e.id);
            if (!e.accelerator.empty()) {
                EXPECT_TRUE(parse_accelerator(e.accelerator).has_value()) << e.accelerator;
            }
        }
    EXPECT_EQ(bound, (std::set<std::string>{"quit_app", "toggle_terminal"}));
}

TEST(WindowMenuTest, ParsesAccelerators) {
    struct Case {
        const char* text;
        bool ok;
        bool control, shift, alt;
        const char* key;
    };
    const Case cases[] = {
        {"CmdOrCtrl+N", true, true, false, false, "n"},
        {"CmdOrCtrl+Shift+P", true, true, true, false, "p"},
        {"CmdOrCtrl+Backquote", true, true, false, false, "grave"},
        {"CmdOrCtrl+Backslash", true, true, false, false, "backslash"},
        {"CmdOrCtrl+Comma", true, true, false, false, "comma"},
        {"CmdOrCtrl+Slash", true, true, false, false, "slash"},
        {"Alt+1", true, false, false, true, "1"},
        {"CmdOrCtrl+", false, false, false, false, ""},
        {"Hyper+N", false, false, false, false, ""},
        {"CmdOrCtrl+Banana", false, false, false, false, ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_accelerator(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(parsed->control, c.control) << c.text;
        EXPECT_EQ(parsed->shift, c.shift) << c.text;
        EXPECT_EQ(parsed->alt, c.alt) << c.text;
        EXPECT_EQ(parsed->key_name, c.key) << c.text;
    }
}

TEST(WindowMenuTest, SizeToleranceIsOneLogicalPixel) {
    struct Case {
        int w, h;
        double scale;
        LogicalSize target;
        bool same;
    };
    const Case cases[] = {
        {1280, 800, 1.0, {1280, 800}, true},
        {1920, 1200, 1.5, {1280, 800}, true},   // already the size at scale 1.5
        {2559, 1600, 2.0, {1280, 800}, true},   // 1279.5 counts as 1280
        {1279, 800, 1.0, {1280, 800}, false},   // 1279 does not
        {1280, 801, 1.0, {1280, 800}, false},
        {680, 520, 1.0, {1280, 800}, false},
        {1280, 800, 0.0, {1280, 800}, false},   // no usable scale: resize
    };
    for (const auto& c : cases)
        EXPECT_EQ(window_size_matches(c.w, c.h, c.scale, c.target), c.same) << c.w << "x" << c.h << "@" << c.scale;
}

}  // namespace
}  // namespace kestrune::desktop
