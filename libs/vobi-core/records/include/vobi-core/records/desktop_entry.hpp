#pragma once
// The desktop entries of the engine, written by the engine's own install and
// by the window's "Open at Login" switch: one text for both, so the switch
// writes exactly the entry the install writes.
//
//   desktop_exec_program   the program as one quoted, escaped Exec argument
//   launcher_entry_text    the application launcher
//   autostart_entry_text   the login entry (the tray in background mode)

#include <optional>
#include <string>
#include <string_view>

namespace vobi {

// The program text as the first argument of an Exec value: in double quotes,
// with '"', '`', '$' and '\' escaped for the quoting and then every '\'
// escaped again for the string value, and '%' doubled, so that any path
// reads back as itself and never as more arguments or a field code. None
// for a text with control characters, which no entry line can hold.
std::optional<std::string> desktop_exec_program(std::string_view program);

// The entries for an Exec argument made by `desktop_exec_program`.
std::string launcher_entry_text(std::string_view exec_program);
std::string autostart_entry_text(std::string_view exec_program);

}  // namespace vobi
