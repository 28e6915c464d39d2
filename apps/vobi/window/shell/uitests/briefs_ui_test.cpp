// The settings window's brief preview under Xvfb: a calendar file typed
// into the Memory tab's field gives the titles of the events of the next
// three hours, an event title holding markup stays text, and a source that
// cannot be read shows no brief.
#include <ctime>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"

using namespace vobi::window;
using uitest::Harness;

namespace {

using uitest::script;

// Works in UTC through gmtime_r, so the closing Z holds in whatever zone the test machine runs:
// 1709659220 gives 20240305T172020Z.
std::string utc_stamp(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // The stamp is 16 characters and its terminating null, so 32 bytes leave room.
    char out[32];
    std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
    return out;
}

// Gives statements without a return, so callers append their own. dump() turns the path into a
// quoted JavaScript literal, which keeps a quote or backslash in it from ending the string early.
// Setting value from a script fires no event, hence the change sent by hand.
std::string set_source(const std::string& value) {
    return "const field = document.getElementById('calendar-ics');"
           "field.value = " +
           nlohmann::json(value).dump() +
           ";"
           "field.dispatchEvent(new Event('change'));";
}

TEST(BriefPreview, ShowsTheTitlesOfTheComingEventsAsText) {
    Harness h;
    const std::time_t now = std::time(nullptr);
    // Against a span of three hours (10800 s), the starts at 1800 and 7200 s fall inside and the
    // one at 86400 s outside. The alarm nested in the first event has a SUMMARY of its own, which
    // must not replace the event's title.
    const std::string ics = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nSUMMARY:Review <img src=x onerror=\"window.pwned=1\">\n"
                            "DTSTART:" + utc_stamp(now + 1800) + "\nBEGIN:VALARM\nSUMMARY:Alarm\nEND:VALARM\nEND:VEVENT\n"
                            "BEGIN:VEVENT\nUID:b\nSUMMARY:Standup\nDTSTART:" + utc_stamp(now + 7200) + "\nEND:VEVENT\n"
                            "BEGIN:VEVENT\nUID:c\nSUMMARY:Tomorrow\nDTSTART:" + utc_stamp(now + 86400) + "\nEND:VEVENT\n"
                            "END:VCALENDAR\n";
    testkit::write_file(h.support() / "cal.ics", ics);
    testkit::write_file(h.support() / "settings.json", R"({"settingsTab":"memory"})");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
    h.run_js("main", script("await waitFor(() => document.getElementById('calendar-ics')); return 0;"));

    h.run_js("main", set_source((h.support() / "cal.ics").string()) + "return 0;");
    // Zero child elements and a null window.pwned show that the img tag stayed text and its
    // onerror never ran.
    EXPECT_EQ(h.run_js("main", script(R"JS(
        await waitFor(() => document.getElementById('calendar-briefs')?.textContent !== '');
        return [document.getElementById('calendar-briefs').textContent,
                document.querySelectorAll('#calendar-briefs *').length, window.pwned ?? null];
    )JS")),
              nlohmann::json::array({"Brief: Review <img src=x onerror=\"window.pwned=1\"> \u00b7 Standup", 0, nullptr})
                  .dump());
    h.snapshot("main", "settings-briefs");

    // The brief is not empty at this point, so waiting for empty text proves that the unreadable
    // source cleared it.
    h.run_js("main", set_source((h.support() / "missing.ics").string()) + "return 0;");
    EXPECT_EQ(h.run_js("main", script(R"JS(
        await waitFor(() => document.getElementById('calendar-briefs')?.textContent === '');
        return document.getElementById('calendar-ics').value.endsWith('missing.ics');
    )JS")),
              "true");
    EXPECT_EQ(h.run_js("main", "return window.__violations;"), "[]");
}

}  // namespace
