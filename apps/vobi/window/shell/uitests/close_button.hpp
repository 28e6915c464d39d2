#pragma once
// The close button of a window's frame, as a window manager presses it: a
// WM_DELETE_WINDOW message sent to the window through the X server.

#include <gtk/gtk.h>

namespace uitest {

// Sends WM_DELETE_WINDOW to `window` (realized on an X display); false when
// it has no X window.
bool press_close_button(GtkWindow* window);

}  // namespace uitest
