// The name a program gives itself for the desktop, on a real GTK window
// (under a virtual display): the window's class is that name, so that the
// desktop entry's StartupWMClass finds it, and the window carries the
// program icon. A process of its own: the name must be set before GTK
// starts.
#include "gtk_steps.h"
#include "icon_file.h"
#include "templates.h"
#include "vzafxgtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A property of the dialog's own X window, as the window manager reads it.
std::vector<guchar> Property(GtkWidget* window, const char* name, GdkAtom* pType, gint* pFormat)
{
    guchar* data = nullptr;
    gint length = 0;
    std::vector<guchar> out;
    if (gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern(name, FALSE), GDK_NONE, 0, 1 << 20, FALSE,
                         pType, pFormat, &length, &data) &&
        data)
        out.assign(data, data + length);
    g_free(data);
    return out;
}

class CShownDlg : public CDialog {
public:
    CShownDlg() : CDialog(IDD_TC_OPTIONS) {}
    std::string wmClass;
    std::vector<long> icon; // _NET_WM_ICON: width, height, then ARGB pixels

protected:
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        vzt::After(300, [this] {
            GtkWidget* window = vzafx::GtkDialogWindow(m_hWnd);
            GdkAtom type = GDK_NONE;
            gint format = 0;
            const std::vector<guchar> cls = Property(window, "WM_CLASS", &type, &format);
            wmClass.assign(cls.begin(), cls.end());
            const std::vector<guchar> bytes = Property(window, "_NET_WM_ICON", &type, &format);
            // 32-bit items arrive as longs, sign-extended.
            if (format == 32) {
                for (std::size_t at = 0; at + sizeof(long) <= bytes.size(); at += sizeof(long))
                    icon.push_back(*reinterpret_cast<const long*>(bytes.data() + at) & 0xFFFFFFFFL);
            }
            EndDialog(IDOK);
        });
        return TRUE;
    }
};

TEST(GtkIdentity, WindowsCarryTheProgramsNameAsTheirClassAndTheProgramIcon)
{
    vzafx::SetDesktopIdentity("vzafx-identity-test", "Identity Test");
    vzafx::SetResources(&kConfigToolResources);
    vzafx::Backend* backend = vzafx::GtkBackendIfAvailable();
    if (!backend)
        GTEST_SKIP() << "no display";
    vzafx::SetBackend(backend);
    CShownDlg dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    vzafx::SetBackend(nullptr);
    vzafx::SetResources(nullptr);
    // Instance and class, each ended by NUL.
    EXPECT_EQ(dlg.wmClass, std::string("vzafx-identity-test\0vzafx-identity-test\0", 40));
    EXPECT_STREQ(g_get_application_name(), "Identity Test");
    // The icon file's largest picture, pixel for pixel (the window manager
    // may put an icon of its own there otherwise).
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
    ASSERT_NE(loader, nullptr);
    EXPECT_TRUE(gdk_pixbuf_loader_write(loader, kConfigToolIconFile, kConfigToolIconFileSize, nullptr));
    EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_NE(icon, nullptr);
    ASSERT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
    const int width = gdk_pixbuf_get_width(icon);
    const int height = gdk_pixbuf_get_height(icon);
    std::vector<long> want = {width, height};
    const guchar* pixels = gdk_pixbuf_read_pixels(icon);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const guchar* p = pixels + y * gdk_pixbuf_get_rowstride(icon) + x * 4;
            want.push_back(
                static_cast<long>((static_cast<unsigned long>(p[3]) << 24) | (p[0] << 16) | (p[1] << 8) | p[2]));
        }
    }
    g_object_unref(loader);
    ASSERT_GE(dlg.icon.size(), want.size()) << "no icon on the window";
    EXPECT_TRUE(std::equal(want.begin(), want.end(), dlg.icon.begin())) << "the window's icon is not the program's";
}

} // namespace
