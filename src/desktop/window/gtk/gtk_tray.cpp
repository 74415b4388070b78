#include "desktop/window/gtk/gtk_tray.hpp"

#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "platform/atomic_file.hpp"

#if KESTRUNE_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#include <gdk/gdkx.h>
// Xlib's macros would otherwise rename the types below.
#undef Status
#undef Bool
#undef None
#endif

namespace kestrune::desktop {

#if !KESTRUNE_HAVE_APPINDICATOR

std::unique_ptr<TrayBackend> make_gtk_tray_backend(std::shared_ptr<const std::atomic<bool>>, std::string* why_none) {
    if (why_none) *why_none = "this build has no tray (no app-indicator library)";
    return nullptr;
}

#else

namespace gtk_tray_detail {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kLoopEndedText = "the window's event loop has ended";
constexpr const char* kIconName = "kestrune-tray";

// A label shown exactly as given. Hosts read menu labels over dbusmenu with underscores as
// mnemonic marks, so each underscore is doubled and the label told to read them that way; GTK's
// own menu then shows one underscore too.
void set_plain_label(GtkWidget* item, const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '_') escaped += '_';
        escaped += c;
    }
    gtk_menu_item_set_use_underline(GTK_MENU_ITEM(item), TRUE);
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), escaped.c_str());
}

// Whether a StatusNotifier host is listening on the session bus.
bool watcher_present(GDBusConnection* bus) {
    if (!bus) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// Whether an X11 system tray owns the screen's tray selection (where the library falls back to
// a status icon).
bool x11_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom selection = XInternAtom(x, name.c_str(), False);
    return XGetSelectionOwner(x, selection) != 0;
}

struct Job {
    std::function<void()> fn;
    std::shared_ptr<const std::atomic<bool>> loop_gone;
    std::shared_ptr<const std::atomic<bool>> alive;
};

gboolean run_job(gpointer data) {
    auto* job = static_cast<Job*>(data);
    if (job->alive->load() && !job->loop_gone->load()) job->fn();
    return G_SOURCE_REMOVE;
}

void drop_job(gpointer data) { delete static_cast<Job*>(data); }

// Writes the icon as a PNG beside itself first, then moves it into place, so a host never reads
// half a file.
core::Status write_icon_png(const TrayIconSpec& spec) {
    if (spec.size <= 0 || spec.rgba.size() != static_cast<std::size_t>(spec.size) * spec.size * 4)
        return core::fail("the tray icon is not a square RGBA image");
    GBytes* bytes = g_bytes_new(spec.rgba.data(), spec.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, spec.size, spec.size, spec.size * 4);
    g_bytes_unref(bytes);
    gchar* png = nullptr;
    gsize png_size = 0;
    GError* error = nullptr;
    const gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!encoded) {
        std::string text = std::string("cannot write the tray icon: ") + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return core::fail(text);
    }
    const std::string png_bytes(png, png_size);
    g_free(png);
    const auto target = spec.icon_dir / (std::string(kIconName) + ".png");
    const auto partial = spec.icon_dir / (std::string(kIconName) + ".png.partial");
    auto replaced = platform::replace_file_via(partial, target, png_bytes, platform::TempOnFailedRename::keep);
    if (!replaced) return core::fail("cannot write the tray icon: " + replaced.error().error.message());
    return core::ok();
}

}  // namespace gtk_tray_detail

class GtkTrayBackend final : public TrayBackend {
public:
    explicit GtkTrayBackend(std::shared_ptr<const std::atomic<bool>> loop_gone) : loop_gone_(std::move(loop_gone)) {}
    ~GtkTrayBackend() override {
        *alive_ = false;
        discard();
    }

    core::Result<TrayItem> create_item(const std::string& id, const std::string& text, bool enabled) override {
        GtkWidget* item = gtk_menu_item_new();
        gtk_tray_detail::set_plain_label(item, text);
        gtk_widget_set_sensitive(item, enabled);
        g_object_set_data_full(G_OBJECT(item), "kestrune-menu-id", g_strdup(id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(&GtkTrayBackend::activated), this);
        return keep(item);
    }

    core::Result<TrayItem> create_submenu(const std::string& id, const std::string& text, bool enabled,
                                          const std::vector<TrayItem>& children) override {
        GtkWidget* item = gtk_menu_item_new();
        gtk_tray_detail::set_plain_label(item, text);
        gtk_widget_set_sensitive(item, enabled);
        g_object_set_data_full(G_OBJECT(item), "kestrune-menu-id", g_strdup(id.c_str()), g_free);
        GtkWidget* submenu = gtk_menu_new();
        for (TrayItem child : children) {
            if (child >= items_.size()) return core::fail("unknown tray menu item");
            gtk_menu_shell_append(GTK_MENU_SHELL(submenu), items_[child]);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
        return keep(item);
    }

    core::Result<TrayItem> create_separator() override { return keep(gtk_separator_menu_item_new()); }

    core::Status set_text(TrayItem item, const std::string& text) override {
        if (item >= items_.size()) return core::fail("unknown tray menu item");
        gtk_tray_detail::set_plain_label(items_[item], text);
        return core::ok();
    }

    core::Status set_enabled(TrayItem item, bool enabled) override {
        if (item >= items_.size()) return core::fail("unknown tray menu item");
        gtk_widget_set_sensitive(items_[item], enabled);
        return core::ok();
    }

    core::Status create_icon(const TrayIconSpec& spec, const std::vector<TrayItem>& menu, TrayHandlers handlers) override {
        namespace d = gtk_tray_detail;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // An indicator nobody shows would let "minimise to tray" hide the window for good.
        if (!d::watcher_present(bus) && !d::x11_tray_present()) {
            if (bus) g_object_unref(bus);
            return core::fail(std::string(kNoTrayHostText) +
                              ": nothing owns org.kde.StatusNotifierWatcher on the session bus and no X11 "
                              "system tray is running");
        }
        if (auto written = d::write_icon_png(spec); !written) {
            if (bus) g_object_unref(bus);
            return written;
        }
        handlers_ = std::move(handlers);
        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        for (TrayItem entry : menu) {
            if (entry >= items_.size()) return core::fail("unknown tray menu item");
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), items_[entry]);
        }
        gtk_widget_show_all(menu_);
        indicator_ = app_indicator_new_with_path(spec.id.c_str(), d::kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 spec.icon_dir.c_str());
        app_indicator_set_title(indicator_, spec.title.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        // The library reports no clicks on the icon itself; its secondary activation (a middle
        // click) is seen on the way in.
        if (bus) {
            bus_ = bus;
            filter_ = g_dbus_connection_add_filter(bus_, &GtkTrayBackend::watch_calls, this, nullptr);
        }
        return core::ok();
    }

    void discard() override {
        if (bus_) {
            if (filter_) g_dbus_connection_remove_filter(bus_, filter_);
            g_object_unref(bus_);
            bus_ = nullptr;
            filter_ = 0;
        }
        if (indicator_) {
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
            indicator_ = nullptr;
        }
        if (menu_) {
            gtk_widget_destroy(menu_);
            g_object_unref(menu_);
            menu_ = nullptr;
        }
        for (GtkWidget* item : items_) g_object_unref(item);
        items_.clear();
    }

    core::Status post(std::function<void()> fn) override {
        if (loop_gone_->load()) return core::fail(gtk_tray_detail::kLoopEndedText);
        auto* job = new gtk_tray_detail::Job{std::move(fn), loop_gone_, alive_};
        g_idle_add_full(G_PRIORITY_DEFAULT, gtk_tray_detail::run_job, job, gtk_tray_detail::drop_job);
        return core::ok();
    }

    bool main_loop_alive() const override { return !loop_gone_->load(); }

private:
    TrayItem keep(GtkWidget* item) {
        g_object_ref_sink(item);
        items_.push_back(item);
        return items_.size() - 1;
    }

    static void activated(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<GtkTrayBackend*>(data);
        // A submenu's own item reports its opening, not a choice.
        if (gtk_menu_item_get_submenu(item)) return;
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kestrune-menu-id"));
        if (id && self->handlers_.on_menu) self->handlers_.on_menu(id);
    }

    // Runs on the bus's own thread: only notes the call and lets it through.
    static GDBusMessage* watch_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        if (g_strcmp0(g_dbus_message_get_interface(message), gtk_tray_detail::kItemInterface) != 0) return message;
        const char* member = g_dbus_message_get_member(message);
        if (g_strcmp0(member, "SecondaryActivate") == 0 || g_strcmp0(member, "XAyatanaSecondaryActivate") == 0) {
            auto* self = static_cast<GtkTrayBackend*>(data);
            if (auto posted = self->post([self] {
                    if (self->handlers_.on_secondary_activate) self->handlers_.on_secondary_activate();
                });
                !posted) {
                // The loop has ended: there is no window left to show.
            }
        }
        return message;
    }

    std::shared_ptr<const std::atomic<bool>> loop_gone_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    std::vector<GtkWidget*> items_;
    GtkWidget* menu_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    TrayHandlers handlers_;
    GDBusConnection* bus_ = nullptr;
    guint filter_ = 0;
};

std::unique_ptr<TrayBackend> make_gtk_tray_backend(std::shared_ptr<const std::atomic<bool>> loop_gone, std::string*) {
    return std::make_unique<GtkTrayBackend>(std::move(loop_gone));
}

#endif

}  // namespace kestrune::desktop
