/*
 * Builds synthetic audio, model bundles and meeting folders, then runs the app on them as a child
 * process and captures its last stderr line. A track carries its own transcript: mark_words writes
 * token marks into fixed samples of each 1280-sample frame for the generated decoder-joint to
 * read, so a test knows the words beforehand. Marks must come after all mixing, which adds to the
 * same samples. The Installation constructor writes settings, then places bundles, and writes the
 * catalogue last because placing files is what fills it. add_meeting then creates the folder that
 * a run works on.
 */
#include "processing_fixture.hpp"

#include "../../../../../libs/kit-asr/tests/asr_fixture.hpp"
#include "../../../../../libs/kit-diar/tests/clustering_fixture.hpp"

#include <kit-diar/graph_cut.hpp>
#include <kit-fetch/store.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/time_text.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace proctest {

namespace {

// Fixture failures end the test at once: nothing after them makes sense.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("processing fixture: " + what); }

// Reads raw floats in the host's byte order. The division drops an incomplete sample at the end,
// and the copy avoids reading floats through a char pointer that may not be aligned for them.
Track read_f32(const fs::path& file) {
    const std::string bytes = testkit::read_file(file);
    Track out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

void run_tool(const std::vector<std::string>& argv) {
    const auto result = testkit::run(argv);
    if (result.exit_code != 0) fail(argv.front() + " failed: " + result.err);
}

// Token ids of the generated speech vocabulary, per word.
const std::map<std::string, std::vector<std::uint32_t>, std::less<>>& vocabulary_words() {
    using namespace asrtest;
    // One frame is marked per token, so "hello" and "cats" take two frames and the other words
    // one. A word absent from this table makes mark_words fail. The transparent comparison lets
    // callers look up without building a key string.
    static const std::map<std::string, std::vector<std::uint32_t>, std::less<>> words{
        {"hello", {kHel, kLo}}, {"world", {kWorld}}, {"the", {kThe}}, {"cat", {kCat}},         {"cats", {kCat, kS}},
        {"is", {kIs}},          {"here", {kHere}},   {"a", {kA}},     {"zorblax", {kZorblax}},
    };
    return words;
}

// Splits at spaces only, and runs of spaces give no empty words. Punctuation stays attached:
// "world," would not be found in the vocabulary, which is why spoken texts have commas and the
// word lists do not.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : text) {
        if (c == ' ') {
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

// Channels of an encoder frame that the decoder-joint reads: 39 token
// logits and the blank, then the five durations at 120.
constexpr std::size_t kFrame = 1280;
// Channels 0 to 39 of a frame are samples 0 to 39 after its start. At 16000 samples a second a
// whole frame lasts 80 ms.
constexpr std::size_t kTokenChannels = 40;
constexpr std::size_t kDurationChannel = 120;
constexpr std::size_t kDurations = 5;
constexpr float kMark = 0.8f;  // beats the blank's bias of 0.5

// The key is path and size, so a file rewritten at the same length would get its old digest: use
// this only for source models that stay unchanged while the process runs. The lock is held while
// hashing, so two threads never hash the same file twice. The returned reference stays valid
// because map nodes do not move.
const std::string& digest_of(const fs::path& file) {
    static std::mutex lock;
    static std::map<std::string, std::string> cache;
    std::scoped_lock hold(lock);
    const std::string key = file.string() + "|" + std::to_string(fs::file_size(file));
    auto it = cache.find(key);
    if (it == cache.end()) {
        auto hex = kit::fetch::file_sha256_hex(file);
        if (!hex) fail("cannot hash " + file.string() + ": " + hex.error().message());
        it = cache.emplace(key, std::move(*hex)).first;
    }
    return it->second;
}

// Generated models are installed under these names too, whatever their own file name is. There is
// no default case, so a compiler can warn when a tier is added; the empty return only serves
// values outside the enumeration.
std::string notes_file_name(vobi::NotesTier tier) {
    switch (tier) {
        case vobi::NotesTier::fast:
            return "gemma-4-E4B-it-Q4_K_M.gguf";
        case vobi::NotesTier::balanced:
            return "Qwen3-14B-Q4_K_M.gguf";
        case vobi::NotesTier::precise:
            return "Qwen3.6-27B-Q4_K_M.gguf";
    }
    return {};
}

std::string notes_bundle_id(vobi::NotesTier tier) {
    switch (tier) {
        case vobi::NotesTier::fast:
            return "gemma-4-e4b-it-gguf";
        case vobi::NotesTier::balanced:
            return "qwen3-14b-gguf";
        case vobi::NotesTier::precise:
            return "qwen3.6-27b-gguf";
    }
    return {};
}

}  // namespace

// ---- Audio --------------------------------------------------------------

Track silence(double seconds) { return Track(static_cast<std::size_t>(std::lround(seconds * kRate)), 0.0f); }

Track tone(double seconds, double hz, float peak) {
    testkit::TempDir dir;
    const auto file = dir / "tone.f32";
    run_tool({"sox", "-n", "-r", "16000", "-c", "1", "-b", "32", "-e", "floating-point", "-t", "raw", file.string(),
              "synth", std::to_string(seconds), "sine", std::to_string(hz), "vol", std::to_string(peak)});
    Track out = read_f32(file);
    // Makes the sample count exact even if sox rounds the length differently: 7.0 seconds gives
    // 112000 samples.
    out.resize(static_cast<std::size_t>(std::lround(seconds * kRate)), 0.0f);
    return out;
}

// Synthesizes a text once per voice and peak, then serves it from the cache. The reference lasts
// as long as the process, and the lock is held through synthesis, so parallel callers wait instead
// of running the tools twice.
const Track& speech(std::string_view text, Voice voice, float peak) {
    static std::mutex lock;
    static std::map<std::string, Track> cache;
    // The text comes last, so a "|" inside it cannot be mistaken for a separator. Peaks are
    // written with six decimals; two that differ only beyond that share an entry.
    const std::string key =
        std::to_string(static_cast<int>(voice)) + "|" + std::to_string(peak) + "|" + std::string(text);
    std::scoped_lock hold(lock);
    if (auto it = cache.find(key); it != cache.end()) return it->second;

    testkit::TempDir dir;
    const auto wav = dir / "speech.wav";
    const auto raw = dir / "speech.f32";
    std::vector<std::string> say{"espeak-ng", "-s", "120", "-w", wav.string()};
    std::vector<std::string> shape;
    // The filters keep the two call voices in separate bands: low holds what lies below about 400
    // Hz, high what lies between 1500 and 2600 Hz. The plain voice is left unfiltered.
    switch (voice) {
        case Voice::low:
            say.insert(say.end(), {"-v", "en-us", "-p", "10"});
            shape = {"lowpass", "400"};
            break;
        case Voice::high:
            say.insert(say.end(), {"-v", "en-us+f4", "-p", "90"});
            shape = {"sinc", "1500-2600"};
            break;
        case Voice::plain:
            say.insert(say.end(), {"-v", "en"});
            break;
    }
    say.emplace_back(text);
    run_tool(say);
    std::vector<std::string> convert{"sox", wav.string(),     "-r", "16000", "-c",        "1", "-b", "32",
                                     "-e",  "floating-point", "-t", "raw",   raw.string()};
    convert.insert(convert.end(), shape.begin(), shape.end());
    run_tool(convert);
    Track samples = read_f32(raw);
    // Scales after filtering, so the level lost in the filter is made up: with a loudest sample of
    // 0.5 and a peak of 0.3, every sample is multiplied by 0.6. An all-zero result has to fail
    // first, or the scaling would divide by zero.
    float top = 0.0f;
    for (float s : samples) top = std::max(top, std::fabs(s));
    if (top <= 0.0f) fail("espeak-ng said nothing for \"" + std::string(text) + "\"");
    for (float& s : samples) s *= peak / top;
    return cache.emplace(key, std::move(samples)).first->second;
}

// Adds the piece at that second and lengthens the track when the piece runs past its end, so
// callers that need an exact length resize afterwards. Sums may leave the range -1 to 1; pcm_bytes
// clamps them. The time must not be negative.
void mix(Track& into, const Track& piece, double at) {
    const auto from = static_cast<std::size_t>(std::lround(at * kRate));
    if (into.size() < from + piece.size()) into.resize(from + piece.size(), 0.0f);
    for (std::size_t i = 0; i < piece.size(); ++i) into[from + i] += piece[i];
}

// Spreads the words evenly, the first at the start and the last exactly at the end. Six words from
// 1.0 to 6.5 are 1.1 apart: 1.0, 2.1, 3.2, 4.3, 5.4, 6.5. A single word lands at the start, and
// the guard keeps its step from dividing by zero.
std::vector<SpokenWord> words_between(double from, double to, std::string_view text) {
    const auto words = split_words(text);
    std::vector<SpokenWord> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const double step = words.size() > 1 ? (to - from) / static_cast<double>(words.size() - 1) : 0.0;
        out.push_back({from + step * static_cast<double>(i), words[i]});
    }
    return out;
}

// Clears the token and duration channels of every frame first, since the voice's own samples there
// would be read as logits. This also wipes marks from an earlier call, so all words of a track
// must be passed together. An empty list leaves sound in which no word is heard.
void mark_words(Track& track, std::span<const SpokenWord> words) {
    for (std::size_t f = 0; f * kFrame < track.size(); ++f) {
        const std::size_t base = f * kFrame;
        for (std::size_t c = 0; c < kTokenChannels && base + c < track.size(); ++c) track[base + c] = 0.0f;
        for (std::size_t c = 0; c < kDurations && base + kDurationChannel + c < track.size(); ++c)
            track[base + kDurationChannel + c] = 0.0f;
    }
    for (const SpokenWord& w : words) {
        const auto found = vocabulary_words().find(w.word);
        if (found == vocabulary_words().end()) fail("not a word of the test vocabulary: " + w.word);
        // Rounds to the nearest frame: at 1.0 seconds, 16000 / 1280 is 12.5, which becomes frame
        // 13. "hello" then fills frames 13 and 14. Words must lie far enough apart for their
        // tokens not to share a frame.
        auto frame = static_cast<std::size_t>(std::lround(w.at * kRate / static_cast<double>(kFrame)));
        for (std::uint32_t token : found->second) {
            const std::size_t base = frame * kFrame;
            // The last token needs its whole frame inside the track, so a track has to be at its
            // final length before it is marked.
            if (base + kFrame > track.size()) fail("word past the end of the track: " + w.word);
            track[base + token] = kMark;
            track[base + kDurationChannel + 1] = kMark;  // duration: one frame
            ++frame;
        }
    }
}

// Writes signed 16-bit samples, low byte first, whatever the host's byte order: 1.0 becomes 32767,
// stored as ff 7f.
std::string pcm_bytes(const Track& track) {
    std::string out(track.size() * 2, '\0');
    for (std::size_t i = 0; i < track.size(); ++i) {
        // Mixed voices can exceed full scale, and without the clamp the narrowing to 16 bits would
        // turn a loud peak into a sample of the wrong sign. -1.0 gives -32767, so -32768 never
        // occurs.
        const float clamped = std::clamp(track[i], -1.0f, 1.0f);
        const auto s = static_cast<std::int16_t>(std::lround(clamped * 32767.0f));
        // Going through the unsigned type keeps the sign bit from spreading when the high byte is
        // shifted down.
        const auto u = static_cast<std::uint16_t>(s);
        out[2 * i] = static_cast<char>(u & 0xff);
        out[2 * i + 1] = static_cast<char>(u >> 8);
    }
    return out;
}

// ---- Recordings ------------------------------------------------------------

const TwoSpeakerCall& two_speaker_call() {
    // Built once, on first use, and shared by all tests. The voices never overlap: the first has
    // 0.5 to 7.5 seconds, the second 8.5 to 15.5, and the microphone speaks from 16.5.
    static const TwoSpeakerCall call = [] {
        TwoSpeakerCall c;
        c.first_words = words_between(1.0, 6.5, "hello world the cats is here");
        c.second_words = words_between(9.0, 14.5, "the cat is here hello world");
        c.mic_words = words_between(16.8, 19.0, "a cat is here");
        c.others = silence(20.0);
        // The tone fills the speaker's whole span, including the pauses between words, and that
        // span equals the one two_speaker_context gives for the same person. Moving one means
        // moving the other, or the expected names no longer fit.
        mix(c.others, tone(7.0, kLowVoiceHz, 0.3f), 0.5);
        mix(c.others, speech("hello world, the cats is here", Voice::low, 0.3f), 0.5);
        mix(c.others, tone(7.0, kHighVoiceHz, 0.3f), 8.5);
        mix(c.others, speech("the cat is here, hello world", Voice::high, 0.3f), 8.5);
        c.others.resize(20 * kRate, 0.0f);
        // Both speakers' words go into one list because a second mark_words call on this track
        // would erase the first speaker's marks.
        std::vector<SpokenWord> others_words = c.first_words;
        others_words.insert(others_words.end(), c.second_words.begin(), c.second_words.end());
        mark_words(c.others, others_words);
        c.mic = silence(20.0);
        mix(c.mic, speech("a cat is here", Voice::plain, 0.5f), 16.5);
        c.mic.resize(20 * kRate, 0.0f);
        mark_words(c.mic, c.mic_words);
        return c;
    }();
    return call;
}

// The speaking spans tie Ana Lima to the low voice and Bo Chen to the high one. Dana Reyes is
// marked isMe and speaks while the microphone track does, not in the others' track.
std::string two_speaker_context() {
    return R"({"adapter":"zoom","title":"Weekly sync",)"
           R"("participants":[{"name":"Dana Reyes","isMe":true},{"name":"Ana Lima","isMe":false},)"
           R"({"name":"Bo Chen","isMe":false}],)"
           R"("speaking":[{"name":"Ana Lima","start":0.5,"end":7.5},{"name":"Bo Chen","start":8.5,"end":15.5},)"
           R"({"name":"Dana Reyes","start":16.5,"end":19.5}],"captions":[]})";
}

// ---- Installation --------------------------------------------------------

fs::path generated(std::string_view name) { return testkit::test_models_dir() / std::string(name); }

fs::path app_path() {
#ifdef VOBI_APP_PATH
    return VOBI_APP_PATH;
#else
    // A benchmark: bench/ and bin/ are folders of the same build tree.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "vobi-app";
#endif
}

Installation::Installation(InstallOptions setup) : setup_(std::move(setup)), prefs_(vobi::default_prefs()) {
    fs::create_directories(support());
    fs::create_directories(root() / "home");
    prefs_.keep_audio = setup_.keep_audio;
    prefs_.memory = setup_.memory;
    prefs_.notes_model = setup_.tier;
    write_prefs(prefs_);
    install_speech();
    install_voices();
    install_notes();
    write_catalogue();
}

fs::path Installation::meeting_folder(std::string_view id) const { return vobi::meeting_dir(support(), id); }

void Installation::write_prefs(const vobi::Prefs& prefs) const {
    testkit::write_file(support() / "settings.json", vobi::write_prefs(prefs));
}

// Links rather than copies, so large models cost no disk space; the copy serves when linking
// fails, as across file systems. A linked file shares its content with the source and must never
// be written in place.
void Installation::place(std::string_view bundle, const fs::path& from, std::string_view name) {
    const fs::path to = bundle_dir(bundle) / std::string(name);
    fs::create_directories(to.parent_path());
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // Hashes the source rather than the installed file: its path is the same for every
    // installation, so the digest cache is hit again.
    catalogue_[std::string(bundle)].push_back({std::string(name), fs::file_size(to), digest_of(from)});
}

void Installation::place_bytes(std::string_view bundle, std::string_view bytes, std::string_view name) {
    const fs::path to = bundle_dir(bundle) / std::string(name);
    fs::create_directories(to.parent_path());
    testkit::write_file(to, bytes);
    auto hex = kit::fetch::file_sha256_hex(to);
    if (!hex) fail("cannot hash " + to.string());
    catalogue_[std::string(bundle)].push_back({std::string(name), bytes.size(), *hex});
}

// Both branches install the same five file names, so the app finds a complete bundle either way. A
// file added to one list belongs in the other too.
void Installation::install_speech() {
    const std::string_view id = "parakeet-ultra-onnx";
    if (setup_.bundles) {
        for (const char* name :
             {"config.json", "nemo128.onnx", "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt"})
            place(id, *setup_.bundles / std::string(id) / name, name);
        return;
    }
    place_bytes(id,
                R"({"model":"generated speech stand-in","sample_rate":16000})"
                "\n",
                "config.json");
    place(id, generated("asr-nemo128.onnx"), "nemo128.onnx");
    place(id, generated("asr-encoder.onnx"), "encoder-model.int8.onnx");
    place(id, generated("asr-decoder-joint.onnx"), "decoder_joint-model.int8.onnx");
    place_bytes(id, asrtest::vocab_text(), "vocab.txt");
}

// As with the speech bundle, the two branches must end with the same set of names, here eight.
void Installation::install_voices() {
    const std::string_view id = "vobi-voices-onnx";
    if (setup_.bundles) {
        for (const char* name :
             {"Segmentation.onnx", "FBank.onnx", "Embedding.onnx", "EmbeddingTrunk.int8.onnx", "PldaRho.onnx",
              "plda-parameters.json", "Nemotron3Diarizer_fast128.int8.onnx", "learnable_sil_emb.bin"})
            place(id, *setup_.bundles / std::string(id) / name, name);
        return;
    }
    place(id, generated("diar-segmentation.onnx"), "Segmentation.onnx");
    place(id, generated("diar-fbank.onnx"), "FBank.onnx");
    place(id, generated("diar-tone-embedding.onnx"), "Embedding.onnx");
    // The shipped trunk is the cut of the embedding model, made ahead of time.
    const auto cut = kit::diar::split_embedding_model(testkit::read_file(generated("diar-tone-embedding.onnx")));
    if (!cut) fail("the generated embedding model does not cut");
    place_bytes(id, cut->trunk, "EmbeddingTrunk.int8.onnx");
    place(id, generated("diar-plda-rho.onnx"), "PldaRho.onnx");
    place_bytes(id, R"({"tensors": {"psi": {"data_base64": ")" + kit::diar::testing::ones_base64(128) + "\"}}}",
                "plda-parameters.json");
    place(id, generated("diar-streaming.onnx"), "Nemotron3Diarizer_fast128.int8.onnx");
    place_bytes(id, std::string(2048, '\0'), "learnable_sil_emb.bin");
}

void Installation::install_notes() {
    if (setup_.bundles) {
        if (setup_.tier != vobi::NotesTier::fast) fail("the production-size notes model is the fast tier's");
        const std::string name = notes_file_name(setup_.tier);
        place(notes_bundle_id(setup_.tier), *setup_.bundles / notes_bundle_id(setup_.tier) / name, name);
        return;
    }
    // Without a model the bundle is missing from the catalogue as well as from disk, so the
    // catalogue does not report an incomplete one. Tests use this for meetings that end ready
    // without notes.
    if (setup_.notes_model.empty()) return;
    place(notes_bundle_id(setup_.tier), generated(setup_.notes_model), notes_file_name(setup_.tier));
}

// Only computes the path; the file is there only if install_notes placed one.
fs::path Installation::notes_model_file() const {
    return bundle_dir(notes_bundle_id(setup_.tier)) / notes_file_name(setup_.tier);
}

const std::vector<Installation::ListedFile>& Installation::listed(std::string_view bundle) const {
    const auto it = catalogue_.find(bundle);
    if (it == catalogue_.end()) fail("no bundle " + std::string(bundle));
    return it->second;
}

void Installation::write_catalogue() const {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [id, files] : catalogue_) {
        // The reference is good for this turn only: ordered_json keeps its members in a vector,
        // and adding the next id may move them.
        auto& list = doc[id] = nlohmann::ordered_json::array();
        for (const ListedFile& f : files) list.push_back({{"name", f.name}, {"size", f.size}, {"sha256", f.sha256}});
    }
    testkit::write_file(catalogue_file(), doc.dump());
}

// Shortens an installed model in one of two ways. With listed true the catalogue takes the new
// size and digest, so the bundle looks complete and the fault shows only when the model is loaded.
// With false the catalogue keeps the full size, so the file counts as short.
void Installation::truncate_model(std::string_view bundle, std::string_view file, std::uintmax_t bytes, bool listed) {
    const fs::path path = bundle_dir(bundle) / std::string(file);
    const std::string whole = testkit::read_file(path);
    if (bytes >= whole.size()) fail("cannot shorten " + path.string());
    fs::remove(path);  // a hard link to the generated model: never write through it
    testkit::write_file(path, std::string_view(whole).substr(0, bytes));
    if (listed) {
        for (ListedFile& f : catalogue_.at(std::string(bundle))) {
            if (f.name != file) continue;
            f.size = bytes;
            auto hex = kit::fetch::file_sha256_hex(path);
            if (!hex) fail("cannot hash " + path.string());
            f.sha256 = *hex;
        }
    }
    write_catalogue();
}

// The end time comes from files.seconds, not from the tracks' length, so a test can have a
// 600-second meeting without any audio. Both tracks start with the meeting, which leaves no offset
// between them.
std::string Installation::add_meeting(const MeetingFiles& files) const {
    const auto start = vobi::parse_time_text("2026-12-01T10:00:00Z");
    if (!start) fail("bad start time");
    vobi::Meeting m = vobi::new_meeting(files.app, *start);
    m.ended_at = vobi::time_from_seconds(vobi::seconds_from_time(*start) + files.seconds);
    m.mic_started_at = *start;
    m.others_started_at = *start;
    m.status = files.status;
    m.notes_template = files.notes_template;
    if (auto made = vobi::create_meeting(support(), m); !made)
        fail("cannot create the meeting: " + made.error().message);
    const fs::path folder = meeting_folder(m.id);
    if (files.mic) testkit::write_file(folder / "mic.pcm", pcm_bytes(*files.mic));
    if (files.others) testkit::write_file(folder / "others.pcm", pcm_bytes(*files.others));
    for (const auto& [from, name] :
         {std::pair{files.mic_file, "mic.pcm"}, std::pair{files.others_file, "others.pcm"}}) {
        // If a track is given both as samples and as a file, the file wins: linking fails on the
        // name just written, and the copy replaces it.
        if (!from) continue;
        std::error_code ec;
        fs::create_hard_link(*from, folder / name, ec);
        if (ec) fs::copy_file(*from, folder / name, fs::copy_options::overwrite_existing);
    }
    if (files.context) testkit::write_file(folder / "context.json", *files.context);
    return m.id;
}

std::optional<vobi::Meeting> Installation::meeting(std::string_view id) const {
    return vobi::load_meeting(support(), id);
}

// Takes the port from the digits after the last colon: an address ending in ":8123" gives 8123. An
// address with a scheme but no port makes stoul throw, because the last colon is then the
// scheme's. The pid is the test's own, a process that is alive while the test runs.
void Installation::write_serve_json(std::string_view url) const {
    const auto colon = url.rfind(':');
    const auto port = colon == std::string_view::npos ? 0 : std::stoul(std::string(url.substr(colon + 1)));
    nlohmann::ordered_json doc{{"url", url},        {"bind", "127.0.0.1"},
                               {"port", port},      {"pid", static_cast<std::uint32_t>(::getpid())},
                               {"version", "test"}, {"auth_required", false}};
    fs::create_directories(store_root());
    const fs::path file = store_root() / "serve.json";
    testkit::write_file(file, doc.dump());
    ::chmod(file.c_str(), 0600);
}

// Points the child's home, XDG and temporary folders below root(), so the developer's own settings
// cannot influence a run, and fixes the locale so that it does not vary between machines.
std::map<std::string, std::optional<std::string>> Installation::env() const {
    const fs::path home = root() / "home";
    // Under the leak checker a child would end its stderr with the list of
    // suppressions used, after the line the tests read.
    const char* lsan = std::getenv("LSAN_OPTIONS");
    // Appended after the caller's options, separated by a colon, because a later setting overrides
    // an earlier one.
    std::string leak_options = lsan && *lsan ? std::string(lsan) + ":print_suppressions=0" : "print_suppressions=0";
    return {
        {"LSAN_OPTIONS", leak_options},
        {"VOBI_HOME", support().string()},
        {"VOBI_TEST_CATALOGUE", catalogue_file().string()},
        {"TMPDIR", root().string()},
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_RUNTIME_DIR", std::nullopt},
        {"TARNWICK_HOME", std::nullopt},
        {"TARNWICK_SERVE_URL", std::nullopt},
        {"TARNWICK_AUTH_TOKEN", std::nullopt},
        {"KIT_LLM_THREADS", "2"},
        // No desktop secret store: a lookup fails at once instead of waiting.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root() / "no-bus").string()},
        {"LANGUAGE", std::nullopt},
        {"LC_ALL", std::nullopt},
        {"LC_MESSAGES", std::nullopt},
        {"LANG", "C.UTF-8"},
    };
}

AppRun Installation::run(const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& extra) const {
    auto env = this->env();
    // Assigned after the defaults, so a test can replace any of them for one run.
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> argv{app_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = testkit::run(argv, {.stdin_text = std::nullopt, .env = env, .cwd = root()});
    AppRun out{result.exit_code, result.out, result.err, {}};
    // Removes one newline at the end and takes what follows the last remaining one: "a\nb\n" gives
    // "b". Output of a single line is taken whole, and empty output gives an empty line.
    std::string_view err = out.err;
    if (err.ends_with('\n')) err.remove_suffix(1);
    const auto nl = err.rfind('\n');
    out.last_line = std::string(nl == std::string_view::npos ? err : err.substr(nl + 1));
    return out;
}

// Wraps the text as the only choice of a chat completion reply. The content stays a string even
// when it is itself JSON, with its quotes escaped by dump, which throws if the text is not valid
// UTF-8.
testkit::HttpResponse chat_reply(std::string_view content) {
    const nlohmann::json body{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
    testkit::HttpResponse r;
    r.body = body.dump();
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

}  // namespace proctest
