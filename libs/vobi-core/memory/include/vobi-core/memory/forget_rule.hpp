#pragma once
// What forgetting people takes out of a meeting and its call context: one
// rule for its two users, the People tab forgetting one person and sync
// keeping every person and name forgotten on any device out of what it
// writes. Each says who is forgotten (`Forgetting`); the rule says what goes:
//
//   forget_in_meeting_value   meeting.json's value
//   forget_in_context_value   context.json's value
//
// In meeting.json:
//   - a voice whose "person" is forgotten, or without a "person" text whose
//     "name" is, loses "name", "person", "why" and "link"; its link joins the
//     dropped links;
//   - a forgotten "suggestion" goes with "why", and with "link" (dropped too)
//     when the voice has no name text left;
//   - a "why" that mentions a forgotten name goes;
//   - then every voice whose "link" was dropped or is forgotten loses it;
//   - forgotten names leave "invitees", the keys of "emails", the name
//     guesses of "notes" ("names") and "event".
// In context.json: the entries of "participants", "speaking" and "captions"
// named by a forgotten name, a forgotten "title" and "openChat", and the
// "links" keyed by a forgotten name or holding a dropped or forgotten link;
// a "links" left empty goes.
// Values of other shapes stay as they are.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vobi {

// Who is forgotten. Every test must be given.
struct Forgetting {
    std::function<bool(std::string_view id)> person;
    std::function<bool(std::string_view name)> name;
    // A voice's "suggestion"; `named`: the voice has a "name" text.
    std::function<bool(std::string_view suggestion, bool named)> suggestion;
    // Whether a voice's "why" mentions a forgotten name.
    std::function<bool(std::string_view why)> reason;
    // A link that goes wherever it stands, beside those dropped with voices.
    std::function<bool(std::string_view link)> link;
};

// Changes the value in place; the links it took from voices are appended to
// `dropped`.
void forget_in_meeting_value(nlohmann::json& meeting, const Forgetting& forgetting, std::vector<std::string>& dropped);

// Changes the value in place; `dropped`: the links the meeting's voices lost.
void forget_in_context_value(nlohmann::json& context, const Forgetting& forgetting,
                             const std::vector<std::string>& dropped);

}  // namespace vobi
