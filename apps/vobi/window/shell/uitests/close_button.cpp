/*
 * Reaches a GTK window from the X side, over GDK's own display connection. One function addresses
 * a message to the window itself; the other plays the server's keyboard, whose keys go wherever
 * the input focus is, so it moves the focus first. Both give up on a window that is not realized
 * or not on X11. They queue requests and flush, so the window reacts once the caller runs the main
 * loop.
 */
#include "close_button.hpp"

// Last: Xlib's macros would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace uitest {

bool press_close_button(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return false;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    const Window xid = GDK_WINDOW_XID(gdk);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers to the client that created the window. True
    // means the request was put together, not that the window closed.
    const bool sent = XSendEvent(display, xid, False, NoEventMask, &event) != 0;
    XFlush(display);
    return sent;
}

bool type_keys(GtkWindow* window, std::string_view text) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return false;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) return false;
    XSetInputFocus(display, GDK_WINDOW_XID(gdk), RevertToParent, CurrentTime);
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    for (const char c : text) {
        // Printable ASCII characters are their own keysyms.
        const auto keysym = static_cast<KeySym>(static_cast<unsigned char>(c));
        const KeyCode key = XKeysymToKeycode(display, keysym);
        if (key == 0) return false;
        // For "A" the key's unshifted keysym is "a", so Shift is held; for "a" the two match.
        const bool shifted = XkbKeycodeToKeysym(display, key, 0, 0) != keysym;
        if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
        XTestFakeKeyEvent(display, key, True, CurrentTime);
        XTestFakeKeyEvent(display, key, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
    }
    XFlush(display);
    return true;
}

}  // namespace uitest
