// The GTK 3 backend: real windows on a Linux desktop (X11 or Wayland).
//
// Each dialog is a GtkWindow holding a GtkFixed; controls sit where the
// template puts them, dialog units turned into pixels by the template font's
// average character size (x * cx / 4, y * cy / 8). GTK has no system menu:
// a dialog that appends items to it (the "About" entry) gets a header bar
// whose menu button holds them, and choosing one sends WM_SYSCOMMAND as
// Windows does. Esc and the close box send IDCANCEL unless Cancel is
// disabled; Enter presses the focused push button, else the default one.
#pragma once

#include "vzafxbackend.h"

#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkCssProvider GtkCssProvider;

namespace vzafx {

// The GTK backend when GTK can open a display, else nullptr. Built only when
// GTK 3 was found (VZAFX_HAVE_GTK).
Backend* GtkBackendIfAvailable();

// For tests: the window of an open dialog and the widget of a control.
GtkWidget* GtkDialogWindow(HWND hDlg);
GtkWidget* GtkControlWidget(HWND hCtrl);
// The widgets of a dialog's controls, in template order.
std::vector<GtkWidget*> GtkDialogControls(HWND hDlg);
// The header bar's menu button of a dialog that added system menu entries,
// else nullptr.
GtkWidget* GtkHeaderMenuButton(HWND hDlg);
// The one style provider the dialogs' windows share (nullptr before the
// first dialog).
GtkCssProvider* GtkDialogStyleProvider();

} // namespace vzafx
