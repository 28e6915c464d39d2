#pragma once
// Meeting-folder lookups of the window, and the other spellings of a name
// among the keys of a JSON object.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <vobi-core/records/meeting.hpp>
#include <vobi-core/records/voices.hpp>

namespace vobi::window {

// <support>/Meetings/<id>; the id is not checked (its one caller made it).
std::filesystem::path meeting_folder_path(const std::filesystem::path& support, std::string_view id);

// True when others.pcm of a valid meeting id can be looked at (links
// followed, any kind of entry); false on every error.
bool meeting_others_audio_exists(const std::filesystem::path& support, std::string_view id);

// A call recorded on this device whose record says recording although
// nothing records it any more (the engine that recorded it ended, or could
// not save the call's end: a full disk): when its recording ended, the last
// time its folder's files changed. None for any other call, for one the
// engine still holds, and for one another device records.
std::optional<UtcDateTime> left_behind_end(const std::filesystem::path& support, const Meeting& meeting);
// The meeting as the window shows and treats it: a call left behind is a
// failed call that ended then, to be tried again or deleted (failed for
// the disk while the engine waits for room to save it); any other is as
// it is.
Meeting meeting_as_shown(const std::filesystem::path& support, Meeting meeting);

// A call the engine could neither finish nor mark failed (its folder takes
// no writes) and waits to save: it holds the unsaved mark on a call whose
// record says processing or recording. Its page, its notice and its row say
// it failed for the disk until the engine takes it up again.
bool meeting_stranded(const std::filesystem::path& support, const Meeting& meeting);

// The prints of the meeting's voices.json by speaker label; none when the
// file is missing or does not read.
LabelPrints meeting_voice_prints(const std::filesystem::path& support, std::string_view id);
// The print stored under `label`: the key itself, else the first key (in the
// map's byte order) that is the label in another normal form; null if none.
const VoicePrint* voice_print_of_label(const LabelPrints& prints, std::string_view label);

// Walks the keys of an object, in its order, for other forms of one name:
// keys that fold to `folded_target` and differ from `exact`.
class OtherFormsOfName {
public:
    OtherFormsOfName(const nlohmann::json& object, std::string folded_target, std::string exact);
    std::optional<std::string> next();

private:
    const nlohmann::json* object_;
    nlohmann::json::const_iterator at_;
    std::string folded_target_;
    std::string exact_;
};

}  // namespace vobi::window
