#include "vobi-window/meeting_lookups.hpp"

#include <sys/stat.h>

#include <vobi-core/memory/memory_apply.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/processing_lock.hpp>
#include <vobi-core/records/time_text.hpp>
#include <vobi-core/records/text_helpers.hpp>
#include <vobi-core/sync/sync_origin.hpp>

namespace vobi::window {

std::filesystem::path meeting_folder_path(const std::filesystem::path& support, std::string_view id) {
    return support / "Meetings" / std::string(id);
}

bool meeting_others_audio_exists(const std::filesystem::path& support, std::string_view id) {
    if (!valid_meeting_id(id)) return false;
    struct stat info {};
    return stat((meeting_folder_path(support, id) / "others.pcm").c_str(), &info) == 0;
}

std::optional<UtcDateTime> left_behind_end(const std::filesystem::path& support, const Meeting& meeting) {
    if (meeting.status != MeetingStatus::recording || !valid_meeting_id(meeting.id)) return std::nullopt;
    // The engine holds the lock from before the record says recording until
    // after it says otherwise.
    if (meeting_being_processed(support, meeting.id)) return std::nullopt;
    // A call another device records goes on there, whatever this one holds.
    const std::optional<std::string_view> recorded_by =
        meeting.recorded_by ? std::optional<std::string_view>(*meeting.recorded_by) : std::nullopt;
    if (!sync::meeting_recorded_here(support, meeting.id, recorded_by)) return std::nullopt;
    // The record was read before the lock was asked about: a stop may have
    // saved its end and let go in between. Read after the lock was found
    // free, a record still saying recording was left so.
    const auto now_stored = load_meeting_summary(support, meeting.id);
    if (!now_stored || now_stored->meeting.status != MeetingStatus::recording) return std::nullopt;
    // No files: nothing to show.
    return meeting_tracks_end(support, meeting.id);
}

Meeting meeting_as_shown(const std::filesystem::path& support, Meeting meeting) {
    if (const auto ended = left_behind_end(support, meeting)) {
        meeting.status = MeetingStatus::failed;
        if (!meeting.ended_at) meeting.ended_at = *ended;
        // The engine that failed to save its end waits for room to save it.
        if (!meeting.failure && meeting_marked_unsaved(support, meeting.id)) {
            meeting.failure = std::string(word_of(FailureReason::disk));
        }
    }
    return meeting;
}

bool meeting_stranded(const std::filesystem::path& support, const Meeting& meeting) {
    if (meeting.status != MeetingStatus::processing && meeting.status != MeetingStatus::recording) return false;
    return meeting_marked_unsaved(support, meeting.id);
}

LabelPrints meeting_voice_prints(const std::filesystem::path& support, std::string_view id) {
    const auto text = read_whole_file(meeting_folder_path(support, id) / "voices.json", max_meeting_file_bytes);
    if (!text) return {};
    auto prints = parse_voice_prints(*text);
    if (!prints) return {};
    return std::move(*prints);
}

const VoicePrint* voice_print_of_label(const LabelPrints& prints, std::string_view label) {
    if (const auto exact = prints.find(std::string(label)); exact != prints.end()) return &exact->second;
    for (const auto& [key, print] : prints) {
        if (text_eq_nfc(key, label)) return &print;
    }
    return nullptr;
}

OtherFormsOfName::OtherFormsOfName(const nlohmann::json& object, std::string folded_target, std::string exact)
    : object_(object.is_object() ? &object : nullptr),
      folded_target_(std::move(folded_target)),
      exact_(std::move(exact)) {
    if (object_ != nullptr) at_ = object_->begin();
}

std::optional<std::string> OtherFormsOfName::next() {
    if (object_ == nullptr) return std::nullopt;
    while (at_ != object_->end()) {
        const std::string key = at_.key();
        ++at_;
        if (key != exact_ && fold_name(key) == folded_target_) return key;
    }
    return std::nullopt;
}

}  // namespace vobi::window
