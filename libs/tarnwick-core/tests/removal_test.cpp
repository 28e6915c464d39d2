#include <tarnwick-core/blobs.hpp>
#include <tarnwick-core/locks.hpp>
#include <tarnwick-core/records.hpp>
#include <tarnwick-core/removal.hpp>

#include "store_fixture.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

const std::map<std::string, std::string> weights{{"w.bin", "weights"}};

struct Installed : fixture::Store {
    ModelRecord model = install(fixture::spec_of("m", "r1", weights), weights, "io.vobi.app").value();

    std::int64_t count(const std::string& query) {
        auto stmt = reg.db.prepare(query);
        EXPECT_TRUE(stmt && stmt->step().value_or(false)) << query;
        return stmt ? stmt->column_int64(0) : -1;
    }
    std::vector<std::string> apps() {
        std::vector<std::string> ids;
        const ModelRecord record = get_model(reg, "m@r1").value().value();
        for (const auto& use : record.apps) ids.push_back(use.app_id);
        return ids;
    }
    fs::path blob() const { return blob_path(root, sha256_hex("weights")); }
};

TEST(Removal, ReleaseRemovesAModelNobodyElseUses) {
    Installed s;
    ASSERT_TRUE(fs::exists(s.model.view));
    EXPECT_EQ(release_model_for_app(s.reg, "m", "io.vobi.app"), true);
    EXPECT_FALSE(get_model(s.reg, "m@r1").value());
    EXPECT_FALSE(fs::exists(s.model.view));
    EXPECT_FALSE(fs::exists(s.model.view.parent_path()));  // the emptied slug folder
    EXPECT_FALSE(fs::exists(s.blob()));
    EXPECT_EQ(s.count("SELECT count(*) FROM access_log WHERE model_uid = 'm@r1' AND event = 'remove' AND app_id = 'cli'"),
              1);
    EXPECT_EQ(s.count("SELECT count(*) FROM app_usage"), 0);
    EXPECT_EQ(s.count("SELECT count(*) FROM model_files"), 0);
}

TEST(Removal, ReleaseKeepsWhatAnotherApplicationUses) {
    Installed s;
    ASSERT_TRUE(record_model_use(s.reg, "m@r1", "org.other", std::nullopt, PinRequest::Keep, "ensure"));
    EXPECT_EQ(release_model_for_app(s.reg, "m@r1", "io.vobi.app"), false);
    EXPECT_EQ(s.apps(), std::vector<std::string>{"org.other"});  // this application's claim is gone
    EXPECT_TRUE(fs::exists(s.model.view / "w.bin"));
    EXPECT_TRUE(fs::exists(s.blob()));
}

TEST(Removal, ALeaseHeldByAnotherProcessKeepsTheModel) {
    Installed s;
    support::Child engine({support::helper(), "lease", s.root.string(), "m", "io.vobi.app"});
    ASSERT_EQ(engine.line(), "ready");

    EXPECT_TRUE(model_lease_held(s.root / leases_folder_name, "m@r1"));
    auto removed = remove_model(s.reg, "m@r1");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), StoreErrorKind::ModelLeased);
    EXPECT_EQ(removed.error().as<store_error::ModelLeased>().uid, "m@r1");
    EXPECT_EQ(release_model_for_app(s.reg, "m", "io.vobi.app"), false);
    EXPECT_TRUE(get_model(s.reg, "m@r1").value());
    EXPECT_TRUE(fs::exists(s.model.view / "w.bin"));

    engine.close_stdin();
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_FALSE(model_lease_held(s.root / leases_folder_name, "m@r1"));
    // The release above withdrew this application's row; the lease put one back.
    EXPECT_EQ(release_model_for_app(s.reg, "m", "io.vobi.app"), true);
    EXPECT_TRUE(fs::exists(s.root / leases_folder_name));  // lease files stay
}

TEST(Removal, ABusyStoreRefusesAtOnce) {
    Installed s;
    {
        // An installation holds the maintenance lock shared while it runs.
        auto installing = store_maintenance_shared_lock(s.root);
        ASSERT_TRUE(installing);
        auto removed = remove_model(s.reg, "m@r1");
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind(), StoreErrorKind::Io);
        EXPECT_NE(removed.error().message().find(store_busy_message), std::string::npos) << removed.error().message();
        auto released = release_model_for_app(s.reg, "m@r1", "io.vobi.app");
        ASSERT_FALSE(released);
        EXPECT_EQ(released.error().kind(), StoreErrorKind::Io);
        EXPECT_TRUE(get_model(s.reg, "m@r1").value());
    }
    // A cleanup in another process: the same refusal.
    support::Child cleaner({support::helper(), "maintenance", s.root.string()});
    ASSERT_EQ(cleaner.line(), "ready");
    auto removed = remove_model(s.reg, "m@r1");
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().message().find(store_busy_message), std::string::npos) << removed.error().message();
    cleaner.close_stdin();
    EXPECT_EQ(cleaner.wait(), 0);
    EXPECT_TRUE(fs::exists(s.model.view / "w.bin"));
}

TEST(Removal, DependentsAndPinsKeepTheModelAndSayWhy) {
    Installed s;
    const std::map<std::string, std::string> other{{"x.bin", "other"}};
    ASSERT_TRUE(s.install(fixture::spec_of("zeta", "r", other), other));
    ASSERT_TRUE(s.install(fixture::spec_of("alpha", "r", other), other));
    ASSERT_TRUE(s.reg.db.exec("INSERT INTO model_deps (child_uid, parent_uid) VALUES ('zeta@r', 'm@r1'), "
                              "('alpha@r', 'm@r1')"));
    auto removed = remove_model(s.reg, "m");
    ASSERT_FALSE(removed);
    ASSERT_EQ(removed.error().kind(), StoreErrorKind::ModelHasDependents);
    EXPECT_EQ(removed.error().as<store_error::ModelHasDependents>().dependents, "alpha@r, zeta@r");
    EXPECT_FALSE(release_model_for_app(s.reg, "m", "io.vobi.app").value_or(true));
    ASSERT_TRUE(s.reg.db.exec("DELETE FROM model_deps"));

    // Pinned by a named and an unnamed application: newest use first.
    ASSERT_TRUE(record_model_use(s.reg, "m@r1", "org.named", std::string("Named App"), PinRequest::Pin, "ensure"));
    ASSERT_TRUE(set_model_pinned(s.reg, "m@r1", "org.plain", true));
    ASSERT_TRUE(s.reg.db.exec("UPDATE app_usage SET last_used_at = 100 WHERE app_id = 'org.named';"
                              "UPDATE app_usage SET last_used_at = 200 WHERE app_id = 'org.plain';"));
    removed = remove_model(s.reg, "m@r1");
    ASSERT_FALSE(removed);
    ASSERT_EQ(removed.error().kind(), StoreErrorKind::ModelPinned);
    EXPECT_EQ(removed.error().as<store_error::ModelPinned>().apps, "org.plain, Named App");
    EXPECT_TRUE(fs::exists(s.model.view / "w.bin"));
    EXPECT_EQ(s.count("SELECT count(*) FROM access_log WHERE event = 'remove'"), 0);
}

TEST(Removal, TheSweepDeletesOnlyUnlistedBlobsAndCountsWhatWent) {
    Installed s;
    const std::map<std::string, std::string> shared{{"w.bin", "weights"}, {"y.bin", "more"}};
    const auto second = s.install(fixture::spec_of("n", "r", shared), shared);
    ASSERT_TRUE(second);
    const std::string stray_hash = sha256_hex("stray bytes");
    const fs::path stray = blob_path(s.root, stray_hash);
    fs::create_directories(stray.parent_path());
    testkit::write_file(stray, "stray bytes");
    ::chmod(stray.c_str(), 0444);
    fs::create_directories(s.root / "blobs" / "sha256" / "zz" / "a-folder");  // not a file: left alone

    auto freed = remove_model(s.reg, "m@r1");
    ASSERT_TRUE(freed) << freed.error().message();
    EXPECT_EQ(*freed, std::string("stray bytes").size());  // "weights" is still listed by n@r
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(s.blob()));
    EXPECT_TRUE(fs::exists(second->view / "w.bin"));
    EXPECT_TRUE(fs::exists(s.root / "blobs" / "sha256" / "zz" / "a-folder"));

    const auto sweep = sweep_unreferenced_blobs(s.root, {});
    ASSERT_TRUE(sweep);
    EXPECT_EQ(sweep->count, 2u);
    EXPECT_EQ(sweep->bytes, std::string("weights").size() + std::string("more").size());
    EXPECT_EQ(sweep_unreferenced_blobs(s.dir / "no-store", {}).value().count, 0u);
}

TEST(Removal, ViewsGoWhateverTheirModeAndSlugFoldersWhenEmpty) {
    Installed s;
    const std::map<std::string, std::string> next{{"w.bin", "weights 2"}};
    const auto second = s.install(fixture::spec_of("m", "r2", next), next);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->view.parent_path(), s.model.view.parent_path());
    ::chmod(s.model.view.c_str(), 0555);

    ASSERT_TRUE(remove_model(s.reg, "m@r1"));
    EXPECT_FALSE(fs::exists(s.model.view));
    EXPECT_TRUE(fs::exists(second->view / "w.bin"));  // the other revision and its slug folder stay

    fs::remove_all(second->view);  // a view already missing does not stop the removal
    ASSERT_TRUE(remove_model(s.reg, "m@r2"));
    EXPECT_FALSE(fs::exists(second->view.parent_path()));
    EXPECT_FALSE(get_model(s.reg, "m@r2").value());
}

TEST(Removal, PinsAndDetaching) {
    Installed s;
    auto detached = detach_model(s.reg, "m@r1", "   ");
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().kind(), StoreErrorKind::Invalid);
    EXPECT_EQ(detached.error().as<store_error::Invalid>().message, "detach requires an application ID");
    EXPECT_EQ(detach_model(s.reg, "m@r1", "org.nobody"), false);
    EXPECT_EQ(detach_model(s.reg, "m@r1", " io.vobi.app "), true);

    ASSERT_TRUE(set_model_pinned(s.reg, "m@r1", "org.new", false));
    const auto first_use = [&] {
        const ModelRecord record = get_model(s.reg, "m@r1").value().value();
        return record.apps.at(0);
    };
    auto use = first_use();
    EXPECT_EQ(use.app_id, "org.new");
    EXPECT_EQ(use.access_count, 1);
    EXPECT_EQ(use.app_name, std::nullopt);
    EXPECT_FALSE(use.pinned);

    ASSERT_TRUE(record_model_use(s.reg, "m@r1", "org.new", std::string("New"), PinRequest::Pin, "ensure"));
    ASSERT_TRUE(set_model_pinned(s.reg, "m@r1", "org.new", false));
    use = first_use();
    EXPECT_EQ(use.access_count, 3);
    EXPECT_EQ(use.app_name, "New");
    EXPECT_FALSE(use.pinned);
    EXPECT_EQ(s.count("SELECT count(*) FROM access_log WHERE event = 'unpin' AND app_id = 'org.new'"), 2);

    auto missing = release_model_for_app(s.reg, "nothing", "io.vobi.app");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), StoreErrorKind::NotFound);
}

}  // namespace
