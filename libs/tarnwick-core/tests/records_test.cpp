#include <tarnwick-core/records.hpp>
#include <tarnwick-core/registry.hpp>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

using namespace tarnwick;

namespace {

ModelSpec make_spec(const std::string& slug, const std::string& rev) {
    ModelSpec s;
    s.slug = slug;
    s.revision = rev;
    s.backends = {"cpu"};
    s.note = "https://user:pw@hub.example/org/m?x=1";
    s.files = {{"a.bin"}};
    return s;
}

const std::string digest(64, 'c');

struct Store {
    testkit::TempDir dir;
    StoreRegistry reg = std::move(open_registry(dir / "registry.sqlite").value());

    void exec(const std::string& sql) { ASSERT_TRUE(reg.db.exec(sql)) << sql; }
};

}  // namespace

TEST(Records, UpsertTwiceKeepsInstallTimeAndReplacesFiles) {
    Store s;
    const auto spec = make_spec("qwen3-14b-gguf", "r1");
    auto first =
        upsert_model(s.reg, spec, s.dir / "v", {{"a.bin", digest, 10, "https://x/a"}, {"b.bin", digest, 5, "u"}}, "app",
                     std::string("App"), true);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->uid, "qwen3-14b-gguf@r1");
    EXPECT_EQ(first->family, "qwen3");
    EXPECT_EQ(first->total_bytes, 15);
    EXPECT_EQ(first->source_uri, "https://hub.example/org/m");
    EXPECT_EQ(first->view, s.reg.root / "views" / "qwen3-14b-gguf" / "r1");
    ASSERT_EQ(first->apps.size(), 1u);
    EXPECT_TRUE(first->apps[0].pinned);
    EXPECT_EQ(first->apps[0].access_count, 1);

    s.exec("UPDATE models SET installed_at = 7, latest_rev = 'r9', verified_at = 1");
    auto second =
        upsert_model(s.reg, spec, s.dir / "v", {{"a.bin", digest, 10, "https://x/a"}}, "app", std::nullopt, false);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->installed_at, 7);
    EXPECT_EQ(second->latest_rev, "r9");
    EXPECT_GT(second->verified_at, 1);
    ASSERT_EQ(second->files.size(), 1u);
    EXPECT_EQ(second->files[0].rel_path, "a.bin");
    ASSERT_EQ(second->apps.size(), 1u);
    EXPECT_TRUE(second->apps[0].pinned);         // an app's pin is never cleared here
    EXPECT_EQ(second->apps[0].app_name, "App");  // a name given once stays
    EXPECT_EQ(second->apps[0].access_count, 2);
}

TEST(Records, ResolveByUidSlotAndSlug) {
    Store s;
    ASSERT_TRUE(upsert_model(s.reg, make_spec("parakeet-ultra-onnx", "r1"), "/v", {}, "a", std::nullopt, false));
    ASSERT_TRUE(upsert_model(s.reg, make_spec("parakeet-ultra-onnx", "r2"), "/v", {}, "a", std::nullopt, false));
    auto amb = store_resolve_model_uid(s.reg, "parakeet-ultra-onnx");
    ASSERT_FALSE(amb);
    ASSERT_EQ(amb.error().kind(), StoreErrorKind::Ambiguous);
    EXPECT_EQ(amb.error().as<store_error::Ambiguous>().count, 2u);
    EXPECT_EQ(store_resolve_model_uid(s.reg, "parakeet-ultra-onnx@r2")->pinned_rev, "r2");

    s.exec("INSERT INTO capability_aliases VALUES ('asr', 'parakeet-ultra-onnx@r1', 0)");
    EXPECT_EQ(store_resolve_model_uid(s.reg, "asr")->pinned_rev, "r1");
    // A slot naming a model row that is gone falls through to the slug rule.
    s.exec("PRAGMA foreign_keys = OFF; INSERT INTO capability_aliases VALUES ('gone', 'nothing@1', 0)");
    auto gone = store_resolve_model_uid(s.reg, "gone");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().as<store_error::NotFound>().name, "gone");
}

TEST(Records, HostileRowsAreRefusedOrReadSafely) {
    Store s;
    ASSERT_TRUE(upsert_model(s.reg, make_spec("m", "r"), "/v", {}, "a", std::nullopt, false));
    s.exec("UPDATE models SET backends_json = 'not json', tags_json = '[1, 2]'");
    auto rec = get_model(s.reg, "m@r");
    ASSERT_TRUE(rec && *rec);
    EXPECT_TRUE((*rec)->backends.empty());
    EXPECT_TRUE((*rec)->tags.empty());

    s.exec("UPDATE models SET slug = '..'");
    auto bad = get_model(s.reg, "m@r");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().as<store_error::Invalid>().message, "invalid slug '..'");
    s.exec("UPDATE models SET slug = 'm', total_bytes = 'many'");
    auto typed = get_model(s.reg, "m@r");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().kind(), StoreErrorKind::Sqlite);
}

TEST(Records, UidAndFamilyRules) {
    ModelSpec spec = make_spec("qwen3-14b-gguf", "abc");
    spec.source = "   ";
    EXPECT_EQ(model_source_uri(spec), "qwen3-14b-gguf@abc");
    spec.source = "  org/model@x ";
    EXPECT_EQ(model_source_uri(spec), "org/model@x");
    EXPECT_EQ(spec_family(spec), "qwen3");
    spec.slug = "gemma";
    EXPECT_EQ(spec_family(spec), "gemma");
    spec.family = " fam ";
    EXPECT_EQ(spec_family(spec), "fam");
}

TEST(Records, UsesAreCountedAndLogged) {
    Store s;
    ASSERT_TRUE(upsert_model(s.reg, make_spec("m", "r"), "/v", {}, "a", std::nullopt, false));
    ASSERT_TRUE(record_model_use(s.reg, "m@r", "b", std::nullopt, PinRequest::Keep, "lease_start"));
    ASSERT_TRUE(record_model_use(s.reg, "m@r", "b", std::string("B"), PinRequest::Pin, "ensure"));
    auto rec = get_model(s.reg, "m@r").value().value();
    const auto it = std::find_if(rec.apps.begin(), rec.apps.end(), [](auto& u) { return u.app_id == "b"; });
    ASSERT_NE(it, rec.apps.end());
    EXPECT_EQ(it->access_count, 2);
    EXPECT_TRUE(it->pinned);
    EXPECT_EQ(it->app_name, "B");
    auto log = s.reg.db.prepare("SELECT group_concat(event, ',') FROM (SELECT event FROM access_log ORDER BY id)");
    ASSERT_TRUE(log && log->step().value_or(false));
    EXPECT_EQ(log->column_text(0), "ensure,lease_start,ensure");
    ASSERT_TRUE(mark_model_verified(s.reg, "nothing@0"));
}

TEST(Records, TagsThatAreNotTextWriteNothing) {
    Store s;
    auto spec = make_spec("m", "r");
    spec.tags = {"ok", "\xff\xfe"};
    auto r = upsert_model(s.reg, spec, "/v", {}, "a", std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreErrorKind::Json);
    EXPECT_FALSE(get_model(s.reg, "m@r").value());
}
