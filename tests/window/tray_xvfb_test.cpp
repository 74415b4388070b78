// The tray of the real binary, seen as a desktop's tray host sees it: a StatusNotifierWatcher of
// the test's own on a private session bus receives the indicator, and its menu is read and
// clicked over dbusmenu. A second run uses an X11 system tray (trayer) on the display.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/fake_provider_process.hpp"
#include "support/lasting_threads.hpp"
#include "support/temp_dir.hpp"
#include "xvfb_support.hpp"

namespace kestrune::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using xvfb::Display;
using xvfb::EventReader;
using xvfb::eventually;
using xvfb::on_path;
using xvfb::spawn;

// Checks how the app publishes its tray item, keeps the menu in step with its sessions and acts on
// clicks, with the test playing the desktop's side. TrayHost runs the bus and, once start_watcher
// is called, serves registrations on its own thread, passing them to the test thread through
// items_. In the fixture, find_item has to run after start_app and before layout, id_of or click,
// because it stores the bus name and menu path they call. menu_node and menu_lines reduce a menu
// reply to strings the tests can compare. GDBus checks incoming calls against this XML.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// A private session bus, and optionally a StatusNotifierWatcher on it that records the items
// registering with it. Its own thread runs the bus's callbacks.
class TrayHost {
public:
    // Starts a bus daemon for this object alone. No watcher exists until start_watcher runs, so a
    // TrayHost that is merely constructed gives the app a session bus without a tray host.
    TrayHost() {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        address_ = g_test_dbus_get_bus_address(bus_);
    }
    // Takes things down in reverse order: the loop ends and its thread is joined before the loop
    // and connection it uses are released, and the bus goes last. Without start_watcher both loop_
    // and conn_ are null, and only the bus is stopped.
    ~TrayHost() {
        if (loop_) {
            g_main_loop_quit(loop_);
            thread_.join();
            g_main_loop_unref(loop_);
        }
        if (conn_) g_object_unref(conn_);
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    const std::string& address() const { return address_; }

    // Connects and takes the watcher's name; false with the reason in `error`.
    bool start_watcher(std::string* error) {
        std::promise<std::string> ready;
        auto answer = ready.get_future();
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        // The lambda holds a reference to the local promise, which works because start_watcher
        // blocks on the future until serve has answered. That wait also makes the conn_ written on
        // this thread visible to the caller.
        thread_ = std::thread([this, &ready] {
            // GDBus delivers an exported object's calls to the context that was the thread's
            // default when the object was registered. This must therefore come before serve, or
            // the callbacks would go to a context that loop_ does not run.
            g_main_context_push_thread_default(context_);
            ready.set_value(serve());
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        *error = answer.get();
        return error->empty();
    }

    // The (bus name, object path) of the first item that registered, waiting up to `limit`.
    std::optional<std::pair<std::string, std::string>> wait_item(std::chrono::milliseconds limit) {
        // The condition is tested before sleeping, so an item that registered before this call is
        // returned at once. Nothing is removed from items_, and a second call gives the same first
        // item.
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, limit, [&] { return !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        return items_.front();
    }

    GDBusConnection* conn() const { return conn_; }

    // A method call on the app's objects; null with the reason in `error`.
    GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
                   GVariant* args, const GVariantType* reply, std::string* error) {
        GError* e = nullptr;
        // Blocks the calling thread for up to 30 seconds while the watcher keeps answering on its
        // own thread. A floating `args` is consumed by the call, and a non-null result belongs to
        // the caller, who must unref it. When `reply` is given, an answer of another type counts
        // as an error; null accepts any type.
        GVariant* out = g_dbus_connection_call_sync(conn_, name.c_str(), path.c_str(), interface, method, args, reply,
                                                    G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &e);
        if (!out && error) *error = e ? e->message : "no reply";
        g_clear_error(&e);
        return out;
    }

private:
    // Runs on the host's thread before its loop starts, using synchronous calls that need no loop.
    // The object is exported before the name is requested, so whoever sees the name owned finds
    // the object behind it. An empty string means success; otherwise the text is the reason
    // start_watcher passes on.
    std::string serve() {
        GError* e = nullptr;
        conn_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        if (!conn_) return e ? e->message : "cannot connect";
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &e);
        if (!node) return e ? e->message : "bad introspection";
        static const GDBusInterfaceVTable vtable = {&TrayHost::method_call, &TrayHost::get_property, nullptr, {}};
        const guint id = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0],
                                                           &vtable, this, nullptr, &e);
        // The registration keeps its own reference to the interface description, so the parsed
        // node can be released whether or not registering succeeded.
        g_dbus_node_info_unref(node);
        if (id == 0) return e ? e->message : "cannot export the watcher";
        GVariant* owned = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &e);
        if (!owned) return e ? e->message : "cannot own the watcher's name";
        g_variant_unref(owned);
        return {};
    }

    static void method_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*,
                            const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            // "&s" lends a pointer into `params` instead of copying, so the text is copied into
            // `name` or `path` below.
            g_variant_get(params, "(&s)", &service);
            // An item names its object path (its bus name is the sender) or its bus name.
            std::string name = sender, path = "/StatusNotifierItem";
            // For example, "/org/example/item" from sender ":1.7" gives (":1.7",
            // "/org/example/item"), while "org.example.Item" gives ("org.example.Item",
            // "/StatusNotifierItem").
            if (service && service[0] == '/') path = service;
            else if (service) name = service;
            {
                // The lock covers just the append, so the waiting test thread can take it as soon
                // as it is notified, and no D-Bus call is made while it is held. Repeated
                // registrations are appended again, not merged.
                std::lock_guard lock(self->mu_);
                self->items_.emplace_back(name, path);
            }
            self->cv_.notify_all();
            g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", (name + path).c_str()), nullptr);
        }
        // Both methods in the XML have no output, so a null value, meaning an empty reply, answers
        // either one. A host registration is accepted without being recorded.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                  GError**, gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // Reached for RegisteredStatusNotifierItems, the one property of the XML not answered
        // above. Each entry joins bus name and path, for example ":1.7/org/example/item".
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->mu_);
        for (const auto& [name, path] : self->items_) g_variant_builder_add(&list, "s", (name + path).c_str());
        return g_variant_builder_end(&list);
    }

    GTestDBus* bus_ = nullptr;
    std::string address_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    // Set by serve on the host's thread and null until then, so call needs a successful
    // start_watcher first.
    GDBusConnection* conn_ = nullptr;
    // Guards items_, which the bus callbacks fill on the host's thread and wait_item reads on the
    // test's. cv_ is used with it.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> items_;
};

// One dbusmenu node as JSON: id, label, enabled, visible, type and children.
json menu_node(GVariant* node) {
    // `node` has the dbusmenu shape (ia{sv}av): id, properties, children. The function calls
    // itself for each child, so the JSON has the same depth as the reply. The caller keeps
    // ownership of `node`.
    json out = json::object();
    gint32 id = 0;
    g_variant_get_child(node, 0, "i", &id);
    out["id"] = id;
    // dbusmenu leaves out properties that have their default value, so both flags start as true
    // and the loop overwrites them when the entry sends them. menu_lines relies on the two keys
    // being present.
    out["enabled"] = true;
    out["visible"] = true;
    GVariant* props = g_variant_get_child_value(node, 1);
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The key is borrowed from the dictionary, but each value is a new reference and must be
    // released on every pass. Values other than strings and booleans are dropped, since no check
    // here reads them.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out[key] = g_variant_get_string(value, nullptr);
        else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out[key] = g_variant_get_boolean(value) != FALSE;
        g_variant_unref(value);
    }
    g_variant_unref(props);
    out["children"] = json::array();
    GVariant* children = g_variant_get_child_value(node, 2);
    // The children array is of type "av", so each child arrives wrapped in a variant and has to be
    // unwrapped before it has the shape this function reads. Both the wrapper and its content are
    // references to release.
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        out["children"].push_back(menu_node(child));
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    return out;
}

// A label as a host shows it: "__" is one underscore, a single "_" marks a mnemonic.
std::string shown(const std::string& label) {
    // "Plan__v2" becomes "Plan_v2" and "_File" becomes "File". In "a___b" the first two
    // underscores give one and the third is taken as a mnemonic mark, so the result is "a_b". An
    // underscore at the very end is dropped.
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '_') {
            if (i + 1 < label.size() && label[i + 1] == '_') {
                out += '_';
                ++i;
            }
            continue;
        }
        out += label[i];
    }
    return out;
}

// "text [on|off]" per visible entry, "---" for separators, children indented.
std::vector<std::string> menu_lines(const json& root) {
    // Goes through the top level and one level of submenu. The submenu's own entry comes first and
    // its children follow, so a line's index also depends on the submenu entries before it.
    std::vector<std::string> out;
    for (const auto& item : root["children"]) {
        if (!item["visible"].get<bool>()) continue;
        if (item.value("type", "") == "separator") {
            out.push_back("---");
            continue;
        }
        out.push_back(shown(item.value("label", "")) + (item["enabled"].get<bool>() ? " [on]" : " [off]"));
        for (const auto& child : item["children"])
            if (child["visible"].get<bool>())
                out.push_back("  " + shown(child.value("label", "")) + (child["enabled"].get<bool>() ? " [on]" : " [off]"));
    }
    return out;
}

class TrayXvfbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every skip comes before the bus and the page folder are made. GoogleTest still calls
        // TearDown after a skip here, which is why that method has to cope with null members.
        auto& display = Display::get();
        if (!display.ok()) GTEST_SKIP() << display.skip_reason();
        if (!on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
        threads_outlive_this_test(
            "the host's D-Bus connection starts GLib's D-Bus worker and its shared main-context thread, which GLib "
            "keeps for the rest of the process");
        host_ = std::make_unique<TrayHost>();
        page_ = std::make_unique<TempDir>("kestrune-tray-page");
        std::ofstream(page_->path() / "index.html") << "<!doctype html><html><body>tray</body></html>";
    }

    // The event reader is connected to the app, so it goes first. The app is then stopped while
    // its session bus is still up, and the bus is removed last.
    void TearDown() override {
        events_.reset();
        if (app_) app_->stop();
        app_.reset();
        host_.reset();
    }

    void start_app() {
        AppProcessOptions options;
        options.env["DISPLAY"] = Display::get().name();
        options.env["KESTRUNE_HEADLESS"] = "0";
        options.env["NO_AT_BRIDGE"] = "1";
        // Points the app at the test's private bus, so neither a tray host on the developer's own
        // desktop nor the lack of one can change the result.
        options.env["DBUS_SESSION_BUS_ADDRESS"] = host_->address();
        options.env["KESTRUNE_WEB_DIR"] = page_->path().string();
        options.env["SPDLOG_LEVEL"] = "info";
        auto started = AppProcess::start(std::move(options));
        ASSERT_TRUE(started.has_value()) << started.error().full_text();
        app_ = std::move(*started);
        events_ = std::make_unique<EventReader>(app_->port(), app_->token());
        ASSERT_TRUE(events_->wait_connected());
    }

    json invoke(const std::string& command, const json& args = json::object()) {
        return test::bridge_call_expect(*app_, command, args);
    }

    // Asks for the tree from the root down and converts it. The menu is read afresh on each call,
    // so changes made by the app show up on the next one. find_item must have run.
    json layout() {
        std::string error;
        GVariant* reply = host_->call(item_name_, menu_path_, "com.canonical.dbusmenu", "GetLayout",
                                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                      G_VARIANT_TYPE("(u(ia{sv}av))"), &error);
        EXPECT_NE(reply, nullptr) << error;
        // Callers index "children" on a const value, where nlohmann::json requires the key to
        // exist. The empty array lets them carry on after the failure recorded above.
        if (!reply) return json::object({{"children", json::array()}});
        GVariant* root = g_variant_get_child_value(reply, 1);
        json out = menu_node(root);
        g_variant_unref(root);
        g_variant_unref(reply);
        return out;
    }

    // The dbusmenu id of the visible entry shown as `label` (top level or in a submenu).
    int id_of(const std::string& label) {
        // Labels are compared as a host would show them, so "Plan_v2 draft" finds an entry sent as
        // "Plan__v2 draft". The search runs in menu order, takes the first match and gives -1 when
        // there is none.
        const json root = layout();
        for (const auto& item : root["children"]) {
            if (shown(item.value("label", "")) == label) return item["id"];
            for (const auto& child : item["children"])
                if (shown(child.value("label", "")) == label) return child["id"];
        }
        return -1;
    }

    // Sends the event a host sends when the user picks an entry. The app has to answer the call,
    // and that goes for "Exit" too; the effect of the click is checked separately by the test.
    void click(int id) {
        std::string error;
        GVariant* reply = host_->call(item_name_, menu_path_, "com.canonical.dbusmenu", "Event",
                                      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                      &error);
        ASSERT_NE(reply, nullptr) << error;
        g_variant_unref(reply);
    }

    // Waits for the indicator to register and reads where its menu is.
    void find_item() {
        auto item = host_->wait_item(60s);
        ASSERT_TRUE(item) << "no indicator registered\n" << app_->output();
        item_name_ = item->first;
        std::string error;
        GVariant* props = host_->call(item_name_, item->second, "org.freedesktop.DBus.Properties", "GetAll",
                                      g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
                                      &error);
        ASSERT_NE(props, nullptr) << error;
        GVariant* dict = g_variant_get_child_value(props, 0);
        // Accepts strings and object paths because the properties differ in type: a menu is given
        // as an object path, a title as a string. A property that is missing or of another type
        // gives an empty string; only an empty menu path stops find_item.
        auto text = [&](const char* key) {
            std::string out;
            if (GVariant* v = g_variant_lookup_value(dict, key, nullptr)) {
                if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
                    out = g_variant_get_string(v, nullptr);
                g_variant_unref(v);
            }
            return out;
        };
        item_id_ = text("Id");
        item_title_ = text("Title");
        icon_name_ = text("IconName");
        icon_path_ = text("IconThemePath");
        menu_path_ = text("Menu");
        g_variant_unref(dict);
        g_variant_unref(props);
        ASSERT_FALSE(menu_path_.empty());
    }

    std::unique_ptr<TrayHost> host_;
    std::unique_ptr<TempDir> page_;
    std::unique_ptr<AppProcess> app_;
    std::unique_ptr<EventReader> events_;
    std::string item_name_, item_id_, item_title_, icon_name_, icon_path_, menu_path_;
};

TEST_F(TrayXvfbTest, MenuOverDbusmenuFollowsTheStoreAndActs) {
    std::string error;
    ASSERT_TRUE(host_->start_watcher(&error)) << error;
    start_app();
    find_item();
    EXPECT_EQ(invoke("get_tray_status"), json({{"available", true}}));
    EXPECT_EQ(item_id_, "kestrune-tray");
    EXPECT_EQ(item_title_, "Kestrune");
    // The icon is a file the host can read, in a folder only this user can enter.
    const auto icon = std::filesystem::path(icon_path_) / (icon_name_ + ".png");
    EXPECT_TRUE(std::filesystem::is_regular_file(icon)) << icon;
    // Written whole through its temporary sibling, which the rename took away.
    std::ifstream png(icon, std::ios::binary);
    // Eight zero bytes to read into. If the file is missing or shorter than the PNG signature, the
    // rest stays zero and the comparison fails.
    std::string signature(8, '\0');
    png.read(signature.data(), 8);
    EXPECT_EQ(signature, std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_FALSE(std::filesystem::exists(icon.string() + ".partial"));
    // Masking with perms::all (0777) leaves out the set-id and sticky bits, so the folder's mode
    // has to be exactly 0700.
    EXPECT_EQ(std::filesystem::status(icon_path_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_TRUE(icon_path_.starts_with(app_->runtime_dir().string())) << icon_path_;

    const std::string dash = "\u2014";
    // The slots are present even without sessions: five under "Recent" and five inside "More",
    // each a disabled dash. Index 0 is the "Recent" heading, so the first slot is at index 1.
    const std::vector<std::string> empty_menu = {
        "Recent [off]", dash + " [off]", dash + " [off]", dash + " [off]", dash + " [off]", dash + " [off]",
        "More [off]", "  " + dash + " [off]", "  " + dash + " [off]", "  " + dash + " [off]", "  " + dash + " [off]",
        "  " + dash + " [off]", "---", "New Chat [on]", "---", "Exit [on]"};
    EXPECT_EQ(menu_lines(layout()), empty_menu);

    // Sessions made and renamed over the bridge.
    const json first = invoke("create_session", {{"input", {{"title", "First"}}}});
    // The underscore in this title checks the escaping: sent as a lone "_", it would be taken for
    // a mnemonic and shown as "Planv2 draft".
    const json second = invoke("create_session", {{"input", {{"title", "Plan_v2 draft"}}}});
    invoke("rename_session", {{"id", first["id"]}, {"title", "First renamed"}});
    // The layout is read once right after this, without polling, so the new entries must be in the
    // menu by the time the call returns.
    EXPECT_EQ(invoke("refresh_tray_menu"), json(nullptr));
    auto lines = menu_lines(layout());
    ASSERT_GE(lines.size(), 3u);
    // Newest first; renaming keeps a session's place.
    EXPECT_EQ(lines[1], "Plan_v2 draft [on]");
    EXPECT_EQ(lines[2], "First renamed [on]");
    EXPECT_EQ(lines[3], dash + " [off]");

    // "New Chat" and a filled slot, clicked as a host does.
    click(id_of("New Chat"));
    EXPECT_EQ(events_->wait_for("kestrune://tray-navigate", {{"action", "new_chat"}}, 30s), 1u);
    // Counted without waiting, so this event has to reach the reader no later than the navigation
    // event awaited above.
    EXPECT_EQ(events_->count("menu-event", "tray-new-chat"), 1u);
    click(id_of("Plan_v2 draft"));
    EXPECT_EQ(events_->wait_for("kestrune://tray-navigate", {{"action", "open_session"}, {"session_id", second["id"]}}, 30s),
              1u);
    // Slots are numbered from zero in the event, so the entry at lines[1] reports itself as slot
    // 0.
    EXPECT_EQ(events_->count("menu-event", "tray-slot-recent-0"), 1u);

    // "Exit" ends the process cleanly.
    click(id_of("Exit"));
    auto code = app_->wait_exit(60s);
    ASSERT_TRUE(code.has_value()) << app_->output();
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(std::filesystem::exists(app_->data_root() / "running.marker"));
}

TEST_F(TrayXvfbTest, ARunningTurnIsMarkedWithoutAnyCall) {
    std::string error;
    ASSERT_TRUE(host_->start_watcher(&error)) << error;
    // An answer that takes a while, so the turn is seen running.
    json events = json::array();
    const json chunk = {{"id", "c"}, {"choices", json::array({{{"index", 0}, {"delta", {{"content", "slow"}}}, {"finish_reason", nullptr}}})}};
    events.push_back({{"data", chunk}, {"delay_ms", 0}});
    // The end of the stream is held back for 6000 ms, which gives the polling below time to see
    // the turn running.
    events.push_back({{"data", "[DONE]"}, {"delay_ms", 6000}});
    auto fake = FakeProviderProcess::start(
        json::array({{{"method", "POST"}, {"path", "/v1/chat/completions"}, {"times", 1}, {"events", events}}}));
    ASSERT_TRUE(fake) << fake.error().full_text();
    start_app();
    find_item();
    // The 30-second timeout is well above the 6-second answer, and retries are off, so the
    // provider's single scripted reply is enough.
    const json provider = invoke("create_provider", {{"input",
                                                      {{"name", "Fake"},
                                                       {"protocol", "openai"},
                                                       {"base_url", (*fake)->base_url()},
                                                       {"api_key", "sk-tray"},
                                                       {"timeout_ms", 30000},
                                                       {"max_retries", 0}}}});
    invoke("create_model", {{"input",
                             {{"provider_id", provider["id"]},
                              {"model_key", "fake-model"},
                              {"display_name", "Fake model"},
                              {"endpoint_mode", "chat_completions"}}}});
    const json session = invoke("create_session", {{"input", {{"title", "Busy"}}}});
    // Sent from a second thread so that this one can read the menu while the call is pending. The
    // lambda uses the test's locals by reference, so the thread must be joined before they go out
    // of scope.
    std::thread turn([&] {
        auto reply = app_->invoke("send_message",
                                  json{{"input",
                                        {{"session_id", session["id"]},
                                         {"thread_id", session["root_thread_id"]},
                                         {"content", "Take your time"}}}}
                                      .dump(),
                                  120s);
        EXPECT_TRUE(reply.has_value());
    });
    // Marked by the turn's own events, with no refresh asked for.
    auto first_slot = [&] {
        const auto lines = menu_lines(layout());
        return lines.size() > 1 ? lines[1] : std::string();
    };
    const bool marked = eventually([&] { return first_slot() == "\u25CF Busy [on]"; }, 60s);
    // An EXPECT rather than an ASSERT: returning here would destroy the thread before it is
    // joined, and that ends the whole test process.
    EXPECT_TRUE(marked) << json(menu_lines(layout())).dump();
    turn.join();
    EXPECT_TRUE(eventually([&] { return first_slot() == "Busy [on]"; }, 60s)) << first_slot();
}

TEST_F(TrayXvfbTest, WithoutAHostThereIsNoTray) {
    // A session bus with nobody owning the watcher's name, and no X11 system tray.
    start_app();
    // start_watcher was not called, so host_ supplies the bus and nothing more. find_item, layout
    // and click cannot be used here, as they need its connection.
    EXPECT_EQ(invoke("get_tray_status"), json({{"available", false}}));
    EXPECT_EQ(invoke("refresh_tray_menu"), json(nullptr));
    EXPECT_NE(app_->output().find("no system tray; closing the window asks and quits"),
              std::string::npos)
        << app_->output();
    // Having no tray has to be reported as an ordinary state and not as a failed start of the
    // tray.
    EXPECT_EQ(app_->output().find("system tray initialization failed"), std::string::npos) << app_->output();
}

TEST_F(TrayXvfbTest, AnX11SystemTrayShowsTheIconAndItsMenu) {
    if (!on_path("trayer")) GTEST_SKIP() << "trayer is not installed";
    auto& display = Display::get();
    const pid_t trayer = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                                "--height", "32", "--SetDockType", "true", "--transparent", "false"},
                               {"DISPLAY=" + display.name()});
    ASSERT_GT(trayer, 0);
    // Stops and reaps trayer however the test body is left, including through a failed ASSERT. The
    // display is shared, and a panel left behind would give WithoutAHostThereIsNoTray a tray. It
    // runs before TearDown, so the app is still up when the panel goes.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{trayer};
    // The panel must be up before the app starts, since the tray status is checked once, straight
    // after the start.
    ASSERT_TRUE(eventually([&] { return !display.run("xdotool search --onlyvisible --class trayer").empty(); }, 60s));
    start_app();
    EXPECT_EQ(invoke("get_tray_status"), json({{"available", true}}));
    invoke("create_session", {{"input", {{"title", "Seen_in the tray"}}}});
    // The icon sits in trayer's panel: a left click opens the menu.
    const std::string panel = display.run("xdotool search --onlyvisible --class trayer | head -n 1");
    ASSERT_FALSE(panel.empty());
    // The app's visible windows before the click. The open menu is recognised as one more: xdotool
    // prints an id per line, so "11\n" counts 1 and "11\n12\n" counts 2.
    std::string before = display.run("xdotool search --onlyvisible --pid " + std::to_string(app_->pid()));
    auto count_windows = [&](const std::string& ids) { return std::count(ids.begin(), ids.end(), '\n'); };
    bool opened = eventually(
        [&] {
            // The point is relative to the panel of 120 by 32 pixels: 20 from its right end and
            // halfway down. One click may come before the icon is ready, so it is repeated after 3
            // seconds without a new window, for up to 60 seconds.
            display.run("xdotool mousemove --window " + panel.substr(0, panel.find('\n')) + " 100 16 click 1");
            return eventually(
                [&] {
                    return count_windows(display.run("xdotool search --onlyvisible --pid " + std::to_string(app_->pid()))) >
                           count_windows(before);
                },
                3s);
        },
        60s);
    // The picture is taken before the result is checked, so a run in which the menu stayed closed
    // leaves one as well.
    const auto shot = std::filesystem::path(std::getenv("KESTRUNE_SCREENSHOT_DIR") ? std::getenv("KESTRUNE_SCREENSHOT_DIR")
                                                                                  : ::testing::TempDir()) /
                      "tray-menu.png";
    display.run("sh -c 'xwd -root -silent | xwdtopnm | pnmtopng > " + shot.string() + "'");
    std::cout << "tray menu screenshot: " << shot << "\n";
    EXPECT_TRUE(opened) << "the tray menu did not open";
}

}  // namespace
}  // namespace kestrune::test
