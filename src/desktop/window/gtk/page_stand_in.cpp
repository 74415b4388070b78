#include "desktop/window/gtk/page_stand_in.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace kestrune::desktop {
namespace stand_in_detail {

struct Colour {
    double r = 1, g = 1, b = 1, a = 1;
};

// The colour of the frame's pixel at (x, y) in logical pixels; the frame is ARGB32, premultiplied.
Colour pixel(cairo_surface_t* frame, int x, int y) {
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(frame, &sx, &sy);
    const int w = cairo_image_surface_get_width(frame);
    const int h = cairo_image_surface_get_height(frame);
    const int px = std::clamp(static_cast<int>(x * sx), 0, w - 1);
    const int py = std::clamp(static_cast<int>(y * sy), 0, h - 1);
    cairo_surface_flush(frame);
    const unsigned char* row =
        cairo_image_surface_get_data(frame) + static_cast<std::ptrdiff_t>(py) * cairo_image_surface_get_stride(frame);
    uint32_t argb = 0;
    std::memcpy(&argb, row + static_cast<std::ptrdiff_t>(px) * 4, 4);
    const double a = ((argb >> 24) & 0xff) / 255.0;
    if (a == 0) return {0, 0, 0, 0};
    return {((argb >> 16) & 0xff) / 255.0 / a, ((argb >> 8) & 0xff) / 255.0 / a, (argb & 0xff) / 255.0 / a, a};
}

void fill(cairo_t* cr, const Colour& c, double x, double y, double w, double h) {
    if (w <= 0 || h <= 0) return;
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// Part (sx, sy, w, h) of the frame drawn with its top left corner at (dx, dy).
void part(cairo_t* cr, cairo_surface_t* frame, double sx, double sy, double w, double h, double dx, double dy) {
    if (w <= 0 || h <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, dx, dy, w, h);
    cairo_clip(cr);
    cairo_set_source_surface(cr, frame, dx - sx, dy - sy);
    cairo_paint(cr);
    cairo_restore(cr);
}

int64_t now_ms() {
    return g_get_monotonic_time() / 1000;
}

// `view` drawn into a new surface `width` × `height` at the widget's scale (the caller destroys it).
cairo_surface_t* drawn_at(GtkWidget* view, int width, int height) {
    const int scale = gtk_widget_get_scale_factor(view);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
    cairo_surface_set_device_scale(surface, scale, scale);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(view, cr);
    cairo_destroy(cr);
    return surface;
}

}  // namespace stand_in_detail

namespace sid = stand_in_detail;

PageStandIn::PageStandIn(GtkWidget* window, WebKitWebView* view) : window_(window), view_(view) {
    draw_handler_ = g_signal_connect(window_, "draw", G_CALLBACK(draw_window), this);
}

PageStandIn::~PageStandIn() {
    release();
    if (draw_handler_ && window_) g_signal_handler_disconnect(window_, draw_handler_);
}

void PageStandIn::before_growing(int width, int height) {
    if (!gtk_widget_get_mapped(window_)) return;
    GtkWidget* view = GTK_WIDGET(view_);
    const int fw = gtk_widget_get_allocated_width(view);
    const int fh = gtk_widget_get_allocated_height(view);
    if (fw <= 1 || fh <= 1 || (width <= fw && height <= fh)) return;
    // The frame the window shows now, as the page drew it.
    cairo_surface_t* frame = sid::drawn_at(view, fw, fh);
    // A page that has drawn nothing yet has no frame to stand in for it.
    if (sid::pixel(frame, fw / 2, fh - 2).a == 0) {
        cairo_surface_destroy(frame);
        return;
    }
    release();
    frame_ = frame;
    frame_width_ = fw;
    frame_height_ = fh;
    since_ms_ = sid::now_ms();
    timer_ = g_timeout_add(kCheckMs, check, this);
    gtk_widget_queue_draw(window_);
}

void PageStandIn::release() {
    if (timer_) g_source_remove(timer_);
    timer_ = 0;
    if (!frame_) return;
    cairo_surface_destroy(frame_);
    frame_ = nullptr;
    if (window_) gtk_widget_queue_draw(window_);
}

gboolean PageStandIn::draw_window(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<PageStandIn*>(data);
    if (!self->active()) return FALSE;
    self->paint(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
    // The page's own drawing, a corner of stale frame on a bare window, is left out meanwhile.
    return TRUE;
}

gboolean PageStandIn::check(gpointer data) {
    auto* self = static_cast<PageStandIn*>(data);
    if (sid::now_ms() - self->since_ms_ >= kLimitMs || self->page_drawn_at_size()) {
        self->timer_ = 0;
        self->release();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void PageStandIn::paint(cairo_t* cr, int width, int height) const {
    const int fw = frame_width_;
    const int fh = frame_height_;
    const int band = std::min(kTitleBarHeight, fh);
    // The title bar: its left half at the left, its right half at the right, its own colour and
    // lower edge between them.
    const int left = fw / 2;
    const int right = fw - left;
    sid::fill(cr, sid::pixel(frame_, left, band / 2), 0, 0, width, band);
    sid::fill(cr, sid::pixel(frame_, left, band - 1), 0, band - 1, width, 1);
    sid::part(cr, frame_, 0, 0, left, band, 0, 0);
    sid::part(cr, frame_, left, 0, right, band, width - right, 0);
    // The rest centred on the page's background, as the page centres what it shows.
    sid::fill(cr, sid::pixel(frame_, fw - 4, fh - 4), 0, band, width, height - band);
    const int body = fh - band;
    sid::part(cr, frame_, 0, band, fw, body, (width - fw) / 2, band + (height - band - body) / 2);
}

bool PageStandIn::page_drawn_at_size() const {
    GtkWidget* view = GTK_WIDGET(view_);
    const int w = gtk_widget_get_allocated_width(view);
    const int h = gtk_widget_get_allocated_height(view);
    if (w <= frame_width_ && h <= frame_height_) return false;
    // Points of the grown part, clear of the window's rounded corners.
    std::array<std::pair<int, int>, 2> points{};
    std::size_t n = 0;
    if (w > frame_width_) points[n++] = {w - 12, std::min(h, frame_height_) / 2};
    if (h > frame_height_) points[n++] = {std::min(w, frame_width_) / 2, h - 12};
    // The page is drawn whole, at its size: the web view draws its frame by the target's own
    // extent, so a smaller, moved or clipped target shows nothing of it.
    cairo_surface_t* target = sid::drawn_at(view, w, h);
    bool drawn = true;
    for (std::size_t i = 0; i < n; ++i) drawn = drawn && sid::pixel(target, points[i].first, points[i].second).a > 0;
    cairo_surface_destroy(target);
    return drawn;
}

}  // namespace kestrune::desktop
