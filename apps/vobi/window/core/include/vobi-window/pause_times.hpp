#pragma once
// When a pause of memory or of agents ends, for the three choices the panes
// offer: an hour, until tomorrow, until the user resumes.

#include <cstdint>

namespace vobi::window {

enum class PauseChoice : std::uint8_t;

// 4001-01-01T00:00:00Z: a pause that lasts until the user resumes it.
inline constexpr double pause_until_resumed = 64092211200.0;

// The first instant of the local calendar day after the day of `now`: its
// midnight; when a clock change skips that midnight, 01:00 of the day; when
// midnight comes twice, the first of the two. The time zone is the
// process's (TZ). A time the C library cannot convert gives now + 86400.
double start_of_next_local_day(double now);

// The first instant of the local calendar day of `t`, by the same rules.
double start_of_local_day(double t);

// "hour": now + 3600; "tomorrow": start_of_next_local_day; "resume":
// pause_until_resumed.
double pause_end(PauseChoice choice, double now);

}  // namespace vobi::window
