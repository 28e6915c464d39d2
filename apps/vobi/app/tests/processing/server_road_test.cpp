// The notes of `vobi-app --process` through a local model server: a real
// HTTP server on loopback found through serve.json in the model store root.
#include "processing_fixture.hpp"

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/product.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testkit/http_server.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace {

using namespace proctest;

constexpr std::string_view kServerNotes =
    "# Server notes\n\n## Cats\n- The cats are here [0:03]\n\n## Decisions\n- Keep the cats\n";

struct Case {
    std::string notes_model;  // on disk, or none
    int status;               // of every server answer
    std::vector<std::string> names;
    bool server_notes;
};

// Processes the two-speaker call with a server that answers every request
// with `c.status`, and checks the model names asked in order, the requests'
// settings and where the notes came from.
void process_with_server(const Case& c) {
    SCOPED_TRACE(c.names.front() + " " + std::to_string(c.status));
    testkit::HttpServer server([&](const testkit::HttpRequest&) {
        if (c.status == 200) return chat_reply(kServerNotes);
        testkit::HttpResponse busy;
        busy.status = c.status;
        busy.body = "busy";
        return busy;
    });
    InstallOptions setup;
    setup.notes_model = c.notes_model;
    Installation inst(setup);
    inst.write_serve_json(server.base_url());
    const auto& call = two_speaker_call();
    MeetingFiles files;
    files.mic = call.mic;
    files.others = call.others;
    const std::string id = inst.add_meeting(files);

    const AppRun run = inst.process(id);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto m = inst.meeting(id);
    ASSERT_TRUE(m && m->notes);
    if (c.server_notes) {
        EXPECT_EQ(m->notes->title, "Server notes");
        EXPECT_EQ(m->notes->decisions, (std::vector<std::string>{"Keep the cats"}));
    } else {
        EXPECT_EQ(m->notes->title, "Hello");
    }
    EXPECT_EQ(m->model, "fast");
    ASSERT_TRUE(m->timings);
    EXPECT_TRUE(m->timings->contains("notes"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.names.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path(), "/v1/chat/completions");
        EXPECT_EQ(r.header("X-Tarnwick-App"), std::string(vobi::model_store_app_id));
        EXPECT_EQ(r.header("X-Tarnwick-Timeout-Ms"), "120000");
        EXPECT_EQ(r.header("X-Tarnwick-Ctx-Size"), "32768");
        EXPECT_EQ(r.header("X-Tarnwick-Cache-Prompt"), "false");
        EXPECT_FALSE(r.header("Authorization"));
        const auto pid = r.header("X-Tarnwick-Pid");
        ASSERT_TRUE(pid && !pid->empty());
        EXPECT_EQ(pid->find_first_not_of("0123456789"), std::string::npos) << *pid;
        const auto body = nlohmann::json::parse(r.body);
        EXPECT_EQ(body.at("model"), c.names[i]);
        EXPECT_EQ(body.at("stream"), false);
        EXPECT_EQ(body.at("max_tokens"), 3072);
        EXPECT_EQ(body.at("cache_prompt"), false);
        EXPECT_EQ(body.at("chat_template_kwargs").at("enable_thinking"), false);
        ASSERT_EQ(body.at("messages").size(), 2u);
        EXPECT_EQ(body["messages"][0].at("role"), "system");
        EXPECT_EQ(body["messages"][1].at("role"), "user");
        // The transcript travels in the prompt.
        EXPECT_NE(body["messages"][1].at("content").get<std::string>().find("the cats is here"), std::string::npos);
    }
}

// The model file on disk: its catalogue id is asked first; not on disk: the
// capability slot.
TEST(ServerRoad, NotesFromTheServerUnderTheTiersNames) {
    process_with_server({"", 200, {"local/llm.fast"}, true});
    process_with_server({"vobi-app/hello-once.gguf", 200, {"gemma-4-e4b-it-gguf"}, true});
}

// Both names fail: the model on disk writes the notes.
TEST(ServerRoad, AFailingServerLeavesTheNotesToTheModelOnDisk) {
    process_with_server({"vobi-app/hello-once.gguf", 503, {"gemma-4-e4b-it-gguf", "local/llm.fast"}, false});
}

// A voice the user renames while the server writes the notes keeps its new
// name through the run's last save; the other voices stay as the run named
// them.
TEST(ServerRoad, ARenameDuringTheNotesSurvives) {
    InstallOptions setup;
    setup.notes_model = "";
    Installation inst(setup);
    const auto& call = two_speaker_call();
    MeetingFiles files;
    files.mic = call.mic;
    files.others = call.others;
    files.context = two_speaker_context();
    const std::string id = inst.add_meeting(files);

    // The notes request comes after the transcript was saved; the window
    // renames a voice meanwhile.
    std::mutex lock;
    std::string renamed_from;
    testkit::HttpServer server([&](const testkit::HttpRequest&) {
        const std::scoped_lock hold(lock);
        auto m = vobi::load_meeting(inst.support(), id);
        if (m && m->voices && !m->voices->empty() && renamed_from.empty()) {
            vobi::Voice& voice = m->voices->front();
            renamed_from = voice.name.value_or("");
            voice.name = "Ana Renamed";
            (void)vobi::save_meeting(inst.support(), *m);
        }
        return chat_reply(kServerNotes);
    });
    inst.write_serve_json(server.base_url());

    const AppRun run = inst.process(id);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(server.requests().size(), 1u);
    {
        const std::scoped_lock hold(lock);
        EXPECT_EQ(renamed_from, "Ana Lima");
    }
    const auto m = inst.meeting(id);
    ASSERT_TRUE(m && m->notes && m->voices);
    EXPECT_EQ(m->notes->title, "Server notes");
    std::map<std::string, std::string> names;
    for (const auto& v : *m->voices) names[v.label] = v.name.value_or("");
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"Speaker 1", "Ana Renamed"}, {"Speaker 2", "Bo Chen"}}));
}

// Anonymous resident memory of a process, in KiB, from /proc.
std::optional<long> anonymous_kib(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("RssAnon:")) return std::strtol(line.c_str() + 8, nullptr, 10);
    }
    return std::nullopt;
}

// The child's anonymous memory when it asks the server for the notes: by
// then the tracks, the words and the diarizers' results are gone.
long anonymous_kib_at_notes(double seconds) {
    std::mutex lock;
    std::optional<long> kib;
    testkit::HttpServer server([&](const testkit::HttpRequest& r) {
        const std::scoped_lock hold(lock);
        if (const auto pid = r.header("X-Tarnwick-Pid"); pid && !kib) kib = anonymous_kib(*pid);
        return chat_reply(kServerNotes);
    });
    InstallOptions setup;
    setup.notes_model = "";
    Installation inst(setup);
    inst.write_serve_json(server.base_url());
    const auto& call = two_speaker_call();
    MeetingFiles files;
    files.seconds = seconds;
    files.mic = call.mic;
    files.others = call.others;
    const auto samples = static_cast<std::size_t>(seconds * kRate);
    files.mic->resize(samples, 0.0f);
    files.others->resize(samples, 0.0f);
    const std::string id = inst.add_meeting(files);

    const AppRun run = inst.process(id);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::scoped_lock hold(lock);
    EXPECT_TRUE(kib) << "no notes request";
    return kib.value_or(0);
}

// What the earlier stages held grows with the call (an hour of two tracks
// is 460 MB of samples); none of it may be left when the notes start, so
// a call ten times longer leaves the child no larger than a short one.
TEST(ServerRoad, NothingThatGrowsWithTheCallIsHeldAtTheNotes) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer keeps freed blocks resident in its quarantine, so the
    // child's memory says nothing about what it still holds.
    GTEST_SKIP() << "resident memory is the sanitizer's under AddressSanitizer";
#endif
    const long short_call = anonymous_kib_at_notes(30.0);
    const long long_call = anonymous_kib_at_notes(300.0);
    // The long call's two tracks alone are 38 MB.
    EXPECT_LT(long_call - short_call, 12 * 1024) << short_call << " KiB after 30 s, " << long_call << " KiB after 300 s";
}

}  // namespace
