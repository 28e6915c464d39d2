#pragma once
// The call-context naming pass: the names the call app offers
// (naming_meeting.hpp) written into the meeting, and the named voices
// remembered in people memory. People memory is written only through
// `remember_person`, which refuses while memory is off or paused and never
// brings back a forgotten name; forgotten people are never offered, and
// nobody is offered from memory while forgotten.json is damaged.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <kit-words/words.hpp>

#include "vobi-core/records/call_context.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/naming/naming_meeting.hpp"

namespace vobi {

struct CallNamingInputs {
    std::vector<std::string> labels;  // NamingOutcome::labels
    NamesByLabel names;               // NamingOutcome::names
    std::set<std::string> captioned;  // NamingOutcome::captioned
    LabelPrints prints;               // the meeting's voice prints
    std::optional<CallContext> context;
};

// Rebuilds the meeting's voices, `you` and (when unset) `event`; remembers the
// voices the call app named. Answers the ids of the people remembered. The
// caller saves the meeting.
std::vector<std::string> name_voices_from_call(const std::filesystem::path& support, Meeting& meeting,
                                               const CallNamingInputs& inputs, const kit::words::Words& words,
                                               double now);
void remember_named_voices(const std::filesystem::path& support, std::string_view meeting_id,
                           std::vector<OfferedVoice>& voices, const LabelPrints& prints, double start, double now);

}  // namespace vobi
