#pragma once
// The window manager's close button and the keyboard, as the X server sees
// them: a WM_DELETE_WINDOW message sent to a window, and keys pressed
// through the XTEST extension into the window that has the input focus.

#include <string_view>

#include <gtk/gtk.h>

namespace uitest {

// Sends WM_DELETE_WINDOW to `window` (realized on an X display); false when
// it has no X window.
bool press_close_button(GtkWindow* window);

// Gives `window` the input focus and presses and lets go the keys that type
// `text` (printable ASCII, Shift held where the key needs it), as a keyboard
// does; false when it has no X window or the server lacks XTEST.
bool type_keys(GtkWindow* window, std::string_view text);

}  // namespace uitest
