#include "support.hpp"

#include <tarnwick-core/records.hpp>
#include <tarnwick-core/registry.hpp>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <filesystem>
#include <memory>

using namespace tarnwick;

namespace {

std::int64_t scalar(kit::sql::Database& db, const std::string& sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->step().value_or(false)) << sql;
    return stmt->column_int64(0);
}

std::string meta(kit::sql::Database& db, const std::string& key) {
    auto stmt = db.prepare("SELECT value FROM store_meta WHERE key = ?1");
    EXPECT_TRUE(stmt && stmt->bind(1, key));
    return stmt->step().value_or(false) ? stmt->column_text(0) : "<none>";
}

void raw(const std::filesystem::path& file, const std::string& sql) {
    auto db = kit::sql::Database::open(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(sql)) << sql;
}

}  // namespace

TEST(Registry, NewStoreGetsTheWholeSchema) {
    testkit::TempDir dir;
    const auto file = dir / "deep" / "root" / "registry.sqlite";
    auto reg = open_registry(file);
    ASSERT_TRUE(reg) << reg.error().message();
    EXPECT_EQ(reg->root, std::filesystem::absolute(dir / "deep" / "root"));
    EXPECT_TRUE(std::filesystem::exists(dir / "deep" / "root" / "registry.sqlite.init.lock"));
    EXPECT_EQ(scalar(reg->db, "PRAGMA user_version"), 3);
    EXPECT_EQ(scalar(reg->db,
                     "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('models', "
                     "'model_files', 'app_usage', 'access_log', 'capability_aliases', 'model_deps', "
                     "'store_meta')"),
              7);
    EXPECT_EQ(scalar(reg->db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 4);
    EXPECT_EQ(scalar(reg->db, "SELECT count(*) FROM store_meta"), 5);
    EXPECT_EQ(scalar(reg->db, "PRAGMA foreign_keys"), 1);
    auto mode = reg->db.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && mode->step().value_or(false));
    EXPECT_EQ(mode->column_text(0), "wal");
    EXPECT_EQ(meta(reg->db, "created_by_version"), "0.2.3");
}

TEST(Registry, ReopeningWritesNothingAndKeepsTheCreator) {
    testkit::TempDir dir;
    const auto file = dir / "registry.sqlite";
    ASSERT_TRUE(open_registry(file));
    raw(file,
        "UPDATE store_meta SET value = '0.1.0' WHERE key = 'created_by_version';"
        "UPDATE store_meta SET value = 'old' WHERE key = 'updated_by_version'");
    for (int i = 0; i < 3; ++i) {
        auto reg = open_registry(file);
        ASSERT_TRUE(reg);
        EXPECT_EQ(meta(reg->db, "created_by_version"), "0.1.0");
        EXPECT_EQ(meta(reg->db, "updated_by_version"), "old");  // a current store is not stamped again
    }
}

TEST(Registry, VersionTwoGainsOnlyStoreMeta) {
    testkit::TempDir dir;
    const auto file = dir / "registry.sqlite";
    raw(file,
        "CREATE TABLE models (uid TEXT PRIMARY KEY, slug TEXT NOT NULL);"
        "INSERT INTO models VALUES ('keep@1', 'keep'); PRAGMA user_version = 2;");
    auto reg = open_registry(file);
    ASSERT_TRUE(reg) << reg.error().message();
    EXPECT_EQ(scalar(reg->db, "PRAGMA user_version"), 3);
    EXPECT_EQ(scalar(reg->db, "SELECT count(*) FROM models"), 1);
    EXPECT_EQ(scalar(reg->db, "SELECT count(*) FROM sqlite_master WHERE name = 'model_files'"), 0);
    EXPECT_EQ(meta(reg->db, "schema_version"), "3");
}

TEST(Registry, IncompatibleStoresAreRefusedUnchanged) {
    testkit::TempDir dir;
    const auto file = dir / "registry.sqlite";
    ASSERT_TRUE(open_registry(file));
    raw(file, "UPDATE store_meta SET value = '2' WHERE key = 'format_version'");
    const std::string before = testkit::read_file(file);
    auto reg = open_registry(file);
    ASSERT_FALSE(reg);
    ASSERT_EQ(reg.error().kind(), StoreErrorKind::Incompatible);
    EXPECT_EQ(reg.error().as<store_error::Incompatible>().found, 2);
    EXPECT_EQ(reg.error().as<store_error::Incompatible>().supported, 1);
    EXPECT_EQ(testkit::read_file(file), before);

    raw(file, "UPDATE store_meta SET value = 'two' WHERE key = 'format_version'");
    EXPECT_TRUE(open_registry(file));  // not a number: version 1

    raw(file, "UPDATE store_meta SET value = '4' WHERE key = 'min_compatible_version'; PRAGMA user_version = 5");
    reg = open_registry(file);
    ASSERT_FALSE(reg);
    const auto& inc = reg.error().as<store_error::Incompatible>();
    EXPECT_EQ(std::tuple(inc.found, inc.minimum, inc.supported), std::tuple(5, 4, 3));
    raw(file, "UPDATE store_meta SET value = '+3' WHERE key = 'min_compatible_version'");
    EXPECT_TRUE(open_registry(file));
}

TEST(Registry, NotADatabase) {
    testkit::TempDir dir;
    testkit::write_file(dir / "registry.sqlite", std::string(4096, 'x'));
    auto reg = open_registry(dir / "registry.sqlite");
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().kind(), StoreErrorKind::Sqlite);
    EXPECT_EQ(std::filesystem::file_size(dir / "registry.sqlite.init.lock"), 0u);
}

TEST(Registry, ProcessesOpeningANewStoreAtOnce) {
    testkit::TempDir dir;
    std::vector<std::unique_ptr<support::Child>> children;
    for (int i = 0; i < 6; ++i) {
        children.push_back(
            std::make_unique<support::Child>(std::vector<std::string>{support::helper(), "open", dir.path().string()}));
    }
    for (auto& child : children) EXPECT_EQ(child->line(), "ok 3");
    for (auto& child : children) EXPECT_EQ(child->wait(), 0);
    auto reg = open_registry(dir / "registry.sqlite");
    ASSERT_TRUE(reg);
    EXPECT_EQ(scalar(reg->db, "SELECT count(*) FROM store_meta"), 5);
}

TEST(Registry, StoreMetaIntParsing) {
    testkit::TempDir dir;
    auto reg = open_registry(dir / "registry.sqlite");
    ASSERT_TRUE(reg);
    for (auto [value, expected] :
         std::vector<std::pair<std::string, std::optional<std::int64_t>>>{{"-7", -7},
                                                                          {"+12", 12},
                                                                          {"1x", std::nullopt},
                                                                          {"", std::nullopt},
                                                                          {"99999999999999999999", std::nullopt},
                                                                          {"+-1", std::nullopt}}) {
        auto stmt = reg->db.prepare("INSERT OR REPLACE INTO store_meta (key, value) VALUES ('k', ?1)");
        ASSERT_TRUE(stmt && stmt->bind(1, value) && stmt->run());
        auto got = store_meta_int(*reg, "k");
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, expected) << value;
    }
    EXPECT_EQ(store_meta_int(*reg, "absent").value(), std::nullopt);
}
