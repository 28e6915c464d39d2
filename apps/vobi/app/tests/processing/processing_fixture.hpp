#pragma once
// A private installation of vobi-app for end-to-end tests of the processing
// child, and the recordings it processes.
//
//   Installation     support folder (VOBI_HOME) with settings.json, the
//                    generated models under the catalogue's file names, a
//                    test catalogue of their real sizes and digests, and the
//                    environment that keeps the child inside the folder
//   MeetingFiles     one meeting folder: meeting.json, mic.pcm, others.pcm,
//                    context.json
//   recordings       tracks synthesized with espeak-ng and sox, cached per
//                    test run, with words the tiny speech models recognise
//   Installation::run  the real vobi-app as a child process
//
// Words: the generated speech models read sample 1280 f + c of a chunk as
// channel c of encoder frame f (see scripts/testmodels/recipes/asr_*.py).
// `mark_words` clears those channels in every frame of a track, so that the
// speech and tones under them are never read as words, and then writes the
// marks of the words wanted.

#include <vobi-core/records/meeting.hpp>
#include <vobi-core/records/prefs.hpp>

#include <testkit/http_server.hpp>
#include <testkit/testkit.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace proctest {

namespace fs = std::filesystem;

// ---- Audio --------------------------------------------------------------

using Track = std::vector<float>;  // 16 kHz mono, -1 to 1

inline constexpr int kRate = 16000;

// The tones under the two other voices. The generated diarizers tell
// speakers apart by pitch (the clustering one: low or high) and by mel band
// (the streaming one: these are the centres of its bands 8 and 72), so both
// hear the same two speakers.
inline constexpr double kLowVoiceHz = 210.0;
inline constexpr double kHighVoiceHz = 2074.0;

Track silence(double seconds);
// A sine from sox at the given peak.
Track tone(double seconds, double hz, float peak);
// How a voice of espeak-ng is shaped: `low` is a low male voice cut above
// 400 Hz, `high` a high female voice kept between 1500 and 2600 Hz, `plain`
// the default voice unfiltered.
enum class Voice : std::uint8_t { low, high, plain };
// espeak-ng speaking `text`, scaled to the given peak; cached per run.
const Track& speech(std::string_view text, Voice voice, float peak);
// Adds `piece` into `into` from `at` seconds on, growing `into` as needed.
void mix(Track& into, const Track& piece, double at);

// One word of the test vocabulary ("hello", "world", "the", "cat", "cats",
// "is", "here", "a", "zorblax") said at `at` seconds.
struct SpokenWord {
    double at = 0;
    std::string word;
};
// Words evenly spread from `from` to `to` seconds.
std::vector<SpokenWord> words_between(double from, double to, std::string_view text);
// Clears the channels the speech models read in every frame, then marks the
// words.
void mark_words(Track& track, std::span<const SpokenWord> words);

// Raw s16le, as the recorder writes mic.pcm and others.pcm.
std::string pcm_bytes(const Track& track);

// ---- Recordings ------------------------------------------------------------

// The call the ready tests process (20 s): on the others track a low voice
// over a low tone from 0.5 to 7.5 s and a high voice over a high tone from
// 8.5 to 15.5 s, each with six words; on the microphone the user's four
// words from 16.5 to 19.5 s.
struct TwoSpeakerCall {
    Track mic;
    Track others;
    std::vector<SpokenWord> first_words, second_words, mic_words;
};
const TwoSpeakerCall& two_speaker_call();
// Its context.json: "zoom", title "Weekly sync", the user and two others,
// each shown speaking while they speak.
std::string two_speaker_context();

// ---- Installation --------------------------------------------------------

struct InstallOptions {
    bool keep_audio = false;
    bool memory = false;
    vobi::NotesTier tier = vobi::NotesTier::fast;
    // A generated GGUF model (path under the test models folder) installed
    // as the tier's model file: "hello-once" answers "Hello" and ends, so
    // its notes are titled "Hello". Empty: no notes model on disk.
    std::string notes_model = "vobi-app/hello-once.gguf";
    // A folder of models at production size (one sub-folder per bundle, as
    // scripts/testmodels/make_production_models.py writes them), installed
    // in place of the generated tiny ones; its notes model is the fast
    // tier's and replaces `notes_model`.
    std::optional<fs::path> bundles = std::nullopt;
};

struct MeetingFiles {
    std::string app = "zoom";
    double seconds = 20;  // endedAt - startedAt
    std::optional<Track> mic;
    std::optional<Track> others;
    // Tracks already written as raw s16le (linked into the folder).
    std::optional<fs::path> mic_file;
    std::optional<fs::path> others_file;
    std::optional<std::string> context;  // context.json text
    vobi::MeetingStatus status = vobi::MeetingStatus::processing;
    std::optional<std::string> notes_template;
};

struct AppRun {
    int status = -1;  // exit status, -1 after a signal
    std::string out;
    std::string err;
    std::string last_line;  // last line of stderr, without its line feed
};

class Installation {
public:
    explicit Installation(InstallOptions setup = {});

    const fs::path& root() const { return dir_.path(); }
    fs::path support() const { return root() / "support"; }
    fs::path models() const { return support() / "Models"; }
    // A support folder under the temporary folder gets a store of its own.
    fs::path store_root() const { return support() / "Tarnwick"; }
    fs::path catalogue_file() const { return root() / "catalogue.json"; }
    fs::path meeting_folder(std::string_view id) const;

    void write_prefs(const vobi::Prefs& prefs) const;
    vobi::Prefs prefs() const { return prefs_; }

    // Replaces a bundle file by its first `bytes` bytes. With `listed` the
    // catalogue lists the shortened size (the bundle stays complete but the
    // file is broken), else the catalogue keeps the full size (the bundle is
    // incomplete).
    void truncate_model(std::string_view bundle, std::string_view file, std::uintmax_t bytes, bool listed);
    // The catalogue's files of a bundle as the test catalogue lists them.
    struct ListedFile {
        std::string name;
        std::uint64_t size = 0;
        std::string sha256;
    };
    const std::vector<ListedFile>& listed(std::string_view bundle) const;
    fs::path bundle_dir(std::string_view bundle) const { return models() / std::string(bundle); }
    fs::path notes_model_file() const;

    // Writes the meeting folder and returns the id.
    std::string add_meeting(const MeetingFiles& files) const;
    std::optional<vobi::Meeting> meeting(std::string_view id) const;

    // `<store root>/serve.json` naming a server at `url` that belongs to this
    // process (alive, same user).
    void write_serve_json(std::string_view url) const;

    std::map<std::string, std::optional<std::string>> env() const;
    AppRun run(const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& extra = {}) const;
    AppRun process(std::string_view id) const { return run({"--process", std::string(id)}); }

private:
    void install_speech();
    void install_voices();
    void install_notes();
    void place(std::string_view bundle, const fs::path& from, std::string_view name);
    void place_bytes(std::string_view bundle, std::string_view bytes, std::string_view name);
    void write_catalogue() const;

    testkit::TempDir dir_;
    InstallOptions setup_;
    vobi::Prefs prefs_;
    std::map<std::string, std::vector<ListedFile>, std::less<>> catalogue_;
};

// The generated model that stands for a bundle's file.
fs::path generated(std::string_view name);
// The vobi-app program of this build tree.
fs::path app_path();

// A model server's chat completion whose message is `content`.
testkit::HttpResponse chat_reply(std::string_view content);

}  // namespace proctest
