// While the window grows, a stand-in for the page until the page has drawn at the new size: the
// web view keeps showing its last frame at the old size in a corner until its process has drawn
// a new one, which a loaded machine takes seconds over, and the rest of the window shows bare.
// The stand-in is that last frame laid out at the new size the way the page lays itself out:
// its title bar across the top, the rest centred on the page's own background.
#pragma once

#include <cstdint>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kestrune::desktop {

class PageStandIn {
public:
    // Longest the stand-in is shown: a page that never draws at the new size is shown as it is.
    static constexpr int64_t kLimitMs = 15000;
    // How often the page is looked at for its first frame at the new size.
    static constexpr unsigned kCheckMs = 100;
    // The page's title bar, kept across the top when the rest is centred.
    static constexpr int kTitleBarHeight = 41;

    PageStandIn(GtkWidget* window, WebKitWebView* view);
    ~PageStandIn();
    PageStandIn(const PageStandIn&) = delete;
    PageStandIn& operator=(const PageStandIn&) = delete;

    // Before the window is asked to grow to `width` × `height` (logical pixels): keeps the page's
    // last frame and shows it laid out at the window's size until the page draws at that size.
    // Nothing when the window is not shown or does not grow.
    void before_growing(int width, int height);
    // The page is shown as it draws itself again.
    void release();
    bool active() const { return frame_ != nullptr; }

private:
    static gboolean draw_window(GtkWidget* widget, cairo_t* cr, gpointer self);
    static gboolean check(gpointer self);
    void paint(cairo_t* cr, int width, int height) const;
    // Whether the page's own drawing covers the window's lower right part.
    bool page_drawn_at_size() const;

    GtkWidget* window_;
    WebKitWebView* view_;
    cairo_surface_t* frame_ = nullptr;
    int frame_width_ = 0;
    int frame_height_ = 0;
    int64_t since_ms_ = 0;
    guint timer_ = 0;
    gulong draw_handler_ = 0;
};

}  // namespace kestrune::desktop
