#pragma once
// Seams of the records module that only its own tests use.

namespace vobi::records_detail {

// The call that takes a folder's lock, `flock` itself unless a test has put
// a failing one in its place to see what the writers do without the lock.
using LockCall = int (*)(int fd, int operation);
// Null puts `flock` back.
void set_lock_call_for_tests(LockCall call);

}  // namespace vobi::records_detail
