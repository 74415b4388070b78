// The window shell built on GTK 3 and WebKitGTK, in a module of its own: the executable loads it
// only when there is a display, so a headless start never maps those libraries.
#include "desktop/window/window.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/window/gtk/gtk_tray.hpp"
#include "desktop/window/gtk/page_scheme.hpp"
#include "desktop/window/gtk/page_stand_in.hpp"
#include "desktop/window/menu_model.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kestrune::desktop {
namespace window_detail {
// How long a window operation may take on the main thread before the caller gives up.
constexpr std::chrono::milliseconds kWindowCallLimit{10000};
// Given both to callers that arrive after the loop has ended and to calls that were still queued
// when it did.
constexpr const char* kLoopEndedText = "the window's event loop has ended";
}  // namespace window_detail

// GTK may only be touched on the thread that created the window, so most methods here wrap their
// work in a lambda and hand it to Impl::on_main, which runs it there and brings back the result.
// build_application_menu, load_bridge_page and watch_fd work directly and belong on the main
// thread. quit and request_show_main only queue their work and return. Events travel the other
// way: GTK signals reach the free functions in window_detail, which update Impl and tell the host
// through emit.
class GtkShell final : public Window {
public:
    static core::Result<std::unique_ptr<GtkShell>> create(const WindowSetup& setup);
    ~GtkShell() override;

    void load_bridge_page(uint16_t port, const std::string& token) override;
    core::Status build_application_menu() override;
    void watch_fd(int fd, std::function<void()> on_ready) override;
    int run() override;
    void quit(int code) override;
    core::Status set_resizable(bool on) override;
    core::Status set_maximizable(bool on) override;
    core::Status set_min_size(LogicalSize size) override;
    core::Status set_max_size(std::optional<LogicalSize> size) override;
    core::Result<std::pair<int, int>> inner_size() override;
    core::Result<double> scale_factor() override;
    core::Status set_size(LogicalSize size) override;
    core::Status center() override;
    core::Status show() override;
    core::Status focus() override;
    core::Status start_drag() override;
    core::Status minimize() override;
    core::Status unminimize() override;
    core::Result<bool> is_maximized() override;
    core::Status maximize() override;
    core::Status unmaximize() override;
    core::Status hide() override;
    void request_show_main(const std::string& activation_token) override;
    core::Result<nlohmann::json> file_dialog(bool save, const nlohmann::json& args) override;
    std::unique_ptr<TrayBackend> create_tray_backend(std::string* why_none) override;

    // Public because the free functions that GTK calls back receive it as their user data and have
    // to name the type.
    struct Impl;

private:
    GtkShell();
    std::unique_ptr<Impl> impl_;
};

// Signal handlers, queued calls and the page scheme hold raw pointers to this object or its
// fields, so it lives on the heap, never moves, and is freed only after the destructor body has
// taken the window down.
struct GtkShell::Impl {
    // Null before create has built it and again once the destructor has destroyed it.
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* overlay = nullptr;
    // The resize band: input-only strips along the edges and at the corners, above the page.
    std::vector<GtkWidget*> grips;
    // In no container, so this object holds a reference of its own, which has to be released after
    // the widget is destroyed.
    GtkWidget* menubar = nullptr;
    WebKitWebView* view = nullptr;
    // Stands in for the page while the window grows, until the page has drawn at the new size.
    std::unique_ptr<PageStandIn> stand_in;
    GtkAccelGroup* accel = nullptr;
    GMainLoop* loop = nullptr;
    // May be empty; each handler checks it before calling.
    WindowSetup::Emit emit;
    WindowSetup::OpenLink open_link;
    // GLib holds the raw address of each function. The unique_ptr keeps that address fixed when
    // the vector grows.
    std::vector<std::unique_ptr<std::function<void()>>> fd_watchers;
    // Source ids by which the destructor stops the watches before the functions they call are
    // freed.
    std::vector<guint> fd_sources;
    // The thread that ran create. on_main compares against it to choose between a direct call and
    // a queued one.
    std::thread::id main_thread;

    // Read from other threads. Nothing signals the condition variables when it turns true, so
    // waits have to wake up on a timer to look at it.
    std::atomic<bool> loop_ended{false};
    // The same, shared with the tray, which may outlive the window.
    std::shared_ptr<std::atomic<bool>> loop_gone = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> quit_requested{false};
    // Written before quit_requested, so whoever sees the request also sees its code.
    std::atomic<int> exit_code{0};

    // Main-thread state.
    PageBridge bridge{"127.0.0.1", 0, {}};
    bool resizable = false;
    bool maximizable = false;
    // The flags of the last window-state event, used by update_grips. Touched on the main thread
    // only, hence outside state_mu.
    GdkWindowState window_state = static_cast<GdkWindowState>(0);
    std::optional<LogicalSize> min_size;
    std::optional<LogicalSize> max_size;
    // The last size asked for, which may be ahead of the window's real one. center works from it.
    std::optional<LogicalSize> requested_size;

    // The maximised state as the window manager last reported it, for callers waiting on a change.
    std::mutex state_mu;
    // Signalled after each window-state or configure event. state_mu guards the maximised flag and
    // the configured size that the waiters test.
    std::condition_variable state_cv;
    bool maximized = false;
    uint64_t state_changes = 0;
    // The size of the last configure event (logical pixels).
    int configured_width = 0;
    int configured_height = 0;

    // Runs `fn` on the main thread and waits for it. Fails when the loop has ended or the call
    // did not run within the limit.
    template <class T>
    core::Result<T> on_main(std::function<core::Result<T>()> fn);

    void apply_geometry();
    void apply_functions();
    void update_grips();
    // Null until the window has been realized, so callers check it or run after the realize in
    // create.
    GdkWindow* gdk() const { return gtk_widget_get_window(window); }
};

namespace window_detail {

template <class T>
struct MainCall {
    std::function<core::Result<T>()> fn;
    // Points into Impl. The destructor runs off the queue while Impl still exists, so a late call
    // can read it.
    const std::atomic<bool>* loop_ended = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // Optional because a Result has no value to start from; filled in before done turns true, and
    // read only afterwards.
    std::optional<core::Result<T>> result;
};

template <class T>
gboolean run_main_call(gpointer data) {
    // The queue carries a heap-allocated shared_ptr, since GLib passes one plain pointer. It is
    // copied and deleted first, so it is freed whatever the call answers.
    auto* holder = static_cast<std::shared_ptr<MainCall<T>>*>(data);
    auto call = *holder;
    delete holder;
    // Calls still queued when the window goes away are answered without touching it.
    auto result = call->loop_ended->load() ? core::Result<T>(core::fail(kLoopEndedText)) : call->fn();
    {
        // fn has already run without this lock, so a waiting caller can wake up and check its
        // deadline during a slow call. The lock covers only handing over the result.
        std::lock_guard lock(call->mu);
        call->result.emplace(std::move(result));
        call->done = true;
    }
    call->cv.notify_all();
    return G_SOURCE_REMOVE;
}

// The id a menu item reports, kept on the GTK object.
void forward_menu_activation(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kestrune-menu-id"));
    // An item without an id has nothing to report.
    if (!id || !impl->emit) return;
    impl->emit("menu-event", nlohmann::json(std::string(id)));
}

// A bound key of the menu: the item it belongs to is activated, as a click on it would be.
gboolean activate_bound_item(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer item) {
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    // TRUE marks the key as handled, so the window does not pass it on to the page as well.
    return TRUE;
}

void run_edit_command(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    const char* command = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kestrune-edit-command"));
    // The command is null for an entry whose edit kind is none, and such an item does nothing.
    if (command && impl->view) webkit_web_view_execute_editing_command(impl->view, command);
}

gboolean hold_close_request(GtkWidget*, GdkEvent*, gpointer data) {
    // The window never closes itself: the page decides by the close preference.
    auto* impl = static_cast<GtkShell::Impl*>(data);
    if (impl->emit) impl->emit("desktop-close-requested", nlohmann::json(nullptr));
    // TRUE stops GTK's default handler, which would destroy the window.
    return TRUE;
}

// The page draws its own tooltips: the toolkit's come in a window of their own, which a display
// without a compositor shows as an empty black box, and they would not follow the page's theme.
gboolean leave_tooltips_to_the_page(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) {
    // The web view's class handler runs after connected ones and would fill the tooltip in.
    // Returning FALSE alone passes the question on to it, so the emission itself has to be
    // stopped.
    g_signal_stop_emission_by_name(widget, "query-tooltip");
    return FALSE;
}

gboolean note_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    // The event carries the complete new set of flags, so this holds as well for events caused by
    // something else, such as a change of focus.
    const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    bool changed = false;
    {
        // The lock ends before emit is called, so the host's handler does not run while state_mu
        // is held. The old value is compared under the same lock that replaces it.
        std::lock_guard lock(impl->state_mu);
        changed = impl->maximized != maximized;
        impl->maximized = maximized;
        ++impl->state_changes;
    }
    // The page draws the title bar's maximise button, which shows the restore mark while maximised.
    if (changed && impl->emit) impl->emit("window-state", nlohmann::json{{"maximized", maximized}});
    impl->window_state = event->new_window_state;
    // Must follow the assignment of window_state, from which the grips' visibility is worked out.
    impl->update_grips();
    impl->state_cv.notify_all();
    // FALSE lets GTK's own handling of the event go on.
    return FALSE;
}

gboolean note_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    {
        std::lock_guard lock(impl->state_mu);
        // Compared by set_size with the size it asked for, to learn when the window manager has
        // answered.
        impl->configured_width = event->width;
        impl->configured_height = event->height;
    }
    impl->state_cv.notify_all();
    // GTK lays the window out in its own handler for this event, which would not run if this one
    // returned TRUE.
    return FALSE;
}

gboolean decide_link_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    // Ordinary navigations and responses keep WebKit's default policy; only requests for a new
    // window, such as a link with target _blank, are looked at.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    // Only addresses the host takes leave the window; everything else is not intercepted (and,
    // with no new-window handler, opens nothing).
    auto* impl = static_cast<GtkShell::Impl*>(data);
    // The order matters: open_link does the opening and also tells whether it took the address, so
    // it is asked last, once the target has proved to be neither empty nor a bare path such as
    // /help.
    if (target.empty() || target.front() == '/' || !impl->open_link || !impl->open_link(target)) return FALSE;
    // The host has opened the address, so WebKit must not act on it too. TRUE says the decision
    // has been made here.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean call_fd_watcher(gint, GIOCondition, gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Keeps the watch installed, so its id stays valid until the destructor removes it.
    return G_SOURCE_CONTINUE;
}

gboolean quit_loop(gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    if (impl->loop) g_main_loop_quit(impl->loop);
    return G_SOURCE_REMOVE;
}

// The resize band: how wide it is along an edge, and how far a corner reaches along both.
constexpr int kBandWidth = 6;
// Larger than the band is wide, so a corner also covers the last stretch of both edges it joins
// and a diagonal resize is easier to catch.
constexpr int kCornerSize = 10;

// One strip of the band: FILL in a direction means it spans the window that way, while START or
// END pins it to a side.
struct GripSpec {
    GdkWindowEdge edge;
    GtkAlign halign;
    GtkAlign valign;
    const char* cursor;
};

// Edges first, so the corners lie above them.
constexpr GripSpec kGrips[] = {
    {GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, "n-resize"},
    {GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, "s-resize"},
    {GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, "w-resize"},
    {GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, "e-resize"},
    {GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, "nw-resize"},
    {GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, "ne-resize"},
    {GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, "sw-resize"},
    {GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, "se-resize"},
};

void set_cursor_of(GtkWidget* grip, GdkWindow* where) {
    if (!where) return;
    // Points at an entry of kGrips, set by add_grips before the widget can be realized or entered.
    const auto* spec = static_cast<const GripSpec*>(g_object_get_data(G_OBJECT(grip), "kestrune-grip"));
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(grip), spec->cursor);
    gdk_window_set_cursor(where, cursor);
    // The window keeps its own reference to the cursor. A theme without a cursor of that name
    // gives null, and the window then shows its parent's cursor.
    if (cursor) g_object_unref(cursor);
}

// The grip's own input window is private to GTK; the pointer's entering names it.
gboolean show_grip_cursor(GtkWidget* grip, GdkEventCrossing* event, gpointer) {
    set_cursor_of(grip, event->window);
    return FALSE;
}

// The widget has a window to set a cursor on only from here on; the first crossing event later
// covers the input window.
void grip_realized(GtkWidget* grip, gpointer) { set_cursor_of(grip, gtk_widget_get_window(grip)); }

gboolean start_resize(GtkWidget* grip, GdkEventButton* event, gpointer data) {
    // Double and triple clicks arrive on the same signal with types of their own, and must not
    // start a second drag.
    if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
    auto* impl = static_cast<GtkShell::Impl*>(data);
    const auto* spec = static_cast<const GripSpec*>(g_object_get_data(G_OBJECT(grip), "kestrune-grip"));
    // The window manager takes the drag over from here, which is why it needs root coordinates,
    // the button held and the time of the press.
    gtk_window_begin_resize_drag(GTK_WINDOW(impl->window), spec->edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    return TRUE;
}

void add_grips(GtkShell::Impl& s) {
    // By reference on purpose: each grip stores the address of its table entry, which has to be
    // the static one and not a copy in the loop.
    for (const auto& spec : kGrips) {
        GtkWidget* grip = gtk_event_box_new();
        // Makes the box input-only, so it catches the pointer without painting over the page.
        gtk_event_box_set_visible_window(GTK_EVENT_BOX(grip), FALSE);
        const bool spans_width = spec.halign == GTK_ALIGN_FILL;
        const bool spans_height = spec.valign == GTK_ALIGN_FILL;
        const bool corner = !spans_width && !spans_height;
        // With -1 GTK chooses the length and FILL stretches it. The north strip asks for -1 by 6,
        // the west strip for 6 by -1, and a corner for 10 by 10.
        gtk_widget_set_size_request(grip, spans_width ? -1 : (corner ? kCornerSize : kBandWidth),
                                    spans_height ? -1 : (corner ? kCornerSize : kBandWidth));
        gtk_widget_set_halign(grip, spec.halign);
        gtk_widget_set_valign(grip, spec.valign);
        gtk_widget_add_events(grip, GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK);
        g_object_set_data(G_OBJECT(grip), "kestrune-grip", const_cast<GripSpec*>(&spec));
        g_signal_connect(grip, "button-press-event", G_CALLBACK(start_resize), &s);
        g_signal_connect(grip, "enter-notify-event", G_CALLBACK(show_grip_cursor), nullptr);
        g_signal_connect_after(grip, "realize", G_CALLBACK(grip_realized), nullptr);
        // Shown only while the window can be resized.
        gtk_widget_set_no_show_all(grip, TRUE);
        gtk_overlay_add_overlay(GTK_OVERLAY(s.overlay), grip);
        // The overlay owns the grips; this list only borrows them for update_grips.
        s.grips.push_back(grip);
    }
}

// The theme's icon when the desktop has it installed; else the picture of our own, scaled down
// to the sizes docks and switchers ask for, so none of them is blurred by scaling up.
void set_window_icon(GtkWindow* win, const WindowSetup& setup) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    // A name the theme lacks must not be set, or the picture below would never be used.
    if (!setup.icon_name.empty() && theme && gtk_icon_theme_has_icon(theme, setup.icon_name.c_str())) {
        gtk_window_set_icon_name(win, setup.icon_name.c_str());
        return;
    }
    if (setup.icon_png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(setup.icon_png.data()),
                                               setup.icon_png.size(), nullptr);
    // Called even after a failed write, because a loader has to be closed before it is released.
    // Closing can fail too, when the data ends early.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    // A picture that cannot be read leaves the window without an icon of its own.
    GdkPixbuf* picture = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (picture) {
        GList* icons = nullptr;
        // The shorter side limits the sizes, as the icons are square. A picture of 100 by 60 gives
        // 60, and so icons of 16, 24, 32 and 48.
        const int largest = std::min(gdk_pixbuf_get_width(picture), gdk_pixbuf_get_height(picture));
        for (int size : {16, 24, 32, 48, 64, 128, 256})
            if (size <= largest)
                icons = g_list_append(icons, gdk_pixbuf_scale_simple(picture, size, size, GDK_INTERP_HYPER));
        gtk_window_set_icon_list(win, icons);
        // The window has taken its own references, so both the list and the scaled pictures are
        // released here.
        g_list_free_full(icons, g_object_unref);
    }
    // The loader owns the unscaled picture, so it has to outlive the scaling above.
    g_object_unref(loader);
}

// The answers are string constants, so menu items can keep the pointer without copying or freeing
// it.
const char* edit_command_of(StandardEdit edit) {
    switch (edit) {
        case StandardEdit::undo: return WEBKIT_EDITING_COMMAND_UNDO;
        case StandardEdit::redo: return WEBKIT_EDITING_COMMAND_REDO;
        case StandardEdit::cut: return WEBKIT_EDITING_COMMAND_CUT;
        case StandardEdit::copy: return WEBKIT_EDITING_COMMAND_COPY;
        case StandardEdit::paste: return WEBKIT_EDITING_COMMAND_PASTE;
        case StandardEdit::none: break;
    }
    return nullptr;
}

}  // namespace window_detail

// Puts the call in the main loop's queue at default priority, level with ordinary events, so a
// steady stream of them does not hold it back as it would an idle call. The caller then sleeps
// until run_main_call stores the result, waking regularly to check for the end of the loop and for
// the deadline.
template <class T>
core::Result<T> GtkShell::Impl::on_main(std::function<core::Result<T>()> fn) {
    if (loop_ended.load()) return core::fail(window_detail::kLoopEndedText);
    // Queueing here would deadlock, with the main thread waiting for itself. It also lets the main
    // thread use these methods before run has started the loop.
    if (std::this_thread::get_id() == main_thread) return fn();
    auto call = std::make_shared<window_detail::MainCall<T>>();
    call->fn = std::move(fn);
    call->loop_ended = &loop_ended;
    // Always queued: GLib would otherwise run it on this thread whenever the loop is idle.
    g_idle_add_full(G_PRIORITY_DEFAULT, window_detail::run_main_call<T>,
                    new std::shared_ptr<window_detail::MainCall<T>>(call), nullptr);
    std::unique_lock lock(call->mu);
    const auto deadline = std::chrono::steady_clock::now() + window_detail::kWindowCallLimit;
    // done is tested under the lock it is set under, so a result stored before the first wait is
    // not missed.
    while (!call->done) {
        if (loop_ended.load()) return core::fail(window_detail::kLoopEndedText);
        // Giving up does not withdraw the call: it stays queued and may still run. So fn must own
        // what it captures and never refer to the caller's locals.
        if (std::chrono::steady_clock::now() >= deadline) return core::fail("the window did not answer in time");
        // A finished call wakes this at once. The 100 ms only limit how long the end of the loop
        // can go unnoticed.
        call->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    return std::move(*call->result);
}

// Each call replaces the window's earlier hints as a whole, so both limits are sent every time,
// even when only one has changed.
void GtkShell::Impl::apply_geometry() {
    GdkGeometry geometry{};
    int mask = 0;
    if (min_size) {
        geometry.min_width = static_cast<int>(std::lround(min_size->width));
        geometry.min_height = static_cast<int>(std::lround(min_size->height));
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (max_size) {
        geometry.max_width = static_cast<int>(std::lround(max_size->width));
        geometry.max_height = static_cast<int>(std::lround(max_size->height));
        mask |= GDK_HINT_MAX_SIZE;
    }
    // With neither limit set the mask is 0 and a null geometry goes out, which clears what was set
    // before.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, mask ? &geometry : nullptr, static_cast<GdkWindowHints>(mask));
}

void GtkShell::Impl::update_grips() {
    // A maximised, full-screen or tiled window keeps its size; so does the lock layout.
    const auto fixed = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
    // Either condition alone hides the band: a resizable window that is tiled has none, and gets
    // it back with the next state event that clears the flag.
    const bool on = resizable && (window_state & fixed) == 0;
    for (GtkWidget* grip : grips) gtk_widget_set_visible(grip, on);
}

// GDK_FUNC_ALL turns the meaning of the other flags round: combined with it, they name what is
// taken away. ALL with MAXIMIZE therefore offers everything except maximising, while ALL alone
// offers that as well.
void GtkShell::Impl::apply_functions() {
    // The frameless window's functions as the window manager offers them (the maximise action).
    if (GdkWindow* w = gdk())
        gdk_window_set_functions(w, maximizable ? GDK_FUNC_ALL : static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
}

GtkShell::GtkShell() : impl_(std::make_unique<Impl>()) {}

// Makes the calling thread the main one, so run has to be called on the same thread. The window
// comes back built and realized but hidden, with no page loaded; load_bridge_page and show do the
// rest.
core::Result<std::unique_ptr<GtkShell>> GtkShell::create(const WindowSetup& setup) {
    // Unlike gtk_init, this reports a missing display instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr)) return core::fail("cannot open the display");
    std::unique_ptr<GtkShell> self(new GtkShell());
    auto& s = *self->impl_;
    s.emit = setup.emit;
    s.open_link = setup.open_link;
    s.main_thread = std::this_thread::get_id();
    s.loop = g_main_loop_new(nullptr, FALSE);

    // The web view's data lives in one folder of our own, so its local storage survives restarts.
    std::error_code ec;
    // Creating the inner folder creates the outer one too. The error code keeps a failure from
    // throwing, and the window is still made.
    std::filesystem::create_directories(setup.website_data_dir / "cache", ec);
    const std::string data_dir = setup.website_data_dir.string();
    const std::string cache_dir = (setup.website_data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager, as the view later does to the context.
    g_object_unref(manager);
    // Passes addresses, not values: the view does not exist yet, as it is made from this context,
    // and the port and token come later with load_bridge_page.
    register_page_scheme(context, &s.view, &s.bridge);

    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(s.window);
    gtk_window_set_title(win, setup.title.c_str());
    gtk_window_set_role(win, "main");
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_default_size(win, 680, 520);
    // Starts fixed in size and without its grips; set_resizable turns both on together.
    gtk_window_set_resizable(win, FALSE);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_focus_on_map(win, TRUE);
    gtk_window_set_accept_focus(win, TRUE);
    window_detail::set_window_icon(win, setup);
    s.min_size = LogicalSize{680, 520};
    // Matches the default size above, so a center before any set_size works with 680 by 520.
    s.requested_size = LogicalSize{680, 520};
    // A transparent background where the screen can compose one.
    GdkScreen* screen = gtk_widget_get_screen(s.window);
    if (gdk_screen_is_composited(screen))
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) {
            // A window's visual can only be chosen before it is realized, so this has to stay
            // ahead of the realize below.
            gtk_widget_set_visual(s.window, rgba);
            gtk_widget_set_app_paintable(s.window, TRUE);
        }

    s.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(s.window), s.box);
    s.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(s.view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    if (gdk_screen_is_composited(screen)) {
        GdkRGBA clear{0, 0, 0, 0};
        // The web view paints an opaque background of its own, which would hide the window's
        // transparency.
        webkit_web_view_set_background_color(s.view, &clear);
    }
    s.overlay = gtk_overlay_new();
    // The view is the overlay's main child and sets its size; the grips added next lie on top of
    // it.
    gtk_container_add(GTK_CONTAINER(s.overlay), GTK_WIDGET(s.view));
    window_detail::add_grips(s);
    gtk_box_pack_end(GTK_BOX(s.box), s.overlay, TRUE, TRUE, 0);
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(window_detail::decide_link_policy), &s);
    g_signal_connect(s.view, "query-tooltip", G_CALLBACK(window_detail::leave_tooltips_to_the_page), nullptr);
    g_signal_connect(s.window, "delete-event", G_CALLBACK(window_detail::hold_close_request), &s);
    g_signal_connect(s.window, "window-state-event", G_CALLBACK(window_detail::note_window_state), &s);
    g_signal_connect(s.window, "configure-event", G_CALLBACK(window_detail::note_configure), &s);

    s.stand_in = std::make_unique<PageStandIn>(s.window, s.view);
    s.apply_geometry();
    // Shows the contents but not the window itself, which stays hidden until show. The grips are
    // exempt and follow update_grips.
    gtk_widget_show_all(s.box);
    // Creates the underlying GDK window without showing it. apply_functions would find none and do
    // nothing otherwise.
    gtk_widget_realize(s.window);
    s.apply_functions();
    return self;
}

GtkShell::~GtkShell() {
    auto& s = *impl_;
    s.loop_ended = true;
    *s.loop_gone = true;
    for (guint id : s.fd_sources) g_source_remove(id);
    if (s.menubar) {
        gtk_widget_destroy(s.menubar);
        // Destroying the bar drops its contents; this gives back the reference
        // build_application_menu took.
        g_object_unref(s.menubar);
        s.menubar = nullptr;
    }
    s.stand_in.reset();
    if (s.window) gtk_widget_destroy(s.window);
    s.window = nullptr;
    if (s.loop) g_main_loop_unref(s.loop);
    // Let WebKit finish tearing its processes down.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Port and token are stored before the load starts, so they are in place when the page scheme is
// first asked for something.
void GtkShell::load_bridge_page(uint16_t port, const std::string& token) {
    impl_->bridge.port = port;
    impl_->bridge.token = token;
    webkit_web_view_load_uri(impl_->view, kPageAddress);
}

// Builds the complete new menu first and swaps it in at the end, so a bad accelerator leaves the
// menu installed before as it was. Works on GTK directly, without on_main.
core::Status GtkShell::build_application_menu() {
    auto& s = *impl_;
    GtkWidget* bar = gtk_menu_bar_new();
    GtkAccelGroup* accel = gtk_accel_group_new();
    for (const auto& submenu : application_menu()) {
        GtkWidget* top = gtk_menu_item_new_with_label(submenu.label.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accel);
        for (const auto& entry : submenu.entries) {
            GtkWidget* item = nullptr;
            if (entry.kind == MenuEntryKind::separator) {
                item = gtk_separator_menu_item_new();
            } else {
                item = gtk_menu_item_new_with_label(entry.label.c_str());
                if (entry.kind == MenuEntryKind::item) {
                    // The item gets its own copy of the id, freed together with it, because the
                    // entry belongs to the menu model and not to GTK.
                    g_object_set_data_full(G_OBJECT(item), "kestrune-menu-id", g_strdup(entry.id.c_str()), g_free);
                    g_signal_connect(item, "activate", G_CALLBACK(window_detail::forward_menu_activation), &s);
                } else {
                    g_object_set_data(G_OBJECT(item), "kestrune-edit-command",
                                      const_cast<char*>(window_detail::edit_command_of(entry.edit)));
                    g_signal_connect(item, "activate", G_CALLBACK(window_detail::run_edit_command), &s);
                }
                if (!entry.accelerator.empty()) {
                    auto parsed = parse_accelerator(entry.accelerator);
                    // GDK answers VoidSymbol for a key name it does not know, so one value stands
                    // for both kinds of failure in the test below.
                    const guint key = parsed ? gdk_keyval_from_name(parsed->key_name.c_str()) : GDK_KEY_VoidSymbol;
                    if (!parsed || key == GDK_KEY_VoidSymbol) {
                        gtk_widget_destroy(item);
                        gtk_widget_destroy(bar);
                        g_object_unref(accel);
                        return core::fail("unknown accelerator " + entry.accelerator);
                    }
                    // The modifiers add up as bits: control with shift gives 4 + 1 = 5.
                    int mods = 0;
                    if (parsed->control) mods |= GDK_CONTROL_MASK;
                    if (parsed->shift) mods |= GDK_SHIFT_MASK;
                    if (parsed->alt) mods |= GDK_MOD1_MASK;
                    // An unbound key must stay out of the group, since the window would otherwise
                    // take it before the page sees it.
                    if (entry.bound) {
                        // The bar is never shown, and GTK lets the items of an unmapped bar take
                        // no keys: the key activates the item through the window's accel group.
                        gtk_accel_group_connect(accel, key, static_cast<GdkModifierType>(mods), GTK_ACCEL_VISIBLE,
                                                g_cclosure_new(G_CALLBACK(window_detail::activate_bound_item), item,
                                                               nullptr));
                    }
                    {
                        // The other keys are only named beside the item: the page's key handlers act on them.
                        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key,
                                                  static_cast<GdkModifierType>(mods));
                    }
                }
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    // Replaces any menu installed before.
    if (s.accel) {
        gtk_window_remove_accel_group(GTK_WINDOW(s.window), s.accel);
        g_object_unref(s.accel);
    }
    if (s.menubar) {
        gtk_widget_destroy(s.menubar);
        g_object_unref(s.menubar);
    }
    // The page draws the one visible menu bar; this one is kept, never packed nor shown, as the
    // source of the menu's items and of its bound keys.
    s.menubar = GTK_WIDGET(g_object_ref_sink(bar));
    s.accel = accel;
    gtk_window_add_accel_group(GTK_WINDOW(s.window), accel);
    return core::ok();
}

// The watch fires for as long as the descriptor is readable, not once per arrival, so on_ready has
// to read what is there or it is called again at once. It runs on the main thread.
void GtkShell::watch_fd(int fd, std::function<void()> on_ready) {
    auto holder = std::make_unique<std::function<void()>>(std::move(on_ready));
    impl_->fd_sources.push_back(g_unix_fd_add(fd, G_IO_IN, window_detail::call_fd_watcher, holder.get()));
    impl_->fd_watchers.push_back(std::move(holder));
}

int GtkShell::run() {
    auto& s = *impl_;
    // A quit that came before run skips the loop altogether, and its code is returned straight
    // away.
    if (!s.quit_requested.load()) g_main_loop_run(s.loop);
    // From here on callers in other threads get an error instead of waiting for a loop that no
    // longer turns.
    s.loop_ended = true;
    *s.loop_gone = true;
    return s.exit_code.load();
}

// Only stores and queues, so it may be called from other threads. If it is called several times
// before run returns, the last code counts.
void GtkShell::quit(int code) {
    auto& s = *impl_;
    s.exit_code = code;
    s.quit_requested = true;
    // Runs inside the loop, so a request made before the loop started is not lost either.
    g_idle_add(window_detail::quit_loop, &s);
}

namespace window_detail {
// For work without a result of its own. Success means that the call ran on the main thread, not
// that the window manager has already carried the request out.
template <class F>
core::Status on_main_status(GtkShell::Impl& impl, F&& fn) {
    auto done = impl.on_main<std::monostate>([f = std::forward<F>(fn)]() -> core::Result<std::monostate> {
        f();
        return std::monostate{};
    });
    if (!done) return core::fail(done.error().full_text());
    return core::ok();
}
}  // namespace window_detail

core::Status GtkShell::set_resizable(bool on) {
    auto* s = impl_.get();
    return window_detail::on_main_status(*s, [s, on] {
        s->resizable = on;
        gtk_window_set_resizable(GTK_WINDOW(s->window), on);
        // The grips depend on this flag too, so they are brought up to date in the same call.
        s->update_grips();
    });
}

core::Status GtkShell::set_maximizable(bool on) {
    auto* s = impl_.get();
    return window_detail::on_main_status(*s, [s, on] {
        s->maximizable = on;
        s->apply_functions();
    });
}

core::Status GtkShell::set_min_size(LogicalSize size) {
    auto* s = impl_.get();
    return window_detail::on_main_status(*s, [s, size] {
        s->min_size = size;
        s->apply_geometry();
    });
}

core::Status GtkShell::set_max_size(std::optional<LogicalSize> size) {
    auto* s = impl_.get();
    return window_detail::on_main_status(*s, [s, size] {
        s->max_size = size;
        s->apply_geometry();
    });
}

core::Result<std::pair<int, int>> GtkShell::inner_size() {
    auto* s = impl_.get();
    return s->on_main<std::pair<int, int>>([s]() -> core::Result<std::pair<int, int>> {
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(s->window), &w, &h);
        const int scale = gtk_widget_get_scale_factor(s->window);
        // GTK counts in logical pixels and callers get physical ones: 680 by 520 at scale 2 gives
        // 1360 by 1040.
        return std::pair<int, int>{w * scale, h * scale};
    });
}

core::Result<double> GtkShell::scale_factor() {
    auto* s = impl_.get();
    return s->on_main<double>(
        [s]() -> core::Result<double> { return static_cast<double>(gtk_widget_get_scale_factor(s->window)); });
}

// Success means the size was asked for. A window manager that insists on another size costs two
// waits of up to a second each, and the answer is still ok.
core::Status GtkShell::set_size(LogicalSize size) {
    auto* s = impl_.get();
    const int w = static_cast<int>(std::lround(size.width));
    const int h = static_cast<int>(std::lround(size.height));
    // The window manager answers a resize asynchronously, and an answer to an earlier request
    // (a new minimum size, say) can overtake it; so the size is awaited and asked for once more
    // when the window settled elsewhere.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto visible = s->on_main<bool>([s, size, w, h]() -> core::Result<bool> {
            s->requested_size = size;
            s->stand_in->before_growing(w, h);
            // A window that is not resizable keeps its default size, so both are set.
            gtk_window_set_default_size(GTK_WINDOW(s->window), w, h);
            gtk_window_resize(GTK_WINDOW(s->window), w, h);
            return gtk_widget_get_mapped(s->window) != 0;
        });
        if (!visible) return core::fail(visible.error().full_text());
        // A window not on screen gets no answer from the window manager, so there is nothing to
        // wait for. The size takes effect when it is shown.
        if (!*visible) return core::ok();
        std::unique_lock lock(s->state_mu);
        // The condition is tested before sleeping, so a window that already has the size returns
        // at once. Otherwise each configure event tests it again.
        if (s->state_cv.wait_for(lock, std::chrono::milliseconds(1000), [&] {
                return (s->configured_width == w && s->configured_height == h) || s->loop_ended.load();
            }))
            return core::ok();
    }
    return core::ok();
}

// Looks for the monitor the window is on, then the primary one, then the first, and leaves the
// window alone when there is none.
core::Status GtkShell::center() {
    auto* s = impl_.get();
    return window_detail::on_main_status(*s, [s] {
        GdkDisplay* display = gtk_widget_get_display(s->window);
        GdkMonitor* monitor = s->gdk() ? gdk_display_get_monitor_at_window(display, s->gdk()) : nullptr;
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return;
        GdkRectangle area{};
        // The work area leaves out panels and docks, and its origin need not be 0, which is why x
        // and y are added below.
        gdk_monitor_get_workarea(monitor, &area);
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(s->window), &w, &h);
        // The size just asked for may not be applied yet.
        if (s->requested_size) {
            w = static_cast<int>(std::lround(s->requested_size->width));
            h = static_cast<int>(std::lround(s->requested_size->height));
        }
        // In an area of 1920 by 1040 at the origin, a window of 680 by 520 goes to 620, 260. One
        // larger than the area would get a negative offset, so the 0 keeps its top left corner in
        // view.
        gtk_window_move(GTK_WINDOW(s->window), area.x + std::max(0, (area.width - w) / 2),
                        area.y + std::max(0, (area.height - h) / 2));
    });
}

core::Status GtkShell::show() {
    auto* s = impl_.get();
    return window_detail::on_main_status(*s, [s] { gtk_widget_show(s->window); });
}

core::Status GtkShell::focus() {
    auto* s = impl_.get();
    return window_detail::on_main_status(*s, [s] {
        gtk_window_present(GTK_WINDOW(s->window));
        // Without this the window would be active but the page might not receive the keys.
        gtk_widget_grab_focus(GTK_WIDGET(s->view));
    });
}

core::Status GtkShell::start_drag() {
    auto* s = impl_.get();
    return window_detail::on_main_status(*s, [s] {
        if (!gtk_widget_get_visible(s->window)) return;
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(s->window));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        // No button event reaches this call, so the pointer's present position stands in for where
        // the press happened, and button 1 is assumed.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(s->window), 1, x, y, gtk_get_current_event_time());
    });
}

core::Status GtkShell::minimize() {
    auto* s = impl_.get();
    return window_detail::on_main_status(*s, [s] { gtk_window_iconify(GTK_WINDOW(s->window)); });
}

core::Status GtkShell::unminimize() {
    auto* s = impl_.get();
    return window_detail::on_main_status(*s, [s] { gtk_window_deiconify(GTK_WINDOW(s->window)); });
}

core::Result<bool> GtkShell::is_maximized() {
    auto* s = impl_.get();
    return s->on_main<bool>([s]() -> core::Result<bool> { return gtk_window_is_maximized(GTK_WINDOW(s->window)) != 0; });
}

namespace window_detail {
// Maximising is carried out by the window manager; wait (briefly) until it reports the new state,
// so a following read sees it.
void await_maximized_state(GtkShell::Impl& s, bool wanted) {
    std::unique_lock lock(s.state_mu);
    // Returns at once when the state is already as wanted. After the limit the caller goes on
    // regardless, as a window manager may refuse.
    s.state_cv.wait_for(lock, std::chrono::milliseconds(2000), [&] { return s.maximized == wanted || s.loop_ended.load(); });
}
}  // namespace window_detail

core::Status GtkShell::maximize() {
    auto* s = impl_.get();
    // A failed request returns here, so the wait starts only for one that was really made.
    TRY(window_detail::on_main_status(*s, [s] { gtk_window_maximize(GTK_WINDOW(s->window)); }));
    window_detail::await_maximized_state(*s, true);
    return core::ok();
}

core::Status GtkShell::unmaximize() {
    auto* s = impl_.get();
    TRY(window_detail::on_main_status(*s, [s] { gtk_window_unmaximize(GTK_WINDOW(s->window)); }));
    window_detail::await_maximized_state(*s, false);
    return core::ok();
}

core::Status GtkShell::hide() {
    auto* s = impl_.get();
    return window_detail::on_main_status(*s, [s] { gtk_widget_hide(s->window); });
}

namespace window_detail {
// Allocated by request_show_main and owned by the queue until show_main_now takes it.
struct ShowRequest {
    GtkShell::Impl* shell;
    std::string activation_token;
};

gboolean show_main_now(gpointer data) {
    // Takes ownership first, so the request is freed on the early return as well.
    std::unique_ptr<ShowRequest> request(static_cast<ShowRequest*>(data));
    auto* s = request->shell;
    // The destructor runs off the queue too, and a request found there must not bring the window
    // back.
    if (!s->window || s->loop_ended.load()) return G_SOURCE_REMOVE;
    gtk_widget_show(s->window);
    gtk_window_deiconify(GTK_WINDOW(s->window));
    // The launch's token lets the desktop raise the window for it (and ends its startup cursor).
    if (!request->activation_token.empty())
        gtk_window_set_startup_id(GTK_WINDOW(s->window), request->activation_token.c_str());
    gtk_window_present(GTK_WINDOW(s->window));
    return G_SOURCE_REMOVE;
}
}  // namespace window_detail

std::unique_ptr<TrayBackend> GtkShell::create_tray_backend(std::string* why_none) {
    // The tray gets the shared flag and not the one inside Impl, since it may still ask after the
    // window is gone.
    return make_gtk_tray_backend(impl_->loop_gone, why_none);
}

void GtkShell::request_show_main(const std::string& activation_token) {
    // Does not wait and reports nothing back. The token is copied, because the caller's string may
    // be gone by the time this runs.
    g_idle_add(window_detail::show_main_now, new window_detail::ShowRequest{impl_.get(), activation_token});
}

namespace window_detail {

// Shared by the waiting caller and the open dialog, so either may let go first: the caller stops
// when the loop ends, even with the dialog still open.
struct DialogWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    nlohmann::json value;
};

void finish_dialog(GtkDialog* dialog, gint response, gpointer data) {
    // Freed here for good: the dialog is destroyed below, so its response is handled once.
    auto* holder = static_cast<std::shared_ptr<DialogWait>*>(data);
    auto wait = *holder;
    delete holder;
    nlohmann::json value(nullptr);
    // Cancelling and closing the dialog give other responses and leave the value null, which is
    // how the page learns that nothing was chosen.
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (gtk_file_chooser_get_select_multiple(chooser)) {
            // An array even for a single file, so the shape depends on what was asked for and not
            // on how many were picked.
            value = nlohmann::json::array();
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* f = files; f; f = f->next) {
                value.push_back(std::string(static_cast<char*>(f->data)));
                g_free(f->data);
            }
            g_slist_free(files);
        } else if (char* file = gtk_file_chooser_get_filename(chooser)) {
            value = std::string(file);
            g_free(file);
        }
    }
    // Must come after the names have been read, as they are asked from the dialog itself.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    {
        std::lock_guard lock(wait->mu);
        wait->value = std::move(value);
        wait->done = true;
    }
    wait->cv.notify_all();
}

bool json_flag(const nlohmann::json& options, const char* key) {
    auto it = options.find(key);
    // A missing key and a value of another type both count as false; the text "true" does too.
    return it != options.end() && it->is_boolean() && it->get<bool>();
}

std::string json_text(const nlohmann::json& options, const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace window_detail

// Opens the dialog on the main thread without a nested loop, so the window stays alive, then waits
// on the calling thread for finish_dialog. Since the main loop delivers the response, the caller
// has to be on another thread.
core::Result<nlohmann::json> GtkShell::file_dialog(bool save, const nlohmann::json& args) {
    auto* s = impl_.get();
    // The page sends {options: {...}}; a bare options object is taken as well.
    nlohmann::json options = nlohmann::json::object();
    // {"options": {"directory": true}} and {"directory": true} end up the same. Anything that is
    // not an object leaves the options empty, which gives a plain open dialog.
    if (args.is_object()) options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    auto wait = std::make_shared<window_detail::DialogWait>();
    // Everything is captured by value, because on_main may give up while this is still queued.
    auto opened = s->on_main<std::monostate>([s, save, options, wait]() -> core::Result<std::monostate> {
        // Saving always names one file, so both flags are ignored for it.
        const bool directory = !save && window_detail::json_flag(options, "directory");
        const bool multiple = !save && window_detail::json_flag(options, "multiple");
        std::string title = window_detail::json_text(options, "title");
        if (title.empty()) title = save ? "Save File" : (directory ? "Open Folder" : "Open File");
        const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                 : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                              : GTK_FILE_CHOOSER_ACTION_OPEN);
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(s->window), action, "_Cancel",
                                                        GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open",
                                                        GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        // The result is read as file names, so places that have no local path are not offered.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        const std::filesystem::path default_path = window_detail::json_text(options, "defaultPath");
        if (!default_path.empty()) {
            std::error_code ec;
            // An existing folder is opened as it is. For /home/u/a.txt the dialog starts in
            // /home/u, and a.txt is filled in only when saving. The error code turns an unreadable
            // path into a plain no.
            if (std::filesystem::is_directory(default_path, ec)) {
                gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
            } else {
                // A relative path does not say which folder is meant, so only its file name is
                // used.
                if (default_path.has_parent_path() && default_path.is_absolute())
                    gtk_file_chooser_set_current_folder(chooser, default_path.parent_path().c_str());
                if (save) gtk_file_chooser_set_current_name(chooser, default_path.filename().c_str());
            }
        }
        if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
            for (const auto& f : *filters) {
                if (!f.is_object()) continue;
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, window_detail::json_text(f, "name").c_str());
                if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array())
                    for (const auto& e : *ext)
                        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
                // The chooser takes over the new filter's floating reference, so it is not
                // released here.
                gtk_file_chooser_add_filter(chooser, filter);
            }
        }
        g_signal_connect(dialog, "response", G_CALLBACK(window_detail::finish_dialog),
                         new std::shared_ptr<window_detail::DialogWait>(wait));
        // Only shows the dialog and returns; the answer comes through the response signal.
        gtk_widget_show(dialog);
        return std::monostate{};
    });
    if (!opened) return core::fail(opened.error().full_text());
    // The user takes as long as they like; only the end of the loop stops the wait.
    std::unique_lock lock(wait->mu);
    while (!wait->done) {
        // Answers null, the same as a cancelled dialog.
        if (s->loop_ended.load()) return nlohmann::json(nullptr);
        wait->cv.wait_for(lock, std::chrono::milliseconds(200));
    }
    return wait->value;
}

}  // namespace kestrune::desktop

// The module's one entry point. The caller owns the window it answers; on failure it answers null
// and the reason in `error`.
extern "C" __attribute__((visibility("default"))) kestrune::desktop::Window* kestrune_window_create(
    const kestrune::desktop::WindowSetup* setup, std::string* error) {
    // Both pointers must be non-null. The C linkage gives the function an unmangled name, by which
    // the executable can look it up after loading the module.
    auto created = kestrune::desktop::GtkShell::create(*setup);
    if (!created) {
        *error = created.error().full_text();
        return nullptr;
    }
    // Gives up ownership, so from here on the caller has to delete the window.
    return created->release();
}
