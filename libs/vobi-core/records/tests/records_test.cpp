// Voices, links, name guesses and the notes records.
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vobi-core/records/json_write.hpp"
#include "vobi-core/records/notes_record.hpp"
#include "vobi-core/records/voices.hpp"

namespace {

using namespace vobi;
using json::Node;
using json::Path;

// Reads straight from text, while other cases hand read_value a parsed nlohmann value. Duplicate
// keys can be tested on this path alone, as a parsed object holds one value per key. T has to be
// named by the caller because it can't be deduced from the arguments.
template <class T, class F>
json::Read<T> text(std::string_view s, F&& read) {
    return json::read_document<T>(s, [&](const Node& n, Path p) { return read(n, p); });
}

// Error message without its position, for tables shared by both paths.
template <class T>
std::string error_of(const json::Read<T>& r) {
    // A successful read gives an empty string, so comparing with an expected message fails when
    // the input was wrongly accepted.
    if (r) return "";
    const std::string& m = r.error().message;
    // A message without a position is kept whole: find then gives npos, and substr runs to the
    // end.
    return m.substr(0, m.find(" at line "));
}

// The other fields stay at their defaults, so equality with a voice that was read also shows that
// the reader filled in nothing else.
Voice labelled(std::string label) {
    Voice v;
    v.label = std::move(label);
    return v;
}

TEST(Voice, ObjectAndArrayForms) {
    auto v = text<Voice>(R"({"label":"Speaker 1"})", read_voice);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, labelled("Speaker 1"));
    EXPECT_EQ(error_of(text<Voice>("{}", read_voice)), "missing field `label`");
    EXPECT_EQ(error_of(text<Voice>(R"({"label":null})", read_voice)), "invalid type: null, expected a string");
    EXPECT_EQ(error_of(text<Voice>(R"({"label":"a","name":5})", read_voice)),
              "invalid type: integer `5`, expected a string");
    EXPECT_FALSE(text<Voice>(R"({"label":"a","name":null})", read_voice)->name);
    // The order is label, name, person, suggestion, why, link. Just the last may be left off an
    // array, so five elements pass and four fail, although an object needs no more than its label.
    auto five = text<Voice>(R"(["a","n",null,null,"w"])", read_voice);
    ASSERT_TRUE(five);
    EXPECT_EQ(*five, (Voice{.label = "a", .name = "n", .why = "w"}));
    EXPECT_EQ(error_of(text<Voice>(R"(["a","b","c","d"])", read_voice)),
              "invalid length 4, expected struct Voice with 6 elements");

    const Voice full{"L", "N", "P", "S", "W", "K"};
    EXPECT_EQ(json::sorted_pretty_text(voice_to_value(full)),
              "{\n  \"label\" : \"L\",\n  \"link\" : \"K\",\n  \"name\" : \"N\",\n  \"person\" : \"P\",\n"
              "  \"suggestion\" : \"S\",\n  \"why\" : \"W\"\n}");
    // Absent fields are left out of the written object instead of being written as null.
    EXPECT_EQ(json::sorted_pretty_text(voice_to_value(labelled("L"))), "{\n  \"label\" : \"L\"\n}");
}

TEST(Voice, Lists) {
    const auto list = [](const char* s) { return text<std::optional<std::vector<Voice>>>(s, read_voices); };
    // The outer result says whether the read worked and the inner optional whether there is a
    // list. Thus null reads as no list, and [] as a list that is present but empty.
    EXPECT_FALSE(*list("null"));
    EXPECT_TRUE(list("[]")->has_value());
    EXPECT_EQ(error_of(list("{}")), "invalid type: map, expected a sequence");
    EXPECT_EQ(error_of(list("[null]")), "invalid type: null, expected struct Voice");
}

TEST(Link, KindsSeenAndForms) {
    const auto link = [](const char* s) { return text<Link>(s, read_link); };
    // A kind that matches no known name, including the empty string, falls back to web instead of
    // failing the link. A kind that is not a string is still refused.
    EXPECT_EQ(link(R"({"kind":"Telegram","url":"u","handle":"h"})")->kind, LinkKind::web);
    EXPECT_EQ(link(R"({"kind":"whatsapp","url":"u","handle":"h"})")->kind, LinkKind::whatsapp);
    EXPECT_EQ(link(R"({"kind":"","url":"u","handle":"h"})")->kind, LinkKind::web);
    EXPECT_FALSE(link(R"({"kind":null,"url":"u","handle":"h"})"));
    EXPECT_FALSE(link(R"({"kind":1,"url":"u","handle":"h"})"));
    // A time in another form, here with a fraction of a second or a space for the T, costs the
    // link its seen time but not the link itself. A value that is not text fails the whole read.
    EXPECT_FALSE(link(R"({"kind":"email","url":"u","handle":"h","seen":"2024-05-01T09:30:00.5Z"})")->seen);
    EXPECT_FALSE(link(R"({"kind":"email","url":"u","handle":"h","seen":"2024-05-01 09:30:00Z"})")->seen);
    // Seconds since 1970 in UTC: midnight on 2024-05-01 is 1714521600, and 9.5 hours add 34200.
    EXPECT_EQ(*link(R"({"kind":"email","url":"u","handle":"h","seen":"2024-05-01T09:30:00Z"})")->seen, 1714555800.0);
    EXPECT_FALSE(link(R"({"kind":"email","url":"u","handle":"h","seen":5})"));
    auto three = link(R"(["email","u","h"])");
    ASSERT_TRUE(three);
    EXPECT_FALSE(three->call);
    EXPECT_EQ(error_of(link(R"(["email","u"])")), "invalid length 2, expected struct Link with 5 elements");
    EXPECT_EQ(error_of(link(R"({"kind":"email","handle":"h"})")), "missing field `url`");
    // Both kind and url are absent here; the message names kind, the earlier field.
    EXPECT_EQ(error_of(link(R"({"handle":"h"})")), "missing field `kind`");

    // The ordered value keeps the order kind, url, handle, whereas sorted_pretty_text below sorts
    // the keys. The absent call and seen are not written.
    const Link plain{LinkKind::web, "https://x", "x", std::nullopt, std::nullopt};
    EXPECT_EQ(json::write_compact_json(link_to_ordered_value(plain)),
              R"({"kind":"web","url":"https://x","handle":"x"})");
    auto back = json::read_value<Link>(link_to_value(plain), read_link);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
    // The time is held as seconds but written as text to the whole second, so a whole number is
    // used to make the round trip exact.
    const Link seen{LinkKind::email, "mailto:a", "a", "c", 1714555800.0};
    EXPECT_EQ(json::sorted_pretty_text(link_to_value(seen)),
              "{\n  \"call\" : \"c\",\n  \"handle\" : \"a\",\n  \"kind\" : \"email\",\n  \"seen\" : "
              "\"2024-05-01T09:30:00Z\",\n"
              "  \"url\" : \"mailto:a\"\n}");
    EXPECT_EQ(*json::read_value<Link>(link_to_value(seen), read_link), seen);
}

TEST(NameGuess, NotesAndRawAnswerForms) {
    EXPECT_FALSE(text<NameGuess>(R"({"evidence":"e","speaker":"s"})", read_name_guess)->name);
    EXPECT_EQ(error_of(text<NameGuess>(R"({"evidence":"e"})", read_name_guess)), "missing field `speaker`");
    EXPECT_EQ(error_of(text<NameGuess>(R"(["e"])", read_name_guess)),
              "invalid length 1, expected struct NameGuess with 3 elements");
    // The same array gives a different length here. The number is the position at which reading
    // stopped: the raw reader lets the name at position 1 be left off and stops at the speaker at
    // position 2, while the notes reader already stops at the name.
    EXPECT_EQ(error_of(text<NameGuess>(R"(["e"])", read_raw_name_guess)),
              "invalid length 2, expected struct NameGuess with 3 elements");
    // Notes may have null for the list of guesses, but a raw answer may not.
    EXPECT_FALSE(*text<std::optional<std::vector<NameGuess>>>("null", read_name_guesses));
    EXPECT_FALSE(text<std::vector<NameGuess>>("null", read_raw_name_guesses));
}

TEST(Action, FormsAndValues) {
    const auto action = [](const char* s) { return text<Action>(s, read_action); };
    auto a = action(R"({"owner":"o","task":"t","extra":[1]})");
    ASSERT_TRUE(a);
    EXPECT_EQ(json::sorted_pretty_text(action_to_value(*a)), "{\n  \"owner\" : \"o\",\n  \"task\" : \"t\"\n}");
    EXPECT_FALSE(action(R"({"owner":"o","task":"t","done":null})")->done);
    // The comparison is with an optional, and an empty one does not equal false. A stated false is
    // therefore kept apart from done being absent or null.
    EXPECT_EQ(action(R"({"owner":"o","task":"t","done":false})")->done, false);
    // Array order is at, deadline, done, owner, task, so the two required strings come last.
    EXPECT_TRUE(action(R"([null,null,null,"o","t"])"));
    EXPECT_EQ(error_of(action(R"([null,null,null,"o"])")), "invalid length 4, expected struct Action with 5 elements");
    // The length reported is where reading stopped, not the array's size. At and deadline may be
    // left off but done at position 2 may not, so both [null] and [] report 2.
    EXPECT_EQ(error_of(action(R"([null])")), "invalid length 2, expected struct Action with 5 elements");
    EXPECT_EQ(error_of(action("[]")), "invalid length 2, expected struct Action with 5 elements");
    EXPECT_EQ(error_of(action(R"({"owner":null,"task":"t"})")), "invalid type: null, expected a string");
    EXPECT_EQ(error_of(action(R"({"owner":"o","task":"t","at":"10:00"})")),
              "invalid type: string \"10:00\", expected f64");
    EXPECT_EQ(error_of(action(R"({"owner":"o","task":"t","done":"yes"})")),
              "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(error_of(action(R"({"owner":"o","owner":"p","task":"t"})")), "duplicate field `owner`");
    EXPECT_EQ(error_of(action(R"({"task":"t"})")), "missing field `owner`");
    EXPECT_EQ(*action(R"({"owner":"o","task":"t","at":-3})")->at, -3.0);
    EXPECT_EQ(error_of(text<std::vector<Action>>("[null]", read_actions)),
              "invalid type: null, expected struct Action");
    EXPECT_EQ(error_of(text<std::vector<Action>>("{}", read_actions)), "invalid type: map, expected a sequence");

    // NaN does not equal itself, so the actions can't be compared whole; the test asks just that
    // the time comes back absent.
    Action nan{std::numeric_limits<double>::quiet_NaN(), std::nullopt, std::nullopt, "o", "t"};
    auto back = json::read_value<Action>(action_to_value(nan), read_action);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->at);
}

TEST(Written, StepAndBullet) {
    auto w = text<Written>(R"(["q","o","t"])", read_written);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, (Written{.said = "q", .owner = "o", .task = "t"}));
    // Elements are taken strictly by position: "o" goes to said and "t" to owner, which leaves no
    // task at position 2.
    EXPECT_EQ(error_of(text<Written>(R"(["o","t"])", read_written)),
              "invalid length 2, expected struct Written with 4 elements");
    // A step puts id, owner and task first, so its three optional fields can be left off the end,
    // unlike those of an action.
    auto s = json::read_value<Step>(nlohmann::json::parse(R"(["i","o","t"])"), read_step);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (Step{.id = "i", .owner = "o", .task = "t"}));
    const Step full{"i", "o", "t", true, 1.5, "d"};
    EXPECT_EQ(
        json::sorted_pretty_text(step_to_value(full)),
        "{\n  \"at\" : 1.5,\n  \"deadline\" : \"d\",\n  \"done\" : true,\n  \"id\" : \"i\",\n  \"owner\" : \"o\",\n"
        "  \"task\" : \"t\"\n}");
    EXPECT_EQ(*json::read_value<Step>(step_to_value(full), read_step), full);
    EXPECT_EQ(error_of(json::read_value<Bullet>(nlohmann::json::parse(R"(["x"])"), read_bullet)),
              "invalid length 1, expected struct Bullet with 2 elements");
    EXPECT_EQ(error_of(json::read_value<Bullet>(nlohmann::json::parse(R"({"text":"x"})"), read_bullet)),
              "missing field `id`");
}

TEST(Notes, ReadingAndWriting) {
    const auto notes = [](const char* s) { return text<std::optional<Notes>>(s, read_optional_notes); };
    EXPECT_FALSE(*notes("null"));
    auto minimal = notes(R"({"actions":[],"decisions":[],"summary":[],"title":"T","x":1})");
    ASSERT_TRUE(minimal);
    ASSERT_TRUE(minimal->has_value());
    EXPECT_FALSE((*minimal)->names);
    // The three empty lists are written even so, with a blank line between the brackets, while
    // names and sections get no key.
    EXPECT_EQ(
        json::sorted_pretty_text(notes_to_json(**minimal)),
        "{\n  \"actions\" : [\n\n  ],\n  \"decisions\" : [\n\n  ],\n  \"summary\" : [\n\n  ],\n  \"title\" : \"T\"\n}");
    // Sections may be left out but not given as null; names, a few lines below, may be either.
    EXPECT_FALSE(notes(R"({"actions":[],"decisions":[],"summary":[],"title":"T","sections":null})"));
    auto empty_names = notes(R"({"actions":[],"decisions":[],"summary":[],"title":"T","names":[]})");
    ASSERT_TRUE(empty_names);
    // An empty list of names is still written, which keeps it distinct from notes without names.
    EXPECT_NE(json::sorted_pretty_text(notes_to_json(**empty_names)).find("\"names\" : [\n\n  ]"), std::string::npos);
    EXPECT_FALSE((**notes(R"({"actions":[],"decisions":[],"summary":[],"title":"T","names":null})")).names);
    // Array order is actions, decisions, names, sections, summary, title. Five elements leave out
    // the required title.
    EXPECT_EQ(error_of(notes(R"([[],[],null,[],[]])")), "invalid length 5, expected struct Notes with 6 elements");
    EXPECT_EQ(error_of(notes(R"("x")")), "invalid type: string \"x\", expected struct Notes");
    EXPECT_EQ(error_of(notes(R"({"actions":[],"decisions":[1],"summary":[],"title":"T"})")),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(error_of(notes(R"({"actions":[],"decisions":[],"summary":[],"title":"T","title":"U"})")),
              "duplicate field `title`");

    const auto item = [](const char* s) { return text<Item>(s, read_item); };
    EXPECT_EQ(*item(R"(["x"])"), (Item{.text = "x"}));
    EXPECT_EQ(*item(R"(["x",["d"],75])"), (Item{.text = "x", .details = {"d"}, .at = 75.0}));
    // Whole and fractional JSON numbers read as the same double, but a number in quotes is
    // refused.
    EXPECT_EQ(item(R"({"text":"x","at":75})")->at, item(R"({"text":"x","at":75.0})")->at);
    EXPECT_FALSE(item(R"({"text":"x","at":"75"})"));
    EXPECT_FALSE(item(R"({"text":"x","details":[1]})"));
    // A section needs its items key, even when the list is empty.
    EXPECT_FALSE(text<Section>(R"({"heading":"h"})", read_section));
    EXPECT_TRUE(text<Section>(R"({"heading":"h","items":[]})", read_section));

    Notes full;
    full.title = "T/x";
    full.summary = {"s"};
    full.decisions = {"d"};
    full.actions = {Action{.at = 1.0, .deadline = "fri", .done = true, .owner = "o", .task = "t"}};
    full.names = std::vector<NameGuess>{{"e", "N", "Speaker 1"}};
    full.sections = {
        Section{.heading = "h", .items = {Item{.text = "i", .details = {"d1"}, .at = 12.5}, Item{.text = "j"}}}};
    const std::string written = json::sorted_pretty_text(notes_to_json(full));
    // Pins the nesting and sorted keys of an item with every field set; the item "j" has neither
    // details nor a time.
    EXPECT_NE(written.find("{\n          \"at\" : 12.5,\n          \"details\" : [\n            \"d1\"\n          ],\n"
                           "          \"text\" : \"i\"\n        }"),
              std::string::npos)
        << written;
    auto back = text<Notes>(written, read_notes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, full);
    // JSON has no infinity, so this time can't survive the round trip. It has to come back as
    // absent, and the notes must still be readable.
    full.sections[0].items[0].at = std::numeric_limits<double>::infinity();
    auto inf_back = text<Notes>(json::sorted_pretty_text(notes_to_json(full)), read_notes);
    ASSERT_TRUE(inf_back);
    EXPECT_FALSE(inf_back->sections[0].items[0].at);
}

}  // namespace
