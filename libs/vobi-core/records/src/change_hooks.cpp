/*
 * Passes news of a written path to the hook whose root folder contains it. Hooks sit in one
 * process-wide list behind a mutex and are held weakly, so the registering side must keep its hook
 * alive. The hook is called after the lock is released.
 */
#include "vobi-core/records/change_hooks.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vobi {

namespace fs = std::filesystem;

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<ChangeHook>> hooks;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Set while a hook records on this thread.
thread_local bool recording = false;

class RecordingFlag {
public:
    // The earlier value is saved and put back, so a nested flag does not clear the outer one.
    RecordingFlag() : before_(recording) { recording = true; }
    ~RecordingFlag() { recording = before_; }
    RecordingFlag(const RecordingFlag&) = delete;
    RecordingFlag& operator=(const RecordingFlag&) = delete;

private:
    bool before_;
};

// Whether every component of `root` leads `path`; an empty last component
// (a root written with a trailing "/") asks for nothing more.
bool holds(const fs::path& root, const fs::path& path) {
    // Whole components are compared: "/a/b" holds "/a/b/c" but not "/a/bc".
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) return true;
        if (p == path.end() || *p != *r) return false;
    }
    return !root.empty();
}

}  // namespace

void register_change_hook(const std::shared_ptr<ChangeHook>& hook) {
    if (!hook) return;
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    std::erase_if(r.hooks, [](const std::weak_ptr<ChangeHook>& h) { return h.expired(); });
    r.hooks.push_back(hook);
}

// With overlapping roots the hook registered first wins. The returned pointer keeps it alive
// during the caller's use.
std::shared_ptr<ChangeHook> find_change_hook(const fs::path& path) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    for (const auto& weak : r.hooks) {
        auto hook = weak.lock();
        if (hook && holds(hook->root(), path)) return hook;
    }
    return nullptr;
}

void notify_change_hook(const fs::path& path) {
    // Record writes made by a hook on this thread stop here; otherwise they would call the hook
    // again without end.
    if (recording) return;
    const auto hook = find_change_hook(path);
    if (!hook) return;
    const RecordingFlag flag;
    hook->sync_record_file_written(path);
}

}  // namespace vobi
