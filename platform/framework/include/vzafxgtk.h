// The GTK 3 backend: real windows on a Linux desktop (X11 or Wayland).
//
// Each dialog is a GtkWindow holding a GtkFixed; controls sit where the
// template puts them, dialog units turned into pixels by the template font's
// average character size (x * cx / 4, y * cy / 8). GTK has no system menu:
// the items a dialog appends to it (the "About" entry) appear in a menu that
// opens on a right click anywhere in the dialog, and choosing one sends
// WM_SYSCOMMAND as Windows does.
#pragma once

#include "vzafxbackend.h"

#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace vzafx {

// The GTK backend when GTK can open a display, else nullptr. Built only when
// GTK 3 was found (VZAFX_HAVE_GTK).
Backend* GtkBackendIfAvailable();

// For tests: the window of an open dialog and the widget of a control.
GtkWidget* GtkDialogWindow(HWND hDlg);
GtkWidget* GtkControlWidget(HWND hCtrl);
// The widgets of a dialog's controls, in template order.
std::vector<GtkWidget*> GtkDialogControls(HWND hDlg);
// The menu a right click opens (nullptr when the dialog added no entries);
// it belongs to the dialog's window.
GtkWidget* GtkSystemMenu(HWND hDlg);

} // namespace vzafx
