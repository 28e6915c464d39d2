#include "close_button.hpp"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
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
    const bool sent = XSendEvent(display, xid, False, NoEventMask, &event) != 0;
    XFlush(display);
    return sent;
}

}  // namespace uitest
