// The notes window's People tab in the real window under Xvfb: the people
// on the side, a person's card with their newest call together, renaming and
// forgetting through the card's sheets with the files read back, names that
// hold markup shown as text, and a damaged people.json left as it was.
#include <gtest/gtest.h>

#include <testkit/testkit.hpp>
#include <vobi-core/memory/memory_people.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/time_text.hpp>

#include <nlohmann/json.hpp>

#include "../../core/tests/views_fixture.hpp"
#include "harness.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;
using uitest::Harness;
using Json = nlohmann::json;

namespace {

using uitest::script;

// Used as a person's name. If the page took it as markup, the row's text would no longer equal
// this string, a script element would turn up in the side, or window.pwned would be set; the first
// test looks at all three.
constexpr std::string_view script_canary = "<script>window.pwned=1</script>";

// Builds one record for people.json. `last_heard` decides the place in the side list, so 20 stands
// above 10 whatever the order in the file.
vobi::Person person(std::string id, std::string name, double last_heard, std::vector<std::string> urls = {}) {
    vobi::Person p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.last_heard = last_heard;
    for (const std::string& url : urls) p.links.push_back(vobi::make_link(url, std::nullopt, 0.0));
    return p;
}

// A finished call in which `person_id` spoke under `name`.
void call_with(Harness& h, std::string id, std::string title, const std::string& person_id, const std::string& name) {
    vobi::Meeting m = views_fixture::meeting({.id = std::move(id), .start = 1717423500, .seconds = 1200});
    m.event = std::move(title);
    // The label ties this voice to the turn below, whose speaker is the same "Speaker 2", and
    // `person` ties it to an entry in people.json. The name is stored here as well, so a rename
    // has two files to change.
    m.voices = {vobi::Voice{.label = "Speaker 2", .name = name, .person = person_id}};
    vobi::Turn turn;
    turn.speaker = "Speaker 2";
    turn.text = "Shall we ship on Friday?";
    m.turns = {turn};
    // A fatal assertion can only stand in a function returning void, and it leaves just this
    // helper: the calling test goes on after a failure.
    ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value()) << m.id;
}

Json meeting_json(Harness& h, std::string_view id) {
    // Read from disk at each call, so a result kept in a variable doesn't follow later changes.
    return Json::parse(testkit::read_file(h.support() / "Meetings" / std::string(id) / "meeting.json"));
}

Json people_json(Harness& h) { return Json::parse(testkit::read_file(vobi::people_path(h.support()))); }

// The selector lands inside a single-quoted JavaScript string, so it may hold double quotes but no
// single ones. A selector that matches nothing throws in the page. The click's handlers have run
// when this returns, but work they started may not be done, so callers wait for its outcome in the
// page.
void click(Harness& h, std::string_view selector) {
    h.run_js("notes", "document.querySelector('" + std::string(selector) + "').click(); return 0;");
}

TEST(PeoplePage, RenameAndForgetThroughTheCardReachEveryFile) {
    Harness h;
    testkit::write_file(vobi::people_path(h.support()),
                        vobi::people_json_text({person("P-ANA", "Ana Lima", 20, {"https://t.me/analima"}),
                                                person("P-EVE", std::string(script_canary), 10)}));
    call_with(h, "m1", "Launch review", "P-ANA", "Ana Lima");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::people()));

    // The side lists both, newest call first; a name with markup is text.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelectorAll('.person-row').length === 2);
        return [[...document.querySelectorAll('.person-row')].map((r) => [r.dataset.id,
                  r.querySelector('.person-name').textContent]),
                document.querySelector('.placeholder')?.textContent ?? null,
                document.querySelectorAll('#side script').length, window.pwned ?? null];
    )JS")),
              Json::array({Json::array({Json::array({"P-ANA", "Ana Lima"}), Json::array({"P-EVE", script_canary})}),
                           "Pick someone", 0, nullptr})
                  .dump());

    // Picking a row shows the card, and the call together under it.
    click(h, ".person-row[data-id=\"P-ANA\"]");
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.person-card') && document.querySelector('.call-page'));
        const card = document.querySelector('.person-card');
        return [card.dataset.person, card.querySelector('.person-title').textContent,
                [...card.querySelectorAll('.person-link .link-handle')].map((l) => l.textContent),
                [...card.querySelectorAll('.together-call')].map((c) => c.dataset.call),
                document.querySelector('.call-page').dataset.id,
                document.querySelector('.person-row[aria-current="true"]').dataset.id, card.textContent.includes('null')];
    )JS")),
              R"(["P-ANA","Ana Lima",["@analima"],["m1"],"m1","P-ANA",false])");
    h.snapshot("notes", "notes-person-card");

    // Rename: the sheet's field starts with the name; the card answers with
    // the new one, and the call names them so too.
    click(h, "[data-action=\"rename\"]");
    // Nothing is awaited here, so the sheet has to be in place once the click is handled. Setting
    // the value from a script fires no input event, so confirming must read the field itself.
    // Results come back as JSON text, hence the quotes around the expected name.
    EXPECT_EQ(h.run_js("notes", R"JS(
        const field = document.querySelector('[data-sheet="rename"] .sheet-field');
        const before = field.value;
        field.value = 'Ana Souza';
        document.querySelector('[data-sheet="rename"] [data-action="confirm"]').click();
        return before;
    )JS"),
              R"("Ana Lima")");
    // The title and the row are waited for together, as either could be redrawn first.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.person-title')?.textContent === 'Ana Souza'
          && document.querySelector('.person-row[data-id="P-ANA"] .person-name')?.textContent === 'Ana Souza');
        return document.querySelectorAll('.sheet').length;
    )JS")),
              "0");
    // Index 0 is still Ana, as a rename keeps the order of the file.
    EXPECT_EQ(people_json(h)[0]["name"], "Ana Souza");
    EXPECT_EQ(meeting_json(h, "m1")["voices"][0]["name"], "Ana Souza");

    // Forget asks first, over everything of the page beneath, the call's
    // tool buttons included; "Cancel" keeps them.
    click(h, "[data-action=\"forget\"]");
    // Takes the topmost element at the centre of each button: for one at x 100 and 40 wide, the
    // point at x 120. It must belong to the sheet, or the button could still be pressed through
    // it.
    EXPECT_EQ(h.run_js("notes", R"JS(
        const sheet = document.querySelector('[data-sheet="forget"]');
        return [...document.querySelectorAll('.call-page .call-tools button')].every((b) => {
          const box = b.getBoundingClientRect();
          return sheet.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
        });
    )JS"),
              "true");
    h.snapshot("notes", "notes-person-forget");
    click(h, "[data-sheet=\"forget\"] [data-action=\"cancel\"]");
    EXPECT_EQ(people_json(h).size(), 2U);
    // Cancelling closed the first sheet, so it is opened anew before confirming.
    click(h, "[data-action=\"forget\"]");
    click(h, "[data-sheet=\"forget\"] [data-action=\"confirm\"]");
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelectorAll('.person-row').length === 1 && !document.querySelector('.person-card'));
        return [document.querySelector('.person-row').dataset.id, document.querySelector('.placeholder').textContent,
                document.body.dataset.person ?? null];
    )JS")),
              R"(["P-EVE","Pick someone",null])");
    const Json people = people_json(h);
    // Fatal, because indexing a constant JSON array past its end is undefined.
    ASSERT_EQ(people.size(), 1U);
    EXPECT_EQ(people[0]["id"], "P-EVE");
    const Json voice = meeting_json(h, "m1")["voices"][0];
    // The key itself must be gone: a null left under "person" would still count as contained.
    EXPECT_FALSE(voice.contains("person")) << voice.dump();
    EXPECT_EQ(h.run_js("notes", "return window.__violations;"), "[]");
}

TEST(PeoplePage, ADamagedPeopleFileShowsNoOneAndStaysByteForByte) {
    Harness h;
    // The one record is complete, but the array breaks off after the comma, so the text as a whole
    // doesn't parse. Showing Ana anyway would mean that part of a damaged file was used.
    const std::string broken = R"([{"id":"P-ANA","name":"Ana","prints":[],"lastHeard":1},)";
    testkit::write_file(vobi::people_path(h.support()), broken);
    // Gives the rename below a stored name it could wrongly change.
    call_with(h, "m1", "Launch review", "P-ANA", "Ana");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::people()));
    // With no row to click, the commands go straight over the bridge. Forgetting must be rejected
    // with a message naming people.json; the rejection is turned into text so the script goes on
    // to the rename, which answers with the JSON text "null".
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('#side .empty'));
        const bridge = (cmd, args) => webkit.messageHandlers.vobi.postMessage({ cmd, args });
        const forget = await bridge('forget_person', { id: 'P-ANA' }).then(() => 'done', (e) => String(e?.message ?? e));
        const rename = JSON.parse(await bridge('rename_person', { id: 'P-ANA', name: 'Bo', from: null }));
        return [document.querySelector('#side .empty').textContent, forget.includes('people.json'), rename];
    )JS")),
              R"(["Name a voice in your notes, and Vobi knows it next time.",true,null])");
    // Compared as raw text, since the content can't be parsed.
    EXPECT_EQ(testkit::read_file(vobi::people_path(h.support())), broken);
    // The refused rename to "Bo" must not have reached the call either.
    EXPECT_EQ(meeting_json(h, "m1")["voices"][0]["name"], "Ana");
}

}  // namespace
