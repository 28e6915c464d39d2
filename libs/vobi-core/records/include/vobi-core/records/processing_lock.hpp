#pragma once
// One process at work on a meeting at a time. A child left running when
// the engine quit goes on with its meeting, and the next engine queues
// every meeting still marked processing: without a lock a second child
// would work on the same folder at once. The child holds an exclusive lock
// on Meetings/<id>/.processing.lock for as long as it runs, and the engine
// for as long as it records the call, from before the record says
// recording until after it says otherwise (the kernel lets go of it when
// the holder ends, however it ends). The engine asks before it queues or
// judges a meeting; the window asks whether a call that says recording is
// still being recorded, or was left so by an engine that is gone or could
// not save its end.
//
// The lock is an open-file-description record lock over the whole file
// (and a `flock` besides, which an older holder takes alone): asking
// whether it is held is a test of the kernel's table (F_OFD_GETLK) that
// takes nothing, so a window that asks at any moment never makes a child's
// or the engine's lock fail.
//
// Where the file system takes no locks at all (`lock_unsupported_error`),
// the holder writes who it is into the lock file instead (the boot, its
// process and that process's start time), and a holder that ended, however
// it ended, counts as gone; two takers at the very same moment could then
// both have it, as with no lock. So does a holder whose file system takes
// flocks but no record locks, for the probes to see it.
//
// A meeting the engine could neither finish nor mark failed (its folder
// takes no writes: a full disk) is marked without a write: the engine holds
// a shared record lock on its meeting.json for as long as it waits to save
// it. The mark goes with the engine, and with the file when a save replaces
// it.
//
//   MeetingProcessingLock          held by the child, or the recording engine
//   lock_meeting_for_processing    takes it, never waiting
//   claim_meeting_for_change       the lock for an action that changes or removes a meeting
//   meeting_being_processed        whether another holder has it
//   mark_meeting_unsaved           the engine's mark of a meeting it could not save
//   meeting_marked_unsaved         whether a live engine holds that mark

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <utility>

#include <kit-process/unique_fd.hpp>

namespace vobi {

inline constexpr std::string_view processing_lock_name = ".processing.lock";

class MeetingProcessingLock {
public:
    MeetingProcessingLock(int fd, std::filesystem::path created) : fd_(fd), created_(std::move(created)) {}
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
    // What this holder wrote into the lock file where the file system takes
    // no record locks; empty for a lock the kernel holds alone.
    std::string mark_;
    friend std::expected<MeetingProcessingLock, std::string> lock_meeting_for_processing(
        const std::filesystem::path& support, std::string_view id);
};

// The end of the refusal when another holder has the lock.
inline constexpr std::string_view meeting_held_text = "already being processed";

// The lock of a meeting whose folder exists; "<id>: already being processed"
// when another holder has it, else "<id>: cannot lock the meeting: " and
// the system's reason.
std::expected<MeetingProcessingLock, std::string> lock_meeting_for_processing(const std::filesystem::path& support,
                                                                              std::string_view id);

// For an action that changes or removes a meeting a recorder or a child
// may be at (a delete, a retry, a peer's delete): the lock, taken first and
// held while the action acts. `held` when another holder has it, whatever
// lock that holder took: the action leaves the meeting alone. The probe
// below cannot tell it, as a holder of an earlier build takes a flock
// alone. Where the lock file cannot be had at all (a folder that takes no
// new file), the probe decides and no lock is held.
struct MeetingClaim {
    std::optional<MeetingProcessingLock> lock;
    bool held = false;
};
MeetingClaim claim_meeting_for_change(const std::filesystem::path& support, std::string_view id);

// True only when another holder has the lock now; a meeting without a
// lock file, or whose lock cannot be read, is not being processed. Takes
// no lock.
bool meeting_being_processed(const std::filesystem::path& support, std::string_view id);

// Holds the mark while the returned descriptor is open; an empty one when
// the meeting has no meeting.json or the mark cannot be made.
kit::process::UniqueFd mark_meeting_unsaved(const std::filesystem::path& support, std::string_view id);
// True only when a holder has the mark on the meeting's meeting.json as it
// is now. Takes no lock.
bool meeting_marked_unsaved(const std::filesystem::path& support, std::string_view id);

}  // namespace vobi
