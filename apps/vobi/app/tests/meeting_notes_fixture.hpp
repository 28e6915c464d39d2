#pragma once
// A support folder with one meeting, shared by the notes road tests.

#include <vobi-core/meeting_store.hpp>
#include <vobi-core/meeting_utils.hpp>
#include <vobi-core/models.hpp>
#include <vobi-core/small_utils.hpp>
#include <vobi-core/time_text.hpp>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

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

}  // namespace notes_fixture
