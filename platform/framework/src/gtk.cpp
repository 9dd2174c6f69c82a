// The GTK 3 backend: each dialog a GtkWindow with a GtkFixed, each control a
// widget, every notification routed to the CDialog through its message map.
#include "vz/messagebox.h"
#include "vzafxgtk.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vzafx {
namespace {

// An entry a dialog appended to its system menu. Separators are kept in the list too, with ID 0
// and no text, so positions count them.
struct SysMenuEntry {
    UINT flags = 0;
    UINT_PTR id = 0;
    std::string text;
};

struct DialogWindow;

// The address of this object is the control's HWND, and the GTK signal handlers hold it as well.
// It must therefore stay put while the dialog is open, which is why the dialog keeps its controls
// through unique_ptr and not by value.
struct DialogControl {
    DialogWindow* pOwner = nullptr;
    int nID = -1;
    ControlKind kind = ControlKind::Text;
    std::string text;               // as the program set it, '&' included
    GtkWidget* widget = nullptr;    // what the user sees and clicks
    GtkWidget* list = nullptr;      // list boxes: the GtkListBox inside the scroller
    GtkWidget* noneRadio = nullptr; // radio groups: the hidden member that is on when none shows checked
    // Runs parallel to the rows of the GtkListBox: item i describes row i. ListBoxMessage must
    // change both together, or indexes would point at the wrong line.
    std::vector<ListLine> items;
    bool scrollPending = false; // list boxes: the selected line to be scrolled into view once laid out
};

// The state of one running dialog, owned by its RunModal call. Its address serves as the dialog's
// HWND, as the HMENU of its system menu and as the HDC of a paint cycle; FindDialog turns any of
// these back into the object.
struct DialogWindow {
    CDialog* pDlg = nullptr;
    const DialogTemplate* pTemplate = nullptr;
    GtkWidget* window = nullptr;
    // Null until the dialog is shown, so EndDialog can be called during WM_INITDIALOG when there
    // is no loop to quit.
    GMainLoop* loop = nullptr;
    // Set by the first EndDialog. From then on the dialog gets no more commands from its widgets,
    // and further EndDialog calls are ignored.
    bool ended = false;
    bool busy = false; // in a BusyWait: the close box does nothing
    INT_PTR result = 0;
    std::string caption;
    // Taken from the template's WS_SYSMENU style. Without it GetSystemMenu returns null and MenuOf
    // rejects the handle.
    bool hasSysMenu = false;
    std::vector<SysMenuEntry> sysMenu;
    GtkWidget* fixed = nullptr;     // holds the controls
    GtkWidget* headerBar = nullptr; // dialogs with their own system menu entries
    // Null, like headerBar, unless AddHeaderBar ran, so code that touches either must check first.
    GtkWidget* menuButton = nullptr;
    std::vector<std::unique_ptr<DialogControl>> controls;
};

// The running dialogs in the order they opened. Handles are resolved by comparing them with the
// entries and not by dereferencing them, so a handle that matches no open dialog or control gives
// null.
std::vector<DialogWindow*> g_open;
// Set while the backend itself changes a control, so that the change is not
// reported as the user's.
int g_quiet = 0;

// A counter and not a flag, because the scopes nest: while WM_INITDIALOG runs the count is 1, a
// list box message raises it to 2, and on the way back to 1 the setup is still quiet. A copy would
// lower the count twice for one increase, so copying is disabled.
struct Quiet {
    Quiet() { ++g_quiet; }
    ~Quiet() { --g_quiet; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
};

DialogWindow* FindDialog(HWND hWnd)
{
    for (DialogWindow* d : g_open) {
        if (reinterpret_cast<HWND>(d) == hWnd)
            return d;
    }
    return nullptr;
}

DialogControl* FindControl(HWND hWnd)
{
    // Searches the controls of all open dialogs, as a control's handle does not say which dialog
    // it belongs to.
    for (DialogWindow* d : g_open) {
        for (auto& c : d->controls) {
            if (reinterpret_cast<HWND>(c.get()) == hWnd)
                return c.get();
        }
    }
    return nullptr;
}

// Windows marks the mnemonic with '&' ("&&" for a literal one), GTK with '_'.
std::string Mnemonic(const std::string& text)
{
    // "&Save && e_xit" becomes "_Save & e__xit": the single '&' marks the S, the pair gives one
    // literal '&', and the underscore is doubled so that GTK shows it instead of taking it for a
    // mark.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                // Steps over the second '&' of the pair, which would otherwise be read as the
                // start of a new mark.
                ++i;
            } else {
                out += '_';
            }
        } else if (text[i] == '_') {
            out += "__";
        } else {
            out += text[i];
        }
    }
    return out;
}

// The average character size of the dialog's font, as Windows measures it:
// the width of the 52 letters over 52, rounded, and the line height.
void DialogBaseUnits(GtkWidget* window, const DialogTemplate& tmpl, int* pcx, int* pcy)
{
    // The layout takes its font from the window's style, so the template's font class must be on
    // the window before this is called. A width of 395 pixels gives (395 + 26) / 52 = 8, and 370
    // gives 7. Neither unit goes below 1, which keeps positions from collapsing to 0.
    PangoLayout* layout =
        gtk_widget_create_pango_layout(window, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    int w = 0;
    int h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    (void)tmpl;
    *pcx = std::max(1, (w + 26) / 52);
    *pcy = std::max(1, h);
}

void Notify(DialogControl* c, WORD code)
{
    // A handler that ended the dialog can leave further signals on their way; they are dropped
    // here. Otherwise the command carries the control's ID and the code in wParam and its handle
    // in lParam, the way OnWndMsg unpacks it.
    DialogWindow* d = c->pOwner;
    if (d->ended)
        return;
    LRESULT result = 0;
    d->pDlg->RouteDialogMessage(WM_COMMAND, MAKEWPARAM(c->nID, code), reinterpret_cast<LPARAM>(c), &result);
}

void OnClicked(GtkButton* button, gpointer data)
{
    // GTK emits "clicked" also when the program sets a check or radio button, not just for the
    // user's click. The quiet count tells the two apart.
    auto* c = static_cast<DialogControl*>(data);
    if (g_quiet)
        return;
    // A radio button reports only the click that turns it on; the one it
    // turns off stays silent, as on Windows.
    if (c->kind == ControlKind::RadioButton && !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)))
        return;
    Notify(c, BN_CLICKED);
}

void OnRowSelected(GtkListBox*, GtkListBoxRow*, gpointer data)
{
    // The signal also comes when rows are inserted, deleted or selected by message, which
    // ListBoxMessage covers with its Quiet scope.
    if (!g_quiet)
        Notify(static_cast<DialogControl*>(data), LBN_SELCHANGE);
}

DialogControl* ControlByID(DialogWindow* d, int nID)
{
    // The first control in template order wins when several share an ID.
    for (auto& c : d->controls) {
        if (c->nID == nID)
            return c.get();
    }
    return nullptr;
}

bool IsPushButton(const DialogControl& c)
{
    return c.kind == ControlKind::DefPushButton || c.kind == ControlKind::PushButton;
}

// The widget that takes the keyboard for a control: a list box's list, not
// its scroller.
GtkWidget* FocusWidget(const DialogControl& c)
{
    return c.list ? c.list : c.widget;
}

// Esc and the close box send IDCANCEL, as the dialog manager does, unless
// the dialog's Cancel button is there and disabled; the dialog decides
// whether it ends.
void SendCancel(DialogWindow* d)
{
    // During a wait or after the end the request is swallowed. OnDelete and OnKeyPress still
    // report it as handled, so GTK does not act on it either.
    if (d->ended || d->busy)
        return;
    // A dialog without a Cancel button can still be cancelled: the lookup gives null, the check is
    // skipped and the command goes out with a null control handle.
    DialogControl* cancel = ControlByID(d, IDCANCEL);
    if (cancel && !gtk_widget_is_sensitive(cancel->widget)) {
        gtk_widget_error_bell(d->window);
        return;
    }
    // Routed as a click on Cancel, so a map entry for IDCANCEL runs first and CDialog::OnCancel
    // only if there is none.
    LRESULT result = 0;
    d->pDlg->RouteDialogMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel),
                                &result);
}

// Enter presses the push button that has the keyboard, else the default
// push button (IDOK when the template has none); a disabled one is not
// pressed. List boxes and check boxes do not keep Enter for themselves; the
// header bar's own buttons do.
bool PressEnter(DialogWindow* d)
{
    // Focus outside the controls' container means the header bar. False leaves the key to GTK,
    // which then presses the focused button there.
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(d->window));
    if (focus && !gtk_widget_is_ancestor(focus, d->fixed))
        return false;
    // The key counts as used although nothing happens, so GTK does not press a button of a dialog
    // that has ended.
    if (d->ended)
        return true;
    // With no focus at all, no widget matches and the search goes on to the default button.
    // Pressing through gtk_button_clicked takes the same path as the mouse, by way of OnClicked.
    for (auto& c : d->controls) {
        if (IsPushButton(*c) && c->widget == focus && gtk_widget_is_sensitive(focus)) {
            gtk_button_clicked(GTK_BUTTON(focus));
            return true;
        }
    }
    // The first default button decides. If it is disabled or hidden the bell sounds and the key is
    // used up, so IDOK is not sent behind the button's back.
    for (auto& c : d->controls) {
        if (c->kind == ControlKind::DefPushButton) {
            if (gtk_widget_is_sensitive(c->widget) && gtk_widget_get_visible(c->widget))
                gtk_button_clicked(GTK_BUTTON(c->widget));
            else
                gtk_widget_error_bell(d->window);
            return true;
        }
    }
    LRESULT result = 0;
    d->pDlg->RouteDialogMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0, &result);
    return true;
}

gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data)
{
    auto* d = static_cast<DialogWindow*>(data);
    // Returning TRUE stops the key before GTK's own handling, so neither mnemonics nor focus
    // movement work during the wait.
    if (d->busy)
        return TRUE; // no keys while a wait holds the dialog
    // Keys held with Ctrl, Alt or Shift are left to GTK. The mask leaves out Caps Lock and Num
    // Lock, so Enter and Esc work while those are on.
    if (event->state & gtk_accelerator_get_default_mod_mask())
        return FALSE;
    switch (event->keyval) {
    case GDK_KEY_Escape:
        SendCancel(d);
        return TRUE;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
        return PressEnter(d);
    default:
        return FALSE;
    }
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data)
{
    SendCancel(static_cast<DialogWindow*>(data));
    // TRUE keeps GTK from destroying the window by itself. The window goes only when RunModal
    // cleans up, after the dialog has called EndDialog.
    return TRUE;
}

void OnSysMenuItem(GtkMenuItem* item, gpointer data)
{
    auto* d = static_cast<DialogWindow*>(data);
    // Undoes the packing in BuildSysMenu, where the command ID was stored in the item as a
    // pointer-sized number.
    const auto id = static_cast<WPARAM>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "vz-id")));
    if (!d->ended && !d->busy) {
        LRESULT result = 0;
        // The dialog's message map comes first. If it does not take the command, just the close
        // command has a default here. The low four bits are masked off because Windows keeps them
        // for itself: 0xF063 still compares as 0xF060.
        if (!d->pDlg->RouteDialogMessage(WM_SYSCOMMAND, id, 0, &result) && (id & 0xFFF0) == SC_CLOSE)
            OnDelete(d->window, nullptr, d);
    }
}

// The window's menu with the entries the dialog appended to its system menu;
// separators only between entries, never first, last or twice.
GtkWidget* BuildSysMenu(DialogWindow* d)
{
    GtkWidget* menu = gtk_menu_new();
    // A separator is remembered, not added, until another entry follows. Separator, A, separator,
    // separator, B, separator therefore gives A, one line, B: the first finds an empty menu, the
    // pair sets the flag once, and the last has no entry after it.
    bool separate = false;
    for (const SysMenuEntry& e : d->sysMenu) {
        if (e.flags & MF_SEPARATOR) {
            separate = true;
            continue;
        }
        // The call returns a new list, null for an empty menu, which must be freed; the widgets in
        // it still belong to the menu.
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
        if (separate && items)
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        g_list_free(items);
        separate = false;
        GtkWidget* item = gtk_menu_item_new_with_mnemonic(Mnemonic(e.text).c_str());
        g_object_set_data(G_OBJECT(item), "vz-id", GUINT_TO_POINTER(static_cast<guint>(e.id)));
        g_signal_connect(item, "activate", G_CALLBACK(OnSysMenuItem), d);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
}

bool HasSysMenuEntries(const DialogWindow* d)
{
    // Separators alone do not count, so a dialog that appended nothing else keeps its ordinary
    // title bar.
    return std::any_of(d->sysMenu.begin(), d->sysMenu.end(),
                       [](const SysMenuEntry& e) { return !(e.flags & MF_SEPARATOR); });
}

// GTK has no system menu. A dialog that added entries to it gets a header
// bar with the caption, the close box and a menu button at its end holding
// those entries, where GTK programs keep their About.
void AddHeaderBar(DialogWindow* d)
{
    // RunModal calls this once, after WM_INITDIALOG and before the window is shown. The entries
    // must be there by then, as the menu is built from the list at this moment, and GTK wants its
    // own title bar set before the window is realised.
    d->headerBar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(d->headerBar), d->caption.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(d->headerBar), TRUE);
    // The colon divides the left side from the right: nothing on the left, the close box on the
    // right, with no minimise or maximise button whatever the desktop's setting.
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(d->headerBar), ":close");
    d->menuButton = gtk_menu_button_new();
    gtk_button_set_image(GTK_BUTTON(d->menuButton),
                         gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(d->menuButton, "Menu");
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(d->menuButton), BuildSysMenu(d));
    gtk_header_bar_pack_end(GTK_HEADER_BAR(d->headerBar), d->menuButton);
    gtk_widget_show_all(d->headerBar);
    gtk_window_set_titlebar(GTK_WINDOW(d->window), d->headerBar);
}

void SetCaption(DialogWindow* d)
{
    // The window title is set in either case, as the desktop uses it in its window lists. A header
    // bar has a title of its own that would otherwise keep the old caption.
    gtk_window_set_title(GTK_WINDOW(d->window), d->caption.c_str());
    if (d->headerBar)
        gtk_header_bar_set_title(GTK_HEADER_BAR(d->headerBar), d->caption.c_str());
}

GtkWidget* NewListRow(const std::string& text)
{
    // Returns the bare label; gtk_list_box_insert wraps it in a row. The label is shown explicitly
    // because GTK 3 widgets start hidden and nothing shows the list's contents later.
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_widget_show(label);
    return label;
}

// Scrolls the selected line into view, as LB_SETCURSEL does; before the list
// is laid out, once it is.
void ScrollSelectionIntoView(DialogControl& c)
{
    GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(c.list));
    // An unmapped list has no usable positions yet, so the request is noted and OnListAllocated
    // repeats it. Without a selected row the flag is cleared, which also drops an older request.
    c.scrollPending = row && !gtk_widget_get_mapped(c.list);
    if (!row || c.scrollPending)
        return;
    GtkAllocation at;
    gtk_widget_get_allocation(GTK_WIDGET(row), &at);
    GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(c.widget));
    // Moves by the least that shows the whole row. With a page of 100 at offset 40, a row at 150
    // of height 20 ends at 170, past 140, so the offset becomes 70; a row at 30 sets it to 30, and
    // one already inside changes nothing.
    const double page = gtk_adjustment_get_page_size(adj);
    double value = gtk_adjustment_get_value(adj);
    if (at.y < value)
        value = at.y;
    else if (at.y + at.height > value + page)
        value = at.y + at.height - page;
    gtk_adjustment_set_value(adj, value);
}

void OnListAllocated(GtkWidget*, GdkRectangle*, gpointer data)
{
    auto* c = static_cast<DialogControl*>(data);
    // Connected to run after the list's own handler, so the rows have their positions. The call
    // clears the flag because the list is now mapped, and later layouts leave the user's scrolling
    // alone.
    if (c->scrollPending && gtk_widget_get_mapped(c->list))
        ScrollSelectionIntoView(*c);
}

LRESULT ListBoxMessage(DialogControl& c, UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    // Messages that can be answered from the items alone are finished here. The rest involve the
    // GTK rows or the selection and go on to the switch.
    if (ListLineMessage(c.items, message, wParam, lParam, &result))
        return result;
    GtkListBox* list = GTK_LIST_BOX(c.list);
    const int count = static_cast<int>(c.items.size());
    // Goes through the signed type so that an index of -1 sent as a WPARAM comes back as -1.
    // Messages that carry no index don't use it.
    const int index = static_cast<int>(static_cast<INT_PTR>(wParam));
    const bool valid = index >= 0 && index < count;
    // Changing rows or the selection emits "row-selected". The program caused it, so no
    // LBN_SELCHANGE may go out, as on Windows.
    Quiet quiet;
    auto curSel = [&]() -> int {
        GtkListBoxRow* row = gtk_list_box_get_selected_row(list);
        return row ? gtk_list_box_row_get_index(row) : LB_ERR;
    };
    switch (message) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING: {
        // An insert position equal to the count appends, and so does a negative one; only a larger
        // one fails. With 3 lines, 3 and -1 both insert at 3, and 4 returns LB_ERR.
        if (message == LB_INSERTSTRING && index > count)
            return LB_ERR;
        const int at = (message == LB_ADDSTRING || index < 0) ? count : index;
        const char* text = reinterpret_cast<const char*>(lParam);
        // The item goes in first, since the row takes its text from it, and both use the same
        // position. Null text is stored as an empty line, with item data 0.
        c.items.insert(c.items.begin() + at, {text ? text : "", 0});
        gtk_list_box_insert(list, NewListRow(c.items[at].text), at);
        return at;
    }
    case LB_DELETESTRING:
        if (!valid)
            return LB_ERR;
        c.items.erase(c.items.begin() + index);
        gtk_widget_destroy(GTK_WIDGET(gtk_list_box_get_row_at_index(list, index)));
        // The count was taken before the erase, so this is the number of lines left.
        return count - 1;
    case LB_RESETCONTENT:
        c.items.clear();
        // The following rows move up when one is destroyed, so row 0 is taken until there is none.
        while (GtkListBoxRow* row = gtk_list_box_get_row_at_index(list, 0))
            gtk_widget_destroy(GTK_WIDGET(row));
        return 0;
    case LB_SETCURSEL:
        // -1 clears the selection and still returns LB_ERR, as Windows does. Another bad index
        // leaves the selection as it was.
        if (!valid) {
            if (index == -1)
                gtk_list_box_unselect_all(list);
            return LB_ERR;
        }
        gtk_list_box_select_row(list, gtk_list_box_get_row_at_index(list, index));
        ScrollSelectionIntoView(c);
        return index;
    case LB_GETCURSEL:
        return curSel();
    default:
        return 0;
    }
}

// Buttons of each MB_TYPEMASK value, left to right, with GTK's labels.
struct BoxButton {
    int id;
    const char* label;
};
const std::vector<BoxButton>& BoxButtons(UINT uType)
{
    // The position in the table is the type value itself, so the order must stay that of the MB_
    // constants. The type for Yes and No is 4 and finds the fifth line.
    static const std::vector<BoxButton> table[] = {
        {{IDOK, "_OK"}},
        {{IDOK, "_OK"}, {IDCANCEL, "_Cancel"}},
        {{IDABORT, "_Abort"}, {IDRETRY, "_Retry"}, {IDIGNORE, "_Ignore"}},
        {{IDYES, "_Yes"}, {IDNO, "_No"}, {IDCANCEL, "_Cancel"}},
        {{IDYES, "_Yes"}, {IDNO, "_No"}},
        {{IDRETRY, "_Retry"}, {IDCANCEL, "_Cancel"}},
        {{IDCANCEL, "_Cancel"}, {IDTRYAGAIN, "_Try Again"}, {IDCONTINUE, "C_ontinue"}},
    };
    // The mask removes the icon and default button bits. A type beyond the table gets the single
    // OK button, so the list returned is never empty.
    const UINT kind = uType & MB_TYPEMASK;
    return kind < std::size(table) ? table[kind] : table[0];
}

// The program icon, from the resources' copy of its icon file: the icon of
// every window the program opens, message boxes included.
GdkPixbuf* ProgramIcon()
{
    static const ResourceTable* s_from = nullptr;
    static GdkPixbuf* s_icon = nullptr;
    const ResourceTable* res = GetResources();
    // The icon is decoded once per resource table, and a failure is remembered too. While no
    // resources are set both pointers are null, and the function returns null without touching
    // GTK's default icons.
    if (res == s_from)
        return s_icon;
    s_from = res;
    // Drops the reference to the former table's icon and sets the pointer to null, so a failed
    // load below does not leave the old one in use.
    g_clear_object(&s_icon);
    if (res && res->pIconFile && res->cbIconFile) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
        if (loader) {
            const bool read = gdk_pixbuf_loader_write(loader, res->pIconFile, res->cbIconFile, nullptr);
            // The loader must be closed before it is released, even if the write failed, so close
            // is called first in the condition. The image counts only if both steps succeeded.
            if (gdk_pixbuf_loader_close(loader, nullptr) && read) {
                // The loader owns the pixbuf it returns. The extra reference keeps the icon after
                // the loader is released.
                if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader))
                    s_icon = GDK_PIXBUF(g_object_ref(icon));
            }
            g_object_unref(loader);
        }
    }
    GList* icons = s_icon ? g_list_append(nullptr, s_icon) : nullptr;
    // GTK takes what it needs from the list, so the list itself can be freed at once. A null list
    // removes the default icon.
    gtk_window_set_default_icon_list(icons);
    g_list_free(icons);
    return s_icon;
}

// The template fonts and the trimmed padding, in one style provider for the
// screen, added once: each font gets a style class that its dialogs' windows
// carry, and the padding applies to the controls' container only.
class DialogStyle {
public:
    // The style class of the template's font.
    std::string ClassFor(GdkScreen* screen, const DialogTemplate& tmpl)
    {
        // A template without a font name or size falls back to Sans at 8 points.
        const std::string family = tmpl.pszFont && *tmpl.pszFont ? tmpl.pszFont : "Sans";
        const int points = tmpl.wPointSize ? tmpl.wPointSize : 8;
        // The line break keeps name and size apart: without it a font "A1" at 0 and "A" at 10
        // would give the same key.
        const std::string key = family + "\n" + std::to_string(points);
        auto at = std::find(m_fonts.begin(), m_fonts.end(), key);
        // The position of the key is the number in the class name. For a new font it equals the
        // present size, which is where push_back puts it. Entries are not removed, so a class
        // given to a window keeps its meaning.
        const std::size_t index = static_cast<std::size_t>(at - m_fonts.begin());
        if (at == m_fonts.end()) {
            m_fonts.push_back(key);
            m_css += ".vzafx-font-" + std::to_string(index) + ", .vzafx-font-" + std::to_string(index) +
                     " * { font-family: \"" + family + "\", sans-serif; font-size: " + std::to_string(points) +
                     "pt; }\n";
            Load(screen);
        } else if (!m_provider) {
            Load(screen);
        }
        return "vzafx-font-" + std::to_string(index);
    }
    // Null until a first dialog has asked for its font class.
    GtkCssProvider* Provider() const { return m_provider; }

private:
    void Load(GdkScreen* screen)
    {
        // The provider is created and attached to the screen on the first load. Later loads only
        // replace its text, which also updates windows already open.
        if (!m_provider) {
            m_provider = gtk_css_provider_new();
            gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(m_provider),
                                                      GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
        const std::string css = m_css + ".vzafx-controls button { padding: 0 4px; min-height: 0; }\n"
                                        ".vzafx-controls button.default { box-shadow: inset 0 0 0 1px "
                                        "@theme_selected_bg_color; }\n"
                                        ".vzafx-controls check, .vzafx-controls radio { margin: 0 4px 0 0; min-width: "
                                        "12px; min-height: 12px; }\n"
                                        ".vzafx-controls checkbutton, .vzafx-controls radiobutton { padding: 0; }\n"
                                        ".vzafx-controls list row { padding: 0 2px; min-height: 0; }\n";
        // Loading replaces the provider's whole content, so the text has to hold the rules of all
        // fonts seen so far and not just the new one's.
        gtk_css_provider_load_from_data(m_provider, css.c_str(), -1, nullptr);
    }
    std::vector<std::string> m_fonts;
    std::string m_css;
    GtkCssProvider* m_provider = nullptr;
};

DialogStyle g_style;

class GtkBackend : public Backend {
public:
    INT_PTR RunModal(CDialog& dlg, const DialogTemplate& tmpl, HWND hWndOwner) override
    {
        // Owned by this call, and its address is the dialog's handle. It must outlive the window,
        // as the signal handlers carry pointers to it and its controls; it is freed when the
        // function returns, after the window has been destroyed.
        auto d = std::make_unique<DialogWindow>();
        d->pDlg = &dlg;
        d->pTemplate = &tmpl;
        d->caption = tmpl.pszCaption ? tmpl.pszCaption : "";
        d->hasSysMenu = (tmpl.dwStyle & WS_SYSMENU) != 0;
        d->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // Takes a reference of our own, so the pointer stays valid through gtk_widget_destroy
        // until the matching unref at the end.
        g_object_ref_sink(d->window);
        // Called for its effect: it sets the default icon for windows, which has to happen before
        // this one is shown.
        ProgramIcon();
        gtk_window_set_title(GTK_WINDOW(d->window), d->caption.c_str());
        gtk_window_set_modal(GTK_WINDOW(d->window), TRUE);
        gtk_window_set_position(GTK_WINDOW(d->window), GTK_WIN_POS_CENTER_ON_PARENT);
        // An owner that is not an open dialog, or is null, leaves the window without a parent to
        // sit above.
        if (DialogWindow* owner = FindDialog(hWndOwner))
            gtk_window_set_transient_for(GTK_WINDOW(d->window), GTK_WINDOW(owner->window));
        // Must come before DialogBaseUnits, which measures the font this class sets.
        gtk_style_context_add_class(gtk_widget_get_style_context(d->window),
                                    g_style.ClassFor(gtk_widget_get_screen(d->window), tmpl).c_str());

        int cxChar = 0;
        int cyChar = 0;
        DialogBaseUnits(d->window, tmpl, &cxChar, &cyChar);
        // Template units are a quarter of the character width and an eighth of its height. At 7 by
        // 16 pixels a width of 50 gives 50 * 7 / 4 = 87 and a height of 14 gives 14 * 16 / 8 = 28.
        // The division drops the fraction.
        auto px = [cxChar](int x) { return x * cxChar / 4; };
        auto py = [cyChar](int y) { return y * cyChar / 8; };

        GtkWidget* fixed = gtk_fixed_new();
        d->fixed = fixed;
        gtk_style_context_add_class(gtk_widget_get_style_context(fixed), "vzafx-controls");
        gtk_container_add(GTK_CONTAINER(d->window), fixed);
        // The template's size, not the widgets' natural one: a wrapping
        // label's natural height is that of its narrowest layout.
        const int width = px(tmpl.cx);
        const int height = py(tmpl.cy);
        gtk_window_set_default_size(GTK_WINDOW(d->window), width, height);
        // Equal minimum and maximum sizes stop the user from resizing a dialog that has no sizing
        // border.
        if (!(tmpl.dwStyle & WS_THICKFRAME)) {
            GdkGeometry hints = {};
            hints.min_width = hints.max_width = width;
            hints.min_height = hints.max_height = height;
            gtk_window_set_geometry_hints(GTK_WINDOW(d->window), nullptr, &hints,
                                          static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        }

        GSList* radioGroup = nullptr;
        GtkWidget* noneRadio = nullptr;
        GtkWidget* defaultButton = nullptr;
        // Each template control adds one entry, in order, so controls[i] matches pControls[i]. The
        // focus search below depends on that.
        for (std::size_t i = 0; i < tmpl.nControls; ++i) {
            const ControlTemplate& t = tmpl.pControls[i];
            auto c = std::make_unique<DialogControl>();
            c->pOwner = d.get();
            c->nID = t.nID;
            c->kind = t.kind;
            c->text = t.pszCaption ? t.pszCaption : "";
            const DWORD style = ControlStyle(t);
            // A radio button joins the group of the radio button just before it. Another kind of
            // control, or the WS_GROUP style, ends that group, and the next radio button then
            // starts a new one.
            if (t.kind != ControlKind::RadioButton || (style & WS_GROUP)) {
                radioGroup = nullptr;
                noneRadio = nullptr;
            }
            GtkWidget* w = nullptr;
            switch (t.kind) {
            case ControlKind::DefPushButton:
            case ControlKind::PushButton:
                w = gtk_button_new_with_mnemonic(Mnemonic(c->text).c_str());
                if (t.kind == ControlKind::DefPushButton) {
                    gtk_widget_set_can_default(w, TRUE);
                    defaultButton = w;
                }
                // The raw pointer handed to the signal stays right when c is moved into the list
                // below, since moving a unique_ptr does not move the object.
                g_signal_connect(w, "clicked", G_CALLBACK(OnClicked), c.get());
                break;
            case ControlKind::CheckBox:
                w = gtk_check_button_new_with_mnemonic(Mnemonic(c->text).c_str());
                g_signal_connect(w, "clicked", G_CALLBACK(OnClicked), c.get());
                break;
            case ControlKind::RadioButton:
                if (!noneRadio) {
                    // GTK keeps one radio of a group on; Windows lets a group
                    // start with none checked. A member never shown stands
                    // for that state.
                    noneRadio = gtk_radio_button_new(nullptr);
                    radioGroup = gtk_radio_button_get_group(GTK_RADIO_BUTTON(noneRadio));
                    // The container takes ownership, so the hidden button is destroyed with the
                    // window. It is left unshown, as GTK 3 widgets start hidden.
                    gtk_fixed_put(GTK_FIXED(fixed), noneRadio, 0, 0);
                }
                w = gtk_radio_button_new_with_mnemonic(radioGroup, Mnemonic(c->text).c_str());
                // GTK puts a new member at the head of the list, so the group has to be fetched
                // again after each button or the next one would join through an outdated head.
                radioGroup = gtk_radio_button_get_group(GTK_RADIO_BUTTON(w));
                // Kept so that BM_SETCHECK can uncheck this button by switching the hidden one on.
                c->noneRadio = noneRadio;
                g_signal_connect(w, "clicked", G_CALLBACK(OnClicked), c.get());
                break;
            case ControlKind::GroupBox:
                w = gtk_frame_new(c->text.empty() ? nullptr : Mnemonic(c->text).c_str());
                // A frame's label does not read underscores as marks by default. Without this the
                // converted text would show them.
                if (GtkWidget* label = gtk_frame_get_label_widget(GTK_FRAME(w)))
                    gtk_label_set_use_underline(GTK_LABEL(label), TRUE);
                break;
            case ControlKind::Text:
            case ControlKind::CenteredText:
                w = gtk_label_new(nullptr);
                gtk_label_set_text_with_mnemonic(GTK_LABEL(w), Mnemonic(c->text).c_str());
                gtk_label_set_line_wrap(GTK_LABEL(w), TRUE);
                gtk_label_set_line_wrap_mode(GTK_LABEL(w), PANGO_WRAP_WORD_CHAR);
                gtk_label_set_xalign(GTK_LABEL(w), t.kind == ControlKind::CenteredText ? 0.5f : 0.0f);
                gtk_label_set_yalign(GTK_LABEL(w), 0.0f);
                gtk_label_set_justify(GTK_LABEL(w),
                                      t.kind == ControlKind::CenteredText ? GTK_JUSTIFY_CENTER : GTK_JUSTIFY_LEFT);
                break;
            case ControlKind::EtchedLine:
                w = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
                break;
            case ControlKind::ListBox:
                w = gtk_scrolled_window_new(nullptr, nullptr);
                // Lines scroll vertically when needed, and there is no horizontal bar.
                gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(w), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
                gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(w), GTK_SHADOW_IN);
                c->list = gtk_list_box_new();
                gtk_list_box_set_selection_mode(GTK_LIST_BOX(c->list), GTK_SELECTION_SINGLE);
                gtk_container_add(GTK_CONTAINER(w), c->list);
                gtk_widget_show(c->list);
                g_signal_connect(c->list, "row-selected", G_CALLBACK(OnRowSelected), c.get());
                // The after variant matters: the handler reads row positions, which the list's own
                // size handling has to set first.
                g_signal_connect_after(c->list, "size-allocate", G_CALLBACK(OnListAllocated), c.get());
                break;
            case ControlKind::Icon:
                if (GdkPixbuf* icon = ProgramIcon())
                    w = gtk_image_new_from_pixbuf(icon);
                else
                    w = gtk_image_new_from_icon_name("dialog-information", GTK_ICON_SIZE_DIALOG);
                gtk_widget_set_halign(w, GTK_ALIGN_START);
                break;
            }
            // The requested size is the template's, but GTK treats it as a minimum, which is why
            // the style provider trims the padding.
            gtk_widget_set_size_request(w, px(t.cx), py(t.cy));
            gtk_widget_set_sensitive(w, !(style & WS_DISABLED));
            gtk_widget_set_visible(w, (style & WS_VISIBLE) != 0);
            gtk_fixed_put(GTK_FIXED(fixed), w, px(t.x), py(t.y));
            c->widget = w;
            d->controls.push_back(std::move(c));
        }
        g_signal_connect(d->window, "delete-event", G_CALLBACK(OnDelete), d.get());
        g_signal_connect(d->window, "key-press-event", G_CALLBACK(OnKeyPress), d.get());
        if (defaultButton)
            gtk_window_set_default(GTK_WINDOW(d->window), defaultButton);

        DialogWindow* p = d.get();
        if (g_open.empty())
            WatchPorts(true);
        // From here on the handle resolves. The dialog must be listed before WM_INITDIALOG, whose
        // handler looks up controls and sends messages through it.
        g_open.push_back(p);
        dlg.m_hWnd = reinterpret_cast<HWND>(p);
        // Receives the return value of OnInitDialog; 0 means the dialog has placed the focus
        // itself.
        LRESULT focusFirst = TRUE;
        {
            Quiet quiet; // the dialog's own setup is not the user's doing
            dlg.RouteDialogMessage(WM_INITDIALOG, 0, 0, &focusFirst);
        }
        // The dialog appends its entries during WM_INITDIALOG, so it is too early to ask before
        // that.
        if (p->hasSysMenu && HasSysMenuEntries(p))
            AddHeaderBar(p);
        // As the dialog manager does: the keyboard starts on the first tab
        // stop, unless the dialog put it elsewhere itself.
        if (focusFirst && !gtk_window_get_focus(GTK_WINDOW(p->window))) {
            for (std::size_t i = 0; i < p->controls.size(); ++i) {
                const DialogControl& c = *p->controls[i];
                if ((ControlStyle(tmpl.pControls[i]) & WS_TABSTOP) && gtk_widget_get_visible(c.widget) &&
                    gtk_widget_get_sensitive(c.widget)) {
                    gtk_widget_grab_focus(FocusWidget(c));
                    break;
                }
            }
        }
        // If OnInitDialog ended the dialog, its result is already stored. The window is then not
        // shown and no loop is started, since EndDialog would not be called again to stop it.
        if (!p->ended) {
            gtk_widget_show(fixed);
            gtk_widget_show(p->window);
            p->loop = g_main_loop_new(nullptr, FALSE);
            // Blocks here until EndDialog quits the loop, while events go on being handled. A
            // dialog opened from a handler runs its own loop inside this one and returns first.
            g_main_loop_run(p->loop);
            g_main_loop_unref(p->loop);
            p->loop = nullptr;
        }
        const INT_PTR result = p->result;
        // Unlisted before the window is destroyed, so a message sent meanwhile no longer finds the
        // dialog.
        g_open.erase(std::find(g_open.begin(), g_open.end(), p));
        if (g_open.empty())
            WatchPorts(false);
        dlg.m_hWnd = nullptr;
        gtk_widget_destroy(p->window);
        // Gives back the reference taken at the start; only now may the window's memory go.
        g_object_unref(p->window);
        return result;
    }

    // Linux has no broadcast of COM port arrivals: while a dialog is open the
    // device installer's ports are looked at once a second instead.
    void WatchPorts(bool bOn)
    {
        // The timer's ID doubles as the running flag, since GLib does not hand out 0. A second
        // start or stop does nothing.
        if (bOn && !m_portTimer) {
            m_portWatch.Prime();
            m_portTimer = g_timeout_add(1000, &GtkBackend::OnPortTimer, this);
        } else if (!bOn && m_portTimer) {
            g_source_remove(m_portTimer);
            m_portTimer = 0;
        }
    }
    static gboolean OnPortTimer(gpointer data)
    {
        auto* self = static_cast<GtkBackend*>(data);
        // Delivery works on a copy of the handles, because a dialog's handler may open or close
        // dialogs and so change g_open. A handle whose dialog has closed meanwhile is no longer
        // found in SendMessage.
        std::vector<HWND> windows;
        for (DialogWindow* d : g_open)
            windows.push_back(reinterpret_cast<HWND>(d));
        self->m_portWatch.Deliver(*self, windows);
        return G_SOURCE_CONTINUE;
    }

    void EndDialog(HWND hDlg, INT_PTR nResult) override
    {
        DialogWindow* d = FindDialog(hDlg);
        // The first call decides the result; a later one, or one with an unknown handle, changes
        // nothing.
        if (!d || d->ended)
            return;
        d->ended = true;
        d->result = nResult;
        // Hidden, not destroyed: the call usually comes from a handler of this very dialog, whose
        // window and controls are still in use further up the stack. RunModal destroys them once
        // its loop has returned.
        gtk_widget_hide(d->window);
        if (d->loop)
            g_main_loop_quit(d->loop);
    }

    HWND GetDlgItem(HWND hDlg, int nID) override
    {
        if (DialogWindow* d = FindDialog(hDlg)) {
            for (auto& c : d->controls) {
                if (c->nID == nID)
                    return reinterpret_cast<HWND>(c.get());
            }
        }
        return nullptr;
    }

    int GetDlgCtrlID(HWND hWnd) override
    {
        DialogControl* c = FindControl(hWnd);
        return c ? c->nID : 0;
    }

    LRESULT SendMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) override
    {
        // A handle is tried as a dialog first and as a control second. One that is neither gets 0.
        if (DialogWindow* d = FindDialog(hWnd)) {
            switch (message) {
            case WM_SETTEXT:
                // The pointer must not be null, as it is copied into a std::string; the
                // framework's wrappers send an empty string in its place.
                d->caption = reinterpret_cast<const char*>(lParam);
                SetCaption(d);
                return TRUE;
            case WM_GETTEXT:
                return CopyText(d->caption, wParam, lParam);
            case WM_GETTEXTLENGTH:
                return static_cast<LRESULT>(d->caption.size());
            case WM_SETICON:
                // Only the program icon is loaded; it comes in one size,
                // which the desktop scales for either use.
                if (const ResourceTable* res = GetResources()) {
                    // The value has to be the handle LoadIcon makes for the program icon. Null or
                    // another value leaves the window's icon as it is.
                    if (lParam && lParam == reinterpret_cast<LPARAM>(LoadIcon(res->nIconID)))
                        gtk_window_set_icon(GTK_WINDOW(d->window), ProgramIcon());
                }
                return 0;
            default: {
                // The rest goes to the dialog's message map, and if no handler takes it, to the
                // default processing, as a window procedure would do.
                LRESULT result = 0;
                if (d->pDlg->RouteDialogMessage(message, wParam, lParam, &result))
                    return result;
                return DefaultProcessing(hWnd, message, wParam, lParam);
            }
            }
        }
        DialogControl* c = FindControl(hWnd);
        if (!c)
            return 0;
        switch (message) {
        case WM_SETTEXT:
            // The text is stored as given, with its '&' marks, so WM_GETTEXT returns what was set
            // and not GTK's converted form.
            c->text = reinterpret_cast<const char*>(lParam);
            SetWidgetText(*c);
            return TRUE;
        case WM_GETTEXT:
            return CopyText(c->text, wParam, lParam);
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(c->text.size());
        case BM_GETCHECK:
            return IsButtonKind(c->kind) && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c->widget)) ? BST_CHECKED
                                                                                                       : BST_UNCHECKED;
        case BM_SETCHECK:
            // GTK does not let an active radio button be switched off directly, so the group's
            // hidden member is switched on instead, which turns this one off. An inactive radio
            // button needs nothing, and switching the hidden one then would clear another button's
            // check.
            if (IsButtonKind(c->kind)) {
                Quiet quiet;
                if (wParam == BST_CHECKED)
                    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c->widget), TRUE);
                else if (c->kind == ControlKind::CheckBox)
                    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c->widget), FALSE);
                else if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c->widget)))
                    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c->noneRadio), TRUE);
            }
            return 0;
        default:
            return c->kind == ControlKind::ListBox ? ListBoxMessage(*c, message, wParam, lParam) : 0;
        }
    }

    LRESULT DefaultProcessing(HWND hDlg, UINT message, WPARAM wParam, LPARAM) override
    {
        DialogWindow* d = FindDialog(hDlg);
        if (!d)
            return 0;
        switch (message) {
        case WM_SYSCOMMAND:
            // The low four bits belong to Windows and are removed before comparing. Commands
            // without a case do nothing.
            switch (wParam & 0xFFF0) {
            case SC_CLOSE:
                // Takes the close box's path, so the dialog still decides through IDCANCEL whether
                // it ends.
                OnDelete(d->window, nullptr, d);
                break;
            case SC_MINIMIZE:
                gtk_window_iconify(GTK_WINDOW(d->window));
                break;
            case SC_RESTORE:
                gtk_window_deiconify(GTK_WINDOW(d->window));
                break;
            default:
                break;
            }
            return 0;
        case WM_DEVICECHANGE:
            // TRUE grants a device change request, the answer Windows expects from a program that
            // does not object.
            return TRUE;
        default:
            return 0;
        }
    }

    BOOL EnableWindow(HWND hWnd, BOOL bEnable) override
    {
        GtkWidget* w = WidgetOf(hWnd);
        if (!w)
            return FALSE;
        // Returns whether the window was disabled before, as on Windows, not whether the call
        // worked. The widget's own flag is read, so a container disabled by BusyWait does not
        // change the answer for a control.
        const BOOL wasDisabled = !gtk_widget_get_sensitive(w);
        gtk_widget_set_sensitive(w, bEnable != FALSE);
        return wasDisabled;
    }
    BOOL IsWindowEnabled(HWND hWnd) override
    {
        GtkWidget* w = WidgetOf(hWnd);
        return w && gtk_widget_get_sensitive(w);
    }
    BOOL ShowWindow(HWND hWnd, int nCmdShow) override
    {
        DialogControl* c = FindControl(hWnd);
        if (!c) {
            DialogWindow* d = FindDialog(hWnd);
            if (!d)
                return FALSE;
            // For a dialog just the minimise and restore commands have an effect; the others,
            // SW_HIDE included, return TRUE without a change.
            if (nCmdShow == SW_MINIMIZE || nCmdShow == SW_SHOWMINIMIZED || nCmdShow == SW_SHOWMINNOACTIVE)
                gtk_window_iconify(GTK_WINDOW(d->window));
            else if (nCmdShow == SW_RESTORE || nCmdShow == SW_SHOWNORMAL)
                gtk_window_deiconify(GTK_WINDOW(d->window));
            return TRUE;
        }
        const BOOL wasVisible = gtk_widget_get_visible(c->widget);
        // For a control there are two states: SW_HIDE hides it and other commands show it. The
        // value returned is the visibility before the call.
        gtk_widget_set_visible(c->widget, nCmdShow != SW_HIDE);
        return wasVisible;
    }
    BOOL IsWindowVisible(HWND hWnd) override
    {
        // An open dialog counts as visible, also while it is iconified or still in WM_INITDIALOG.
        if (FindDialog(hWnd))
            return TRUE;
        DialogControl* c = FindControl(hWnd);
        return c && gtk_widget_get_visible(c->widget);
    }
    BOOL IsIconic(HWND hWnd) override
    {
        DialogWindow* d = FindDialog(hWnd);
        if (!d)
            return FALSE;
        // The GdkWindow does not exist until the window is realised, and a window without one
        // can't be iconified.
        GdkWindow* gw = gtk_widget_get_window(d->window);
        return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    // GTK draws its windows itself, and an iconified window is not drawn by
    // its program at all: the desktop shows the icon given with WM_SETICON.
    // A paint cycle therefore has a device context that draws nothing.
    BOOL GetClientRect(HWND hWnd, LPRECT lpRect) override
    {
        DialogWindow* d = FindDialog(hWnd);
        if (!d)
            return FALSE;
        *lpRect = RECT{0, 0, gtk_widget_get_allocated_width(d->window), gtk_widget_get_allocated_height(d->window)};
        return TRUE;
    }
    HDC BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) override
    {
        if (!FindDialog(hWnd))
            return nullptr;
        *lpPaint = PAINTSTRUCT();
        // The dialog's handle stands in for the device context. It is not null, so CPaintDC sees a
        // valid cycle, and DrawIcon can check that it belongs to an open dialog.
        lpPaint->hdc = reinterpret_cast<HDC>(hWnd);
        GetClientRect(hWnd, &lpPaint->rcPaint);
        return lpPaint->hdc;
    }
    BOOL EndPaint(HWND, const PAINTSTRUCT*) override { return TRUE; }
    BOOL DrawIcon(HDC hDC, int, int, HICON hIcon) override { return FindDialog(reinterpret_cast<HWND>(hDC)) && hIcon; }
    // Icon width and height are 32; other metrics give 0.
    int GetSystemMetrics(int nIndex) override { return nIndex == SM_CXICON || nIndex == SM_CYICON ? 32 : 0; }

    void SetFocus(HWND hWnd) override
    {
        if (DialogControl* c = FindControl(hWnd))
            gtk_widget_grab_focus(FocusWidget(*c));
        else if (DialogWindow* d = FindDialog(hWnd))
            gtk_window_present(GTK_WINDOW(d->window));
    }

    HMENU GetSystemMenu(HWND hWnd, BOOL) override
    {
        DialogWindow* d = FindDialog(hWnd);
        // The menu handle is the dialog's own pointer, which MenuOf turns back. The bRevert
        // argument is ignored, so appended entries stay.
        return d && d->hasSysMenu ? reinterpret_cast<HMENU>(d) : nullptr;
    }
    BOOL AppendMenu(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, const char* pszNewItem) override
    {
        DialogWindow* d = MenuOf(hMenu);
        if (!d)
            return FALSE;
        const bool separator = (uFlags & MF_SEPARATOR) != 0;
        // A separator is stored without ID or text whatever the caller passed, and null text
        // becomes an empty string.
        d->sysMenu.push_back({uFlags, separator ? 0 : uIDNewItem, separator || !pszNewItem ? "" : pszNewItem});
        return TRUE;
    }
    int GetMenuItemCount(HMENU hMenu) override
    {
        DialogWindow* d = MenuOf(hMenu);
        return d ? static_cast<int>(d->sysMenu.size()) : -1;
    }
    UINT GetMenuItemID(HMENU hMenu, int nPos) override
    {
        DialogWindow* d = MenuOf(hMenu);
        if (!d || nPos < 0 || nPos >= static_cast<int>(d->sysMenu.size()))
            return static_cast<UINT>(-1);
        return static_cast<UINT>(d->sysMenu[static_cast<std::size_t>(nPos)].id);
    }
    int GetMenuString(HMENU hMenu, UINT uIDItem, char* pszString, int cchMax, UINT uFlags) override
    {
        DialogWindow* d = MenuOf(hMenu);
        if (!d)
            return 0;
        for (std::size_t i = 0; i < d->sysMenu.size(); ++i) {
            // With MF_BYPOSITION the number is an index that counts separators; otherwise it is a
            // command ID and the first match is used.
            const bool match = (uFlags & MF_BYPOSITION) ? i == uIDItem : d->sysMenu[i].id == uIDItem;
            if (match)
                return static_cast<int>(
                    CopyText(d->sysMenu[i].text, static_cast<WPARAM>(cchMax), reinterpret_cast<LPARAM>(pszString)));
        }
        return 0;
    }

    HICON LoadIcon(UINT nID) override
    {
        const ResourceTable* res = GetResources();
        if (!res || nID == 0 || res->nIconID != nID)
            return nullptr;
        // Not a pointer but a number that stands for the icon: ID 128 gives 0x10080. It is
        // nonzero, and WM_SETICON recognises it by comparing.
        return reinterpret_cast<HICON>(static_cast<UINT_PTR>(0x10000 + nID));
    }

    int MessageBox(HWND hWndOwner, const char* pszText, const char* pszCaption, UINT uType) override
    {
        DialogWindow* owner = FindDialog(hWndOwner);
        GtkMessageType type = GTK_MESSAGE_OTHER;
        switch (uType & MB_ICONMASK) {
        case MB_ICONERROR:
            type = GTK_MESSAGE_ERROR;
            break;
        case MB_ICONQUESTION:
            type = GTK_MESSAGE_QUESTION;
            break;
        case MB_ICONWARNING:
            type = GTK_MESSAGE_WARNING;
            break;
        case MB_ICONINFORMATION:
            type = GTK_MESSAGE_INFO;
            break;
        default:
            break;
        }
        // The text goes in as an argument to "%s", so a percent sign in it is printed and not
        // taken as a format.
        GtkWidget* box = gtk_message_dialog_new(owner ? GTK_WINDOW(owner->window) : nullptr, GTK_DIALOG_MODAL, type,
                                                GTK_BUTTONS_NONE, "%s", pszText ? pszText : "");
        gtk_window_set_title(GTK_WINDOW(box), pszCaption ? pszCaption : "");
        const auto& buttons = BoxButtons(uType);
        for (const BoxButton& b : buttons)
            gtk_dialog_add_button(GTK_DIALOG(box), b.label, b.id);
        // The default button bits count in steps of 0x100, so 0x100 gives index 1, the second
        // button. An index beyond the box's buttons, such as 2 on a Yes and No box, falls back to
        // the first.
        const std::size_t def = (uType & MB_DEFMASK) >> 8;
        gtk_dialog_set_default_response(GTK_DIALOG(box), buttons[def < buttons.size() ? def : 0].id);
        int answer = gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        // The buttons answer with their own positive IDs, while GTK's answers for a closed box are
        // negative.
        if (answer < 0) {
            // Closed without a button: Cancel when the box has one, else its
            // only button, as Windows does for OK-only boxes.
            const bool hasCancel =
                std::any_of(buttons.begin(), buttons.end(), [](const BoxButton& b) { return b.id == IDCANCEL; });
            // A box with several buttons and no Cancel, such as Yes and No, gives 0 when closed,
            // so callers must not take every answer for a button.
            answer = hasCancel ? IDCANCEL : buttons.size() == 1 ? buttons[0].id : 0;
        }
        return answer;
    }

    // A main loop of its own runs for the time, so the windows go on
    // drawing; the dialog's controls take no input meanwhile.
    void BusyWait(HWND hWnd, DWORD dwMilliseconds) override
    {
        // An unknown or null handle still waits the full time; there is just no window to disable.
        DialogWindow* d = FindDialog(hWnd);
        GtkWidget* content = d ? gtk_bin_get_child(GTK_BIN(d->window)) : nullptr;
        GdkWindow* gdkWindow = d ? gtk_widget_get_window(d->window) : nullptr;
        // Remembered so that the wait does not enable contents that were disabled before it.
        const bool bWasSensitive = content && gtk_widget_get_sensitive(content);
        if (content)
            gtk_widget_set_sensitive(content, FALSE);
        // The header bar is no child of the window's content.
        if (d && d->menuButton)
            gtk_widget_set_sensitive(d->menuButton, FALSE);
        // The cursor may be null if the theme has no such name, and the window then keeps the
        // ordinary one.
        GdkCursor* cursor = gdkWindow ? gdk_cursor_new_from_name(gdk_window_get_display(gdkWindow), "wait") : nullptr;
        if (gdkWindow)
            gdk_window_set_cursor(gdkWindow, cursor);
        if (d)
            d->busy = true;
        // Runs inside the dialog's loop, so timers and redrawing continue. The busy flag set above
        // is needed because keys, the close box and the system menu reach the dialog without
        // passing through the disabled container.
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        g_timeout_add(dwMilliseconds, &GtkBackend::OnBusyTimeUp, loop);
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
        if (d)
            d->busy = false;
        if (gdkWindow)
            gdk_window_set_cursor(gdkWindow, nullptr);
        // Releases the reference from its creation; the window has already been given back its
        // default cursor.
        if (cursor)
            g_object_unref(cursor);
        if (content && bWasSensitive)
            gtk_widget_set_sensitive(content, TRUE);
        if (d && d->menuButton)
            gtk_widget_set_sensitive(d->menuButton, TRUE);
    }
    static gboolean OnBusyTimeUp(gpointer data)
    {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        // The timer fires once. Its source must be removed, as the loop it points to is released
        // right after the wait.
        return G_SOURCE_REMOVE;
    }

private:
    PortWatch m_portWatch;
    guint m_portTimer = 0;

    static DialogWindow* MenuOf(HMENU hMenu)
    {
        // A dialog without the WS_SYSMENU style has no menu, even if its handle is passed as one.
        DialogWindow* d = FindDialog(reinterpret_cast<HWND>(hMenu));
        return d && d->hasSysMenu ? d : nullptr;
    }
    static GtkWidget* WidgetOf(HWND hWnd)
    {
        if (DialogWindow* d = FindDialog(hWnd))
            return d->window;
        DialogControl* c = FindControl(hWnd);
        // For a list box this is the outer scroller, so hiding or disabling it affects the list
        // inside as well.
        return c ? c->widget : nullptr;
    }
    static void SetWidgetText(DialogControl& c)
    {
        const std::string text = Mnemonic(c.text);
        switch (c.kind) {
        case ControlKind::Text:
        case ControlKind::CenteredText:
            gtk_label_set_text_with_mnemonic(GTK_LABEL(c.widget), text.c_str());
            break;
        case ControlKind::GroupBox:
            gtk_frame_set_label(GTK_FRAME(c.widget), text.c_str());
            break;
        case ControlKind::DefPushButton:
        case ControlKind::PushButton:
        case ControlKind::CheckBox:
        case ControlKind::RadioButton:
            gtk_button_set_label(GTK_BUTTON(c.widget), text.c_str());
            break;
        default:
            break;
        }
    }
};

} // namespace

Backend* GtkBackendIfAvailable()
{
    // GTK is started at most once. The outcome is kept, so later calls neither repeat the start
    // nor retry a failure.
    static const bool available = [] {
        // The desktop matches windows to the program's entry by this name
        // (X11: the windows' class; Wayland: the application id).
        std::string id;
        std::string name;
        DesktopIdentity(&id, &name);
        // The program name must be set before GTK starts, which reads it. An empty name is skipped
        // and leaves GLib's own choice.
        if (!id.empty())
            g_set_prgname(id.c_str());
        if (!name.empty())
            g_set_application_name(name.c_str());
        // The check variant returns FALSE when there is no display, where gtk_init would end the
        // program. The caller gets null then and no GTK backend is built.
        const bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
        // After GTK's start, which sets a capitalised class of its own.
        if (ok && !id.empty())
            gdk_set_program_class(id.c_str());
        return ok;
    }();
    if (!available)
        return nullptr;
    static GtkBackend backend;
    // Boxes the platform shows for code below the framework (the
    // configuration store's errors) appear on the desktop too.
    static const bool handled = [] {
        // Registered once, when the backend is first handed out. The lambda captures nothing, as
        // the backend is static and can be named directly.
        vz::SetMessageBoxHandler([](HWND hWnd, const char* text, const char* caption, UINT type) {
            return backend.MessageBox(hWnd, text, caption, type);
        });
        return true;
    }();
    (void)handled;
    // The caller gets a borrowed pointer to the one static object and must not delete it.
    return &backend;
}

GtkWidget* GtkDialogWindow(HWND hDlg)
{
    // The widget still belongs to the dialog and lives until RunModal destroys the window; a
    // caller that keeps it longer needs a reference of its own.
    DialogWindow* d = FindDialog(hDlg);
    return d ? d->window : nullptr;
}

GtkWidget* GtkControlWidget(HWND hCtrl)
{
    DialogControl* c = FindControl(hCtrl);
    return c ? c->widget : nullptr;
}

std::vector<GtkWidget*> GtkDialogControls(HWND hDlg)
{
    // One widget per template control, in template order; a list box gives its scroller. The
    // hidden radio buttons are no controls of their own and do not appear. An unknown handle gives
    // an empty list.
    std::vector<GtkWidget*> out;
    if (DialogWindow* d = FindDialog(hDlg)) {
        for (auto& c : d->controls)
            out.push_back(c->widget);
    }
    return out;
}

GtkWidget* GtkHeaderMenuButton(HWND hDlg)
{
    DialogWindow* d = FindDialog(hDlg);
    // Null also for an open dialog that appended no entries to its system menu, as it has no
    // header bar.
    return d ? d->menuButton : nullptr;
}

GtkCssProvider* GtkDialogStyleProvider()
{
    return g_style.Provider();
}

} // namespace vzafx
