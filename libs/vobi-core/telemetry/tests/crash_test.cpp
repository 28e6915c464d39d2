// The crash-event allow-list: what survives, in what form, and what never
// leaves the machine.

#include "vobi-core/telemetry/crash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

using namespace vobi;
using nlohmann::json;

namespace {

// One field of one record through the sanitizer: `kept` is the value that
// comes out, or null when the field is dropped.
struct FieldCase {
    // Used twice: as the only key of the event passed in, and to look up the result.
    const char* key;
    json in;
    json kept;
};

// A missing key comes back as a null json, which is what the `nullptr` entries in the case tables
// compare equal to.
json field_of_event(const FieldCase& c) {
    const auto out = sanitize_crash_event(json{{c.key, c.in}});
    // ASSERT_TRUE would not compile in a function that returns a value, so the failure is only
    // recorded, and the `out &&` below keeps an empty optional from being read.
    EXPECT_TRUE(out);
    return out && out->contains(c.key) ? (*out)[c.key] : json();
}

}  // namespace

// Separates two outcomes: nullopt for input that is no event at all, and an empty object for an
// event of which nothing was worth keeping.
TEST(CrashEvent, WhatIsNoEvent) {
    EXPECT_FALSE(sanitize_crash_event(json::array()));
    EXPECT_FALSE(sanitize_crash_event(json("event")));
    // A type that names something other than an event refuses the whole input, while the next case
    // shows that a type that is not even a string is merely dropped.
    EXPECT_FALSE(sanitize_crash_event(json{{"type", "transaction"}}));
    EXPECT_EQ(sanitize_crash_event(json{{"type", 7}}), json::object());
    // Even the accepted "type" is not copied to the output, so message, user and type all vanish
    // and the event stays valid but empty.
    EXPECT_EQ(sanitize_crash_event(json{{"type", "event"}, {"message", "secret"}, {"user", {{"id", 1}}}}),
              json::object());
}

TEST(CrashEvent, TopLevelFields) {
    // 32 hex digits in mixed case, which must come out with the case unchanged. The second case
    // below holds 32 digits as well and is dropped for its dashes.
    const std::string id = "0123456789abcdefABCDEF0123456789";
    // In these lists nlohmann reads braces as an object when each element is a pair that starts
    // with a string, and `nullptr` as null. The release cases sit on both sides of the length
    // limit: 94 letters plus the six bytes of "@0.2.5" make 100 and pass, 95 make 101 and fail.
    // For sdk, a bad version loses only itself but an unknown name loses the whole field. Tags are
    // filtered one by one, and the field goes when none is left.
    const std::vector<FieldCase> cases = {
        {"event_id", id, id},
        {"event_id", "01234567-89ab-cdef-ABCD-EF0123456789", nullptr},
        {"timestamp", 1714555800.25, 1714555800.25},
        {"timestamp", "2024-05-01T09:30:00Z", "2024-05-01T09:30:00Z"},
        {"timestamp", "2024-05-01 09:30:00Z", nullptr},
        {"timestamp", "", ""},
        {"platform", "node", "node"},
        {"platform", "native", "native"},
        {"platform", "python", nullptr},
        {"level", "fatal", "fatal"},
        {"level", "critical", nullptr},
        {"release", "app.vobi@0.2.5", "app.vobi@0.2.5"},
        {"release", "app.vobi@0.2.5+build.7", "app.vobi@0.2.5+build.7"},
        {"release", "App.vobi@0.2.5", nullptr},
        {"release", "app.vobi@0.2", nullptr},
        {"release", "app.vobi@0.2.5 ", nullptr},
        {"release", "@0.2.5", nullptr},
        {"release", std::string(95, 'a') + "@0.2.5", nullptr},  // 101 bytes
        {"release", std::string(94, 'a') + "@0.2.5", std::string(94, 'a') + "@0.2.5"},
        {"dist", "1.2", "1.2"},
        {"dist", "1a", nullptr},
        {"environment", "release", "release"},
        {"environment", "production", nullptr},
        {"sdk", {{"name", "sentry.native"}, {"version", "beta1"}}, {{"name", "sentry.native"}}},
        {"sdk", {{"name", "native"}, {"version", "x"}}, nullptr},
        {"sdk", {{"name", "sentry.cpp"}, {"version", "1.0.0-rc1"}}, {{"name", "sentry.cpp"}, {"version", "1.0.0-rc1"}}},
        {"tags",
         {{"channel", "beta"}, {"code", "transcription"}, {"user", "x"}},
         {{"channel", "beta"}, {"code", "transcription"}}},
        {"tags", {{"code", "asr.decode#-12"}}, {{"code", "asr.decode#-12"}}},
        {"tags", {{"code", "#12"}}, nullptr},
        {"tags", {{"code", "asr decode#12"}}, nullptr},
        {"tags", {{"code", "asr#1234567890123"}}, nullptr},
        {"tags", {{"channel", "nightly"}}, nullptr},
    };
    // The input is printed with the key because many cases share a key, and the key alone would
    // not tell which one failed.
    for (const FieldCase& c : cases) EXPECT_EQ(field_of_event(c), c.kept) << c.key << " " << c.in.dump();
}

TEST(CrashEvent, Contexts) {
    // The operating system version is cut to two numbers ("6.8.0" to "6.8") while the app version
    // keeps three. Device models shrink to their family, "iPhone15,2" to "iPhone", and an unknown
    // model is dropped. Names that could identify a machine, such as the device's, do not come
    // through. In the last case each part ends up empty, an eleven-digit build number included,
    // and the whole field goes with them.
    const std::vector<FieldCase> cases = {
        {"contexts",
         {{"os", {{"name", "Linux"}, {"version", "6.8.0"}, {"kernel", "6.8.0-45-generic"}}},
          {"app", {{"app_version", "0.2.5"}, {"app_build", "12"}, {"app_name", "Vobi"}}},
          {"device", {{"family", "Linux"}, {"arch", "x86_64"}, {"simulator", false}, {"name", "kim-laptop"}}},
          {"culture", {{"locale", "de"}}}},
         {{"os", {{"name", "Linux"}, {"version", "6.8"}}},
          {"app", {{"app_version", "0.2.5"}, {"app_build", "12"}}},
          {"device", {{"family", "Linux"}, {"arch", "x86_64"}, {"simulator", false}}}}},
        {"contexts", {{"device", {{"model", "iPhone15,2"}}}}, {{"device", {{"model", "iPhone"}}}}},
        {"contexts", {{"device", {{"model", "iPad13,4"}}}}, {{"device", {{"model", "iPad"}}}}},
        {"contexts", {{"device", {{"model", "MacBookPro18,1"}}}}, {{"device", {{"model", "Mac"}}}}},
        {"contexts", {{"device", {{"model", "ThinkPad X1"}}}}, nullptr},
        {"contexts", {{"os", {{"name", "Haiku"}}}, {"app", {{"app_build", "12345678901"}}}}, nullptr},
    };
    for (const FieldCase& c : cases) EXPECT_EQ(field_of_event(c), c.kept) << c.in.dump();
}

TEST(CrashEvent, ExceptionsKeepTheirTypeNeverTheMessage) {
    // `out` is a plain json, not an optional as in the thread and image tests: an exception entry
    // yields a result whatever goes in.
    struct Case {
        json in;
        json out;
    };
    // The value that comes out repeats the type that was kept, so the original message cannot pass
    // through it. A type that is not accepted turns into "Error", as "Out of memory Error" and
    // "std::runtime_error" do, while "std::logic_Error" stays. The case with the signal name
    // "SEGV" shows removal working outward: without a valid name the signal is empty, then meta,
    // then the mechanism, and only the fallback type and value remain.
    const std::vector<Case> cases = {
        {{{"type", "panic"},
          {"value", "called unwrap on /home/kim/secret.txt"},
          {"mechanism", {{"type", "panic"}, {"handled", false}, {"data", {{"x", 1}}}}}},
         {{"type", "panic"}, {"value", "panic"}, {"mechanism", {{"type", "panic"}, {"handled", false}}}}},
        {{{"type", "std::logic_Error"}}, {{"type", "std::logic_Error"}, {"value", "std::logic_Error"}}},
        {{{"type", "Out of memory Error"}}, {{"type", "Error"}, {"value", "Error"}}},
        {{{"type", "std::runtime_error"}}, {{"type", "Error"}, {"value", "Error"}}},
        {{{"type", "SIGSEGV"},
          {"thread_id", 7},
          {"mechanism",
           {{"type", "signal"},
            {"synthetic", true},
            {"meta",
             {{"signal", {{"number", 11}, {"code", 1}, {"name", "SIGSEGV"}, {"code_name", "SEGV_MAPERR"}}},
              {"mach_exception", {{"name", "EXC_BAD_ACCESS"}, {"exception", 1}}}}}}}},
         {{"type", "SIGSEGV"},
          {"value", "SIGSEGV"},
          {"thread_id", 7},
          {"mechanism",
           {{"type", "signal"},
            {"synthetic", true},
            {"meta",
             {{"signal", {{"number", 11}, {"code", 1}, {"name", "SIGSEGV"}, {"code_name", "SEGV_MAPERR"}}},
              {"mach_exception", {{"name", "EXC_BAD_ACCESS"}, {"exception", 1}}}}}}}}},
        {{{"mechanism", {{"meta", {{"signal", {{"name", "SEGV"}}}}}}}}, {{"type", "Error"}, {"value", "Error"}}},
        {json("not an object"), {{"type", "Error"}, {"value", "Error"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_exception_value(c.in), c.out) << c.in.dump();

    // A list with elements never disappears; one without does.
    EXPECT_EQ(sanitize_crash_event(json{{"exception", {{"values", {42}}}}})->at("exception"),
              (json{{"values", {{{"type", "Error"}, {"value", "Error"}}}}}));
    EXPECT_FALSE(sanitize_crash_event(json{{"exception", {{"values", json::array()}}}})->contains("exception"));
    // A `values` that is not an array is treated like an empty list.
    EXPECT_FALSE(sanitize_crash_event(json{{"exception", {{"values", "x"}}}})->contains("exception"));
}

TEST(CrashEvent, Threads) {
    // An empty `out` means the thread is dropped entirely, unlike an exception, which falls back
    // to "Error".
    struct Case {
        json in;
        std::optional<json> out;
    };
    // A textual id may have 20 digits, as many as the largest unsigned 64-bit number, but not 21;
    // an empty one is kept. The thread's name is removed, and a thread that had nothing else
    // disappears.
    const std::vector<Case> cases = {
        {{{"id", std::string(20, '9')}}, json{{"id", std::string(20, '9')}}},
        {{{"id", std::string(21, '9')}}, std::nullopt},
        {{{"id", ""}}, json{{"id", ""}}},
        {{{"id", 3}, {"crashed", true}, {"current", true}, {"main", false}, {"name", "vobi diagnostics"}},
         json{{"id", 3}, {"crashed", true}, {"current", true}, {"main", false}}},
        {{{"name", "worker"}}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_thread(c.in), c.out) << c.in.dump();
    // With its only thread dropped, the list is empty and the `threads` key goes too. A list of
    // unusable exceptions would have stayed.
    const auto event = sanitize_crash_event(json{{"threads", {{"values", {{{"id", std::string(21, '1')}}}}}}});
    EXPECT_FALSE(event->contains("threads"));
}

TEST(CrashEvent, KeysComeOutInByteOrder) {
    // Each key here has an acceptable value, so the expected list below also proves that none of
    // the thirteen is lost. The reverse order has no effect by itself, since nlohmann's default
    // json keeps object keys sorted.
    const json event = {
        {"timestamp", 1.5},
        {"threads", {{"values", {{{"id", 1}}}}}},
        {"tags", {{"channel", "release"}}},
        {"sdk", {{"name", "sentry.native"}}},
        {"release", "app.vobi@0.2.5"},
        {"platform", "native"},
        {"level", "fatal"},
        {"exception", {{"values", {json::object()}}}},
        {"event_id", std::string(32, 'a')},
        {"environment", "release"},
        {"dist", "1"},
        {"debug_meta", {{"images", {{{"type", "elf"}}}}}},
        {"contexts", {{"os", {{"name", "Linux"}}}}},
    };
    const auto out = sanitize_crash_event(event);
    // ASSERT, because the lines below read through `out`.
    ASSERT_TRUE(out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : out->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"contexts", "debug_meta", "dist", "environment", "event_id", "exception",
                                              "level", "platform", "release", "sdk", "tags", "threads", "timestamp"}));
    // Checks the written text as well as the iteration order, since the text is the form in which
    // the order shows.
    const std::string text = out->dump();
    EXPECT_LT(text.find("\"contexts\""), text.find("\"timestamp\""));
}

TEST(CrashFrame, AddressesAndFileNames) {
    // Each input goes through both functions, because one text can be an address, a file name,
    // both or neither.
    struct Case {
        json in;
        std::optional<json> address;
        std::optional<json> file;
    };
    const std::vector<Case> cases = {
        {"0xdEaD", json("0xdEaD"), json("0xdEaD")},
        {"0XdEaD", std::nullopt, json("0XdEaD")},
        {"0x", std::nullopt, json("0x")},
        {"dead", std::nullopt, json("dead")},
        {"0x" + std::string(16, 'f'), json("0x" + std::string(16, 'f')), json("0x" + std::string(16, 'f'))},
        {"0x" + std::string(17, 'f'), std::nullopt, json("0x" + std::string(17, 'f'))},
        {42, std::nullopt, std::nullopt},
        {"/home/kim/work/vobi-app", std::nullopt, json("vobi-app")},
        {"C:\\Users\\kim\\vobi.exe", std::nullopt, json("vobi.exe")},
        {"/usr/lib/", std::nullopt, std::nullopt},
        {"/home/kim/.hidden", std::nullopt, std::nullopt},
        {std::string(81, 'a'), std::nullopt, std::nullopt},
        {std::string(80, 'a'), std::nullopt, json(std::string(80, 'a'))},
        {"/tmp/my notes.txt", std::nullopt, std::nullopt},
        {"app:///src/main.rs", std::nullopt, json("app:///src/main.rs")},
        {"app:///src/.git", std::nullopt, std::nullopt},
        {"app:///src//main.rs", std::nullopt, std::nullopt},
        {"app:///", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_hex_address(&c.in), c.address) << c.in.dump();
        EXPECT_EQ(safe_file_name(&c.in), c.file) << c.in.dump();
    }
    // Both functions take a pointer, and null gives no value instead of failing.
    EXPECT_EQ(safe_file_name(nullptr), std::nullopt);
}

TEST(CrashFrame, OnlyOwnFramesKeepNamesAndPositions) {
    // Has no `in_app` on purpose; the variants below add it to the same fields, so any difference
    // in the result comes from that flag alone.
    const json frame = {
        {"instruction_addr", "0x1a2B"},
        {"symbol_addr", "0x1a00"},
        {"image_addr", "0x1000"},
        {"package", "/home/kim/bin/vobi-app"},
        {"platform", "native"},
        {"function", "vobi::app::run_command_line"},
        {"module", "vobi_core::records"},
        {"filename", "command_line.cpp"},
        {"abs_path", "/home/kim/src/vobi/apps/vobi/app/src/engine/command_line.cpp"},
        {"lineno", 42},
        {"colno", 7},
        {"vars", {{"password", "x"}}},
        {"context_line", "secret"},
    };
    // What a frame keeps whoever it belongs to: addresses, platform, and the package cut down to
    // its file name.
    const json addresses = {{"instruction_addr", "0x1a2B"},
                            {"symbol_addr", "0x1a00"},
                            {"image_addr", "0x1000"},
                            {"package", "vobi-app"},
                            {"platform", "native"}};

    json outside = addresses;
    outside["in_app"] = false;
    EXPECT_EQ(sanitize_frame(frame), outside);
    json undecided = frame;
    // Only the boolean true marks a frame as the program's own. A text such as "yes" counts as
    // false, and the output then carries a real false.
    undecided["in_app"] = "yes";
    EXPECT_EQ(sanitize_frame(undecided), outside);

    json own = frame;
    own["in_app"] = true;
    json kept = addresses;
    // The own frame gains names and positions, but abs_path is reduced to the file name and so
    // equals `filename`. The variables and the source line stay out even here.
    kept.update(json{{"in_app", true},
                     {"function", "vobi::app::run_command_line"},
                     {"module", "vobi_core::records"},
                     {"filename", "command_line.cpp"},
                     {"abs_path", "command_line.cpp"},
                     {"lineno", 42},
                     {"colno", 7}});
    EXPECT_EQ(sanitize_frame(own), kept);

    // A function name with brackets, commas or spaces like this one is dropped alone; the line
    // number survives. "node" is accepted as the platform of an event but not of a frame.
    own["function"] = "operator()(int, char)";
    own["platform"] = "node";
    const json out = sanitize_frame(own);
    EXPECT_FALSE(out.contains("function"));
    EXPECT_FALSE(out.contains("platform"));
    EXPECT_EQ(out["lineno"], 42);

    // A frame that is not an object still yields an entry, so the trace below keeps its two frames
    // in their places.
    EXPECT_EQ(sanitize_frame(json(3)), (json{{"in_app", false}}));
    EXPECT_EQ(sanitize_stacktrace(nullptr), std::nullopt);
    // The registers beside the frames must not come through.
    const json trace = {{"frames", {json(1), frame}}, {"registers", {{"rip", "0x1"}}}};
    EXPECT_EQ(sanitize_stacktrace(&trace), (json{{"frames", {json{{"in_app", false}}, outside}}}));
}

TEST(CrashImage, DebugImages) {
    struct Case {
        json in;
        std::optional<json> out;
    };
    // One character longer than the usual 36 of a dashed UUID, and still accepted for the `uuid`
    // field below.
    const std::string dashed = "0123abcd-4567-89ef-0123-456789abcdef1";  // 37
    // Seven characters are too few for a debug_id, and "g" is no hex digit. An image is dropped
    // when none of its fields survives, as with type "wasm" and arch "mips", both unknown here.
    const std::vector<Case> cases = {
        {{{"type", "elf"},
          {"debug_id", "0123abcd-4567-89ef-0123-456789abcdef"},
          {"image_addr", "0x7f00"},
          {"code_file", "/usr/lib/libc.so.6"},
          {"name", "x"}},
         json{{"type", "elf"},
              {"debug_id", "0123abcd-4567-89ef-0123-456789abcdef"},
              {"image_addr", "0x7f00"},
              {"code_file", "libc.so.6"}}},
        {{{"debug_id", "0123abc"}}, std::nullopt},
        {{{"debug_id", "0123abcg"}}, std::nullopt},
        {{{"code_id", std::string(48, 'a')}, {"image_size", 4096}, {"arch", "x86_64"}, {"uuid", dashed}},
         json{{"code_id", std::string(48, 'a')}, {"image_size", 4096}, {"arch", "x86_64"}, {"uuid", dashed}}},
        {{{"type", "wasm"}, {"arch", "mips"}}, std::nullopt},
        {json("image"), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_debug_image(c.in), c.out) << c.in.dump();
    // The only image is dropped, so `images` is empty and the surrounding debug_meta goes as well.
    EXPECT_FALSE(
        sanitize_crash_event(json{{"debug_meta", {{"images", {{{"type", "wasm"}}}}}}})->contains("debug_meta"));
}

// Around the sanitizer, symbolic images go by the sanitizer's key names and
// come back by the client's; those that lost their identity are removed.
TEST(CrashImage, SymbolicImagesRoundTrip) {
    // Three fates: a symbolic image with a usable id, one whose id is not hex, and an ELF image
    // that renaming must leave alone.
    json event = {{"debug_meta",
                   {{"images",
                     {{{"type", "symbolic"}, {"name", "/home/kim/bin/vobi-app"}, {"id", "0123abcd-4567"}},
                      {{"type", "symbolic"}, {"name", "/usr/lib/libfoo.so"}, {"id", "short"}},
                      {{"type", "elf"}, {"code_file", "libc.so.6"}}}}}}};
    // Has to run before the sanitizer, which goes by code_file and debug_id and would drop `name`
    // and `id`. Renaming changes keys only, so the full path is still there in the check that
    // follows.
    rename_symbolic_image_keys(event, SymbolicKeys::toward_sanitizer);
    EXPECT_EQ(event["debug_meta"]["images"][0],
              (json{{"type", "symbolic"}, {"code_file", "/home/kim/bin/vobi-app"}, {"debug_id", "0123abcd-4567"}}));
    json clean = *sanitize_crash_event(event);
    rename_symbolic_image_keys(clean, SymbolicKeys::back);
    // The sanitizer dropped the id "short", so the second image is left with a name but no
    // identity and is removed here. The first one's path has meanwhile become "vobi-app".
    prune_symbolic_images(clean);
    EXPECT_EQ(clean["debug_meta"]["images"],
              (json{{{"type", "symbolic"}, {"name", "vobi-app"}, {"id", "0123abcd-4567"}},
                    {{"type", "elf"}, {"code_file", "libc.so.6"}}}));

    // Removing the last image takes debug_meta with it, while the rest of the event is untouched.
    json only = {{"debug_meta", {{"images", {{{"type", "symbolic"}, {"name", "a.so"}}}}}}, {"level", "fatal"}};
    prune_symbolic_images(only);
    EXPECT_EQ(only, (json{{"level", "fatal"}}));

    // When `images` is not a list, both functions leave the event exactly as it was.
    json odd = {{"debug_meta", {{"images", "none"}}}};
    rename_symbolic_image_keys(odd, SymbolicKeys::toward_sanitizer);
    prune_symbolic_images(odd);
    EXPECT_EQ(odd, (json{{"debug_meta", {{"images", "none"}}}}));
}
