// The desktop secret store against a real gnome-keyring-daemon on a private
// session bus (dbus-run-session), unlocked with a test password, in a home
// folder of its own so the user's keyrings are never touched.
#include "vobi-core/records/prefs.hpp"
#include "vobi-core/records/secret_store.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <kit-process/process.hpp>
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

// A secret service that holds its bus name and never answers: the store
// gives up after its own short time-out and counts as unreachable, where
// D-Bus's default would keep each call waiting 25 s.
TEST(SecretStoreSilent, AServiceThatNeverAnswersCountsAsUnreachable) {
    if (std::getenv("VOBI_TEST_KEYRING_ROLE") != nullptr) GTEST_SKIP() << "inside a child";
    if (!on_path("dbus-run-session")) GTEST_SKIP() << "dbus-run-session is not installed";
    testkit::TempDir home;
    for (const char* d : {"data", "config", "cache", "run"}) fs::create_directories(home / d);
    fs::permissions(home / "run", fs::perms::owner_all);
    auto r = testkit::run({"dbus-run-session", "--", self_exe(), "--gtest_filter=SecretStoreSilent.Child"},
                          child_env(home.path(), "silent"));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

TEST(SecretStoreSilent, Child) {
    const char* role = std::getenv("VOBI_TEST_KEYRING_ROLE");
    if (role == nullptr || std::string(role) != "silent")
        GTEST_SKIP() << "helper of SecretStoreSilent.AServiceThatNeverAnswersCountsAsUnreachable";
    kit::process::Command service{.program = self_exe(), .args = {"--gtest_filter=SecretStoreSilent.Service"}};
    service.env["VOBI_TEST_KEYRING_ROLE"] = "silent-service";
    service.stdin_mode = kit::process::Stdio::pipe;
    service.stdout_mode = kit::process::Stdio::pipe;
    auto child = kit::process::spawn(service);
    ASSERT_TRUE(child) << child.error().message;
    auto out = child->take_stdout();
    ASSERT_TRUE(out);
    // The service says "ready" once it owns the name and drops every call.
    std::string said;
    while (said.find("ready\n") == std::string::npos) {
        std::array<std::byte, 256> buffer{};
        auto n = out->read(buffer);
        ASSERT_TRUE(n && *n > 0) << "the fake service ended before it was ready: " << said;
        said.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }

    DesktopSecretStore quick({.answer_within = std::chrono::milliseconds(300)});
    auto none = quick.lookup();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, std::make_error_code(std::errc::timed_out)) << none.error().message;
    EXPECT_NE(none.error().message.find("no answer within 300 ms"), std::string::npos) << none.error().message;
    EXPECT_FALSE(quick.clear());

    // Through the preferences, with the store's own time-out: no key, known
    // to be unknown, long before D-Bus would have given up on its own.
    const auto asked = std::chrono::steady_clock::now();
    const Prefs p = load_prefs(fs::path(std::getenv("HOME")) / "Vobi");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(25));
    EXPECT_TRUE(p.cloud_api_key_unknown);
    EXPECT_FALSE(p.cloud_api_key);
}

TEST(SecretStoreSilent, Service) {
    const char* role = std::getenv("VOBI_TEST_KEYRING_ROLE");
    if (role == nullptr || std::string(role) != "silent-service")
        GTEST_SKIP() << "helper of SecretStoreSilent.AServiceThatNeverAnswersCountsAsUnreachable";
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus, nullptr) << (error != nullptr ? error->message : "");
    GVariant* owned =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4U),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(owned, nullptr) << (error != nullptr ? error->message : "");
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    ASSERT_EQ(reply, 1U);  // the primary owner
    // Every message that comes in from here on is dropped unanswered.
    g_dbus_connection_add_filter(
        bus,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
            if (!incoming) return message;
            g_object_unref(message);
            return nullptr;
        },
        nullptr, nullptr);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    // Holds the name until the test closes its end.
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    g_object_unref(bus);
}

}  // namespace
