#pragma once
// One process at work on a meeting at a time. A child left running when
// the engine quit goes on with its meeting, and the next engine queues
// every meeting still marked processing: without a lock a second child
// would work on the same folder at once. The child holds an exclusive
// `flock` on Meetings/<id>/.processing.lock for as long as it runs, and
// the engine for as long as it records the call (the kernel lets go of it
// when the holder ends, however it ends). The engine asks before it queues
// or judges a meeting; the window asks whether a call that says recording
// is still being recorded, or was left so by an engine that is gone or
// could not save its end. Where the file system takes no locks at all
// (`lock_unsupported_error`), the holder writes who it is into the lock
// file instead (the boot, its process and that process's start time), and
// a holder that ended, however it ended, counts as gone; two takers at the
// very same moment could then both have it, as with no lock.
//
//   MeetingProcessingLock          held by the child, or the recording engine
//   lock_meeting_for_processing    takes it, never waiting
//   meeting_being_processed        whether another holder has it

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <utility>

namespace vobi {

inline constexpr std::string_view processing_lock_name = ".processing.lock";

class MeetingProcessingLock {
public:
    // `mark`: what this holder wrote into the lock file where the file
    // system takes no locks; empty for a lock the kernel holds.
    MeetingProcessingLock(int fd, std::filesystem::path created, std::string mark = {})
        : fd_(fd), created_(std::move(created)), mark_(std::move(mark)) {}
    MeetingProcessingLock(MeetingProcessingLock&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), created_(std::move(other.created_)), mark_(std::move(other.mark_)) {}
    MeetingProcessingLock& operator=(MeetingProcessingLock&&) = delete;
    MeetingProcessingLock(const MeetingProcessingLock&) = delete;
    ~MeetingProcessingLock();  // closing the file lets go of the lock

    // For a run that refuses the meeting before changing anything: the lock
    // file goes again when this lock made it, so the folder is left as it
    // was found. Then lets go of the lock.
    void release_untouched();

private:
    int fd_;
    std::filesystem::path created_;  // the lock file, when this lock made it
    std::string mark_;
};

// The lock of a meeting whose folder exists; "<id>: already being processed"
// when another process holds it, else the system's reason.
std::expected<MeetingProcessingLock, std::string> lock_meeting_for_processing(const std::filesystem::path& support,
                                                                              std::string_view id);

// True only when another process holds the lock now; a meeting without a
// lock file, or whose lock cannot be read, is not being processed.
bool meeting_being_processed(const std::filesystem::path& support, std::string_view id);

}  // namespace vobi
