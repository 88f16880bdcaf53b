/*
 * Hands work from other threads to the GTK loop and draws the tray icon. onMainThread puts the
 * function on the heap and returns without waiting; runOnce frees it after its single run.
 */
#include "desktop/gui/GtkMain.h"

#include <cmath>

namespace {

gboolean runOnce(gpointer data)
{
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    delete work;
    return G_SOURCE_REMOVE;
}

}  // namespace

void onMainThread(std::function<void()> work)
{
    g_idle_add(runOnce, new std::function<void()>(std::move(work)));
}

GdkPixbuf* makeTrayIcon(bool upgradeNotice, int size)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double half = size / 2.0;
    // At size 22 the centre is 11 and the radius 10, a pixel short of the edge.
    cairo_arc(cr, half, half, half - 1, 0, 2 * M_PI);
    if (upgradeNotice)
        cairo_set_source_rgb(cr, 0.85, 0.45, 0.05);
    else
        cairo_set_source_rgb(cr, 0.10, 0.35, 0.75);
    cairo_fill(cr);
    // A "V" for the program.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, size / 8.0);
    cairo_move_to(cr, size * 0.28, size * 0.28);
    cairo_line_to(cr, half, size * 0.74);
    cairo_line_to(cr, size * 0.72, size * 0.28);
    cairo_stroke(cr);
    cairo_destroy(cr);
    // The pixbuf holds its own copy of the pixels and belongs to the caller.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return pixbuf;
}
