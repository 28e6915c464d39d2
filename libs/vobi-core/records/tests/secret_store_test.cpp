// The desktop secret store against a real gnome-keyring-daemon on a private
// session bus (dbus-run-session), unlocked with a test password, in a home
// folder of its own so the user's keyrings are never touched.
#include "vobi-core/records/prefs.hpp"
#include "vobi-core/records/secret_store.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace {

using namespace vobi;
namespace fs = std::filesystem;

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

bool on_path(const char* tool) {
    auto r = testkit::run({"sh", "-c", std::string("command -v ") + tool});
    return r.exit_code == 0;
}

testkit::RunOptions child_env(const fs::path& home, const char* role) {
    testkit::RunOptions o;
    o.env["HOME"] = home.string();
    o.env["XDG_DATA_HOME"] = (home / "data").string();
    o.env["XDG_CONFIG_HOME"] = (home / "config").string();
    o.env["XDG_CACHE_HOME"] = (home / "cache").string();
    o.env["XDG_RUNTIME_DIR"] = (home / "run").string();
    o.env["DISPLAY"] = std::nullopt;
    o.env["VOBI_TEST_KEYRING_ROLE"] = role;
    // GLib keeps one-time allocations for the life of the process.
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    return o;
}

TEST(SecretStoreLive, GnomeKeyringOnAPrivateBus) {
    if (std::getenv("VOBI_TEST_KEYRING_ROLE") != nullptr) GTEST_SKIP() << "inside a child";
    if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
        GTEST_SKIP()
            << "dbus-run-session or gnome-keyring-daemon is not installed (scripts/install-deps.sh installs them)";
    }
    testkit::TempDir home;
    for (const char* d : {"data", "config", "cache", "run"}) fs::create_directories(home / d);
    fs::permissions(home / "run", fs::perms::owner_all);
    auto r = testkit::run({"dbus-run-session", "--", self_exe(), "--gtest_filter=SecretStoreLive.Child"},
                          child_env(home.path(), "session"));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

TEST(SecretStoreLive, Child) {
    const char* role = std::getenv("VOBI_TEST_KEYRING_ROLE");
    if (role == nullptr) GTEST_SKIP() << "helper of SecretStoreLive.GnomeKeyringOnAPrivateBus";
    const fs::path home = std::getenv("HOME");
    const fs::path support = home / "Vobi";

    if (std::string(role) == "unreachable") {
        // No secret store: the key is unknown, other settings still save.
        Prefs p = load_prefs(support);
        EXPECT_TRUE(p.cloud_api_key_unknown);
        EXPECT_FALSE(p.cloud_api_key);
        p.your_name = "Ann";
        ASSERT_TRUE(save_prefs(support, p));
        p.cloud_api_key = "sk-new";
        auto refused = save_prefs(support, p);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message.find("secret store"), std::string::npos);
        return;
    }

    testkit::RunOptions unlock;
    unlock.stdin_text = "test-password";
    auto daemon = testkit::run({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, unlock);
    ASSERT_EQ(daemon.exit_code, 0) << daemon.err;

    DesktopSecretStore store;
    auto none = store.lookup();
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);
    ASSERT_TRUE(store.store("sk-first")) << store.store("sk-first").error().message;
    ASSERT_TRUE(store.store("sk-live"));
    EXPECT_EQ(*store.lookup(), "sk-live");

    // Through the preferences: the key lives in the store, never in the file.
    Prefs p = load_prefs(support);
    EXPECT_EQ(p.cloud_api_key, "sk-live");
    p.cloud_api_key = "sk-saved";
    ASSERT_TRUE(save_prefs(support, p));
    EXPECT_EQ(testkit::read_file(support / "settings.json").find("sk-saved"), std::string::npos);
    EXPECT_EQ(*store.lookup(), "sk-saved");
    EXPECT_EQ(load_prefs(support).cloud_api_key, "sk-saved");

    // A process that cannot reach the store saves its settings and leaves the key alone.
    testkit::RunOptions cut = child_env(home, "unreachable");
    cut.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
    auto r = testkit::run({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SecretStoreLive.Child"}, cut);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(load_prefs(support).your_name, "Ann");
    EXPECT_EQ(*store.lookup(), "sk-saved");

    // Clearing the key removes the item.
    Prefs cleared = load_prefs(support);
    cleared.cloud_api_key.reset();
    ASSERT_TRUE(save_prefs(support, cleared));
    EXPECT_FALSE(*store.lookup());
    EXPECT_TRUE(store.clear());  // no item is no error
}

}  // namespace
