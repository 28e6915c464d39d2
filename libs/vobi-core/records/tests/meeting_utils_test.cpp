#include "vobi-core/records/meeting_utils.hpp"

#include <cmath>
#include <regex>

#include <gtest/gtest.h>

#include "vobi-core/records/speaker_labels.hpp"
#include "vobi-core/records/text_helpers.hpp"

namespace {

using namespace vobi;

UtcDateTime at(std::string_view text) { return *parse_time_text(text); }

Meeting base_meeting() {
    Meeting m;
    m.id = "1-a";
    m.app = "Zoom";
    m.started_at = at("2024-05-01T09:30:00Z");
    return m;
}

Voice voice(std::string label, std::optional<std::string> name = std::nullopt) {
    Voice v;
    v.label = std::move(label);
    v.name = std::move(name);
    return v;
}

kit::words::Words words_with(std::initializer_list<std::pair<const std::string, std::string>> base) {
    kit::words::Words w;
    w.language = "de";
    w.base = kit::words::Table(base);
    return w;
}

TEST(NewMeeting, IdsAndFields) {
    const Meeting m = new_meeting("Zoom", UtcDateTime{0, 0, 0});
    EXPECT_TRUE(std::regex_match(m.id, std::regex("0-[0-9a-f]{8}"))) << m.id;
    EXPECT_EQ(m.status, MeetingStatus::recording);
    EXPECT_EQ(m.app, "Zoom");

    const UtcDateTime start{19844, 34200, 123'456'789};  // 2024-05-01T09:30:00.123456789Z
    const Meeting a = new_meeting("", start);
    const Meeting b = new_meeting("", start);
    EXPECT_EQ(a.id.substr(0, 14), "1714555800123-");
    EXPECT_EQ(a.id.substr(0, 14), b.id.substr(0, 14));
    EXPECT_NE(a.id, b.id) << "each meeting draws a new random part";
    EXPECT_EQ(a.started_at, start);
    EXPECT_EQ(meeting_display_title(a), "Untitled call");

    Meeting expected;
    expected.id = a.id;
    expected.started_at = start;
    EXPECT_EQ(a, expected) << "every other key is absent";
}

TEST(NewMeeting, SipHashMatchesTheReferenceVector) {
    // SipHash-2-4 of the empty message under the key 00 01 .. 0f.
    EXPECT_EQ(siphash_empty(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4), 0x726fdb47dd0e0e31ULL);
    EXPECT_NE(thread_random_u64(), thread_random_u64());
}

TEST(MeetingDuration, EndedNowAndNegative) {
    Meeting m = base_meeting();
    m.ended_at = at("2024-05-01T09:31:05Z");
    EXPECT_EQ(meeting_duration(m, 0.0), (std::pair<std::int64_t, double>{65000, 65.0}));
    m.ended_at = at("2024-05-01T09:29:59Z");
    EXPECT_EQ(meeting_duration(m, 0.0).first, -1000);

    m.ended_at.reset();
    const double start = seconds_from_time(m.started_at);
    EXPECT_EQ(meeting_duration(m, start + 1.2345).first, 1234);
    const auto nan = meeting_duration(m, std::nan(""));
    EXPECT_EQ(nan.first, -1714555800000LL) << "NaN measures up to 1970";
    // Beyond the instants the record can hold: length 0.
    EXPECT_EQ(meeting_duration(m, 1e300).first, 0);

    m.started_at.nanos = 999'999;  // 0.999999 ms: truncates toward zero
    m.ended_at = at("2024-05-01T09:30:00Z");
    EXPECT_EQ(meeting_duration(m, 0.0).first, 0);
}

TEST(TrackOffset, Samples) {
    Meeting m = base_meeting();
    m.others_started_at = at("2024-05-01T09:30:00Z");
    m.mic_started_at = UtcDateTime{m.others_started_at->days, m.others_started_at->second, 500'000'000};
    EXPECT_EQ(track_offset_samples(m), (std::pair<std::uint64_t, std::uint64_t>{8000, 0}));

    const std::int64_t others_us = static_cast<std::int64_t>(seconds_from_time(*m.others_started_at)) * 1'000'000;
    m.mic_started_at = m.others_started_at;
    m.mic_started_at_micros = others_us + 1'200'000;  // too far from micStartedAt: ignored
    EXPECT_EQ(track_offset_samples(m), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    m.mic_started_at_micros = others_us + 999'999;
    EXPECT_EQ(track_offset_samples(m), (std::pair<std::uint64_t, std::uint64_t>{15999, 0}));
    m.mic_started_at_micros.reset();
    m.others_started_at_micros = others_us + 250'000;
    EXPECT_EQ(track_offset_samples(m), (std::pair<std::uint64_t, std::uint64_t>{0, 4000}));

    m.mic_started_at.reset();
    m.mic_started_at_micros = others_us;
    EXPECT_EQ(track_offset_samples(m), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST(MeetingTitle, DisplayTitleRules) {
    Meeting m = base_meeting();
    m.voices = std::vector<Voice>{voice("Speaker 1", "Anna"), voice("Speaker 2")};
    Notes notes;
    notes.title = "Speaker 1 and Speaker 2 on the budget";
    m.notes = notes;
    EXPECT_EQ(meeting_display_title(m), "Anna and Speaker 2 on the budget");
    m.notes.reset();
    m.event = "";
    EXPECT_EQ(meeting_display_title(m), "");
    m.event.reset();
    EXPECT_EQ(meeting_display_title(m), "Call on Zoom");
    m.app = "";
    EXPECT_EQ(meeting_display_title(m), "Untitled call");

    const auto de = words_with({{"Call on %@", "Anruf über %@"}, {"Untitled call", "Anruf ohne Titel"}});
    EXPECT_EQ(meeting_title(SpeakerContext{}, std::nullopt, "Zoom", de), "Anruf über Zoom");
    EXPECT_EQ(meeting_title(SpeakerContext{}, std::nullopt, "", de), "Anruf ohne Titel");
    EXPECT_EQ(default_call_titles().call_on, "Call on %@");
    EXPECT_EQ(default_call_titles().known_voice, "Known voice");
}

TEST(NamesByLabel, PairsAndKnownNames) {
    const std::vector<Participant> ps{{"Speaker 1", "Anna", {}},
                                      {"Speaker 2", std::nullopt, {}},
                                      {"Me", "Ich", {}},
                                      {"Caf\u00e9", "X", {}},
                                      {"Cafe\u0301", "Y", {}}};
    const LabelNames pairs = speaker_name_pairs(ps, "Bob");
    const LabelNames expected{{"Me", "Ich"}, {"Speaker 1", "Anna"}, {"Caf\u00e9", "Y"}};
    EXPECT_EQ(pairs, expected);

    const kit::words::Words none{};
    Meeting m = base_meeting();
    EXPECT_TRUE(known_names_for_meeting(m, "", none).empty());
    m.voices = std::vector<Voice>{voice("Speaker 2", "Zed"), voice("Speaker 1", "Anna")};
    const auto names = known_names_for_meeting(m, " \u00a0Bob\t", none);
    const std::map<std::string, std::string> want{{"Me", "Bob"}, {"Speaker 1", "Anna"}, {"Speaker 2", "Zed"}};
    EXPECT_EQ(names, want);
    // A user named like the word for "Me" is dropped.
    const auto de = words_with({{"Me", "Ich"}});
    EXPECT_EQ(known_names_for_meeting(m, "Ich", de).count("Me"), 0u);
    EXPECT_EQ(known_names_for_meeting(m, "", de).count("Me"), 0u);

    SpeakerContext ctx;
    const auto namer = line_speaker_name(ctx, de);
    EXPECT_EQ(namer.me_name, "Ich");
    EXPECT_EQ(namer.me_text, "Ich");
    EXPECT_EQ(namer.context, &ctx);
}

TEST(FailureAndSource, Words) {
    EXPECT_EQ(parse_failure_reason("disk"), FailureReason::disk);
    EXPECT_EQ(parse_failure_reason("too-long"), FailureReason::too_long);
    EXPECT_EQ(parse_failure_reason("no-microphone"), FailureReason::no_microphone);
    for (const char* bad : {"Disk", "disk ", "", "notes"}) EXPECT_FALSE(parse_failure_reason(bad)) << bad;
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(parse_failure_reason(word_of(static_cast<FailureReason>(c))), static_cast<FailureReason>(c));

    const std::string uuid = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
    EXPECT_EQ(meeting_source("Zoom", std::nullopt), (MeetingSource{SourceKind::call, "Zoom"}));
    EXPECT_EQ(meeting_source("Recording", "recording-" + uuid + ".wav").kind, SourceKind::recording);
    const std::string bad_digit = "recording-0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5G.wav";
    EXPECT_EQ(meeting_source("Recording", bad_digit), (MeetingSource{SourceKind::imported, bad_digit}));
    const std::string caps = "recording-" + uuid + ".WAV";
    EXPECT_EQ(meeting_source("Recording", caps), (MeetingSource{SourceKind::imported, caps}));
    EXPECT_EQ(meeting_source("Microphone", "x.mp3").kind, SourceKind::recording);
    EXPECT_EQ(meeting_source("Files", "talk.m4a"), (MeetingSource{SourceKind::imported, "talk.m4a"}));
}

TEST(TextHelpers, TrimAndCompare) {
    EXPECT_EQ(trim_unicode_space("\u200b Anna \u3000"), "Anna");
    EXPECT_EQ(trim_unicode_space("\u00a0\u00a0"), "");
    EXPECT_EQ(trim_unicode_space(""), "");
    EXPECT_TRUE(text_eq_nfc("\u00e9", "e\u0301"));
    EXPECT_FALSE(text_eq_nfc("ABC", "abc"));
    EXPECT_EQ(lowercase_chars("\u03a3\u039f\u03a6\u039f\u03a3"), "\u03c3\u03bf\u03c6\u03bf\u03c3");
    EXPECT_EQ(lowercase_chars("\u0130X"), "i\u0307x");
    EXPECT_EQ(to_nfc("e\u0301"), "\u00e9");
}

TEST(SpeakerLabels, Parsing) {
    EXPECT_EQ(parse_speaker_number_label("Speaker 1234 said"), (FoundLabel{"Speaker 1234", 12}));
    EXPECT_EQ(parse_speaker_number_label("Speaker 03,"), (FoundLabel{"Speaker 03", 10}));
    for (const char* no : {"Speaker 12345", "Speaker ", "speaker 1", "Speaker 12a", "Speaker 3\u00e9"}) {
        EXPECT_FALSE(parse_speaker_number_label(no)) << no;
    }
    EXPECT_EQ(parse_bracket_label("[ speaker 03 ] x"), (FoundLabel{"Speaker 3", 14}));
    EXPECT_EQ(parse_bracket_label("[SPEAKER7]"), (FoundLabel{"Speaker 7", 10}));
    EXPECT_EQ(parse_bracket_label("[mE]"), (FoundLabel{"Me", 4}));
    for (const char* no : {"[Speaker 0]", "[speaker 00]", "[Speaker 12345]", "[note]", "[me", "x[me]", "[Speaker]"}) {
        EXPECT_FALSE(parse_bracket_label(no)) << no;
    }
}

TEST(SpeakerLabels, Replacement) {
    const LabelNames table{{"Me", "Anna"}, {"Speaker 1", "  "}, {"Speaker 1", "Bob"}, {"Speaker 3", "Cy"}};
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Me will send the deck", "Anna will send the deck"},
        {"Me too", "Me too"},
        {"please ask Bob Me", "please ask Bob Me"},
        {"Ask Me", "Ask Anna"},
        {"thanks to Me for the deck", "thanks to Anna for the deck"},
        {"Me's summary", "Anna's summary"},
        {"Meeting and Me2", "Meeting and Me2"},
        {"[Me] agreed", "Anna agreed"},
        {"[Speaker 9] left", "Speaker 9 left"},
        {"[speaker 03] and Speaker 3", "Cy and Cy"},
        {"[Speaker 3", "[Cy"},
        {"Speaker 1 spoke", "Speaker 1 spoke"},
        {"Follow Ups From Me And Speaker 3", "Follow Ups From Me And Cy"},
        {"xSpeaker 3", "xSpeaker 3"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(replace_speaker_labels(table, c.in), c.out) << c.in;
    EXPECT_TRUE(text_mostly_capitals("Weekly Planning With The Design Team"));
    EXPECT_FALSE(text_mostly_capitals("we planned the next design review"));
    EXPECT_TRUE(at_clause_start(""));
    EXPECT_TRUE(at_clause_start("ok \u201c"));
    EXPECT_FALSE(at_clause_start("ok,"));
}

}  // namespace
