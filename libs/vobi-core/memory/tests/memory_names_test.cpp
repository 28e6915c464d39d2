/*
 * Checks the record of forgotten names: a salt plus salted hashes, kept as JSON in the memory
 * folder under a support folder. A name is folded, joined to the salt and hashed, so a lookup
 * repeats that work and compares hashes. The tests take a record through load, forget_name, save
 * and load again, then do the same over damaged, missing and unreadable files. Loading writes no
 * record, so a fresh salt lasts only once it is saved, and a save looks at both the salt and the
 * file already on disk before it replaces anything. Each test works in its own temporary folder.
 */
#include "vobi-core/memory/memory_names.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "vobi-core/memory/memory_people.hpp"

#include "../src/memory_names_detail.hpp"

namespace {

using namespace vobi;

// Folding drops accents and case, trims the ends and joins runs of spaces, so both spellings here
// hash as the same text. The salt goes straight in front of the folded name with no separator,
// which is what the "ab" plus "c" example pins down. Changing either step would stop hashes
// already saved from matching.
TEST(SaltedNameHash, FoldsAndSalts) {
    const std::string h = salted_name_hash("s1", "Zo\u00EB Smith");
    EXPECT_EQ(h.size(), 64U);
    EXPECT_EQ(h, salted_name_hash("s1", " zoe   SMITH "));
    EXPECT_NE(h, salted_name_hash("s2", "Zoe Smith"));
    // SHA-256("abc"): salt "ab" then the folded name "c".
    EXPECT_EQ(salted_name_hash("ab", "C"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Forgotten, LoadSaveAndMatch) {
    testkit::TempDir dir;
    const auto support = dir / "s";
    const Forgotten fresh = load_forgotten(support);
    EXPECT_EQ(fresh.salt.size(), 32U);
    EXPECT_TRUE(fresh.names.empty());
    // Each load without a file draws a new random salt. A caller must therefore keep and save the
    // record it loaded, since hashes made under one fresh salt mean nothing under the next.
    EXPECT_NE(fresh.salt, load_forgotten(support).salt);  // not written until saved
    EXPECT_FALSE(is_name_forgotten(fresh, ""));

    Forgotten f = fresh;
    // Both spellings fold to the same name, so the second call finds the hash present and adds
    // nothing.
    forget_name(f, "Ana Lima");
    forget_name(f, "ana  lima");
    EXPECT_EQ(f.names.size(), 1U);
    // An entry may carry its own salt in front of a colon. It is then matched under that salt
    // instead of the record's, which is why "bo" is found below although f.salt never hashed it.
    f.names.push_back("other:" + salted_name_hash("other", "Bo"));
    ASSERT_TRUE(save_forgotten(support, f));
    EXPECT_EQ(testkit::read_file(forgotten_path(support)),
              "{\"salt\":\"" + f.salt + "\",\"names\":[\"" + f.names[0] + "\",\"" + f.names[1] + "\"]}");
    const Forgotten back = load_forgotten(support);
    EXPECT_EQ(back, f);
    EXPECT_TRUE(is_name_forgotten(back, "ANA LIMA"));
    EXPECT_TRUE(is_name_forgotten(back, "bo"));
    EXPECT_FALSE(is_name_forgotten(back, "Cy"));
    EXPECT_TRUE(forgotten_name_filter(back)("\u00C1na Lima"));

    // Without names the text cannot be read as a record, so the load falls back to a fresh one and
    // the salt "x" is dropped too. With names present, the unknown key is ignored and "x" is kept:
    // reading does not ask for the 32 hex digits that saving does.
    testkit::write_file(forgotten_path(support), R"({"salt":"x","extra":1})");
    EXPECT_TRUE(load_forgotten(support).names.empty());
    EXPECT_NE(load_forgotten(support).salt, "x");
    testkit::write_file(forgotten_path(support), R"({"salt":"x","names":[],"extra":1})");
    EXPECT_EQ(load_forgotten(support).salt, "x");
}

// The reader takes an object with its keys in any order, or an array of exactly salt then names.
// Unknown object keys are skipped, but a repeated key or a third array element is an error.
TEST(Forgotten, ReaderFormsAndTexts) {
    struct Case {
        const char* text;
        std::optional<Forgotten> want;
        const char* error = "";
    };
    // Messages are compared in full, position included. In the third-from-last kind of fault, the
    // array with an extra element, the 3 is the ninth character, hence column 9; for the missing
    // salt, column 12 is the closing brace.
    const Case cases[] = {
        {R"({"names":["h1","s2:h2"],"salt":"s1","extra":[1]})", Forgotten{.salt = "s1", .names = {"h1", "s2:h2"}}},
        {R"(["s1",["h1"]])", Forgotten{.salt = "s1", .names = {"h1"}}},
        {R"(["s1"])", std::nullopt, "invalid length 1, expected struct Forgotten with 2 elements at line 1 column 1"},
        {R"([])", std::nullopt, "invalid length 0, expected struct Forgotten with 2 elements at line 1 column 1"},
        {R"({"names":[]})", std::nullopt, "missing field `salt` at line 1 column 12"},
        {R"({"salt":"s","names":[1]})", std::nullopt,
         "invalid type: integer `1`, expected a string at line 1 column 22"},
        {R"({"salt":"s","names":"h"})", std::nullopt,
         "invalid type: string \"h\", expected a sequence at line 1 column 21"},
        {R"({"salt":"s","salt":"t","names":[]})", std::nullopt, "duplicate field `salt` at line 1 column 20"},
        {R"(["s",[],3])", std::nullopt, "trailing characters at line 1 column 9"},
        {R"("s")", std::nullopt, "invalid type: string \"s\", expected struct Forgotten at line 1 column 1"},
    };
    for (const Case& c : cases) {
        auto got = read_forgotten(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().message;
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().message, c.error) << c.text;
        }
    }
}

// Lists the copies set aside in the memory folder. Passing the error code makes a folder that
// cannot be opened give an empty list instead of an exception.
std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& support) {
    std::vector<std::filesystem::path> copies;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(memory_dir(support), ec))
        if (e.path().filename().string().starts_with("forgotten.damaged-")) copies.push_back(e.path());
    return copies;
}

// Read as "nobody forgotten", a damaged file would bring the forgotten people
// back, and the next save would lose them for good.
TEST(Forgotten, ADamagedFileIsKeptAsideAndNeverReplaced) {
    struct Case {
        const char* what;
        std::string text;
        const char* problem;  // part of the logged reason
    };
    testkit::TempDir dir;
    Forgotten good = load_forgotten(dir / "fresh");
    forget_name(good, "Ana Lima");
    const std::string whole = forgotten_json_text(good);
    // The saved text ends in a quote, a bracket and a brace. Cutting three characters leaves the
    // last hash without its closing quote, so the parser meets the end of input inside a string.
    const Case cases[] = {
        {"cut short, as by a full disk", whole.substr(0, whole.size() - 3), "EOF"},
        {"not JSON", "\x01garbage", ""},
        {"names missing", R"({"salt":")" + good.salt + R"("})", "names"},
        {"names not texts", R"({"salt":")" + good.salt + R"(","names":[1]})", ""},
    };
    for (const Case& c : cases) {
        const auto support = dir / c.what;
        // A proper save comes first, so the damaged text takes the place of a real record in an
        // existing folder.
        ASSERT_TRUE(save_forgotten(support, good)) << c.what;
        testkit::write_file(forgotten_path(support), c.text);

        const ForgottenLoad load = load_forgotten_checked(support);
        EXPECT_EQ(load.state, ForgottenFileState::damaged) << c.what;
        EXPECT_TRUE(load.forgotten.names.empty()) << c.what;
        EXPECT_NE(load.problem.find(c.problem), std::string::npos) << c.what << ": " << load.problem;
        // The checked load reports damage through its state and still hands back an empty record,
        // while this one returns an error, so its caller cannot mistake damage for an empty list.
        auto trusted = load_forgotten_trusted(support);
        ASSERT_FALSE(trusted) << c.what;
        EXPECT_TRUE(trusted.error().message.starts_with("vobi-core: memory/forgotten.json could not be read"))
            << trusted.error().message;

        // A caller that forgets somebody over what it loaded is refused.
        Forgotten over = load_forgotten(support);
        // The record loaded over a damaged file has a fresh, valid salt, so the refusal below
        // comes from the file on disk and not from the salt check.
        forget_name(over, "Bo");
        auto saved = save_forgotten(support, over);
        ASSERT_FALSE(saved) << c.what;
        EXPECT_TRUE(saved.error().message.ends_with("; not replaced")) << saved.error().message;
        EXPECT_EQ(testkit::read_file(forgotten_path(support)), c.text) << c.what;

        // Three loads and one refused save have met the damaged file by now, yet one copy exists.
        const auto copies = damaged_copies(support);  // the same bytes are kept once
        ASSERT_EQ(copies.size(), 1U) << c.what;
        EXPECT_EQ(testkit::read_file(copies[0]), c.text) << c.what;
        const std::string log = testkit::read_file(support / "vobi.log");
        EXPECT_NE(log.find(" forgotten names copy=" + copies[0].filename().string()), std::string::npos) << log;
        EXPECT_EQ(log.find("saved=yes"), std::string::npos) << log;

        // Starting over on purpose replaces the file; the copy stays.
        ASSERT_TRUE(save_forgotten(support, over, ForgottenSave::replace_damaged)) << c.what;
        EXPECT_EQ(load_forgotten(support), over) << c.what;
        EXPECT_EQ(testkit::read_file(copies[0]), c.text) << c.what;
        EXPECT_NE(testkit::read_file(support / "vobi.log").find("saved=yes"), std::string::npos) << c.what;
    }

    // A folder where the file should be cannot be read either.
    const auto support = dir / "folder";
    // The record in good has a proper salt, so only the folder standing at the file's path can
    // make this save fail.
    std::filesystem::create_directories(forgotten_path(support));
    EXPECT_EQ(load_forgotten_checked(support).state, ForgottenFileState::damaged);
    EXPECT_FALSE(load_forgotten_trusted(support));
    EXPECT_FALSE(save_forgotten(support, good));
    EXPECT_TRUE(std::filesystem::is_directory(forgotten_path(support)));

    // No file at all is nobody forgotten.
    const ForgottenLoad missing = load_forgotten_checked(dir / "none");
    EXPECT_EQ(missing.state, ForgottenFileState::missing);
    auto fresh = load_forgotten_trusted(dir / "none");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->names.empty());
    // Neither load may create the support folder.
    EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

TEST(Forgotten, OnlyAProperSaltIsSaved) {
    testkit::TempDir dir;
    const std::string ana_hash = salted_name_hash("x", "Ana");
    const std::string hex = "00112233445566778899aabbccddeeff";
    struct Case {
        const char* what;
        std::string salt;
        bool saved;
    };
    // A salt must be exactly 32 characters from 0-9 and a-f. The identifier piece fails on length,
    // being 16 characters, and also holds dashes.
    const Case cases[] = {
        {"32 lower-case hex digits", hex, true},
        {"empty", "", false},
        {"the start of an identifier", new_uuid().substr(0, 16), false},
        {"upper case", "00112233445566778899AABBCCDDEEFF", false},
        {"one digit short", hex.substr(1), false},
        {"one digit more", hex + "0", false},
        {"not hex", "00112233445566778899aabbccddeefg", false},
    };
    for (const Case& c : cases) {
        const auto support = dir / c.what;
        EXPECT_EQ(valid_forgotten_salt(c.salt), c.saved) << c.what;
        auto saved = save_forgotten(support, Forgotten{c.salt, {ana_hash}});
        EXPECT_EQ(saved.has_value(), c.saved) << c.what;
        // The salt is checked before any folder is made, so a refused save leaves no trace.
        EXPECT_EQ(std::filesystem::exists(support), c.saved) << c.what;  // nothing at all is written
    }

    // Without random bytes a fresh record has no salt to stand in, so that
    // no save can make it permanent.
    const Forgotten stuck = memory_detail::fresh_forgotten([](std::span<unsigned char>) { return false; });
    EXPECT_EQ(stuck, Forgotten{});
    EXPECT_FALSE(save_forgotten(dir / "stuck", stuck));
    EXPECT_FALSE(std::filesystem::exists(dir / "stuck"));
    const Forgotten counted = memory_detail::fresh_forgotten([](std::span<unsigned char> out) {
        // Byte k becomes k times 17: 0 gives 00, 1 gives 11, and 15 gives 255, or ff. Sixteen such
        // bytes written as two digits each make the 32 digits in hex.
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<unsigned char>(k * 17);
        return true;
    });
    EXPECT_EQ(counted.salt, hex);
    EXPECT_TRUE(valid_forgotten_salt(load_forgotten(dir / "new").salt));
}

// The people file lies outside the memory folder, so erasing that folder loses the forgotten names
// and their salt but no person.
TEST(Forgotten, EraseLeavesPeopleAlone) {
    testkit::TempDir dir;
    const auto support = dir / "s";
    Forgotten f = load_forgotten(support);
    forget_name(f, "Ana");
    ASSERT_TRUE(save_forgotten(support, f));
    Person p;
    p.id = "A";
    p.name = "Bo";
    ASSERT_TRUE(save_people(support, {p}));
    erase_memory_folder(support);
    EXPECT_FALSE(std::filesystem::exists(support / "memory"));
    EXPECT_FALSE(is_name_forgotten(load_forgotten(support), "Ana"));
    EXPECT_EQ(load_people(support).size(), 1U);
    erase_memory_folder(support);  // nothing there: no error

    // A symbolic link named memory is removed, its target kept.
    std::filesystem::create_directories(dir / "elsewhere");
    testkit::write_file(dir / "elsewhere" / "keep", "x");
    std::filesystem::create_directory_symlink(dir / "elsewhere", support / "memory");
    erase_memory_folder(support);
    // symlink_status looks at the link itself, so a link left behind would be noticed whatever
    // became of its target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(support / "memory")));
    EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / "keep"));
}

}  // namespace
