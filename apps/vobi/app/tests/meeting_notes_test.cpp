/*
 * Checks how a meeting becomes notes: building the inputs, asking a model server over HTTP, and
 * loading a model file in process. The server tests run a loopback HTTP server with canned replies
 * and read back the requests it recorded, so they pin the order of calls as well as the result. On
 * that road two model names are tried in turn, the second when the first yields no notes.
 * write_meeting_notes then turns to the model on disk, and its result can be a success that holds
 * no notes.
 */
#include "vobi-app/processing/meeting_notes.hpp"

#include "meeting_notes_fixture.hpp"

#include <vobi-core/records/product.hpp>

#include <gtest/gtest.h>

namespace {

using namespace vobi;
using namespace vobi::app;
using notes_fixture::Support;

// The on-disk flag changes only the order. The tier's catalogue id leads when its files are there,
// the local slot leads when they are not, and the other name stays in the list as the second
// attempt.
TEST(MeetingNotes, ServerModelNamesByTierAndReadiness) {
    struct Case {
        NotesTier tier;
        bool on_disk;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {NotesTier::fast, true, {"gemma-4-e4b-it-gguf", "local/llm.fast"}},
        {NotesTier::fast, false, {"local/llm.fast", "gemma-4-e4b-it-gguf"}},
        {NotesTier::balanced, true, {"qwen3-14b-gguf", "local/llm.balanced"}},
        {NotesTier::balanced, false, {"local/llm.balanced", "qwen3-14b-gguf"}},
        // The precise tier's slot is "quality", not the tier word.
        {NotesTier::precise, true, {"qwen3.6-27b-gguf", "local/llm.quality"}},
        {NotesTier::precise, false, {"local/llm.quality", "qwen3.6-27b-gguf"}},
    };
    for (const Case& c : cases) EXPECT_EQ(server_model_names(c.tier, c.on_disk), c.names) << word_of(c.tier);
}

TEST(MeetingNotes, TemplateWordsReadBack) {
    for (NotesTemplate t : {NotesTemplate::Auto, NotesTemplate::Detailed, NotesTemplate::Concise,
                            NotesTemplate::OneOnOne, NotesTemplate::Deal})
        EXPECT_EQ(parse_notes_template(notes_template_word(t)), t) << notes_template_word(t);
    // The round trip above would pass with any spelling the two functions agree on, so one word is
    // held to its literal text. It is also the word --rewrite takes and the meeting stores.
    EXPECT_EQ(notes_template_word(NotesTemplate::OneOnOne), "one_on_one");
}

TEST(MeetingNotes, InputsOfAMeeting) {
    Meeting m = new_meeting("zoom", time_from_seconds(1'700'000'000.0));
    Turn first;
    first.speaker = "Me";
    first.start = 5;
    first.end = 9;
    first.text = "we ship on friday";
    Aside aside;
    aside.at = 2;
    aside.speaker = "Speaker 1";
    aside.start = 6;
    aside.end = 6.5;
    aside.text = "yes";
    first.asides.push_back(aside);
    Turn second;
    second.speaker = "Speaker 1";
    second.start = 65;
    second.end = 66;
    second.text = "fine";
    m.turns = std::vector<Turn>{first, second};
    m.voices = std::vector<Voice>{{"Speaker 1", "Ana Lima", {}, {}, {}, {}}};
    m.invitees = std::vector<std::string>{"ana@example.com"};
    m.scratchpad = "ask about the budget";
    Prefs prefs = default_prefs();
    prefs.your_name = "Bo Berg";
    prefs.words = {"Vobi"};

    // No end yet: the call runs to now.
    const MeetingNotesInputs open = meeting_notes_inputs(m, prefs, NotesTemplate::Concise, 1'700'000'090.0);
    EXPECT_NE(open.transcript.find("[0:05] [Me]: "), std::string::npos) << open.transcript;
    EXPECT_NE(open.transcript.find("yes"), std::string::npos) << "the aside is woven in: " << open.transcript;
    EXPECT_NE(open.transcript.find("\n[1:05] [Speaker 1]: fine"), std::string::npos) << open.transcript;
    EXPECT_EQ(open.speaker_names, (NamesByLabel{{"Me", "Bo Berg"}, {"Speaker 1", "Ana Lima"}}));
    EXPECT_EQ(open.invitees, m.invitees);
    EXPECT_EQ(open.dictionary, prefs.words);
    EXPECT_EQ(open.options.notes_template, NotesTemplate::Concise);
    EXPECT_EQ(open.options.live_notes, m.scratchpad);
    EXPECT_EQ(open.options.prior_context, std::nullopt);
    ASSERT_TRUE(open.options.duration);
    EXPECT_DOUBLE_EQ(*open.options.duration, 90.0);

    m.ended_at = time_from_seconds(1'700'000'600.0);
    m.invitees.reset();
    const MeetingNotesInputs ended = meeting_notes_inputs(m, prefs, NotesTemplate::Auto, 1'800'000'000.0);
    // Once an end is stored it wins over now: 1,700,000,600 less the start is 600, while the now
    // passed here would give 100,000,000.
    EXPECT_DOUBLE_EQ(*ended.options.duration, 600.0);
    EXPECT_TRUE(ended.invitees.empty());
}

// The in-process road on a model that answers "Hello" and ends: a plain
// first line becomes the notes' title.
TEST(MeetingNotes, InProcessRoadWithAModelFile) {
    // Reading the flag makes sure its initialiser has run. That sets two threads unless
    // KIT_LLM_THREADS already has a value, and clears the server variables, before a model is
    // loaded.
    ASSERT_TRUE(notes_fixture::few_threads);
    MeetingNotesInputs in;
    in.transcript = "[0:01] [Me]: we ship on friday\n[0:03] [Speaker 1]: fine by me";
    const auto notes = write_notes_with_model(notes_fixture::hello_once_model(), in);
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(notes->title, "Hello");

    testkit::TempDir dir;
    testkit::write_file(dir / "broken.gguf", "not a model");
    // A file that exists but can't be loaded is an error, with a fixed text that leaves out the
    // path. Having no model at all is different: the next test expects a success without notes.
    const auto broken = write_notes_with_model(dir / "broken.gguf", in);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "the notes model: can't load the model");
}

TEST(MeetingNotes, NoWriterAtHandIsNoNotesAndNoError) {
    ASSERT_TRUE(notes_fixture::few_threads);
    // A fresh Support has an empty Models folder, and no server is passed below, so neither road
    // is open.
    Support s;
    MeetingNotesInputs in;
    in.transcript = "[0:01] [Me]: hello";
    const auto notes = write_meeting_notes(s.models, NotesTier::fast, std::nullopt, in);
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(*notes, std::nullopt);
}

// --- The server road ---------------------------------------------------------------

kit::fetch::ModelServer server_at(const testkit::HttpServer& http) {
    return kit::fetch::ModelServer{http.base_url(), std::string(model_store_app_id), std::nullopt};
}

// One request per attempt for a short call, with the final request's fixed
// settings; the tier's model is not on disk, so its slot is asked first.
TEST(MeetingNotesServer, SingleRequestAndItsSettings) {
    Support s;
    testkit::HttpServer http(
        [](const testkit::HttpRequest&) { return notes_fixture::chat_reply(notes_fixture::good_notes); });
    MeetingNotesInputs in;
    in.transcript = "[0:01] [Me]: we ship on Friday\n[0:04] [Speaker 1]: agreed";
    in.speaker_names = {{"Speaker 1", "Ana"}};
    const auto notes = write_notes(server_at(http), s.models, NotesTier::fast, in);
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->title, "Launch plan");
    EXPECT_EQ(notes->decisions, std::vector<std::string>{"Ship on Friday"});

    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 1u);
    const testkit::HttpRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path(), "/v1/chat/completions");
    EXPECT_EQ(r.header("X-Tarnwick-App"), "io.vobi.app");
    EXPECT_EQ(r.header("X-Tarnwick-Timeout-Ms"), "120000");
    EXPECT_EQ(r.header("X-Tarnwick-Ctx-Size"), "32768");
    // Prompt caching is turned off twice, in this header and in the body's cache_prompt; --ask
    // turns both on.
    EXPECT_EQ(r.header("X-Tarnwick-Cache-Prompt"), "false");
    EXPECT_EQ(r.header("X-Tarnwick-Auto-Pull"), std::nullopt);
    const nlohmann::json body = notes_fixture::sent(r).body;
    EXPECT_EQ(body["model"], "local/llm.fast");
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["temperature"], 0.15);
    EXPECT_EQ(body["max_tokens"], 3072);
    EXPECT_EQ(body["cache_prompt"], false);
    EXPECT_EQ(body["chat_template_kwargs"], (nlohmann::json{{"enable_thinking", false}}));
    EXPECT_FALSE(body.contains("grammar"));
    // The expected messages come from the prompt builder itself, so this pins which inputs reach
    // it and where its two halves go, not the wording.
    const PromptPair prompt = final_notes_prompt(in.transcript, std::nullopt, in.speaker_names, {}, {}, {});
    EXPECT_EQ(body["messages"], (nlohmann::json::array({{{"role", "system"}, {"content", prompt.system}},
                                                        {{"role", "user"}, {"content", prompt.user}}})));
}

// The word limits choose the road: one request, or part requests (1200
// tokens each) and a final one (3072).
TEST(MeetingNotesServer, WordLimitsChooseTheRoad) {
    Support s;
    // The handler tells part requests from final ones by their token cap alone, so a changed part
    // cap would make parts look like final requests.
    testkit::HttpServer http([](const testkit::HttpRequest& r) {
        return notes_fixture::chat_reply(
            notes_fixture::sent(r).max_tokens == 1200 ? "- a part note" : std::string(notes_fixture::good_notes));
    });
    struct Case {
        std::size_t words;
        NotesTemplate notes_template;
        std::vector<std::uint64_t> caps;
    };
    // The transcripts count the stamp and label as words, ten to a line: 1799 words are 179 full
    // lines and one of nine. Parts start 147 lines apart and hold up to 150, so 1800 words need
    // two, while the 120 lines of the 1200-word Detailed case fit in one. Detailed switches to
    // parts at 1200 words, Auto at 1800.
    const Case cases[] = {
        {1799, NotesTemplate::Auto, {3072}},
        {1800, NotesTemplate::Auto, {1200, 1200, 3072}},  // lines 0-149 and 147-179
        {1199, NotesTemplate::Detailed, {3072}},
        {1200, NotesTemplate::Detailed, {1200, 3072}},
        {1799, NotesTemplate::Concise, {3072}},
        {0, NotesTemplate::Auto, {3072}},
    };
    // The cases share one server and its request list keeps growing, so this marks where the
    // current case's requests begin.
    std::size_t seen = 0;
    for (const Case& c : cases) {
        MeetingNotesInputs in;
        in.transcript = c.words ? notes_fixture::transcript_of_words(c.words) : "";
        in.options.notes_template = c.notes_template;
        const auto notes = write_notes(server_at(http), s.models, NotesTier::balanced, in);
        ASSERT_TRUE(notes) << c.words;
        const auto requests = http.requests();
        std::vector<std::uint64_t> caps;
        for (std::size_t i = seen; i < requests.size(); ++i) {
            caps.push_back(notes_fixture::sent(requests[i]).max_tokens);
            EXPECT_EQ(notes_fixture::sent(requests[i]).model, "local/llm.balanced");
        }
        seen = requests.size();
        EXPECT_EQ(caps, c.caps) << c.words << " words, template " << notes_template_word(c.notes_template);
    }
}

// An error on the second of three parts ends that name's attempt at once;
// the other name starts again from the first part.
TEST(MeetingNotesServer, AFailedPartStartsTheOtherNameOver) {
    Support s;
    int parts_of_first_name = 0;
    testkit::HttpServer http([&](const testkit::HttpRequest& r) {
        const notes_fixture::Sent q = notes_fixture::sent(r);
        // The counter goes up only for part requests under the first name, because the earlier
        // conditions short-circuit. The second such part gets the 503.
        if (q.model == "local/llm.quality" && q.max_tokens == 1200 && ++parts_of_first_name == 2)
            return notes_fixture::chat_reply("", 503);
        // The word "first" sits only inside the reasoning block, which lets the last check show
        // that the block was dropped.
        return notes_fixture::chat_reply(q.max_tokens == 1200 ? "<think>first</think>- part note"
                                                              : std::string(notes_fixture::good_notes));
    });
    MeetingNotesInputs in;
    // The 3500 words make 350 lines. Each part starts 147 lines after the one before, so
    // neighbours share three lines and the last part is short.
    in.transcript = notes_fixture::transcript_of_words(3500);  // parts: lines 0-149, 147-296, 294-349
    const auto notes = write_notes(server_at(http), s.models, NotesTier::precise, in);
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->title, "Launch plan");
    std::vector<std::pair<std::string, std::uint64_t>> asked;
    for (const auto& r : http.requests())
        asked.emplace_back(notes_fixture::sent(r).model, notes_fixture::sent(r).max_tokens);
    using P = std::pair<std::string, std::uint64_t>;
    // Two requests end the first name, with no third part and no final one. Its finished part note
    // is not carried over: the second name asks for all three parts and then for the final notes.
    EXPECT_EQ(asked, (std::vector<P>{{"local/llm.quality", 1200},
                                     {"local/llm.quality", 1200},
                                     {"qwen3.6-27b-gguf", 1200},
                                     {"qwen3.6-27b-gguf", 1200},
                                     {"qwen3.6-27b-gguf", 1200},
                                     {"qwen3.6-27b-gguf", 3072}}));
    // The final prompt holds the part notes without their reasoning.
    const std::string user = notes_fixture::sent(http.requests().back()).body["messages"][1]["content"];
    EXPECT_NE(user.find("part note"), std::string::npos);
    EXPECT_EQ(user.find("first"), std::string::npos);
}

// Part answers that are only reasoning give no part notes: no final request,
// and with both names failing no notes at all. An answer the parser refuses
// fails its name too.
TEST(MeetingNotesServer, AnswersWithoutNotesFailTheirName) {
    Support s;
    testkit::HttpServer think(
        [](const testkit::HttpRequest&) { return notes_fixture::chat_reply("<think>hmm</think>"); });
    MeetingNotesInputs in;
    // This length makes two parts per name, so the two names give four requests, all of them for
    // parts.
    in.transcript = notes_fixture::transcript_of_words(1800);
    EXPECT_EQ(write_notes(server_at(think), s.models, NotesTier::fast, in), std::nullopt);
    EXPECT_EQ(
        notes_fixture::models_asked(think),
        (std::vector<std::string>{"local/llm.fast", "local/llm.fast", "gemma-4-e4b-it-gguf", "gemma-4-e4b-it-gguf"}));

    in.transcript = notes_fixture::transcript_of_words(30);
    EXPECT_EQ(write_notes(server_at(think), s.models, NotesTier::fast, in), std::nullopt);
    // Thirty words take the single-request road: one request per name on top of the four already
    // counted, 4 + 2 = 6.
    EXPECT_EQ(think.requests().size(), 6u);

    // Nobody listening: none, quickly, and then no in-process model either.
    int port = 0;
    {
        // The server lives only for this block, which yields a port number that had a listener a
        // moment ago and has none now.
        testkit::HttpServer gone([](const testkit::HttpRequest&) { return notes_fixture::chat_reply(""); });
        port = gone.port();
    }
    const kit::fetch::ModelServer closed{"http://127.0.0.1:" + std::to_string(port), "io.vobi.app", std::nullopt};
    // The Models folder is empty as well, so the failed connection ends in a success without
    // notes, not in an error.
    const auto none = write_meeting_notes(s.models, NotesTier::fast, closed, in);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt);
}

// With the tier's model on disk the catalogue id is asked first; when the
// server writes nothing under either name, the model on disk does.
TEST(MeetingNotesServer, ModelOnDiskAskedFirstAndAsFallback) {
    Support s;
    // Copies the file into the Models folder and registers a catalogue that names it with its
    // size. This has to come before the first write, as readiness decides both the order of names
    // and the fallback.
    notes_fixture::install_fast_model(s, notes_fixture::hello_once_model());
    testkit::HttpServer http([](const testkit::HttpRequest&) { return notes_fixture::chat_reply("", 502); });
    MeetingNotesInputs in;
    in.transcript = "[0:01] [Me]: we ship on Friday";
    const auto notes = write_meeting_notes(s.models, NotesTier::fast, server_at(http), in);
    ASSERT_TRUE(notes) << notes.error();
    ASSERT_TRUE(*notes);
    EXPECT_EQ((*notes)->title, "Hello");
    EXPECT_EQ(notes_fixture::models_asked(http), (std::vector<std::string>{"gemma-4-e4b-it-gguf", "local/llm.fast"}));

    // Without a server the model writes them directly.
    const auto direct = write_meeting_notes(s.models, NotesTier::fast, std::nullopt, in);
    ASSERT_TRUE(direct && *direct);
    EXPECT_EQ((*direct)->title, "Hello");
}

}  // namespace
