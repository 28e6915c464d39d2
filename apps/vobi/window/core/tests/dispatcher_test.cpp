/*
 * Checks how a window command travels from its name and JSON argument text to a reply. The name is
 * looked up in the command table, the arguments are read against what the found entry declares,
 * and the handler's answer comes back as JSON text or as an error text. The fixture's helper
 * returns the finished reply, while tests about missing answers or missing state hand their own
 * callback to the dispatcher. The remaining tests cover what stands beside this path: the registry
 * of asynchronous tasks, the acknowledgements text and the finder of repeated argument keys.
 */
#include <latch>
#include <set>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <vobi-core/records/json_write.hpp>

#include "views_fixture.hpp"
#include "vobi-window/dispatcher.hpp"
#include "vobi-window/handlers.hpp"
#include "vobi-window/program_files.hpp"
#include "vobi-window/state.hpp"

using namespace vobi::window;

namespace {

// Adding or removing a command changes the counts here, and a new entry must go in at its sorted
// place, not at the end of the table.
TEST(CommandTable, SeventySevenNamesInByteOrderEachFoundExactly) {
    const auto table = command_table();
    ASSERT_EQ(table.size(), 77u);
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (i > 0) {
            // Strictly less, so two equal neighbours fail as well as two in the wrong order.
            EXPECT_LT(table[i - 1].name, table[i].name);
        }
        names.insert(table[i].name);
        // The name is copied into a string of its own, so the lookup has to match by content and
        // cannot pass by comparing addresses inside the table.
        const CommandSpec* found = find_command(std::string(table[i].name));
        ASSERT_NE(found, nullptr) << table[i].name;
        // The index computed from the found entry must lead back to the position it was taken
        // from, which ties the pointer to this very table.
        EXPECT_EQ(command_index(*found), i);
    }
    EXPECT_EQ(names.size(), 77u);
    std::size_t async = 0;
    // The comparison counts as 1 or 0, so the sum is the number of asynchronous entries.
    for (const auto& spec : table) async += spec.runs == Runs::async;
    EXPECT_EQ(async, 9u);
    EXPECT_EQ(find_command("search")->runs, Runs::async);
}

// Near misses of real names: another case, a space before or after, a letter too many, a cut name,
// the empty name and a trailing newline. None may be rounded to the command it resembles.
TEST(CommandTable, NamesAreNotForgiven) {
    for (const std::string_view name :
         {"Call", "call ", " call", "calls_", "CALLS", "", "fi", "dismiss_upgrade_banners", "xxxxxxxxxxxxxxxxxxx",
          "xxxxxxxxxxxxxxxxxxxxx", "log\n"}) {
        EXPECT_EQ(find_command(name), nullptr) << name;
    }
    // The explicit length of 4 keeps the NUL byte in the view; built from the pointer alone it
    // would end at the NUL and be the valid name "fit".
    EXPECT_EQ(find_command(std::string_view("fit\0", 4)), nullptr);
    // The plural of this name is refused in the list above, so a single added letter decides
    // between found and not found.
    EXPECT_NE(find_command("dismiss_upgrade_banner"), nullptr);
}

// A command that starts or stops using the state must be moved in or out of this set, since the
// flag decides whether it can run when no state is registered.
TEST(CommandTable, StatelessCommandsAreTheSixNamed) {
    std::set<std::string_view> stateless;
    for (const auto& spec : command_table()) {
        if (!spec.takes_state) stateless.insert(spec.name);
    }
    EXPECT_EQ(stateless, (std::set<std::string_view>{"copy", "connect_name", "fit", "open_link", "open_mic_settings",
                                                     "show_people"}));
}

using views_fixture::RecordingHost;

struct Fixture : testing::Test {
    // Handlers that are built read and write a folder of their own.
    testkit::TempDir support;
    // Members are initialised in the order they are declared, so the folder above already exists
    // when this initialiser reads its path.
    Vobi state = [this] {
        Vobi s;
        s.support = support.path();
        s.words = kit::words::load_words(kit::words::kProductSet, "en");
        return s;
    }();
    RecordingHost host;
    AsyncRuntime runtime;
    // Takes the address of the state and is given the host and the runtime, so it stays declared
    // after all three. Tests that need to see whether a callback ran use it directly.
    Dispatcher dispatcher{&state, host, runtime};

    // Each call has a runtime of its own, waited for before the reply is read.
    CommandReply call(std::string_view name, std::string args, std::string label = "main") {
        return views_fixture::dispatched(state, host, name, std::move(args), std::move(label));
    }
};

using Dispatching = Fixture;

// Each text names the key, the command, what was found and what was expected. The distinctions
// matter: -1 is an invalid value for an index because its type fits but its range does not, while
// 1.5 and null are invalid types. Optional arguments add "or null" to what was expected.
TEST_F(Dispatching, ArgumentsThatCannotBeReadRejectTheCallNamingKeyAndCommand) {
    struct Case {
        std::string_view name;
        std::string args;
        std::string error;
    };
    const std::string p = "vobi-window: invalid argument ";
    const Case cases[] = {
        {"call", "{}", p + "\"id\" of command \"call\": missing required key"},
        {"call", R"({"id":5})", p + "\"id\" of command \"call\": invalid type: integer 5, expected a string"},
        {"call", R"({"id":null})", p + "\"id\" of command \"call\": invalid type: null, expected a string"},
        {"set_sound", R"({"on":"yes"})",
         p + "\"on\" of command \"set_sound\": invalid type: a string, expected a boolean"},
        {"set_sound", R"({"on":1})",
         p + "\"on\" of command \"set_sound\": invalid type: integer 1, expected a boolean"},
        {"fit", R"({"height":"420"})", p + "\"height\" of command \"fit\": invalid type: a string, expected a number"},
        {"fit", R"({"height":null})", p + "\"height\" of command \"fit\": invalid type: null, expected a number"},
        {"tick_step", R"({"id":"a","index":-1})",
         p + "\"index\" of command \"tick_step\": invalid value: integer -1, expected a whole number from 0"},
        {"tick_step", R"({"id":"a","index":1.5})",
         p + "\"index\" of command \"tick_step\": invalid type: floating point 1.5, expected a whole number from 0"},
        {"tick_step", R"({"id":"a","index":null})",
         p + "\"index\" of command \"tick_step\": invalid type: null, expected a whole number from 0"},
        {"person", R"({"id":"p","from":3})",
         p + "\"from\" of command \"person\": invalid type: integer 3, expected a string or null"},
        {"upcoming_briefs", R"({"horizonMinutes":-5})",
         p + "\"horizonMinutes\" of command \"upcoming_briefs\": invalid value: integer -5, expected a whole number "
             "from 0 or null"},
        {"calls_change", "{}", p + "\"change\" of command \"calls_change\": missing required key"},
        // The first bad argument stops the call; later ones are not looked at.
        {"name_voice", R"({"label":7})", p + "\"id\" of command \"name_voice\": missing required key"},
        {"send_share", R"({"id":"a","date":1,"index":-1})",
         p + "\"date\" of command \"send_share\": invalid type: integer 1, expected a string"},
        {"call", "not json",
         p + "\"id\" of command \"call\": a value was expected for the key, the call carried no JSON object"},
        {"call", "[1]",
         p + "\"id\" of command \"call\": a value was expected for the key, the call carried no JSON object"},
        // A change record is read by its pane's reader.
        {"memory_change", R"({"change":{"change":"start"}})",
         p + "\"change\" of command \"memory_change\": unknown variant `start`, expected one of `on`, `pause`, "
             "`resume`, `rebuild`, `forgetEverything`"},
        // Asynchronous commands read their arguments on their task.
        {"ask_call", R"({"id":"a","recipe":"r"})", p + "\"question\" of command \"ask_call\": missing required key"},
    };
    for (const Case& c : cases) {
        // The reply carries the argument error even for an asynchronous command such as ask_call,
        // because the helper waits for the task before it returns.
        const auto reply = call(c.name, c.args);
        ASSERT_FALSE(reply.has_value()) << c.name << " " << c.args;
        EXPECT_EQ(reply.error(), c.error);
    }
}

// Covers the accepting side: an optional argument may be null or left out, and undeclared extra
// keys do not reject a call.
TEST_F(Dispatching, ArgumentsThatReadReachTheHandler) {
    // Reading passed when the handler answers, or fails with a text of its
    // own (commands not built yet: the not-implemented text), not with an
    // argument text.
    struct Case {
        std::string_view name;
        std::string args;
    };
    const Case cases[] = {
        {"set_agents_out", R"({"id":"p","out":true})"},
        {"set_agents_out", R"({"id":"p","out":true,"from":null})"},
        {"upcoming_briefs", "{}"},
        {"upcoming_briefs", R"({"horizonMinutes":180})"},
        {"memory_change", R"({"change":{"change":"resume","extra":1}})"},
        {"agents", "not json"},  // nothing declared, nothing read
        {"unpause", "{}"},
    };
    for (const Case& c : cases) {
        const auto reply = call(c.name, c.args);
        // A success needs no further check here; for a failure, the start of its text tells
        // whether reading or the handler refused.
        if (reply) continue;
        EXPECT_FALSE(reply.error().starts_with("vobi-window: invalid argument")) << c.name << ": " << reply.error();
    }
    // Built commands show it by their answer: no such call gives null.
    const Case built[] = {
        {"notes_markdown", R"({"id":"a","extra":[1,2]})"},
        {"tick_step", R"({"id":"a","index":18446744073709551615})"},
        {"share_text", R"({"id":"a","date":"d","chat":true,"app":null})"},
    };
    // The index 18446744073709551615 is the largest unsigned 64-bit number, so the whole range
    // from 0 upwards must be readable; the support folder holds no call "a", so the handler still
    // answers null.
    for (const Case& c : built) {
        const auto reply = call(c.name, c.args);
        ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
        EXPECT_EQ(*reply, "null") << c.name;
    }
}

// For an unknown name the dispatcher returns false and leaves the callback unused, so the caller
// has to produce the reply itself; the text for it comes from a separate function.
TEST_F(Dispatching, UnknownNamesAreNotHandledAndNotAnswered) {
    bool answered = false;
    EXPECT_FALSE(dispatcher.dispatch("calls_", "{}", "notes", [&](CommandReply) { answered = true; }));
    EXPECT_FALSE(answered);
    EXPECT_EQ(unknown_command_text("calls_"), "vobi-window: command \"calls_\" not found");
}

// A name is the whole of its bytes: one that only begins with a command's
// name, up to a NUL byte, runs nothing and changes no setting.
TEST(DispatchingNames, ANameWithANulByteRunsNothing) {
    testkit::TempDir support;
    Vobi state;
    state.support = support.path();
    state.words = kit::words::load_words(kit::words::kProductSet, "en");
    RecordingHost host;
    AsyncRuntime runtime;
    Dispatcher dispatcher{&state, host, runtime};
    using namespace std::string_view_literals;
    // The sv suffix keeps the full length of each literal, so "set_sound" with a NUL after it has
    // 10 bytes. Plain literals would be cut at the NUL, and two of these would become the valid
    // name.
    for (const std::string_view name : {"set_sound\0anything"sv, "set_sound\0"sv, "\0set_sound"sv, "set_\0sound"sv}) {
        bool answered = false;
        EXPECT_FALSE(dispatcher.dispatch(name, R"({"on":false})", "main", [&](CommandReply) { answered = true; }));
        EXPECT_FALSE(answered);
    }
    // The arguments were valid for set_sound, so a settings file here would mean that one of the
    // names had reached its handler.
    EXPECT_FALSE(std::filesystem::exists(support.path() / "settings.json"));
    EXPECT_EQ(unknown_command_text("set_sound\0anything\x7f\n"sv),
              R"(vobi-window: command "set_sound\u0000anything\u007f\u000a" not found)");

    // The exact name still runs.
    std::optional<CommandReply> got;
    // The reply is read straight after this call without waiting, which relies on set_sound
    // answering before dispatch returns.
    EXPECT_TRUE(dispatcher.dispatch("set_sound", R"({"on":false})", "main", [&](CommandReply r) { got = r; }));
    ASSERT_TRUE(got && got->has_value()) << (got ? got->error() : "no reply");
    // Shows that the same arguments do create the file under the exact name, which gives the check
    // for its absence above its meaning.
    EXPECT_TRUE(std::filesystem::exists(support.path() / "settings.json"));
}

// The window label given with the call must arrive at the host together with the height, so that
// each window is fitted by its own page.
TEST_F(Dispatching, FitWorksOnTheCallingWindowAndAnswersNull) {
    EXPECT_EQ(call("fit", R"({"height":1000})", "welcome"), "null");
    EXPECT_EQ(call("fit", R"({"height":12})", "notes"), "null");
    ASSERT_EQ(host.fits.size(), 2u);
    // The whole number 1000 in the JSON arrives as the floating point 1000.0.
    EXPECT_EQ(host.fits[0], std::pair(std::string("welcome"), 1000.0));
    EXPECT_EQ(host.fits[1].first, "notes");
}

TEST_F(Dispatching, MicrophoneSettingsAnswerFalse) { EXPECT_EQ(call("open_mic_settings", "{}"), "false"); }

TEST(DispatchingWithoutState, StateCommandsFailBeforeReadingArguments) {
    NoWindows host;
    AsyncRuntime runtime;
    Dispatcher dispatcher(nullptr, host, runtime);
    std::optional<CommandReply> got;
    // The id 5 would be an argument error by itself, so getting the text about the state proves
    // that the state is checked first.
    dispatcher.dispatch("call", R"({"id":5})", "notes", [&](CommandReply r) { got = r; });
    ASSERT_TRUE(got && !got->has_value());
    EXPECT_EQ(got->error(), "vobi-window: command \"call\" needs the state `vobi`, which is not registered");
    // This command does not take the state, so a null state pointer must not stop it.
    dispatcher.dispatch("open_mic_settings", "{}", "main", [&](CommandReply r) { got = r; });
    EXPECT_EQ(*got, "false");
}

// The latch holds all four tasks back until every spawn has been accepted, so none can end early
// and leave the count to chance.
TEST(AsyncRuntimeTest, WaitAllJoinsRunningTasksAndThenRefuses) {
    AsyncRuntime runtime;
    std::latch go(1);
    std::atomic<int> finished = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(runtime.spawn([&] {
            go.wait();
            finished.fetch_add(1);
        }));
    }
    // The tasks must be released before wait_all, which would otherwise wait forever for tasks
    // blocked on the latch.
    go.count_down();
    runtime.wait_all();
    EXPECT_EQ(finished.load(), 4);
    EXPECT_EQ(runtime.size(), 0u);
    // Once wait_all has run the runtime takes no new work, so spawn returns false.
    EXPECT_FALSE(runtime.spawn([] {}));
}

TEST(AsyncRuntimeTest, EndedTasksLeaveTheRegistry) {
    AsyncRuntime runtime;
    std::latch ran(1);
    runtime.spawn([&] { ran.count_down(); });
    // Returning from here proves only that the task has counted down, not that it has ended.
    ran.wait();
    // The first task may still be finishing; the registry never grows past
    // the tasks that can still be running.
    runtime.spawn([] {});
    EXPECT_LE(runtime.size(), 2u);
    runtime.wait_all();
    EXPECT_EQ(runtime.size(), 0u);
}

TEST(AcknowledgementsView, NoticeFilesInOrderTrimmedAndSeparated) {
    testkit::TempDir dir;
    const auto words = kit::words::load_words(kit::words::kProductSet, "en");
    // With no notice files in the folder the view is still complete and its text is empty.
    EXPECT_EQ(vobi::json::write_compact_json(acknowledgements_view(dir.path(), words)),
              R"({"title":"Acknowledgements","text":"","done":"Done"})");
    testkit::write_file(dir / "NOTICES.txt", "\n  notices  \n\n");
    EXPECT_EQ(acknowledgements_view(dir.path(), words)["text"], "notices");
    testkit::write_file(dir / "OFL.txt", "font licence\n");
    testkit::write_file(dir / "Acknowledgements.txt", "ours");
    // The byte 0xff can never occur in UTF-8. Nothing of this file appears in the text expected
    // below, and the other files are still shown.
    testkit::write_file(dir / "llama.cpp-LICENSE.txt", std::string("bad \xff utf-8"));
    // A line of 64 equals signs with a blank line on either side goes between two texts, not
    // before the first or after the last. The files were written as NOTICES, OFL,
    // Acknowledgements, yet "ours" comes first, so the order does not follow their creation.
    const std::string bar(64, '=');
    EXPECT_EQ(acknowledgements_view(dir.path(), words)["text"],
              "ours\n\n" + bar + "\n\nnotices\n\n" + bar + "\n\nfont licence");
}

}  // namespace

namespace {

// Arguments are read by their key; a key or kind the command does not
// declare is a fault of its handler, which the dispatcher reports as the
// command's failure instead of reading another argument.
TEST(Arguments, ReadByKeyAndRefusedForAKeyOrKindNotDeclared) {
    const CommandSpec* spec = find_command("send_notes");
    ASSERT_NE(spec, nullptr);
    // The url stands before the id, so reading by position would swap them. The date is null and
    // "from" is left out; both must read as no value.
    const auto args = nlohmann::json::parse(R"({"url":"mailto:a@b.c","id":"p1","date":null})");
    auto read = read_args(*spec, args);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->text("id"), "p1");
    EXPECT_EQ(read->text("url"), "mailto:a@b.c");
    EXPECT_EQ(read->optional_text("from"), std::nullopt);
    EXPECT_EQ(read->optional_text("date"), std::nullopt);
    EXPECT_THROW((void)read->text("text"), std::logic_error) << "not declared by send_notes";
    // The declared kind decides, not the value at hand: an optional argument must be read with
    // optional_text, so that a handler cannot overlook the case without a value.
    EXPECT_THROW((void)read->text("from"), std::logic_error) << "declared as optional text";
    EXPECT_THROW((void)read->boolean("id"), std::logic_error) << "declared as text";
}

// Keys given twice in the object of an argument, which its JSON value
// cannot show; only the objects that are the values of the top object's
// members count.
TEST(Arguments, KeysGivenTwiceInAnArgumentsObjectAreNamed) {
    using Keys = RepeatedKeys;
    // In the second case "a" occurs three times but is named once, and "c" occurs twice. "b" is
    // not named: it occurs once in the object of "change", and its repeats lie deeper, inside an
    // array. Repeats in the top object itself, or below a top array, give an empty result, as does
    // text that does not parse.
    const std::pair<std::string_view, Keys> cases[] = {
        {R"({"change":{"a":1,"b":2}})", {}},
        {R"({"change":{"a":1,"a":2,"b":[{"b":1,"b":2}],"a":3,"c":{"d":1},"c":2}})",
         {{"change", {"a", "c"}}}},
        {R"({"x":{"k":1,"k":2},"y":{"k":1,"k":2}})", {{"x", {"k"}}, {"y", {"k"}}}},
        {R"({"x":{"k":1,"k":2},"x":{"k":3}})", {}},  // the last value counts
        {R"({"top":1,"top":2})", {}},
        {R"([{"a":1,"a":2}])", {}},
        {R"({"change":{"a":1,"a":2})", {}},  // not JSON
    };
    for (const auto& [text, keys] : cases) EXPECT_EQ(repeated_member_keys(text), keys) << text;
}

}  // namespace
