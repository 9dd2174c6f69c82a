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

// A key pressed and released on WINDOW, as the keyboard delivers it: the
// events go through GTK's own dispatch (grabs, the window, the focused
// widget), with the key's hardware code from the display's keymap.
inline void PressKey(GtkWidget* window, guint keyval)
{
    GdkWindow* gw = gtk_widget_get_window(window);
    ASSERT_NE(gw, nullptr);
    GdkDisplay* display = gdk_window_get_display(gw);
    GdkKeymapKey* keys = nullptr;
    gint nKeys = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &nKeys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* e = gdk_event_new(type);
        e->key.window = GDK_WINDOW(g_object_ref(gw));
        e->key.time = GDK_CURRENT_TIME;
        e->key.keyval = keyval;
        e->key.hardware_keycode = nKeys ? static_cast<guint16>(keys[0].keycode) : 0;
        e->key.group = nKeys ? static_cast<guint8>(keys[0].group) : 0;
        gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(e);
        gdk_event_free(e);
    }
    g_free(keys);
}

// The window with its frame (the window manager's title bar and borders,
// when one runs), as on the screen.
inline GdkPixbuf* FramedWindowPixels(GtkWidget* window)
{
    GdkWindow* gw = gtk_widget_get_window(window);
    if (!gw)
        return nullptr;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    GdkWindow* root = gdk_screen_get_root_window(gdk_window_get_screen(gw));
    if (frame.width <= 0 || frame.height <= 0)
        return nullptr;
    return gdk_pixbuf_get_from_window(root, frame.x, frame.y, frame.width, frame.height);
}

// The window as drawn, into a PNG file.
inline void SaveWindowPicture(GtkWidget* window, const std::string& path)
{
    // The screen's pixels, not the window's own drawing, so that the title
    // bar is in the picture; the window is on top when its picture is taken.
    gdk_display_sync(gtk_widget_get_display(window));
    GdkPixbuf* pb = FramedWindowPixels(window);
    ASSERT_NE(pb, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pb);
}

} // namespace vzt
