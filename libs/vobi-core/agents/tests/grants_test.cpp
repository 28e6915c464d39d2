/*
 * Exercises agent grants at two levels: pure conversions first (JSON text, times, base32, digests,
 * keys), then saving, loading and creating grants on a real disk. The first half compares fixed
 * inputs with exact expected values. A fixture and its text are checked in both directions, and
 * the file tests reuse the same pair to judge what a save wrote. File tests work in a temporary
 * folder of their own, so they need no order among themselves. Within one test the order matters,
 * since later steps depend on the files that earlier saves left behind.
 */
#include "vobi-core/agents/grants.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vobi;

namespace {

// A whole number of seconds, which a double holds exactly, so the tests can compare times with
// plain equality. The leap day also makes the day after it 1 March, which the expected texts rely
// on.
constexpr double feb29_noon = 1709208000.0;  // 2024-02-29T12:00:00Z

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0700 fails if one of those is set too. If stat fails, the failure is recorded and the zeroed
// struct gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Entry names of one level, hidden files included, so a leftover temporary shows up in a
// comparison. The set makes directory order irrelevant. A missing folder throws.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::array<std::uint8_t, 32> counting_bytes() {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(k);
    return bytes;
}

// The two switches are the reverse of their defaults, so a reader that ignored them would be
// noticed. The times are all different (a day either side of noon, then 1, 2 and 3 seconds after
// it), so swapped fields cannot cancel out. The second denied entry is empty to pin how an object
// without members is written.
const AgentGrants full_grants{
    .version = 1,
    .on = true,
    .memory = false,
    .paused_until = feb29_noon,
    .grants = {AgentGrant{
        .id = "g_0123abcd",
        .client = {.name = "Claude", .signer = "S", .team = "T", .identifier = "com.x", .path = "/usr/bin/x"},
        .token_sha256 = std::string(64, 'a'),
        .scopes = {"meetings", "notes"},
        .since = feb29_noon - 86400,
        .expires = feb29_noon + 86400,
        .transcripts_until = feb29_noon + 1,
        .open_app = true,
        .paused_until = feb29_noon + 2,
        .created = feb29_noon + 3,
    }},
    .denied = std::vector<DeniedAgent>{{.team = "T2", .identifier = "bad"}, {}},
};

// Pins the layout: keys sorted at each level, two spaces of indent, a space on both sides of the
// colon, slashes escaped, a blank line inside an empty object and no newline at the end. Times are
// UTC texts: noon on 29 February plus 86400 seconds becomes 1 March at noon.
constexpr std::string_view full_text =
    "{\n"
    "  \"denied\" : [\n"
    "    {\n"
    "      \"identifier\" : \"bad\",\n"
    "      \"team\" : \"T2\"\n"
    "    },\n"
    "    {\n"
    "\n"
    "    }\n"
    "  ],\n"
    "  \"grants\" : [\n"
    "    {\n"
    "      \"client\" : {\n"
    "        \"identifier\" : \"com.x\",\n"
    "        \"name\" : \"Claude\",\n"
    "        \"path\" : \"\\/usr\\/bin\\/x\",\n"
    "        \"signer\" : \"S\",\n"
    "        \"team\" : \"T\"\n"
    "      },\n"
    "      \"created\" : \"2024-02-29T12:00:03Z\",\n"
    "      \"expires\" : \"2024-03-01T12:00:00Z\",\n"
    "      \"id\" : \"g_0123abcd\",\n"
    "      \"open_app\" : true,\n"
    "      \"paused_until\" : \"2024-02-29T12:00:02Z\",\n"
    "      \"scopes\" : [\n"
    "        \"meetings\",\n"
    "        \"notes\"\n"
    "      ],\n"
    "      \"since\" : \"2024-02-28T12:00:00Z\",\n"
    "      \"token_sha256\" : \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
    "      \"transcripts_until\" : \"2024-02-29T12:00:01Z\"\n"
    "    }\n"
    "  ],\n"
    "  \"memory\" : false,\n"
    "  \"on\" : true,\n"
    "  \"paused_until\" : \"2024-02-29T12:00:00Z\",\n"
    "  \"version\" : 1\n"
    "}";

// Members without a value, such as denied and paused_until, are left out instead of written as
// null, while the empty grants list is still written with its blank line.
constexpr std::string_view default_text =
    "{\n  \"grants\" : [\n\n  ],\n  \"memory\" : true,\n  \"on\" : false,\n  \"version\" : 1\n}";

// A document around one grant object.
std::string with_grant(std::string_view grant) {
    // The text goes in unchecked, so callers can pass a broken grant or several joined by commas.
    // The switch is true here, unlike the default, so expected values must set it as well.
    return std::string(R"({"version":1,"on":true,"memory":true,"grants":[)") + std::string(grant) + "]}";
}

// Carries just an id, a client name and a scope list. Cases below drop or spoil parts of it to
// show what makes a document fail.
constexpr std::string_view good_grant = R"({"id":"g_1","client":{"name":"a"},"scopes":["notes"]})";

}  // namespace

// Reading is checked as well as writing, so a change to the layout must keep both in step. A text
// that failed to parse would compare unequal to the expected value.
TEST(Grants, WritesTheSortedLayoutByteForByte) {
    EXPECT_EQ(grants_to_json(full_grants), full_text);
    EXPECT_EQ(grants_to_json(AgentGrants{}), default_text);
    EXPECT_EQ(parse_agent_grants(full_text), full_grants);
    EXPECT_EQ(parse_agent_grants(default_text), AgentGrants{});
}

// Documents and what they load as (none: not a grants file).
TEST(Grants, ReadsEveryMemberByItsRule) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<AgentGrants> loads;
    };
    const AgentGrant plain{.id = "g_1", .client = {.name = "a"}, .scopes = {"notes"}};
    const AgentGrants one{.on = true, .grants = {plain}};
    // Gives a changed copy of the one-grant document, so an expected value names only what its
    // case alters.
    auto with = [&](auto change) {
        AgentGrants g = one;
        change(g);
        return g;
    };
    // The version may be any JSON number with a whole value, so 2e0 loads as 2 but 1.5 and "1"
    // fail. Null counts as absent for optional members such as signer or denied, but fails for the
    // required switch. The first of repeated keys wins and later ones are not even checked for
    // type. One bad grant or denied entry rejects the whole document instead of being skipped.
    const std::vector<Case> cases = {
        {"plain", with_grant(good_grant), one},
        {"version 1.0", R"({"version":1.0,"on":false,"memory":true,"grants":[]})", AgentGrants{}},
        {"version 2e0", R"({"version":2e0,"on":false,"memory":true,"grants":[]})", AgentGrants{.version = 2}},
        {"version as text", R"({"version":"1","on":false,"memory":true,"grants":[]})", std::nullopt},
        {"version 1.5", R"({"version":1.5,"on":false,"memory":true,"grants":[]})", std::nullopt},
        {"no memory", R"({"version":1,"on":false,"grants":[]})", std::nullopt},
        {"on null", R"({"version":1,"on":null,"memory":true,"grants":[]})", std::nullopt},
        {"no grants", R"({"version":1,"on":false,"memory":true})", std::nullopt},
        {"first of repeated keys", R"({"version":1,"version":"x","on":true,"on":1,"memory":true,"grants":[]})",
         AgentGrants{.on = true}},
        {"unknown keys", R"({"version":1,"on":false,"memory":true,"grants":[],"extra":{"x":[1]}})", AgentGrants{}},
        {"not an object", "[]", std::nullopt},
        {"trailing text", std::string(default_text) + "x", std::nullopt},
        {"one grant without scopes", with_grant(std::string(good_grant) + R"(,{"id":"g_2","client":{"name":"b"}})"),
         std::nullopt},
        {"scope not a text", with_grant(R"({"id":"g_1","client":{"name":"a"},"scopes":["notes",1]})"), std::nullopt},
        {"client without name", with_grant(R"({"id":"g_1","client":{},"scopes":[]})"), std::nullopt},
        {"open_app yes", with_grant(R"({"id":"g_1","client":{"name":"a"},"scopes":["notes"],"open_app":"yes"})"),
         std::nullopt},
        {"open_app null", with_grant(R"({"id":"g_1","client":{"name":"a"},"scopes":["notes"],"open_app":null})"), one},
        {"signer null", with_grant(R"({"id":"g_1","client":{"name":"a","signer":null},"scopes":["notes"]})"), one},
        {"signer a number", with_grant(R"({"id":"g_1","client":{"name":"a","signer":1},"scopes":["notes"]})"),
         std::nullopt},
        {"times", with_grant(R"({"id":"g_1","client":{"name":"a"},"scopes":["notes"],
            "since":"2024-02-29T12:00:00Z","expires":"2024-02-29T13:00:00+01:00","created":null})"),
         with([](AgentGrants& g) {
             // Both texts name the same instant: 13:00 at an offset of +01:00 is 12:00 UTC. The
             // null created leaves that member unset.
             g.grants[0].since = feb29_noon;
             g.grants[0].expires = feb29_noon;
         })},
        {"time with a fraction",
         with_grant(R"({"id":"g_1","client":{"name":"a"},"scopes":["notes"],"since":"2024-02-29T12:00:00.5Z"})"),
         std::nullopt},
        {"time a number", with_grant(R"({"id":"g_1","client":{"name":"a"},"scopes":["notes"],"since":0})"),
         std::nullopt},
        {"paused", R"({"version":1,"on":false,"memory":true,"grants":[],"paused_until":"2024-02-29T12:00:00Z"})",
         AgentGrants{.paused_until = feb29_noon}},
        {"denied null", R"({"version":1,"on":false,"memory":true,"grants":[],"denied":null})", AgentGrants{}},
        {"denied empty", R"({"version":1,"on":false,"memory":true,"grants":[],"denied":[]})",
         AgentGrants{.denied = std::vector<DeniedAgent>{}}},
        {"denied entries",
         R"({"version":1,"on":false,"memory":true,"grants":[],"denied":[{"team":null},{"identifier":"x"}]})",
         AgentGrants{.denied = std::vector<DeniedAgent>{{}, {.identifier = "x"}}}},
        {"denied not objects", R"({"version":1,"on":false,"memory":true,"grants":[],"denied":["x"]})", std::nullopt},
        {"denied team a number", R"({"version":1,"on":false,"memory":true,"grants":[],"denied":[{"team":2}]})",
         std::nullopt},
        {"not UTF-8", "{\"version\":1,\"on\":false,\"memory\":true,\"grants\":[],\"x\":\"\xFF\"}", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_agent_grants(c.text), c.loads) << c.name;
}

// A null list loads as no list and its key disappears on writing, while an empty list is kept and
// written as an empty array. Merging the two would change a user's file on a plain load and save.
TEST(Grants, AbsentAndEmptyDeniedListsStayApart) {
    const auto absent = parse_agent_grants(R"({"version":1,"on":false,"memory":true,"grants":[],"denied":null})");
    ASSERT_TRUE(absent);
    EXPECT_EQ(grants_to_json(*absent).find("denied"), std::string::npos);
    const auto empty = parse_agent_grants(R"({"version":1,"on":false,"memory":true,"grants":[],"denied":[]})");
    ASSERT_TRUE(empty);
    EXPECT_NE(grants_to_json(*empty).find("\"denied\" : [\n\n  ]"), std::string::npos);
}

TEST(Grants, TimeTexts) {
    struct Case {
        std::string text;
        std::optional<double> seconds;
    };
    // An offset is subtracted from the clock time: 13:30 at +01:30 and 10:30 at -01:30 are both
    // noon UTC. Year 0 is accepted and gives a negative count. Refused are a missing zone, a space
    // in place of the T, hour 24, text after the zone and 29 February in a year that is not a leap
    // year.
    const std::vector<Case> cases = {
        {"2024-02-29T12:00:00Z", feb29_noon},
        {"2024-02-29t12:00:00z", feb29_noon},
        {"2024-02-29T13:30:00+01:30", feb29_noon},
        {"2024-02-29T10:30:00-01:30", feb29_noon},
        {"0000-01-01T00:00:00Z", -62167219200.0},
        {"2024-02-29T12:00:00.5+01:00", std::nullopt},  // no fractions anywhere in the support folder
        {"2023-02-29T12:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-01 00:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00Zx", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_rfc3339_seconds(c.text), c.seconds) << c.text;

    EXPECT_EQ(rfc3339_text(feb29_noon), "2024-02-29T12:00:00Z");
    // Fractions are dropped, not rounded: 0.9996 past noon stays at 12:00:00, and 0.4 before noon
    // is 11:59:59. Written texts must have no fraction because the parser refuses one.
    EXPECT_EQ(rfc3339_text(feb29_noon + 0.9996), "2024-02-29T12:00:00Z");
    EXPECT_EQ(rfc3339_text(feb29_noon - 0.4), "2024-02-29T11:59:59Z");
    EXPECT_EQ(rfc3339_text(0.0), "1970-01-01T00:00:00Z");
}

TEST(Grants, KeyAndIdTexts) {
    struct Case {
        std::string bytes;
        std::string base32;
    };
    // RFC 4648's vectors, lowercase and without padding.
    const std::vector<Case> cases = {
        {"", ""},
        {"f", "my"},
        {"fo", "mzxq"},
        {"foo", "mzxw6"},
        {"foob", "mzxw6yq"},
        {"fooba", "mzxw6ytb"},
        {"foobar", "mzxw6ytboi"},
        {"\xFF\xFF\xFF\xFF\xFF", "77777777"},
    };
    // Each letter stands for five bits, with the last group filled up by zeros. "f" is 01100110,
    // which splits into 01100 (12, m) and 11000 (24, y). Five 0xFF bytes are eight groups of 31,
    // each written as 7.
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(base32_lower(bytes), c.base32) << c.bytes;
    }
    // 32 bytes are 256 bits; 51 letters carry 255 of them and a 52nd carries the last.
    EXPECT_EQ(base32_lower(counting_bytes()).size(), 52u);

    EXPECT_EQ(agent_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Inputs of all ones and all zeros show that the version and variant bits are forced both
    // ways: the seventh byte becomes 4F or 40 and the ninth BF or 80, while the other bits pass
    // through.
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    EXPECT_EQ(uuid_text_from_bytes(ones), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
    EXPECT_EQ(uuid_text_from_bytes(std::array<std::uint8_t, 16>{}), "00000000-0000-4000-8000-000000000000");
}

TEST(Grants, MakesAGrantFromItsDraws) {
    struct Case {
        QuoteScope quotes;
        std::vector<std::string> scopes;
    };
    const std::vector<Case> cases = {
        {QuoteScope::without_quotes, {"meetings", "notes", "people", "commitments"}},
        {QuoteScope::with_quotes, {"meetings", "notes", "people", "commitments", "quotes"}},
    };
    for (const Case& c : cases) {
        const NewGrant request{.name = "Claude", .quotes = c.quotes, .expires = feb29_noon};
        // Key bytes, id seed and time are all passed in, so the result is fully determined and can
        // be compared as a whole.
        const CreatedGrant made = make_agent_grant(request, counting_bytes(), "seed", feb29_noon - 5);
        // The prefix of 3 characters and the 52 base32 letters make 55.
        EXPECT_EQ(made.key, "vo_" + base32_lower(counting_bytes()));
        EXPECT_EQ(made.key.size(), 55u);
        // The id takes the first 8 hex digits of the seed's digest, not of the key's, so it
        // reveals nothing about the key. The stored digest covers the whole key, prefix included.
        // open_app is an explicit false, which differs from leaving it unset.
        const AgentGrant want{
            .id = "g_" + agent_sha256_hex("seed").substr(0, 8),
            .client = {.name = "Claude"},
            .token_sha256 = agent_sha256_hex(made.key),
            .scopes = c.scopes,
            .expires = feb29_noon,
            .open_app = false,
            .created = feb29_noon - 5,
        };
        EXPECT_EQ(made.grant, want);
        EXPECT_TRUE(agent_key_matches(made.grant, made.key));
    }
}

TEST(Grants, KeysMatchOnlyTheirOwnDigest) {
    const CreatedGrant made = make_agent_grant({.name = "a"}, counting_bytes(), "s", 0);
    std::string other = made.key;
    // Picks a letter that surely differs from the present one; writing a fixed 'a' would leave a
    // key that already ends in 'a' unchanged. This key ends in q: its one remaining bit is 1,
    // filled up to 10000, which is 16.
    other.back() = other.back() == 'a' ? 'b' : 'a';
    struct Case {
        std::string name;
        std::optional<std::string> digest;
        std::string key;
        bool matches;
    };
    // A grant without a digest matches no key, and a malformed digest gives false instead of an
    // error. The 64 z's have the right length but are not hex; the 62 characters are hex but a
    // byte short.
    const std::vector<Case> cases = {
        {"own key", made.grant.token_sha256, made.key, true},
        {"one character off", made.grant.token_sha256, other, false},
        {"empty key", made.grant.token_sha256, "", false},
        {"no digest", std::nullopt, made.key, false},
        {"digest not hexadecimal", std::string(64, 'z'), made.key, false},
        {"digest too short", made.grant.token_sha256->substr(0, 62), made.key, false},
    };
    for (const Case& c : cases) {
        AgentGrant grant = made.grant;
        grant.token_sha256 = c.digest;
        EXPECT_EQ(agent_key_matches(grant, c.key), c.matches) << c.name;
    }
}

TEST(GrantsFile, SavesPrivatelyAndLoadsBack) {
    testkit::TempDir dir;
    const fs::path support = dir / "Vobi";
    EXPECT_EQ(load_agent_grants(support), AgentGrants{});  // no file: defaults, nothing written
    EXPECT_FALSE(fs::exists(support));

    // The save has to create both the support folder and the agents folder in it, since the check
    // just above found neither.
    ASSERT_TRUE(save_agent_grants(support, full_grants));
    EXPECT_EQ(testkit::read_file(grants_path(support)), full_text);
    EXPECT_EQ(mode_of(support), 0700u);
    EXPECT_EQ(mode_of(support / "agents"), 0700u);
    EXPECT_EQ(mode_of(grants_path(support)), 0600u);
    // The temporary that the save writes through must be gone once it succeeds.
    EXPECT_EQ(names_in(support / "agents"), std::set<std::string>{"grants.json"});
    EXPECT_EQ(read_agent_grants(support), full_grants);

    // An existing support folder open to others is closed on save.
    fs::permissions(support, fs::perms::all);
    ASSERT_TRUE(save_agent_grants(support, AgentGrants{}));
    EXPECT_EQ(mode_of(support), 0700u);
    EXPECT_EQ(testkit::read_file(grants_path(support)), default_text);
}

// A save killed halfway (here by the file-size limit, the way a full disk
// stops a writer) leaves its temporary file; once its writer is gone and
// the file has stood long enough, the next save removes it.
TEST(GrantsFile, TheTemporaryOfASaveKilledHalfwayGoesWithALaterSave) {
    testkit::TempDir dir;
    const fs::path support = dir / "Vobi";
    ASSERT_TRUE(save_agent_grants(support, AgentGrants{}));
    // The save runs in a child process because the signal that stops it ends the whole process,
    // which would otherwise be the test runner.
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // SIGXFSZ dumps core by default; a zero limit keeps a core file from being left behind.
        const rlimit no_core{0, 0};
        // Sixteen bytes are far fewer than the full document, so the write is cut off after the
        // temporary exists but before it is complete.
        const rlimit tiny{16, 16};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::setrlimit(RLIMIT_FSIZE, &tiny);
        (void)save_agent_grants(support, full_grants);
        ::_exit(0);  // not reached: the write past the limit ends it
    }
    int status = 0;
    // Waiting also reaps the child. Until then its process id would still exist as a zombie, and a
    // check for a living writer could find it.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    std::set<std::string> left = names_in(support / "agents");
    left.erase("grants.json");
    ASSERT_EQ(left.size(), 1u) << "the killed save left no temporary";
    const fs::path leftover = support / "agents" / *left.begin();
    // The temporary's name contains the writer's process id, which ties the file to the process
    // that made it.
    EXPECT_NE(leftover.filename().string().find(std::to_string(writer)), std::string::npos) << leftover;
    // The killed save never touched the real file: new content reaches grants.json only after the
    // temporary has been fully written.
    EXPECT_EQ(testkit::read_file(grants_path(support)), default_text);

    // Fresh, it may still be being written: it stays.
    ASSERT_TRUE(save_agent_grants(support, AgentGrants{}));
    EXPECT_TRUE(fs::exists(leftover));
    // Sets the file's age back by an hour instead of waiting. The writer was already gone at the
    // previous save, so age is the only thing that changes between staying and being removed.
    fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_TRUE(save_agent_grants(support, full_grants));
    EXPECT_EQ(names_in(support / "agents"), std::set<std::string>{"grants.json"});
}

TEST(GrantsFile, CreatesGrantsWithFreshKeys) {
    testkit::TempDir dir;
    const fs::path support = dir.path();
    // Both grants get the same name and time, so the differences checked below come from the fresh
    // draws alone.
    auto first = create_agent_grant(support, {.name = "Claude", .quotes = QuoteScope::with_quotes}, feb29_noon);
    ASSERT_TRUE(first) << first.error().message();
    auto second = create_agent_grant(support, {.name = "Claude"}, feb29_noon);
    ASSERT_TRUE(second) << second.error().message();

    for (const CreatedGrant* made : {&*first, &*second}) {
        EXPECT_TRUE(made->key.starts_with(agent_key_prefix));
        EXPECT_EQ(made->key.size(), 55u);
        EXPECT_EQ(made->grant.id.size(), 10u);
        // The search starts at index 2 to skip "g_", whose characters are not hex digits. The
        // remaining 8 make up the length of 10.
        EXPECT_EQ(made->grant.id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << made->grant.id;
        EXPECT_TRUE(agent_key_matches(made->grant, made->key));
    }
    EXPECT_NE(first->key, second->key);
    EXPECT_NE(first->grant.id, second->grant.id);
    EXPECT_FALSE(agent_key_matches(first->grant, second->key));

    const std::string text = testkit::read_file(grants_path(support));
    EXPECT_EQ(text.find(first->key), std::string::npos);  // only digests are stored
    EXPECT_EQ(text.find(second->key), std::string::npos);
    const auto loaded = read_agent_grants(support);
    ASSERT_TRUE(loaded);
    // Must stop the test on failure, because the lines below index both entries. New grants are
    // appended, so they are stored in order of creation.
    ASSERT_EQ(loaded->grants.size(), 2u);
    EXPECT_EQ(loaded->grants[0], first->grant);
    EXPECT_EQ(loaded->grants[1], second->grant);
    EXPECT_EQ(loaded->grants[0].scopes.size(), 5u);
    EXPECT_EQ(loaded->grants[1].scopes.size(), 4u);
}

// Whatever is refused leaves grants.json as it was, byte for byte.
TEST(GrantsFile, RefusalsLeaveTheFileAlone) {
    struct Case {
        std::string name;
        std::optional<std::string> file;  // grants.json before (none: no file)
        NewGrant request;
        std::string message;
    };
    // The requested name is compared with the identifier of a denied entry, not with its team.
    // Only "Evil" is therefore refused by this list.
    const std::string denied_file =
        R"({"version":1,"on":true,"memory":true,"grants":[],"denied":[{"team":"Claude"},{"identifier":"Evil"}]})";
    // A name of blanks counts as empty, and 0xFF can occur nowhere in UTF-8. An expiry of 1e12
    // seconds lies beyond the year 33000, which a four-digit year cannot hold; its message names a
    // grant id, so that refusal comes after the grant has been made.
    const std::vector<Case> cases = {
        {"does not parse", "{\"version\":1,", {.name = "Claude"}, "is not a valid grants file"},
        {"a grant is invalid",
         with_grant(std::string(good_grant) + R"(,{"id":"g_2"})"),
         {.name = "Claude"},
         "is not a valid grants file"},
        {"denied", denied_file, {.name = "Evil"}, "the agent \"Evil\" is on the denied list"},
        {"empty name", std::nullopt, {.name = " \t"}, "is empty or not UTF-8"},
        {"name not UTF-8", std::nullopt, {.name = "a\xFF"}, "is empty or not UTF-8"},
        {"expiry beyond year 9999", std::nullopt, {.name = "Claude", .expires = 1e12}, "the time expires of grant g_"},
    };
    for (const Case& c : cases) {
        testkit::TempDir dir;
        if (c.file) {
            fs::create_directories(dir / "agents");
            testkit::write_file(grants_path(dir.path()), *c.file);
        }
        // Each case has its own folder, so a file left by one cannot affect the next.
        auto made = create_agent_grant(dir.path(), c.request, feb29_noon);
        ASSERT_FALSE(made) << c.name;
        EXPECT_TRUE(made.error().message().starts_with("vobi-core: agents: ")) << made.error().message();
        EXPECT_NE(made.error().message().find(c.message), std::string::npos)
            << c.name << ": " << made.error().message();
        if (c.file) {
            EXPECT_EQ(testkit::read_file(grants_path(dir.path())), *c.file) << c.name;
            EXPECT_EQ(names_in(dir / "agents"), std::set<std::string>{"grants.json"}) << c.name;
        } else {
            // Where no file existed, a refusal must not create one, not even one holding the
            // defaults.
            EXPECT_FALSE(fs::exists(grants_path(dir.path()))) << c.name;
        }
    }
}

TEST(GrantsFile, ADeniedTeamDoesNotStopAName) {
    testkit::TempDir dir;
    fs::create_directories(dir / "agents");
    testkit::write_file(grants_path(dir.path()),
                        R"({"version":1,"on":true,"memory":true,"grants":[],"denied":[{"team":"Claude"}]})");
    // The same name that a denied identifier would stop goes through when only a team carries it.
    EXPECT_TRUE(create_agent_grant(dir.path(), {.name = "Claude"}, feb29_noon));
}

TEST(GrantsFile, AFileThatDoesNotReadIsReplacedOnlyWhenAsked) {
    testkit::TempDir dir;
    const fs::path support = dir.path();
    fs::create_directories(support / "agents");
    // Well-formed JSON whose one grant has no client and no scopes, so it fails by the grants
    // rules and not by syntax.
    const std::string broken = R"({"version":1,"on":true,"memory":true,"grants":[{"id":"g_1"}]})";
    testkit::write_file(grants_path(support), broken);

    EXPECT_EQ(load_agent_grants(support), AgentGrants{});  // shown as the defaults
    // Unlike the load above, which hides the problem behind defaults, this read reports it, so a
    // caller can tell a broken file from a missing one.
    auto read = read_agent_grants(support);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is<grants_error::Invalid>());

    // Refusing is the default. Otherwise a program that loaded the defaults from a broken file and
    // saved them would wipe out the user's grants.
    auto refused = save_agent_grants(support, AgentGrants{.on = true});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<grants_error::Invalid>());
    EXPECT_EQ(testkit::read_file(grants_path(support)), broken);

    ASSERT_TRUE(save_agent_grants(support, AgentGrants{.on = true}, {.unreadable = UnreadableGrants::set_aside}));
    EXPECT_EQ(read_agent_grants(support), AgentGrants{.on = true});
    // The old bytes are kept under a second name, and that copy is closed to other users just like
    // the real file.
    EXPECT_EQ(testkit::read_file(support / "agents" / "grants.json.unreadable"), broken);
    EXPECT_EQ(mode_of(support / "agents" / "grants.json.unreadable"), 0600u);
}

TEST(GrantsFile, AFileThatCannotBeReadIsAnError) {
    testkit::TempDir dir;
    // The inner folder keeps the one named grants.json from being empty, so it can be neither read
    // as a file nor replaced by a plain rename.
    fs::create_directories(grants_path(dir.path()) / "inside");  // a folder where the file should be
    auto read = read_agent_grants(dir.path());
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is<grants_error::Unreadable>());
    EXPECT_NE(read.error().message().find("cannot read"), std::string::npos) << read.error().message();
    // Setting aside is for content that was read but is not valid. When reading itself fails, both
    // choices give an error and the folder stays in place.
    for (UnreadableGrants how : {UnreadableGrants::refuse, UnreadableGrants::set_aside}) {
        EXPECT_FALSE(save_agent_grants(dir.path(), AgentGrants{}, {.unreadable = how}));
    }
    EXPECT_TRUE(fs::is_directory(grants_path(dir.path()) / "inside"));
}
