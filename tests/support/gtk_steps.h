// Linux GTK suites: work run from the main loop while a modal dialog runs
// its own, and pictures of windows for a person to look at.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace vzt {

// Runs fn once from the main loop after MS milliseconds: from inside a
// modal dialog's loop, or before a dialog that is about to open.
inline void After(guint ms, std::function<void()> fn)
{
    auto* p = new std::function<void()>(std::move(fn));
    g_timeout_add(
        ms,
        [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            (*f)();
            delete f;
            return G_SOURCE_REMOVE;
        },
        p);
}

// The window as drawn, into a PNG file.
inline void SaveWindowPicture(GtkWidget* window, const std::string& path)
{
    GdkWindow* gw = gtk_widget_get_window(window);
    ASSERT_NE(gw, nullptr);
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    ASSERT_NE(pb, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pb);
}

} // namespace vzt
