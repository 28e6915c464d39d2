#pragma once
// A support folder with one meeting, shared by the notes road tests.

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/models/models.hpp>
#include <vobi-core/records/small_utils.hpp>
#include <vobi-core/records/time_text.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testkit/http_server.hpp>
#include <testkit/testkit.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace notes_fixture {

// The steered models are tiny; two threads are plenty and leave the
// machine's other cores alone.
inline const bool few_threads = [] {
    ::setenv("KIT_LLM_THREADS", "2", 0);
    // No server from the environment unless a test names one.
    ::unsetenv("TARNWICK_SERVE_URL");
    ::unsetenv("TARNWICK_AUTH_TOKEN");
    return true;
}();

inline std::filesystem::path steered_model(const char* name) {
    return testkit::test_models_dir() / "kit-llm" / (std::string(name) + ".gguf");
}

// Answers "Hello" and ends (built with the tests).
inline std::filesystem::path hello_once_model() { return testkit::test_models_dir() / "vobi-app" / "hello-once.gguf"; }

// `lines` turns of ten words each, alternating between two speakers.
inline std::vector<vobi::Turn> turns_of_ten_words(std::size_t lines) {
    std::vector<vobi::Turn> turns;
    for (std::size_t i = 0; i < lines; ++i) {
        vobi::Turn t;
        t.speaker = i % 2 ? "Speaker 1" : "Me";
        t.start = static_cast<double>(i) * 4.0;
        t.end = t.start + 3.5;
        t.text = "we plan the launch for friday and ship the docs";
        turns.push_back(std::move(t));
    }
    return turns;
}

struct Support {
    testkit::TempDir dir;
    vobi::AppModels models;

    Support() {
        models.support = dir / "Vobi";
        models.dirs.models = models.support / "Models";
        models.dirs.store_root = dir / "Tarnwick";
        models.clock = std::make_shared<vobi::SystemClock>();
        std::filesystem::create_directories(models.dirs.models);
    }

    // A ready meeting that ended ten minutes after it started.
    vobi::Meeting add_meeting(std::vector<vobi::Turn> turns) const {
        vobi::Meeting m = vobi::new_meeting("zoom", vobi::time_from_seconds(1'700'000'000.0));
        m.status = vobi::MeetingStatus::ready;
        m.ended_at = vobi::time_from_seconds(1'700'000'600.0);
        m.turns = std::move(turns);
        const auto made = vobi::create_meeting(models.support, m);
        EXPECT_TRUE(made) << made.error().message;
        return m;
    }
};

// --- A model server on loopback ------------------------------------------------

// What one chat request asked for.
struct Sent {
    std::string model;
    std::uint64_t max_tokens = 0;
    nlohmann::json body;
};
inline Sent sent(const testkit::HttpRequest& request) {
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    Sent s;
    if (body.is_object()) {
        s.model = body.value("model", "");
        s.max_tokens = body.value("max_tokens", std::uint64_t{0});
    }
    s.body = std::move(body);
    return s;
}

// A chat completion whose message is `content`; any other status answers
// with a plain body.
inline testkit::HttpResponse chat_reply(std::string_view content, int status = 200) {
    if (status != 200) return {status, "model busy", {}, {}};
    const nlohmann::json body = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
    return {200, body.dump(), {{"Content-Type", "application/json"}}, {}};
}

inline std::vector<std::string> models_asked(const testkit::HttpServer& server) {
    std::vector<std::string> out;
    for (const testkit::HttpRequest& r : server.requests()) out.push_back(sent(r).model);
    return out;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

// A prompt transcript of exactly `words` words (at least 3), ten to a line.
inline std::string transcript_of_words(std::size_t words) {
    const std::string full = "[0:01] [Me]: one two three four five six seven eight";
    std::string out;
    for (std::size_t i = 0; i < words / 10; ++i) out += (out.empty() ? "" : "\n") + full;
    if (const std::size_t rest = words % 10; rest) {
        std::string line = "[0:02] [Me]:";
        for (std::size_t i = 2; i < rest; ++i) line += " word";
        out += (out.empty() ? "" : "\n") + line;
    }
    return out;
}

inline constexpr std::string_view good_notes = "# Launch plan\n\n## Decisions\n- Ship on Friday\n";

// Makes `gguf` the fast tier's model file on disk: copied to
// Models/<catalogue id>/ and named, with its size, by a test catalogue.
inline void install_fast_model(const Support& s, const std::filesystem::path& gguf) {
    const std::filesystem::path folder = s.models.dirs.models / "gemma-4-e4b-it-gguf";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(gguf, folder / "notes.gguf", std::filesystem::copy_options::overwrite_existing);
    const nlohmann::json catalogue = {
        {"gemma-4-e4b-it-gguf",
         {{{"name", "notes.gguf"}, {"size", std::filesystem::file_size(gguf)}, {"sha256", std::string(64, '0')}}}}};
    testkit::write_file(s.dir / "catalogue.json", catalogue.dump());
    const auto installed = vobi::install_test_catalogue(s.dir / "catalogue.json");
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_TRUE(vobi::notes_model_ready(s.models.dirs, vobi::NotesTier::fast));
}

}  // namespace notes_fixture
