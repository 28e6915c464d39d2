// The settings panes' change records and how the calls and notes edits land
// in a real settings.json.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "vobi-window/settings_changes.hpp"
#include "vobi-window/settings_edit.hpp"

using namespace vobi;
using namespace vobi::window;
using Json = nlohmann::json;

namespace {

// Gives "read" for a record that reads and the error text otherwise, so one table can hold both
// outcomes. Json::parse throws on malformed text, so every case has to be valid JSON with only its
// shape at fault.
std::string calls_failure(std::string_view text) {
    const auto read = read_calls_change(Json::parse(text));
    return read ? std::string("read") : read.error();
}

// The `change` tag is needed before anything else, and the words are matched with their case:
// "Always" is refused where "always" reads. Keys the variant does not know, such as `extra`, are
// ignored, and a microphone record may leave out its `id`.
TEST(ChangeRecords, CallsRecordsThatDoNotReadSayWhy) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"start":"ask"})", "missing field `change`"},
        {R"({"change":"start","start":"Always"})",
         "unknown variant `Always`, expected one of `ask`, `calendar`, `always`, `never`"},
        {R"({"change":"showPill","id":"zoom"})", "missing field `shows`"},
        {R"({"change":"showPill","id":"zoom","shows":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"change":"otherApps","otherApps":"ask"})", "unknown variant `ask`, expected one of `default`, `never`"},
        {R"({"change":"policy","id":5,"policy":"ask"})", "invalid type: integer `5`, expected a string"},
        {R"({"change":"microphone","id":true})", "invalid type: boolean `true`, expected a string"},
        {R"({"change":"week"})",
         "unknown variant `week`, expected one of `start`, `pill`, `microphone`, `policy`, `otherApps`, `showPill`"},
        {R"({"change":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"change":"pill","pill":2.5})", "invalid type: floating point `2.5`, expected variant identifier"},
        {R"(["start"])", "invalid type: sequence, expected internally tagged enum Change"},
        {"null", "invalid type: unit value, expected internally tagged enum Change"},
        // Words that read, the calendar one too although the pane never offers it.
        {R"({"change":"start","start":"calendar"})", "read"},
        {R"({"change":"microphone"})", "read"},
        {R"({"change":"policy","id":"zoom","policy":"default","extra":[1]})", "read"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(calls_failure(text), want) << text;
}

TEST(ChangeRecords, MemoryAndNotesRecords) {
    const std::pair<std::string_view, std::string_view> memory[] = {
        {R"({"change":"resume","extra":1})", "read"},
        {R"({"change":"forgetEverything"})", "read"},
        {R"({"change":"pause","pause":"week"})",
         "unknown variant `week`, expected one of `hour`, `tomorrow`, `resume`"},
        {R"({"change":"on"})", "missing field `on`"},
    };
    // The same two outcomes as for the calls records: the text "read", or the error the reader
    // gives. A variant without fields, such as `resume`, also ignores extra keys.
    for (const auto& [text, want] : memory) {
        const auto read = read_memory_change(Json::parse(text));
        EXPECT_EQ(read ? std::string("read") : read.error(), want) << text;
    }
    const std::pair<std::string_view, std::string_view> notes[] = {
        {R"({"name":"Ann","kind":"yourName"})", "read"},
        {R"({"kind":"keepAudio"})", "missing field `on`"},
        {R"({"kind":"names","on":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"kind":"pause"})",
         "unknown variant `pause`, expected one of `yourName`, `model`, `keepAudio`, `names`, `addWord`, "
         "`removeWord`, `cloudProvider`, `cloudApiKey`, `cloudModel`"},
        {R"({"on":true})", "missing field `kind`"},
    };
    // The `kind` tag may stand after the other keys, as in the first case. The refusal of "true"
    // shows that a quoted boolean is not converted.
    for (const auto& [text, want] : notes) {
        const auto read = read_notes_change(Json::parse(text));
        EXPECT_EQ(read ? std::string("read") : read.error(), want) << text;
    }
}

TEST(CallsChanges, EachVariantEditsItsOneSetting) {
    Prefs p = default_prefs();
    // Dereferences the read record without a check, so each text given here must be one that
    // reads. The changes pile up in the same Prefs, and later lines rely on what earlier ones
    // left.
    const auto apply = [&](std::string_view text) {
        return apply_calls_change(p, *read_calls_change(Json::parse(text)));
    };
    // The result is true only when this change turns told_consent on. Choosing "always" sets the
    // flag and returns true; choosing it again finds the flag set and returns false.
    EXPECT_TRUE(apply(R"({"change":"start","start":"always"})"));
    EXPECT_TRUE(p.told_consent);
    EXPECT_FALSE(apply(R"({"change":"start","start":"always"})")) << "told once";
    // With the flag cleared, "never" must neither return true nor set it again, which shows that
    // the flag belongs to "always" and not to every change of the start mode.
    p.told_consent = false;
    EXPECT_FALSE(apply(R"({"change":"start","start":"never"})"));
    EXPECT_FALSE(p.told_consent);
    EXPECT_EQ(p.start, StartMode::never);

    apply(R"({"change":"pill","pill":"wholeCall"})");
    EXPECT_EQ(p.recording_pill, PillMode::whole_call);
    apply(R"({"change":"microphone","id":"usb.mic"})");
    EXPECT_EQ(p.microphone, "usb.mic");
    // A null id clears the choice to no value rather than storing an empty name.
    apply(R"({"change":"microphone","id":null})");
    EXPECT_EQ(p.microphone, std::nullopt);
    apply(R"({"change":"policy","id":"zoom","policy":"takeNotes"})");
    EXPECT_EQ(p.call_policies.at("zoom"), CallPolicy::take_notes);
    // "default" takes the app's entry out of the map instead of storing a policy, so an app
    // without an entry and an app set back to the default look the same.
    apply(R"({"change":"policy","id":"zoom","policy":"default"})");
    EXPECT_FALSE(p.call_policies.contains("zoom"));
    apply(R"({"change":"otherApps","otherApps":"never"})");
    EXPECT_EQ(p.other_apps, OtherAppsMode::never);
    // no_pill lists the apps that do not show the pill, the reverse of `shows`. Hiding zoom twice
    // leaves one entry because it is a set, and a single `shows: true` is then enough to empty it.
    apply(R"({"change":"showPill","id":"zoom","shows":false})");
    apply(R"({"change":"showPill","id":"zoom","shows":false})");
    EXPECT_EQ(p.no_pill, (std::set<std::string>{"zoom"}));
    apply(R"({"change":"showPill","id":"zoom","shows":true})");
    EXPECT_TRUE(p.no_pill.empty());
}

// Only for texts that read: the result is dereferenced without a check.
NotesChange notes(std::string_view text) { return *read_notes_change(Json::parse(text)); }

TEST(NotesChanges, ValuesAreCleanedOrRefusedWithoutFailing) {
    Prefs p = default_prefs();
    const auto apply = [&](std::string_view text) { apply_notes_change_to(p, notes(text)); };
    apply(R"({"kind":"yourName","name":" \u00a0 Ann Lee\t\n"})");
    EXPECT_EQ(p.your_name, "Ann Lee");
    // A blank name is kept as an empty string, unlike a blank cloud model further down, which
    // becomes no value.
    apply(R"({"kind":"yourName","name":"   "})");
    EXPECT_EQ(p.your_name, "");

    // Five additions leave three words. The first loses its spaces and tab, the second is then an
    // exact duplicate and is dropped, "kubernetes" differs by case and stays, the fourth keeps its
    // no-break spaces, and the fifth is blank once stripped and adds nothing.
    apply(R"({"kind":"addWord","word":"  Kubernetes\t"})");
    apply(R"({"kind":"addWord","word":"Kubernetes"})");
    apply(R"({"kind":"addWord","word":"kubernetes"})");
    apply(R"({"kind":"addWord","word":"\u00a0Vobi\u00a0"})");
    apply(R"({"kind":"addWord","word":" \t "})");
    EXPECT_EQ(p.words, (std::vector<std::string>{"Kubernetes", "kubernetes", "\u00a0Vobi\u00a0"}));
    apply(R"({"kind":"addWord","word":"x"})");
    // Removing compares the text exactly as sent. " kubernetes" with its leading space matches
    // none of the four words, so the list stays whole; without the space it takes out the
    // lower-case entry and leaves "Kubernetes".
    apply(R"({"kind":"removeWord","word":" kubernetes"})");
    EXPECT_EQ(p.words.size(), 4u) << "nothing stripped before removing";
    apply(R"({"kind":"removeWord","word":"kubernetes"})");
    EXPECT_EQ(p.words, (std::vector<std::string>{"Kubernetes", "\u00a0Vobi\u00a0", "x"}));

    apply(R"({"kind":"model","id":"Fast"})");
    EXPECT_EQ(p.notes_model, NotesTier::fast);
    apply(R"({"kind":"model","id":"precise"})");
    EXPECT_EQ(p.notes_model, NotesTier::precise);

    // The provider is stripped and put in lower case before it is stored. "Local" in any case
    // given here means no cloud provider, so the field is emptied rather than set to "local".
    apply(R"({"kind":"cloudProvider","provider":"  OpenAI "})");
    EXPECT_EQ(p.cloud_provider, "openai");
    apply(R"({"kind":"cloudProvider","provider":"Local"})");
    EXPECT_EQ(p.cloud_provider, std::nullopt);
    // The model name is only stripped at its ends, and a name that is blank after that clears the
    // field.
    apply(R"({"kind":"cloudModel","model":" gpt-x "})");
    EXPECT_EQ(p.cloud_model, "gpt-x");
    apply(R"({"kind":"cloudModel","model":" \t"})");
    EXPECT_EQ(p.cloud_model, std::nullopt);

    apply(R"({"kind":"keepAudio","on":false})");
    EXPECT_FALSE(p.keep_audio);
    // The stored flag is the reverse of the switch: names off means no_call_context on.
    apply(R"({"kind":"names","on":false})");
    EXPECT_TRUE(p.no_call_context);
}

TEST(NotesChanges, SavedEveryTimeAndTheModelFlagComparesWithTheFile) {
    testkit::TempDir support;
    // The folder starts without a settings.json, so this change is laid over the defaults and
    // saved. It leaves the notes model alone, and the flag stays false.
    auto applied = apply_notes_change(support.path(), notes(R"({"kind":"names","on":false})"));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_FALSE(applied->notes_model_changed);
    EXPECT_TRUE(load_prefs_without_key(support.path()).no_call_context) << "no file: the defaults and the change";

    // The flag tells whether the tier differs from the one the file held before the edit, not
    // whether the record was about the model. The file already holds the fast tier here, so "Fast"
    // gives false, and the move to "balanced" gives true.
    applied = apply_notes_change(support.path(), notes(R"({"kind":"model","id":"Fast"})"));
    ASSERT_TRUE(applied);
    EXPECT_FALSE(applied->notes_model_changed);
    applied = apply_notes_change(support.path(), notes(R"({"kind":"model","id":"balanced"})"));
    ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->notes_model_changed);
    EXPECT_EQ(load_prefs_without_key(support.path()).notes_model, NotesTier::balanced);

    // The same word twice still rewrites the file.
    apply_notes_change(support.path(), notes(R"({"kind":"addWord","word":"  Vobi\t"})"));
    // With the file gone, the second change starts from the defaults again. The word can be loaded
    // afterwards only if this call wrote a new file.
    std::filesystem::remove(support / "settings.json");
    apply_notes_change(support.path(), notes(R"({"kind":"addWord","word":"Vobi"})"));
    EXPECT_EQ(load_prefs_without_key(support.path()).words, (std::vector<std::string>{"Vobi"}));
}

TEST(SettingsEdits, AFileThatDoesNotReadIsNeverSavedOver) {
    // An empty file is damaged too: it held the user's choices (memory off,
    // say), which a save of the defaults would undo.
    const std::string_view broken[] = {"{\"muted\": tru", "{\"muted\":true} x", "\xff\xfe", ""};
    // The cases are JSON cut off in the middle, a whole object followed by stray text, bytes that
    // are not UTF-8, and nothing at all. Each gets its own folder, so no case sees the file of
    // another.
    for (const std::string_view text : broken) {
        testkit::TempDir support;
        testkit::write_file(support / "settings.json", text);
        // The edit would succeed on a readable file, so the refusal comes from the reading. The
        // bytes are compared afterwards to show that the failed edit wrote nothing.
        auto edited = edit_prefs(support.path(), [](Prefs& p) { p.muted = true; });
        ASSERT_FALSE(edited) << text;
        EXPECT_EQ(edited.error(), unreadable_settings_text(support.path()));
        EXPECT_EQ(testkit::read_file(support / "settings.json"), text);
        // The notes path must refuse in the same way as edit_prefs, since it also loads, changes
        // and saves the whole file.
        EXPECT_FALSE(apply_notes_change(support.path(), notes(R"({"kind":"yourName","name":"A"})")));
        EXPECT_EQ(testkit::read_file(support / "settings.json"), text);
        // The damaged file is not set aside under another name either; it stays where it was.
        EXPECT_FALSE(std::filesystem::exists(support / "settings.json.unreadable"));
    }
    // No file at all: the defaults, then the change.
    testkit::TempDir support;
    // A missing file is not a damaged one: there are no choices to lose, so the edit starts from
    // the defaults and creates the file.
    ASSERT_TRUE(remember_settings_tab(support.path(), "general"));
    EXPECT_EQ(load_prefs_without_key(support.path()).settings_tab, "general");
}

}  // namespace
