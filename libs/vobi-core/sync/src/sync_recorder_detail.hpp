#pragma once
// What the recorder's passes share.

#include <algorithm>

#include "vobi-core/sync/sync_recorder.hpp"

namespace vobi::sync::detail {

double wall_clock_seconds();

// The latest time an operation gave, for rows a nested change check writes.
inline void note_time(SyncRecorder& recorder, double now) { recorder.now = std::max(recorder.now, now); }
// That time, or the wall clock before any operation gave one.
inline double recorder_time(const SyncRecorder& recorder) {
    return recorder.now > 0.0 ? recorder.now : wall_clock_seconds();
}

// One step of a long pass: the host may use it to keep its peer waiting.
inline void keep_alive(const SyncRecorder& recorder) {
    if (recorder.keep_alive) recorder.keep_alive();
}

// Marks a change check as running for the lifetime of the scope, restoring
// what was there before (a nested scope leaves the outer one's mark).
class RecordingScope {
public:
    explicit RecordingScope(SyncRecorder& recorder) : recorder_(recorder), before_(recorder.recording) {
        recorder_.recording = true;
    }
    ~RecordingScope() { recorder_.recording = before_; }
    RecordingScope(const RecordingScope&) = delete;
    RecordingScope& operator=(const RecordingScope&) = delete;

private:
    SyncRecorder& recorder_;
    bool before_;
};

}  // namespace vobi::sync::detail
