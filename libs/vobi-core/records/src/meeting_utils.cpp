/*
 * Turns stored meeting data into what the rest of the program shows or computes with: failure
 * words, source kinds, ids, durations, track offsets, titles and speaker names. Titles and names
 * share one path: a meeting becomes a speaker context, the context becomes label and name pairs,
 * and those pairs are put into the text or returned as a map. Ids join the start time to a number
 * hashed from random keys held per thread, the one state here that changes between calls. Times
 * are widened to 128 bits wherever two of them are subtracted.
 */
#include "vobi-core/records/meeting_utils.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "vobi-core/records/text_helpers.hpp"

namespace vobi {
namespace {

// 128-bit arithmetic keeps the time products exact for every date.
__extension__ typedef __int128 i128;

// The order must match the enumerators of FailureReason: word_of uses the value as an index, and
// parse_failure_reason casts an index back. Inserting or moving a word in only one of the two
// places changes the meaning of stored words.
constexpr std::string_view failure_words[] = {"no-microphone", "microphone-off", "recording",   "disk",
                                              "voice-models",  "transcription",  "notes-model", "too-long"};

constexpr std::string_view untitled_call = "Untitled call";
constexpr std::string_view call_on = "Call on %@";
constexpr std::string_view known_voice = "Known voice";

// b must be from 1 to 63, since a shift by 64 is undefined for a 64-bit value.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipHash round, updating all four words in place. Each step reads results of earlier ones, so
// reordering the lines changes the hash.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// 16 bytes from the system's random source; should it fail, the clock and
// the standard library's device stand in, so an id is never refused.
std::array<std::uint64_t, 2> fresh_keys() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may deliver fewer bytes than asked, so each pass requests only the rest. A
        // signal interruption is retried; another error leaves got short, which selects the
        // fallback below.
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::array<std::uint64_t, 2> keys{};
    if (got == bytes.size()) {
        std::memcpy(keys.data(), bytes.data(), bytes.size());
    } else {
        std::random_device device;
        const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        // The device yields 32 bits per call, so two calls fill one key. The clock is mixed in
        // rotated for the second key, so its bits land in different places in the two.
        keys[0] = (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ t;
        keys[1] = (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ rotl(t, 29);
    }
    return keys;
}

std::string base_text(const kit::words::Words& words, std::string_view key) {
    return kit::words::translate_base(words, key);
}

// The name for "Me": the user's name without surrounding white space, else
// the word for "Me".
std::string me_name_of(const SpeakerContext& context, const kit::words::Words& words) {
    const std::string_view trimmed = trim_unicode_space(context.user_name);
    if (!trimmed.empty()) return std::string(trimmed);
    return base_text(words, me_label);
}

// Days are widened before multiplying, so the product can't overflow. Nanoseconds below a full
// microsecond are dropped: day 1, second 2, nanos 3500 gives 86402000003.
i128 micros_of(const UtcDateTime& t) {
    return (static_cast<i128>(t.days) * 86400 + t.second) * 1'000'000 + t.nanos / 1000;
}

// Microseconds of a track start, preferring the exact Micros key when it is
// within a second of the whole-second time.
std::optional<i128> track_start_micros(const std::optional<UtcDateTime>& at,
                                       const std::optional<std::int64_t>& micros) {
    if (!at) return std::nullopt;
    const i128 base = micros_of(*at);
    if (micros) {
        const i128 diff = static_cast<i128>(*micros) - base;
        // With a base of 10000000, a value of 10400000 is taken as the finer form of the same
        // time, while 11000000 is a whole second off and is ignored in favour of the base.
        if (diff <= 999'999 && diff >= -999'999) return static_cast<i128>(*micros);
    }
    return base;
}

// First and last day, both inclusive, that meeting_duration accepts for a converted clock value.
const std::int64_t min_days = days_from_civil(-262143, 1, 1);
const std::int64_t max_days = days_from_civil(262142, 12, 31);

// Division rounding down instead of toward zero, so the remainder taken from it is not negative
// for a positive b. For -1 and 1000, plain division gives 0 with remainder -1, and the correction
// makes it -1. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

// The index is not checked, so reason must be a declared enumerator.
std::string_view word_of(FailureReason reason) { return failure_words[static_cast<std::size_t>(reason)]; }

// Inverse of word_of. The match is exact, including case, and an unknown word gives nullopt.
std::optional<FailureReason> parse_failure_reason(std::string_view text) {
    for (std::size_t i = 0; i < std::size(failure_words); ++i) {
        if (text == failure_words[i]) return static_cast<FailureReason>(i);
    }
    return std::nullopt;
}

// Without an imported file name the meeting is a call, labelled with the app. Otherwise the app
// and the shape of the file name separate recordings from imports, and only an import carries its
// file name along.
MeetingSource meeting_source(std::string_view app, const std::optional<std::string>& imported) {
    if (!imported) return {SourceKind::call, std::string(app)};
    const std::string& file = *imported;
    // 50 is the 10 characters of the prefix, 36 of the UUID and 4 of the suffix. Checking it first
    // keeps the substr in range.
    if (app == "Recording" && file.size() == 50 && file.starts_with("recording-") && file.ends_with(".wav")) {
        const std::string_view uuid = std::string_view(file).substr(10, 36);
        bool ok = true;
        for (std::size_t i = 0; i < uuid.size() && ok; ++i) {
            const char c = uuid[i];
            // Hyphens split the UUID into groups of 8, 4, 4, 4 and 12 digits; other positions take
            // hex digits in either case.
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                ok = c == '-';
            } else {
                ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            }
        }
        if (ok) return {SourceKind::recording, {}};
    }
    if (app == "Microphone") return {SourceKind::recording, {}};
    return {SourceKind::imported, file};
}

// SipHash of an empty message, so the result depends only on the two keys and the round counts.
std::uint64_t siphash_empty(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
    const std::uint64_t b = 0;  // message length 0 in the top byte, no tail
    // With an empty message b is zero and both of its XORs change nothing; they keep the shape of
    // the general algorithm.
    v3 ^= b;
    for (int i = 0; i < c_rounds; ++i) sip_round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < d_rounds; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13_empty(std::uint64_t k0, std::uint64_t k1) { return siphash_empty(k0, k1, 1, 3); }

std::uint64_t thread_random_u64() {
    // Seeded on a thread's first call and then owned by that thread, so no lock is needed.
    thread_local std::array<std::uint64_t, 2> keys = fresh_keys();
    const std::uint64_t value = siphash13_empty(keys[0], keys[1]);
    // Stepping the key gives the next call a new hash input without asking the system for more
    // random bytes. The unsigned addition simply wraps.
    keys[0] += 1;
    return value;
}

Meeting new_meeting(std::string_view app, const UtcDateTime& start) {
    // Only the low 32 bits are kept, which fit the eight hex digits of the id.
    const auto random = static_cast<std::uint32_t>(thread_random_u64());
    // Day 1, second 2 and nanos 345678901 give 86402345; with a random value of 42 the id is
    // 86402345-0000002a.
    const std::int64_t ms = (start.days * 86400 + static_cast<std::int64_t>(start.second)) * 1000 +
                            static_cast<std::int64_t>(start.nanos / 1'000'000);
    Meeting m;
    m.id = fmt::format("{}-{:08x}", ms, random);
    m.app = std::string(app);
    m.started_at = start;
    m.status = MeetingStatus::recording;
    return m;
}

// Returns the length in milliseconds and in seconds. A meeting without an end is measured up to
// now, given in seconds on the same epoch as the stored days. The result is negative when the end
// lies before the start.
std::pair<std::int64_t, double> meeting_duration(const Meeting& meeting, double now) {
    UtcDateTime end = meeting.started_at;
    if (meeting.ended_at) {
        end = *meeting.ended_at;
    } else {
        const double scaled = now * 1000.0;
        std::int64_t ms = 0;
        // Converting NaN or an out-of-range double to an integer is undefined, so these cases are
        // settled before the cast. The upper literal rounds to 2^63 as a double, hence >= and not
        // >.
        if (std::isnan(scaled)) {
            ms = 0;
        } else if (scaled >= 9223372036854775807.0) {
            ms = std::numeric_limits<std::int64_t>::max();
        } else if (scaled <= -9223372036854775808.0) {
            ms = std::numeric_limits<std::int64_t>::min();
        } else {
            ms = static_cast<std::int64_t>(scaled);
        }
        // Rounding down keeps second and nanos non-negative before the epoch: -1 ms becomes day
        // -1, second 86399 and 999 ms.
        const std::int64_t secs = floor_div(ms, 1000);
        const std::int64_t rem = ms - secs * 1000;
        const std::int64_t days = floor_div(secs, 86400);
        // Outside the range, end keeps the start time and the length is 0. The saturated values
        // from above land here too.
        if (days >= min_days && days <= max_days) {
            end = UtcDateTime{days, static_cast<std::uint32_t>(secs - days * 86400),
                              static_cast<std::uint32_t>(rem * 1'000'000)};
        }
    }
    auto nanos = [](const UtcDateTime& t) {
        return (static_cast<i128>(t.days) * 86400 + t.second) * 1'000'000'000 + t.nanos;
    };
    const i128 length_ms = (nanos(end) - nanos(meeting.started_at)) / 1'000'000;  // truncates toward zero
    const auto ms = static_cast<std::int64_t>(length_ms);
    return {ms, static_cast<double>(ms) / 1000.0};
}

// The first number is the offset of the microphone track, the second that of the others, in
// samples at 16000 per second; at most one is nonzero. A microphone starting 250 ms later gives
// {4000, 0}, one starting 250 ms earlier {0, 4000}. If either start is unknown, both are 0.
std::pair<std::uint64_t, std::uint64_t> track_offset_samples(const Meeting& meeting) {
    const auto mic = track_start_micros(meeting.mic_started_at, meeting.mic_started_at_micros);
    const auto others = track_start_micros(meeting.others_started_at, meeting.others_started_at_micros);
    if (!mic || !others) return {0, 0};
    // Multiplying before dividing keeps the part below a second, which the other order would lose.
    const i128 n = (*mic - *others) * 16000 / 1'000'000;
    if (n >= 0) return {static_cast<std::uint64_t>(n), 0};
    return {0, static_cast<std::uint64_t>(-n)};
}

CallTitles default_call_titles() {
    return CallTitles{std::string(untitled_call), std::string(call_on), std::string(known_voice)};
}

// user_name is left for the caller to set; until then the name for "Me" falls back to the
// translated word.
SpeakerContext meeting_call_context(const Meeting& meeting) {
    SpeakerContext context;
    if (meeting.voices) {
        for (const Voice& v : *meeting.voices) context.participants.push_back(Participant{v.label, v.name, {}});
    }
    if (meeting.notes) context.title = meeting.notes->title;
    return context;
}

// The first source present wins: the context's title with speaker labels replaced, the own title
// unchanged, a phrase built from the app, then the untitled text. Presence decides for the first
// two, not whether the text is empty.
std::string meeting_title(const SpeakerContext& context, const std::optional<std::string>& own_title,
                          std::string_view app, const kit::words::Words& words) {
    if (context.title) return title_with_speaker_names(context, *context.title, words);
    if (own_title) return *own_title;
    if (!app.empty()) {
        const kit::words::PlaceholderArg args[] = {std::string(app)};
        return kit::words::translate_base(words, call_on, args);
    }
    return base_text(words, untitled_call);
}

// Uses the meeting's event as its own title and an empty word table, so the result doesn't depend
// on a chosen language.
std::string meeting_display_title(const Meeting& meeting) {
    static const kit::words::Words no_words{};
    return meeting_title(meeting_call_context(meeting), meeting.event, meeting.app, no_words);
}

// The pair for "Me" comes first, and participants without a name are skipped. A repeated label,
// compared after Unicode normalization, overwrites the name in place: S1 as Ann and later S1 as
// Bea leaves one pair with Bea. A participant bearing the "Me" label therefore replaces me_name.
LabelNames speaker_name_pairs(const std::vector<Participant>& participants, std::string_view me_name) {
    LabelNames pairs;
    pairs.emplace_back(me_label, std::string(me_name));
    for (const Participant& p : participants) {
        if (!p.name) continue;
        bool found = false;
        for (auto& [label, name] : pairs) {
            if (text_eq_nfc(label, p.label)) {
                name = *p.name;
                found = true;
                break;
            }
        }
        if (!found) pairs.emplace_back(p.label, *p.name);
    }
    return pairs;
}

LabelNames context_speaker_names(const SpeakerContext& context, const kit::words::Words& words) {
    return speaker_name_pairs(context.participants, me_name_of(context, words));
}

LabelNames speaker_names_without_plain_me(const SpeakerContext& context, const kit::words::Words& words) {
    const std::string me_text = base_text(words, me_label);
    LabelNames out;
    for (auto& pair : context_speaker_names(context, words)) {
        // A "Me" pair that merely maps to the word for "Me" says nothing about who spoke, so it is
        // dropped; a real name keeps it.
        if (pair.first == me_label && text_eq_nfc(pair.second, me_text)) continue;
        out.push_back(std::move(pair));
    }
    return out;
}

std::string title_with_speaker_names(const SpeakerContext& context, std::string_view title,
                                     const kit::words::Words& words) {
    return replace_speaker_labels(context_speaker_names(context, words), title);
}

// The result stores a pointer to context, not a copy, so context must outlive the namer and must
// not be a temporary.
SpeakerNamer line_speaker_name(const SpeakerContext& context, const kit::words::Words& words) {
    SpeakerNamer namer;
    namer.me_name = me_name_of(context, words);
    namer.me_text = base_text(words, me_label);
    namer.pairs = speaker_name_pairs(context.participants, namer.me_name);
    namer.context = &context;
    return namer;
}

std::map<std::string, std::string> known_names_for_meeting(const Meeting& meeting, std::string_view user_name,
                                                           const kit::words::Words& words) {
    SpeakerContext context = meeting_call_context(meeting);
    // Must be set before the names are built, or the user's own name would be missing from the
    // map.
    context.user_name = std::string(user_name);
    std::map<std::string, std::string> out;
    // A later pair with the same label bytes wins, as after a stable sort.
    for (auto& [label, name] : speaker_names_without_plain_me(context, words)) out[label] = std::move(name);
    return out;
}

}  // namespace vobi
