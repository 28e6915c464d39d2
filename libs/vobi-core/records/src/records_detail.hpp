#pragma once
// Seams of the records module that only its own tests use, and what its
// lock takers share.

#include <fcntl.h>

#include <filesystem>
#include <string_view>

namespace vobi::records_detail {

// The call that takes a folder's lock, `flock` itself unless a test has put
// a failing one in its place to see what the writers do without the lock.
using LockCall = int (*)(int fd, int operation);
// Null puts `flock` back.
void set_lock_call_for_tests(LockCall call);

// `flock`, or the call a test put in its place: every lock of the records
// module (a folder's, a meeting's processing lock) is taken through it.
int lock_file(int fd, int operation);
// `fcntl` with an open-file-description record lock command (set or test);
// with a test's call in place that call is asked instead (operation 0), so
// a test's file system that takes no locks refuses these alike.
int lock_record(int fd, int command, struct flock* range);

// Tells the log, once per process whichever lock meets it first, that the
// file system takes no locks (`error` says how it refused) and that the
// guarded writes go on without them, the last writer winning.
void log_locking_unsupported(const std::filesystem::path& support, std::string_view tag, std::string_view id,
                             int error);

}  // namespace vobi::records_detail
