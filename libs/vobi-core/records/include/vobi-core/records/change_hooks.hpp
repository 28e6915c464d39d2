#pragma once
// The change notice of the file writers: every whole-file write of the
// support folder (and the removal of a meeting) reports the path to the sync
// change hook whose folder holds it. Nothing in the programs registers a
// hook today, so the notice finds none and costs one lock.
//
//   register_change_hook  adds a hook, held weakly, in registration order
//   find_change_hook      the first live hook whose root holds the path
//   notify_change_hook    hands the path to that hook, unless this thread is
//                         inside a hook's own recording

#include <filesystem>
#include <memory>

namespace vobi {

class ChangeHook {
public:
    explicit ChangeHook(std::filesystem::path root) : root_(std::move(root)) {}
    virtual ~ChangeHook() = default;
    ChangeHook(const ChangeHook&) = delete;
    ChangeHook& operator=(const ChangeHook&) = delete;

    // The folder whose files the hook records.
    const std::filesystem::path& root() const { return root_; }
    // Called with the path of a file just written (or of a meeting's record
    // just removed) below `root`. Serialises itself; logs its own failures.
    virtual void sync_record_file_written(const std::filesystem::path& path) = 0;

private:
    std::filesystem::path root_;
};

// The registry keeps no hook alive: a hook dropped by its owner is skipped.
void register_change_hook(const std::shared_ptr<ChangeHook>& hook);

// The first registered hook still alive whose root is a leading part of
// `path`, compared by whole components ("/a/b" holds "/a/b/c", not
// "/a/bc"); none when there is no such hook.
std::shared_ptr<ChangeHook> find_change_hook(const std::filesystem::path& path);

// Reports `path` to its hook. Files that a hook writes while it records are
// not reported back to it: the hook runs with a flag of its thread set, and
// a notice on a thread with the flag set returns at once. Other threads are
// not affected.
void notify_change_hook(const std::filesystem::path& path);

}  // namespace vobi
