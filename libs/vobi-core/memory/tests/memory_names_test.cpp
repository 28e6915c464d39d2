#include "vobi-core/memory/memory_names.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "vobi-core/memory/memory_people.hpp"

namespace {

using namespace vobi;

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
    EXPECT_NE(fresh.salt, load_forgotten(support).salt);  // not written until saved
    EXPECT_FALSE(is_name_forgotten(fresh, ""));

    Forgotten f = fresh;
    forget_name(f, "Ana Lima");
    forget_name(f, "ana  lima");
    EXPECT_EQ(f.names.size(), 1U);
    f.names.push_back("other:" + salted_name_hash("other", "Bo"));
    save_forgotten(support, f);
    EXPECT_EQ(testkit::read_file(forgotten_path(support)),
              "{\"salt\":\"" + f.salt + "\",\"names\":[\"" + f.names[0] + "\",\"" + f.names[1] + "\"]}");
    const Forgotten back = load_forgotten(support);
    EXPECT_EQ(back, f);
    EXPECT_TRUE(is_name_forgotten(back, "ANA LIMA"));
    EXPECT_TRUE(is_name_forgotten(back, "bo"));
    EXPECT_FALSE(is_name_forgotten(back, "Cy"));
    EXPECT_TRUE(forgotten_name_filter(back)("\u00C1na Lima"));

    testkit::write_file(forgotten_path(support), R"({"salt":"x","extra":1})");
    EXPECT_TRUE(load_forgotten(support).names.empty());
    EXPECT_NE(load_forgotten(support).salt, "x");
    testkit::write_file(forgotten_path(support), R"({"salt":"x","names":[],"extra":1})");
    EXPECT_EQ(load_forgotten(support).salt, "x");
}

TEST(Forgotten, EraseLeavesPeopleAlone) {
    testkit::TempDir dir;
    const auto support = dir / "s";
    Forgotten f = load_forgotten(support);
    forget_name(f, "Ana");
    save_forgotten(support, f);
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
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(support / "memory")));
    EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / "keep"));
}

}  // namespace
