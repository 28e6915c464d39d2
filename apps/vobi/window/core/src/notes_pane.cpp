/*
 * Builds the JSON for the window's notes settings: model choice, downloads, cloud engine, export
 * folder and dictionary. Work runs in two steps: read_notes_pane_facts collects everything from
 * disk and state, then serialize_notes_pane turns those facts into translated labels without
 * reading files. One download record on disk is held against each tier in turn, so at most the
 * tier it names gets a download state. CloudKeyPresence keeps the key lookup on its own thread
 * behind a mutex, so building the pane does not wait for the secret store. Arrays in the facts are
 * indexed by the tier's enum value.
 */
#include "vobi-window/notes_pane.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cmath>
#include <string_view>
#include <system_error>

#include <kit-fetch/store.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/models/models.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/json_table.hpp>

#include "vobi-window/state.hpp"
#include "vobi-window/view_records.hpp"

namespace vobi::window {
namespace {

using kit::words::translate;
using nlohmann::ordered_json;

// The record notes-download.json holds, as the window reads it.
struct DownloadRecord {
    NotesTier model = NotesTier::fast;
    DownloadState state = DownloadState::getting;
    std::optional<double> share;  // null when the engine had no number
    // Seconds on the same clock as the now it is compared with; the difference is the record's
    // age.
    double at = 0;
};

// A record lacking model, state or at is rejected as a whole, while one without share still reads
// and counts as zero progress.
constexpr auto download_table = json::table<DownloadRecord>("struct Said", {
    json::field<&DownloadRecord::model, json::Via<&parse_notes_tier_value>>("model", json::required),
    json::field<&DownloadRecord::state, json::Via<&parse_download_state_value>>("state", json::required),
    json::field<&DownloadRecord::share, json::AsF64>("share", json::optional),
    json::field<&DownloadRecord::at, json::AsF64>("at", json::required),
});

// Takes a share from 0 to 1. The cast cuts off the fraction, so 0.999 shows as 99 and a full
// hundred appears only at 1.
std::string percent_text(const kit::words::Words& words, double share) {
    return kit::words::format_percent(words.language, static_cast<std::int64_t>(share * 100.0));
}

// "(needs N GB)" in the window's language; English for the others.
std::string needs_text(std::string_view language, int gb) {
    struct Form {
        std::string_view language, before, after;
    };
    static constexpr Form forms[] = {
        {"fr", "(requiert ", " Go)"}, {"de", "(benötigt ", " GB)"}, {"es", "(requiere ", " GB)"},
        {"it", "(richiede ", " GB)"}, {"pt", "(requer ", " GB)"},    {"ja", "(", " GB 必要)"},
        {"ko", "(", " GB 필요)"},      {"zh-Hans", "(需要 ", " GB)"}, {"zh-Hant", "(需要 ", " GB)"},
    };
    // The comparison is exact, so a tag with a region such as "pt-BR" matches no row and keeps the
    // English form.
    Form form{"en", "(needs ", " GB)"};
    for (const Form& f : forms) {
        if (f.language == language) form = f;
    }
    return std::string(form.before) + std::to_string(gb) + std::string(form.after);
}

// The order is an index: speed_word and speed_label look up their arrays by the numeric value, so
// a change here has to be made in each of those arrays as well.
enum class Speed : std::uint8_t { unusable, slow, good, fast };

// Judges one tier on this machine, testing from the most graphics memory downwards. A tier that
// cannot run here at all is settled first, whatever the graphics memory. A machine with no
// graphics memory drops to the last line, where main memory alone decides between good and slow.
Speed speed_here(const NotesTierFacts& tier, MachineMemory memory) {
    if (!tier_runs_here(tier.tier, memory)) return Speed::unusable;
    // Room for the whole model file settles it before the fixed steps are tried: a 5 GiB file with
    // 6 GiB of graphics memory is fast, though 6 is below the 8 GiB step.
    if (memory.vram >= tier.file_bytes) return Speed::fast;
    // A file too large for the graphics memory can still be fast here if main memory reaches the
    // tier's full-speed amount. Between 4 and 8 GiB main memory no longer counts and the answer is
    // good.
    if (memory.vram >= 8 * gib) return memory.ram >= tier.full_speed_ram ? Speed::fast : Speed::good;
    if (memory.vram >= 4 * gib) return Speed::good;
    return memory.ram >= tier.full_speed_ram ? Speed::good : Speed::slow;
}

// Fixed keys for the pane, not for display. The views point at string literals, so they stay valid
// after the local array is gone.
std::string_view speed_word(Speed speed) {
    constexpr std::string_view words[] = {"unusable", "slow", "good", "fast"};
    return words[static_cast<std::size_t>(speed)];
}

// Fixed texts by language, not translations: unusable, slow, good, fast.
std::string_view speed_label(std::string_view language, Speed speed) {
    struct Labels {
        std::string_view language;
        // In the order of Speed, as is the English array below; the enum value picks the entry.
        std::string_view text[4];
    };
    static constexpr Labels labels[] = {
        {"zh-Hant", {"此電腦速度：需要更多記憶體", "此電腦速度：慢", "此電腦速度：良好", "此電腦速度：快"}},
        {"zh-Hans", {"此电脑速度：需要更多内存", "此电脑速度：慢", "此电脑速度：良好", "此电脑速度：快"}},
        {"ko", {"이 PC에서의 속도: 메모리 부족", "이 PC에서의 속도: 느림", "이 PC에서의 속도: 양호", "이 PC에서의 속도: 빠름"}},
        {"ja", {"この PC での速度: メモリ不足", "この PC での速度: 低速", "この PC での速度: 良好", "この PC での速度: 高速"}},
        {"pt",
         {"Velocidade neste PC: Precisa de mais memória", "Velocidade neste PC: Lenta", "Velocidade neste PC: Boa",
          "Velocidade neste PC: Rápida"}},
        {"it",
         {"Velocità su questo PC: Serve più memoria", "Velocità su questo PC: Lenta", "Velocità su questo PC: Buona",
          "Velocità su questo PC: Rapida"}},
        {"es",
         {"Velocidad en este PC: Necesita más memoria", "Velocidad en este PC: Lenta", "Velocidad en este PC: Buena",
          "Velocidad en este PC: Rápida"}},
        {"de",
         {"Geschwindigkeit auf diesem PC: Mehr Speicher nötig", "Geschwindigkeit auf diesem PC: Langsam",
          "Geschwindigkeit auf diesem PC: Gut", "Geschwindigkeit auf diesem PC: Schnell"}},
        {"fr",
         {"Vitesse sur ce PC : Plus de mémoire requise", "Vitesse sur ce PC : Lente", "Vitesse sur ce PC : Bonne",
          "Vitesse sur ce PC : Rapide"}},
    };
    const auto at = static_cast<std::size_t>(speed);
    for (const Labels& l : labels) {
        if (l.language == language) return l.text[at];
    }
    constexpr std::string_view english[] = {"Speed on this PC: Needs more memory", "Speed on this PC: Slow",
                                            "Speed on this PC: Good", "Speed on this PC: Fast"};
    return english[at];
}

// One sentence on the model's state. The meaning of status.number hangs on the code: gigabytes for
// no_room, a percentage for downloading, and unused by the other cases.
std::string status_line(const kit::words::Words& words, const NotesModelState& state) {
    using Code = NotesModelStatus::Code;
    switch (state.status.code) {
        case Code::no_room:
            return translate(words, "Not enough free space: this model needs %@ GB.",
                             std::to_string(state.status.number));
        case Code::download_failed:
            return translate(words, "The download stopped. Check your connection.");
        case Code::downloading:
            return translate(words, "Downloading once: %@",
                             kit::words::format_percent(words.language, state.status.number));
        case Code::fast_only:
            return translate(words, "Balanced needs 24 GB of memory; Precise needs 36 GB.");
        case Code::fast_balanced_fits:
            return translate(words, "Precise needs 36 GB of memory.");
        case Code::fast_precise_fits:
            return translate(words, "Notes in seconds.");
        case Code::balanced_chosen:
            return translate(words, "Richer notes for 24 GB+ Macs.");
        case Code::precise_chosen:
            return translate(words, "Better next steps, about a minute an hour.");
    }
    // A code without a case gives an empty line instead of undefined behaviour.
    return {};
}

// Lists every tier, including those this machine cannot run, and describes the chosen one in
// detail. Optional parts follow two conventions that readers of the JSON depend on: share and
// try_again are always there and may be null, while unavailable and speed_tier are left out when
// there is nothing to say.
ordered_json model_block(const kit::words::Words& words, const NotesPaneFacts& facts, const NotesModelState& state) {
    const NotesTier chosen = facts.prefs.notes_model;
    // With the memory unknown no tier is marked as too large and no speed is given, since either
    // would be a guess.
    const bool known = memory_known(facts.memory);
    ordered_json block;
    block["title"] = translate(words, "Notes model");
    ordered_json choices = ordered_json::array();
    ordered_json unavailable = ordered_json::array();
    for (const NotesTierFacts& tier : notes_tiers()) {
        std::string title = translate(words, tier.choice_title);
        if (known && !tier_runs_here(tier.tier, facts.memory)) {
            const std::string needs = needs_text(words.language, tier.needs_gb);
            // A translated title may already end with the same words, and they must not appear
            // twice.
            if (!title.ends_with(needs)) title += " " + needs;
            // The chosen tier stays out of the list even when it does not fit, so the current
            // choice is never reported as unavailable. Its title still says how much memory it
            // needs.
            if (tier.tier != chosen) unavailable.push_back(tier.key);
        }
        choices.push_back(key_title(tier.key, std::move(title)));
    }
    block["choices"] = std::move(choices);
    block["chosen"] = notes_tier_facts(chosen).key;
    block["line"] = status_line(words, state);
    // JSON has no NaN or infinity, so a fraction that is absent or not finite goes out as null.
    if (state.download_fraction && std::isfinite(*state.download_fraction)) {
        block["share"] = *state.download_fraction;
    } else {
        block["share"] = nullptr;
    }
    block["try_again"] = state.download_failed ? ordered_json(translate(words, "Try Again")) : ordered_json(nullptr);
    if (!unavailable.empty()) block["unavailable"] = std::move(unavailable);
    if (known) {
        // Only the chosen tier is rated, not the one a user may be about to pick.
        const Speed speed = speed_here(notes_tier_facts(chosen), facts.memory);
        ordered_json tier;
        tier["tier"] = speed_word(speed);
        tier["label"] = speed_label(words.language, speed);
        block["speed_tier"] = std::move(tier);
    }
    return block;
}

// One entry for each tier, whatever its state. It takes the per-tier facts directly, whereas
// model_block gets its progress from the state worked out for the chosen tier.
ordered_json inventory(const kit::words::Words& words, const NotesPaneFacts& facts) {
    ordered_json entries = ordered_json::array();
    for (const NotesTierFacts& tier : notes_tiers()) {
        const auto at = static_cast<std::size_t>(tier.tier);
        const bool installed = facts.installed[at];
        const bool active = tier.tier == facts.prefs.notes_model;
        const TierDownload& download = facts.downloads[at];
        ordered_json entry;
        entry["id"] = tier.key;
        entry["title"] = translate(words, tier.choice_title);
        entry["installed"] = installed;
        entry["active"] = active;
        // A running download wins over the installed flag: at a share of 0.5 the entry shows 50
        // percent even if a complete file is already there.
        if (download.kind == NotesDownloadKind::downloading) {
            entry["status_label"] = percent_text(words, download.share);
        } else {
            entry["status_label"] = installed ? translate(words, "Done") : std::string("-");
        }
        // Removal is offered only for a model that is on disk and not in use, so the active one
        // has to be switched away from first. Null means there is no button to label.
        if (installed && !active) {
            entry["remove_label"] = translate(words, "Remove %@", translate(words, tier.short_name));
        } else {
            entry["remove_label"] = nullptr;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string names_text(const kit::words::Words& words) {
    std::string text =
        translate(words,
                  "Reads who is in the call and who is speaking in Meet and other call apps, to name the "
                  "voices. Read only, and nothing leaves your Mac.");
    // The supplementary texts name the browsers the call-app reader knows
    // elsewhere; on this platform it reads Chrome and Firefox. The Japanese
    // and Portuguese tables write the pair their own way.
    static constexpr std::pair<std::string_view, std::string_view> browsers[] = {
        {"Chrome or Edge", "Chrome or Firefox"}, {"Chrome ou Edge", "Chrome ou Firefox"},
        {"Chrome oder Edge", "Chrome oder Firefox"}, {"Chrome o Edge", "Chrome o Firefox"},
        {"Chrome や Edge", "Chrome や Firefox"},     {"Chrome 또는 Edge", "Chrome 또는 Firefox"},
        {"Chrome 或 Edge", "Chrome 或 Firefox"},
        {"ChromeやEdge", "ChromeやFirefox"},         {"Chrome ou no Edge", "Chrome ou no Firefox"},
    };
    // Every pair is tried without asking for the language, because a pair that does not occur in
    // the text changes nothing.
    for (const auto& [from, to] : browsers) {
        // The search goes on behind the text just put in, so a replacement is never scanned again
        // and the loop must end.
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

// Takes whether there is a key, never the key itself. The first choice is translated because it is
// a phrase; the services keep their own names.
ordered_json cloud_block(const kit::words::Words& words, const Prefs& prefs, bool has_key) {
    ordered_json cloud;
    cloud["title"] = translate(words, "Notes engine");
    cloud["text"] = translate(words, "Local by default. Add your own API key only if you want cloud enhancement.");
    ordered_json choices = ordered_json::array();
    choices.push_back(key_title("local", translate(words, "On this Mac (Private)")));
    choices.push_back(key_title("anthropic", "Anthropic"));
    choices.push_back(key_title("openai", "OpenAI"));
    choices.push_back(key_title("mistral", "Mistral"));
    cloud["choices"] = std::move(choices);
    // With no provider stored the pane shows the local engine. A stored value is passed on without
    // a check against the choices above.
    cloud["provider"] = prefs.cloud_provider.value_or("local");
    cloud["key_prompt"] = translate(words, "API key (stored in Keychain)");
    cloud["has_key"] = has_key;
    cloud["saved"] = translate(words, "Saved in Keychain.");
    cloud["model_prompt"] = translate(words, "Model override (optional)");
    cloud["model"] = prefs.cloud_model.value_or("");
    return cloud;
}

// Every failure of stat counts as absent, a denied permission included. Links are followed, and a
// directory counts as existing too.
bool file_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// An exact size tells a finished download from a partial one without reading a large file. The
// content itself is not compared.
bool file_has_size(const std::filesystem::path& path, std::uint64_t size) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

}  // namespace

// Turns the record's text into the download state of one tier. Text that does not parse, or a
// record about another tier, gives an empty TierDownload, so asking for each tier in turn finds at
// most one with a state.
TierDownload notes_download_from_text(std::string_view text, NotesTier tier, double now) {
    const auto record = json::read_document<DownloadRecord>(
        text, [](const json::Node& node, json::Path path) { return json::read_table(node, path, download_table); });
    if (!record || record->model != tier) return {};
    switch (record->state) {
        // These two outcomes hold however old the record is; only a download said to be running
        // can go stale.
        case DownloadState::no_room:
            return {NotesDownloadKind::no_room, 0};
        case DownloadState::failed:
            return {NotesDownloadKind::failed, 0};
        case DownloadState::getting:
            break;
    }
    // A running download keeps renewing its record, so an old one is taken as stopped and shown as
    // failed rather than as progress that never moves. A time ahead of now gives a negative age
    // and is not stale.
    if (now - record->at > notes_download_stale_seconds) return {NotesDownloadKind::failed, 0};
    const double share = record->share.value_or(0);
    // NaN has to be caught first, because std::clamp would hand it back unchanged. Other values
    // are forced into range: 1.2 becomes 1, and a missing share is 0.
    return {NotesDownloadKind::downloading, std::isnan(share) ? 0.0 : std::clamp(share, 0.0, 1.0)};
}

// Reads the file anew for a single tier. The pane does not go through here: it reads the text once
// and uses it for all tiers.
TierDownload read_notes_download_state(const std::filesystem::path& support, NotesTier tier, double now) {
    const auto text = read_whole_file(support / "notes-download.json");
    if (!text) return {};
    return notes_download_from_text(*text, tier, now);
}

// The thread uses this object, and destroying a std::thread that is still joinable ends the
// program. The join waits for a running lookup, so destruction can take as long as the secret
// store does.
CloudKeyPresence::~CloudKeyPresence() {
    if (lookup_.joinable()) lookup_.join();
}

// Answers at once, starting the lookup on the first call that brings a store. False therefore
// means either no key or not known yet, and wait_known tells the two apart. A call without a store
// leaves asked_ unset, so a later call can still start the lookup.
bool CloudKeyPresence::get(const std::shared_ptr<SecretStore>& secrets) {
    const std::lock_guard lock(mutex_);
    if (present_) return *present_;
    if (!asked_ && secrets) {
        // Set before the thread starts and never cleared, so there is at most one lookup for the
        // life of the object and lookup_ is never assigned over a running thread.
        asked_ = true;
        try {
            // The captured secrets keeps the store alive until the thread is done. The lookup
            // itself runs without the mutex, so get and set stay quick meanwhile; the thread needs
            // the lock only to record its answer.
            lookup_ = std::thread([this, secrets] {
                pthread_setname_np(pthread_self(), "vobi-secrets");
                const auto key = secrets->lookup();
                // Three things must hold: the lookup succeeded, it found a value, and the value is
                // not blank. An error is thus treated like a missing key.
                const bool present = key && *key && !kit::text::trim_white_space(**key).empty();
                {
                    const std::lock_guard answered(mutex_);
                    // A set that arrived during the lookup is newer than what the thread read, so
                    // it must not be overwritten.
                    if (!present_) present_ = present;
                }
                known_.notify_all();
            });
        } catch (const std::system_error&) {
            // No thread: no answer, which counts as no key.
            present_ = false;
        }
    }
    return false;
}

// Records an answer the caller already has, for instance after a key was saved or removed, and
// overrides any earlier one. From then on get returns it without starting a lookup.
void CloudKeyPresence::set(bool present) {
    {
        const std::lock_guard lock(mutex_);
        present_ = present;
    }
    // Sent after the lock is released, so a woken waiter does not run straight into a mutex that
    // is still held.
    known_.notify_all();
}

// Only waits and starts nothing: without a get or set somewhere the timeout runs out and the
// result is false. True means an answer is there, not that there is a key. The predicate covers an
// answer that came before the wait, as well as spurious wake-ups.
bool CloudKeyPresence::wait_known(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return known_.wait_for(lock, timeout, [this] { return present_.has_value(); });
}

// Does all the reading for the pane. The prefs it returns may still carry a key from old settings,
// which serialize_notes_pane takes out of its own copy before passing it on.
NotesPaneFacts read_notes_pane_facts(const Vobi& state) {
    NotesPaneFacts facts;
    facts.prefs = load_prefs_without_key(state.support);
    // An old settings.json may still hold the key itself.
    facts.has_key = facts.prefs.cloud_api_key ? !kit::text::trim_white_space(*facts.prefs.cloud_api_key).empty()
                                              : (state.cloud_key && state.secrets && state.cloud_key->get(state.secrets));
    // Without a probe the memory keeps its default values, and memory_known decides later whether
    // they can be used.
    facts.memory = state.machine_memory ? state.machine_memory() : MachineMemory{};
    facts.voice_models = catalogue_models_readiness(state.support);
    // The time and the record are read once, before the loop, so all tiers are judged by the same
    // moment and the same text.
    const double now = wall_now(state);
    const auto text = read_whole_file(state.support / "notes-download.json");
    // The three tiers' folders from one opening of the store, when there is
    // one: the pane is built every second.
    const std::filesystem::path store_root = model_store_root(state.support);
    std::optional<tarnwick::StoreRegistry> store;
    // Without a registry, or if it does not open, store stays empty and the tiers are looked for
    // in the plain Models folder instead.
    if (file_exists(store_root / "registry.sqlite")) {
        if (auto opened = kit::fetch::open_store_registry(store_root)) store = std::move(*opened);
    }
    for (const NotesTierFacts& tier : notes_tiers()) {
        const auto at = static_cast<std::size_t>(tier.tier);
        if (text) facts.downloads[at] = notes_download_from_text(*text, tier.tier, now);
        const CatalogueModel& model = catalogue_model(tier.tier);
        // Needs at least one file in the catalogue entry, as front on an empty list is undefined.
        // The first file alone stands for the whole model.
        const CatalogueFile& file = model.files.front();
        // The default location, replaced only if the store resolves an installed copy. A model the
        // store does not know is therefore still found here.
        std::filesystem::path folder = state.support / "Models" / model.id;
        if (store) {
            if (auto view = kit::fetch::store_resolve_installed(*store, model)) folder = std::move(*view);
        }
        facts.installed[at] = file_has_size(folder / file.name, file.size);
    }
    return facts;
}

// Depends only on its arguments, so the same words and facts give the same pane. Keys keep the
// order in which they are assigned, because ordered_json does not sort them.
ordered_json serialize_notes_pane(const kit::words::Words& words, const NotesPaneFacts& facts) {
    const Prefs& prefs = facts.prefs;
    const TierDownload& chosen = facts.downloads[static_cast<std::size_t>(prefs.notes_model)];
    Prefs shown = prefs;
    shown.cloud_api_key.reset();  // the pane only says whether there is one
    // The model block follows the chosen tier's download alone; a download of another tier shows
    // up only in the inventory.
    const NotesModelState state =
        notes_model_tier_state(shown, chosen.kind, facts.memory.ram, facts.memory.vram, chosen.share);

    ordered_json pane;
    pane["lang"] = words.language;
    pane["your_name"] = title_text(translate(words, "Your name"),
                                   translate(words, "In place of “Me” in your notes and in what you share."));
    pane["name"] = state.your_name;
    pane["me"] = translate(words, "Me");
    pane["model"] = model_block(words, facts, state);
    pane["models_inventory"] = inventory(words, facts);
    pane["voice_models_title"] = translate(words, "Vobi's models, once");
    pane["voice_models_ready"] = facts.voice_models.ready;
    // Ready is asked before failed, so a failure still flagged after the models have arrived is
    // not shown.
    if (facts.voice_models.ready) {
        pane["voice_models_status"] = translate(words, "The voice models are ready.");
    } else if (facts.voice_models.failed) {
        pane["voice_models_status"] = translate(words, "The voice models didn't download. Check your connection.");
    } else {
        // Held at 99 because the models are not ready yet on this branch, and 100 percent would
        // say they were.
        pane["voice_models_status"] =
            translate(words, "Downloading the model, %@",
                      kit::words::format_percent(words.language, std::min(facts.voice_models.percent, 99)));
    }
    pane["cloud"] = cloud_block(words, prefs, facts.has_key);
    ordered_json export_folder;
    export_folder["title"] = translate(words, "Save as Markdown…");
    export_folder["action"] = translate(words, "Save");
    // An empty string stands for no folder chosen, the same reading export_notes_if_folder_set
    // gives a blank preference.
    export_folder["value"] = prefs.export_folder.value_or("");
    pane["export_folder"] = std::move(export_folder);
    pane["keep_audio"] =
        title_text(translate(words, "Keep the audio"),
                   translate(words, "Off: the recording is deleted once the notes are written. The words stay."));
    pane["keep"] = state.keep_audio;
    pane["names"] = title_text(translate(words, "Names from the call app"), names_text(words));
    pane["names_on"] = state.names_from_call_app;
    pane["names_note"] = nullptr;
    ordered_json dictionary;
    dictionary["title"] = translate(words, "Dictionary");
    dictionary["text"] = translate(words, "Names and words Vobi should spell your way.");
    ordered_json entries = ordered_json::array();
    // Each entry carries its own finished remove label, since the place of the word within the
    // phrase depends on the language.
    for (const std::string& word : state.words) {
        ordered_json entry;
        entry["word"] = word;
        entry["remove"] = translate(words, "Remove %@", word);
        entries.push_back(std::move(entry));
    }
    dictionary["words"] = std::move(entries);
    dictionary["prompt"] = translate(words, "Add a word");
    dictionary["add"] = translate(words, "Add");
    pane["dictionary"] = std::move(dictionary);
    return pane;
}

// Reads the disk on the calling thread at every call. The key lookup is not waited for, so the
// first pane can report no key and a later one correct it.
ordered_json build_notes_pane(const Vobi& state) {
    return serialize_notes_pane(state.words, read_notes_pane_facts(state));
}

}  // namespace vobi::window
