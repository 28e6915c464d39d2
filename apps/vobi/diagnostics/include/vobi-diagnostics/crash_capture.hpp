#pragma once
// Capturing a crash where it happens, and turning it into an event later.
//
// A crashing process can do almost nothing safely: its heap, locks and
// settings may be what broke. So the decision to report is taken ahead of
// time (`arm_crash_capture` while consent allows, `disarm_crash_capture`
// when it is withdrawn, one atomic flag in between), and the handlers of the
// fatal signals and of std::terminate (an uncaught exception) only write a
// report file with system calls into memory set aside when arming: no
// allocation, no lock, no settings read, no process started. The report
// holds the crash kind, the program counter and return addresses of the
// crashing thread, and a copy of /proc/self/maps. The next start, or the
// diagnostics thread of a running program, turns it into an event
// (`crash_report_event`), which then goes the way of every crash event.
//
//   crash_report_dir / pending_crash_reports   where reports wait
//   arm_crash_capture / disarm_crash_capture   the switch the handlers read
//   crash_report_event                         a report as the client's event
//   elf_build_id / elf_debug_id                identity of a mapped file

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vobi {

// "crash-reports" in the support folder, 0700.
std::filesystem::path crash_report_dir(const std::filesystem::path& support);
// The finished reports there ("*.crash"), oldest name first.
std::vector<std::filesystem::path> pending_crash_reports(const std::filesystem::path& support);

// Installs the handlers (once per process; each chains to the handling that
// was in place before it) and lets them write reports into `report_dir`.
// Errors: the folder or the memory for a report cannot be made.
std::expected<void, std::string> arm_crash_capture(const std::filesystem::path& report_dir);
// The handlers stay installed but write nothing.
void disarm_crash_capture();
bool crash_capture_armed();

// A report's text as the crash client's event (level "fatal", one exception
// with the crashing thread's frames, the loaded ELF images under
// `debug_meta`); none when the text is not a report.
std::optional<nlohmann::json> crash_report_event(std::string_view report);

// The GNU build id of an ELF file as lower-case hex; none when it has none.
std::optional<std::string> elf_build_id(const std::filesystem::path& file);
// The debug identifier crash services derive from a build id: its first 16
// bytes as a GUID with the first three fields byte-swapped.
std::optional<std::string> elf_debug_id(std::string_view build_id_hex);

}  // namespace vobi
