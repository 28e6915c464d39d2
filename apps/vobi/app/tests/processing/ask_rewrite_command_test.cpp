// `vobi-app --ask` and `--rewrite` end to end, on a processed meeting, with
// a local model server on loopback and the notes model on disk.
#include "processing_fixture.hpp"

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/product.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testkit/http_server.hpp>

#include <sys/stat.h>

#include <string>

namespace {

using namespace proctest;
namespace fs = std::filesystem;

vobi::Turn turn(std::string speaker, double start, double end, std::string text) {
    vobi::Turn t;
    t.speaker = std::move(speaker);
    t.start = start;
    t.end = end;
    t.text = std::move(text);
    return t;
}

// A meeting as processing leaves it: ready, with turns.
std::string processed_meeting(const Installation& inst, bool with_turns = true) {
    MeetingFiles files;
    files.status = vobi::MeetingStatus::ready;
    const std::string id = inst.add_meeting(files);
    auto m = inst.meeting(id);
    // This helper returns a value, and gtest's fatal checks need a void function, so failures are
    // thrown.
    if (!m) throw std::runtime_error("no meeting");
    // The list is set even when it stays empty, so a meeting without turns has an empty list, not
    // an absent one. That is the case the error test expects to report as no transcript.
    m->turns = std::vector<vobi::Turn>{};
    if (with_turns) {
        m->turns->push_back(turn("Me", 1.0, 4.0, "we ship the cats on friday"));
        m->turns->push_back(turn("Speaker 1", 5.0, 9.0, "yes the cats ship on friday and the docs follow"));
    }
    m->timings = std::map<std::string, double>{{"total", 2.5}};
    if (auto saved = vobi::save_meeting(inst.support(), *m); !saved) throw std::runtime_error(saved.error().message);
    return id;
}

// The raw file is compared, not the parsed meeting, so even a save that changes nothing but the
// layout shows up.
std::string meeting_bytes(const Installation& inst, const std::string& id) {
    return testkit::read_file(inst.meeting_folder(id) / "meeting.json");
}

TEST(AskCommand, AnswerFromTheServer) {
    testkit::HttpServer server([](const testkit::HttpRequest&) {
        return chat_reply("<think>they said friday</think>\nThe cats ship on Friday.");
    });
    Installation inst;
    const std::string id = processed_meeting(inst);
    const std::string before = meeting_bytes(inst, id);

    // The server named by the environment, with a token (it is on loopback).
    const AppRun run =
        inst.run({"--ask", id, "question", "When do the cats ship?"},
                 {{"TARNWICK_SERVE_URL", " " + server.base_url() + "// "}, {"TARNWICK_AUTH_TOKEN", "tok"}});
    EXPECT_EQ(run.status, 0) << run.err;
    // The reasoning block and the line break after it are gone, and the program ends the answer
    // with one newline.
    EXPECT_EQ(run.out, "The cats ship on Friday.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(meeting_bytes(inst, id), before);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The address was passed with spaces around it and two slashes at its end. A plain path here
    // shows that both are removed before the route is added.
    EXPECT_EQ(requests[0].path(), "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
    // Unlike the notes requests, a question asks for its prompt to be cached, and it gets 60
    // seconds where notes get 120.
    EXPECT_EQ(requests[0].header("X-Tarnwick-Cache-Prompt"), "true");
    EXPECT_EQ(requests[0].header("X-Tarnwick-Timeout-Ms"), "60000");
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body.at("model"), "gemma-4-e4b-it-gguf");  // the model is on disk
    EXPECT_EQ(body.at("max_tokens"), 1536);
    EXPECT_EQ(body.at("cache_prompt"), true);
    EXPECT_EQ(body.at("chat_template_kwargs").at("enable_thinking"), false);
    const std::string user = body.at("messages").at(1).at("content");
    EXPECT_NE(user.find("When do the cats ship?"), std::string::npos) << user;
    EXPECT_NE(user.find("the docs follow"), std::string::npos) << user;
}

// A server that only thinks under both names, and discovery files that must
// not be trusted: the model on disk answers.
TEST(AskCommand, TheModelOnDiskAnswersWhenNoServerDoes) {
    testkit::HttpServer server([](const testkit::HttpRequest&) { return chat_reply("<think>hmm</think>"); });
    Installation inst;
    const std::string id = processed_meeting(inst);

    inst.write_serve_json(server.base_url());
    AppRun run = inst.run({"--ask", id, "follow_up_email"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Hello\n");
    // Both names were asked, and neither had an answer left once the reasoning was stripped. The
    // catalogue id goes first because the model is on disk.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(server.requests()[1].body).at("model"), "local/llm.fast");

    // serve.json writable by others: not read at all.
    ::chmod((inst.store_root() / "serve.json").c_str(), 0622);
    // Mode 0622 still lets the owner read the file, so it is the write bits for group and others
    // that make the program pass it over, not a failed read.
    run = inst.run({"--ask", id, "question", "Who ships?"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Hello\n");
    EXPECT_EQ(server.requests().size(), 2u);

    // A discovery file naming a server off this machine's loopback: never
    // asked (the bearer token could leave the machine).
    if (const auto address = testkit::non_loopback_ipv4()) {
        // This part runs only on a machine that has an address besides loopback; elsewhere it is
        // skipped and the test can still pass.
        testkit::HttpServer outside([](const testkit::HttpRequest&) { return chat_reply("from outside"); }, *address);
        inst.write_serve_json(outside.base_url());
        run = inst.run({"--ask", id, "question", "Who ships?"}, {{"TARNWICK_AUTH_TOKEN", "tok"}});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "Hello\n");
        EXPECT_TRUE(outside.requests().empty());
    }
}

TEST(AskCommand, Errors) {
    InstallOptions setup;
    // An empty name leaves the installation without a notes model, and the runs below name no
    // server either, so nothing can answer.
    setup.notes_model = "";
    Installation inst(setup);
    const std::string with_turns = processed_meeting(inst);
    const std::string without = processed_meeting(inst, false);
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // The cases also fix which error wins. With neither turns nor a model, the missing transcript
    // is reported; with an unknown id, the missing meeting is reported even though the question's
    // text was left out.
    const Case cases[] = {
        {{"--ask", with_turns, "question", "Who?"}, "vobi: notes model not ready"},
        {{"--ask", without, "question", "Who?"}, "vobi: no transcript"},
        {{"--ask", "1764583200000-0badf00d", "question"}, "vobi: 1764583200000-0badf00d: no meeting.json"},
        {{"--rewrite", with_turns, "concise"}, "vobi: notes model not ready"},
        {{"--rewrite", without, "concise"}, "vobi: no transcript"},
    };
    for (const Case& c : cases) {
        const AppRun run = inst.run(c.args);
        EXPECT_EQ(run.status, 1) << c.line;
        EXPECT_EQ(run.out, "") << c.line;
        EXPECT_EQ(run.err, c.line + "\n");
    }
}

// New notes from the server under the template asked; only the notes'
// fields change.
TEST(RewriteCommand, NotesFromTheServerWithAnotherTemplate) {
    testkit::HttpServer server([](const testkit::HttpRequest&) {
        return chat_reply("# Shipping\n\n## Plan\n- The cats ship on Friday [0:05]\n");
    });
    InstallOptions setup;
    setup.notes_model = "";
    setup.memory = true;
    Installation inst(setup);
    const std::string id = processed_meeting(inst);
    inst.write_serve_json(server.base_url());
    // Taken once, before the loop, so the second rewrite is also measured against the meeting as
    // it was before the first.
    const auto before = inst.meeting(id);

    // Each pair is the word given and the word stored: an unknown template is no error, it falls
    // back to auto.
    for (const auto& [word, stored] : {std::pair{"one_on_one", "one_on_one"}, std::pair{"bogus", "auto"}}) {
        const AppRun run = inst.run({"--rewrite", id, word});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        const auto m = inst.meeting(id);
        ASSERT_TRUE(m && m->notes);
        EXPECT_EQ(m->notes->title, "Shipping");
        EXPECT_EQ(m->notes_template, stored);
        // The stored model is the tier's word, not the name sent to the server.
        EXPECT_EQ(m->model, "fast");
        EXPECT_EQ(m->status, before->status);
        EXPECT_EQ(m->turns, before->turns);
        EXPECT_EQ(m->timings, before->timings);
    }
    const auto requests = server.requests();
    // One request per run: the slot answered, so the catalogue id was not needed.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body).at("model"), "local/llm.fast");  // no model on disk
    EXPECT_TRUE(fs::exists(inst.support() / "memory" / "index.sqlite"));
}

}  // namespace
