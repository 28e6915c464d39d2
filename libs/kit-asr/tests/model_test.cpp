// Vocabulary, model files, lazy sessions and the idle unloader.
#include "asr_fixture.hpp"

#include <chrono>
#include <fstream>
#include <thread>

using namespace kit::asr;
using namespace asrtest;

namespace {

// Polls every 10 ms for about 5 s, then checks one last time after the final sleep. Conditions
// that depend on another thread go through this, so a slow machine costs time and not a failure.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Linux lists each thread of the process under /proc/self/task, with its name in comm. The search
// covers the whole process, so a model left alive by any other test would be found too. If a
// thread ends before its file is opened, the name stays empty and does not match.
bool idle_thread_named() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "kit-asr-idle") return true;
    }
    return false;
}

}  // namespace

TEST(Vocabulary, ParsesIdsTextsAndFlags) {
    // The last space on a line separates text from id, so a token may contain spaces. Ids may come
    // in any order and carry a plus sign, empty lines are skipped and a carriage return is
    // dropped. Id 2 is a marker cut off after two bytes, which is kept as it stands.
    auto v = parse_vocabulary("a 0\r\n\xE2\x96\x81 1\n\n<blk> 5\nhas two spaces +3\n\xE2\x96\x81x 4\n\xE2\x96 2");
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->tokens.size(), 6u);
    EXPECT_EQ(v->tokens[0], "a");
    EXPECT_EQ(v->tokens[3], "has two spaces");
    EXPECT_EQ(v->tokens[5], "<blk>");
    EXPECT_EQ(v->blank_id, 5u);
    // U+2581 alone is 3 bytes and starts a word; 2 bytes never do.
    EXPECT_EQ(v->word_start, (std::vector<uint8_t>{0, 1, 0, 0, 1, 0}));

    // The table reaches up to the largest id, and ids that no line names become empty strings.
    auto gaps = parse_vocabulary("x 0\ny 1\n<blk> 5");
    ASSERT_TRUE(gaps);
    EXPECT_EQ(gaps->tokens, (std::vector<std::string>{"x", "y", "", "", "", "<blk>"}));
    // When an id occurs twice the later line replaces the earlier text, so "x" gives way to "z".
    auto replaced = parse_vocabulary("x 0\n<blk> 1\nz 0\n<blk> 2\n");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->tokens[0], "z");
    EXPECT_EQ(replaced->blank_id, 1u);  // the first "<blk>"
}

TEST(Vocabulary, Errors) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A bad line is quoted whole in its error. A sign without digits, an empty id and trailing
    // letters are all refused, as is 2^64, one more than a 64-bit id can hold. The final case
    // parses well but defines no blank token.
    const Case cases[] = {
        {"nospace\n", "vocab line nospace"},
        {"a -1\n", "vocab id a -1"},
        {"a +\n", "vocab id a +"},
        {"a -\n", "vocab id a -"},
        {"a \n", "vocab id a "},
        {"a 1x\n", "vocab id a 1x"},
        {"a 18446744073709551616\n", "vocab id a 18446744073709551616"},
        // An id that would make the vocabulary absurdly large is refused, not allocated.
        {"a 9000000000\n", "vocab id a 9000000000"},
        {"a 0\nb 1\n", "no <blk> in vocab.txt"},
    };
    for (const auto& c : cases) {
        auto v = parse_vocabulary(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error(), c.error);
    }
}

TEST(SpeechModelLoad, ReadsVocabularyOnly) {
    testkit::TempDir dir;
    auto missing = asr_load_model(dir.path(), {});
    ASSERT_FALSE(missing);
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(missing.error().rfind("vocab.txt: ", 0), 0u) << missing.error();

    // 0xFF and 0xFE never occur in UTF-8, so the vocabulary is refused as a whole.
    testkit::write_file(dir / "vocab.txt", "\xFF\xFE 0\n<blk> 1\n");
    auto bad = asr_load_model(dir.path(), {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("vocab.txt: ", 0), 0u);

    // No model files: loading succeeds, the first pass fails with the path.
    testkit::write_file(dir / "vocab.txt", vocab_text());
    auto m = asr_load_model(dir.path(), {});
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->sessions_loaded());
    EXPECT_EQ(m->blank_id(), 39u);
    const std::vector<float> pcm(16000, 0.0f);
    auto r = greedy_decode(*m, pcm);
    ASSERT_FALSE(r);
    const std::string path = (dir / "nemo128.onnx").string();
    EXPECT_EQ(r.error(), path + ": File at `" + path + "` does not exist");
}

TEST(SpeechModelLoad, AFailedLoadLeavesTheModelUsable) {
    Bundle b;
    std::filesystem::remove(b.dir / "decoder_joint-model.onnx");
    auto m = b.load();
    const std::vector<float> pcm(16000, 0.0f);
    // The joint model is the only file absent, and its failure must not leave a partly loaded set
    // behind: sessions_loaded() stays false. The model opens its files anew on the next pass, so
    // putting the file back is enough.
    auto first = greedy_decode(m, pcm);
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().find("decoder_joint-model.onnx: File at"), std::string::npos);
    EXPECT_FALSE(m.sessions_loaded());
    b.copy("asr-decoder-joint.onnx", "decoder_joint-model.onnx");
    auto second = greedy_decode(m, pcm);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(m.sessions_loaded());
}

TEST(SpeechModelFiles, SessionFailuresNameTheFile) {
    Bundle b;
    testkit::write_file(b.dir / "encoder-model.onnx", "not a model");
    const auto m = b.load();

    const std::string absent = (b.dir / "absent.onnx").string();
    auto missing = open_speech_session(m, "absent.onnx");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), absent + ": File at `" + absent + "` does not exist");

    // A file the runtime refuses: its path, then the runtime's own message.
    const std::string junk = (b.dir / "encoder-model.onnx").string();
    auto refused = open_speech_session(m, "encoder-model.onnx");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind(junk + ": ", 0), 0u) << refused.error();
    // More than the path and ": " must be there, which shows that the runtime's message was
    // appended. The check after it makes sure that this is not the text for an absent file.
    EXPECT_GT(refused.error().size(), junk.size() + 2) << refused.error();
    EXPECT_EQ(refused.error().find("File at"), std::string::npos) << refused.error();

    EXPECT_TRUE(open_speech_session(m, "nemo128.onnx"));
}

TEST(SpeechModelFiles, PrefersTheInt8File) {
    Bundle b(/*int8_joint_shifted=*/true);
    auto m = b.load();
    // The int8 file is chosen per model and only where it exists: the encoder has none here and
    // falls back to the plain file.
    EXPECT_EQ(pick_model_file(m, "decoder_joint-model"), "decoder_joint-model.int8.onnx");
    EXPECT_EQ(pick_model_file(m, "encoder-model"), "encoder-model.onnx");
    SpeechModelOptions plain;
    plain.prefer_int8 = false;
    auto p = b.load(plain);
    EXPECT_EQ(pick_model_file(p, "decoder_joint-model"), "decoder_joint-model.onnx");

    // The shifted int8 joint reads channel k + 1 for token k: the same PCM
    // decodes to the token before when the int8 file is the one in use.
    Script s(16000);
    s.token(3, kWorld, 1);
    auto a = greedy_decode(m, s.pcm);
    auto c = greedy_decode(p, s.pcm);
    ASSERT_TRUE(a && c);
    EXPECT_EQ(*a, (std::vector<TokenHit>{{3, 1, kWorld - 1}}));
    EXPECT_EQ(*c, (std::vector<TokenHit>{{3, 1, kWorld}}));
}

TEST(SpeechModelSessions, IdleUnloadAndReload) {
    Bundle b;
    SpeechModelOptions o;
    o.idle_timeout = std::chrono::milliseconds(1000);
    auto m = b.load(o);
    const std::vector<float> pcm(16000, 0.0f);
    auto first = greedy_decode(m, pcm);
    ASSERT_TRUE(first) << first.error();
    // A second pass inside the idle time reuses the open sessions, so the load count stays at 1.
    ASSERT_TRUE(greedy_decode(m, pcm));
    EXPECT_EQ(m.session_loads(), 1u);
    EXPECT_TRUE(m.idle_thread_running());
    EXPECT_TRUE(eventually(idle_thread_named));
    // The 1 s timeout fits well within the 5 s of polling. Both conditions must hold together: the
    // sessions are gone and the thread that unloaded them has ended. The next pass loads again and
    // starts a new thread.
    ASSERT_TRUE(eventually([&] { return !m.sessions_loaded() && !m.idle_thread_running(); }));
    ASSERT_TRUE(greedy_decode(m, pcm));
    EXPECT_EQ(m.session_loads(), 2u);
    EXPECT_TRUE(m.idle_thread_running());
}

TEST(SpeechModelSessions, ReleaseEndsTheWaitingIdleThread) {
    Bundle b;
    auto m = b.load();  // 300 s idle time
    const std::vector<float> pcm(16000, 0.0f);
    ASSERT_TRUE(greedy_decode(m, pcm));
    ASSERT_TRUE(m.idle_thread_running());
    drop_speech_model(m);
    EXPECT_FALSE(m.sessions_loaded());
    // The idle time is far longer than the polling, so this can only succeed if the release wakes
    // the thread instead of letting it sleep out its wait.
    EXPECT_TRUE(eventually([&] { return !m.idle_thread_running(); }));
    // Joined by the release: gone by the time it returns.
    EXPECT_FALSE(idle_thread_named());
}

// The idle thread is the model's own: a model that goes takes it along at
// once, and none runs on with nothing to unload.
TEST(SpeechModelSessions, AModelThatGoesJoinsItsIdleThread) {
    Bundle b;
    const std::vector<float> pcm(16000, 0.0f);
    {
        auto m = b.load();
        ASSERT_TRUE(greedy_decode(m, pcm));
        ASSERT_TRUE(idle_thread_named());
    }
    // Checked once and without polling: the thread must be gone as soon as the model's destructor
    // has returned.
    EXPECT_FALSE(idle_thread_named());
}

TEST(SpeechModelSessions, LowercaseVocabularyIsBuiltOnce) {
    Bundle b;
    auto m = b.load();
    const auto& lower = m.lowercase_vocabulary();
    ASSERT_EQ(lower.size(), 40u);
    // The capital-free form ends in the final sigma, bytes CF 82, while the sigma inside the word
    // is CF 83.
    EXPECT_EQ(lower[kKosmos], "\xE2\x96\x81\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xBF\xCF\x82");
    // The same address on the second call shows that the list is stored in the model and not
    // rebuilt.
    EXPECT_EQ(&m.lowercase_vocabulary(), &lower);
}
