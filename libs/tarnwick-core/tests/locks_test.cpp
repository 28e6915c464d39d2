#include "store_fixture.hpp"
#include "support.hpp"

#include <tarnwick-core/locks.hpp>
#include <tarnwick-core/records.hpp>

#include <set>
#include <thread>

using namespace tarnwick;

TEST(Locks, DefaultRootRules) {
    {
        support::Env env{{"TARNWICK_HOME", "/srv/store"}, {"XDG_DATA_HOME", "/x"}};
        EXPECT_EQ(store_default_root(), "/srv/store");
    }
    {
        support::Env env{{"TARNWICK_HOME", ""}, {"XDG_DATA_HOME", "/x"}};
        EXPECT_EQ(store_default_root(), "/x/tarnwick");
    }
    {
        support::Env env{{"TARNWICK_HOME", std::nullopt}, {"XDG_DATA_HOME", ""}, {"HOME", ""}};
        EXPECT_EQ(store_default_root(), ".local/share/tarnwick");
    }
    {
        support::Env env{{"TARNWICK_HOME", std::nullopt},
                         {"XDG_DATA_HOME", std::nullopt},
                         {"HOME", std::nullopt},
                         {"TMPDIR", "/var/tmp"}};
        EXPECT_EQ(store_default_root(), "/var/tmp/tarnwick");
    }
}

TEST(Locks, ModelKeysAndSuffixes) {
    EXPECT_EQ(model_key("abc"), "ba7816bf8f01cfea414140de");  // first 12 bytes of SHA-256("abc")
    EXPECT_NE(model_key("m@1"), model_key("m@2"));
    EXPECT_EQ(lease_file_path("/s/leases", "abc"), "/s/leases/ba7816bf8f01cfea414140de.lock");
    std::set<std::string> seen;
    std::mutex m;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto s = unique_suffix();
                std::lock_guard lock(m);
                EXPECT_TRUE(seen.insert(s).second);
            }
        });
    }
    threads.clear();
    EXPECT_EQ(seen.size(), 800u);
    EXPECT_TRUE(seen.contains(std::to_string(::getpid()) + "-1"));
}

TEST(Locks, LeasesAcrossProcessesBlockCommits) {
    fixture::Store s;
    const std::map<std::string, std::string> files{{"w.bin", "weights"}};
    const auto spec = fixture::spec_of("m", "r1", files);
    ASSERT_TRUE(s.install(spec, files)) << "install";
    const std::string root = s.root.string();

    support::Child one({support::helper(), "lease", root, "m", "org.one"});
    support::Child two({support::helper(), "lease", root, "m@r1", "org.two"});
    ASSERT_EQ(one.line(), "ready");
    ASSERT_EQ(two.line(), "ready");

    auto busy = s.install(spec, files);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), StoreErrorKind::Busy);
    EXPECT_EQ(busy.error().as<store_error::Busy>().uid, "m@r1");

    one.close_stdin();
    EXPECT_EQ(one.wait(), 0);
    EXPECT_FALSE(s.install(spec, files));  // the second lease still holds
    two.close_stdin();
    EXPECT_EQ(two.wait(), 0);
    EXPECT_TRUE(s.install(spec, files));

    auto rec = get_model(s.reg, "m@r1").value().value();
    std::set<std::string> apps;
    for (const auto& u : rec.apps) apps.insert(u.app_id);
    EXPECT_EQ(apps, (std::set<std::string>{"app", "org.one", "org.two"}));
}

TEST(Locks, LeaseIsRefusedAtOnceWhileTheModelIsLockedExclusively) {
    fixture::Store s;
    const std::map<std::string, std::string> files{{"w.bin", "weights"}};
    ASSERT_TRUE(s.install(fixture::spec_of("m", "r1", files), files));
    support::Child holder({support::helper(), "exclusive-lease", s.root.string(), "m@r1"});
    ASSERT_EQ(holder.line(), "ready");
    auto lease = acquire_lease(s.reg, "m@r1", "app");
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().kind(), StoreErrorKind::Busy);
    support::Child refused({support::helper(), "lease", s.root.string(), "m@r1", "x"});
    EXPECT_TRUE(refused.line().starts_with("error " + std::to_string(static_cast<int>(StoreErrorKind::Busy)) + " "));
    EXPECT_EQ(refused.wait(), 2);
}

TEST(Locks, CrashedHolderLeavesNoStaleLease) {
    fixture::Store s;
    const std::map<std::string, std::string> files{{"w.bin", "weights"}};
    const auto spec = fixture::spec_of("m", "r1", files);
    ASSERT_TRUE(s.install(spec, files));
    {
        support::Child child({support::helper(), "lease", s.root.string(), "m", "x"});
        ASSERT_EQ(child.line(), "ready");
        child.kill();  // the system drops the flock of a process that dies
        child.wait();
    }
    EXPECT_TRUE(lock_lease_exclusive(s.root / "leases", "m@r1"));
}

TEST(Locks, LeaseChecksAndApplicationIds) {
    fixture::Store s;
    const std::map<std::string, std::string> files{{"w.bin", "weights"}};
    ASSERT_TRUE(s.install(fixture::spec_of("m", "r1", files), files));
    {
        auto lease = acquire_lease(s.reg, "m", "   ");
        ASSERT_TRUE(lease) << lease.error().message();
        EXPECT_EQ(lease->app_id, "cli");
        EXPECT_EQ(lease->view, s.root / "views" / "m" / "r1");
        // A second lease in the same process is granted too (shared lock on a fresh file).
        EXPECT_TRUE(acquire_lease(s.reg, "m", "other"));
        EXPECT_EQ(lock_lease_exclusive(s.root / "leases", "m@r1").error().kind(), StoreErrorKind::Busy);
    }
    EXPECT_TRUE(lock_lease_exclusive(s.root / "leases", "m@r1"));
    auto rec = get_model(s.reg, "m@r1").value().value();
    EXPECT_TRUE(std::any_of(rec.apps.begin(), rec.apps.end(), [](auto& u) { return u.app_id == "cli"; }));

    make_tree_writable(s.root / "views");
    std::filesystem::remove_all(s.root / "views" / "m" / "r1");
    auto gone = acquire_lease(s.reg, "m", "app");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), StoreErrorKind::Missing);
    EXPECT_EQ(acquire_lease(s.reg, "unknown", "app").error().kind(), StoreErrorKind::NotFound);
}

TEST(Locks, MaintenanceLockExcludesCleanupDuringUse) {
    fixture::Store s;
    {
        auto shared = store_maintenance_shared_lock(s.root);
        ASSERT_TRUE(shared);
        support::Child cleaner({support::helper(), "maintenance", s.root.string()});
        const std::string line = cleaner.line();
        EXPECT_NE(line.find(std::string(store_busy_message)), std::string::npos) << line;
        EXPECT_EQ(cleaner.wait(), 2);
    }
    support::Child cleaner({support::helper(), "maintenance", s.root.string()});
    EXPECT_EQ(cleaner.line(), "ready");
}

TEST(Locks, StagingLockMakesASecondInstallerWait) {
    fixture::Store s;
    support::Child first({support::helper(), "staging", s.root.string(), "m@r1"});
    ASSERT_EQ(first.line(), "ready");
    std::atomic<bool> got{false};
    std::jthread second([&] {
        auto lock = store_staging_lock(s.root, "m@r1");
        EXPECT_TRUE(lock);
        got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(got.load());
    EXPECT_TRUE(store_staging_lock(s.root, "other@r1"));  // another model is not held up
    first.close_stdin();
    second.join();
    EXPECT_TRUE(got.load());
}

TEST(Locks, WritersInSeveralProcessesShareOneRegistry) {
    fixture::Store s;
    const std::map<std::string, std::string> files{{"w.bin", "weights"}};
    ASSERT_TRUE(s.install(fixture::spec_of("m", "r1", files), files));
    std::vector<std::unique_ptr<support::Child>> writers;
    for (int i = 0; i < 4; ++i) {
        writers.push_back(std::make_unique<support::Child>(
            std::vector<std::string>{support::helper(), "use", s.root.string(), "m@r1", "org.shared", "25"}));
    }
    for (auto& w : writers) EXPECT_EQ(w->line(), "ready");
    for (auto& w : writers) EXPECT_EQ(w->wait(), 0);
    auto rec = get_model(s.reg, "m@r1").value().value();
    const auto it = std::find_if(rec.apps.begin(), rec.apps.end(), [](auto& u) { return u.app_id == "org.shared"; });
    ASSERT_NE(it, rec.apps.end());
    EXPECT_EQ(it->access_count, 100);
}
