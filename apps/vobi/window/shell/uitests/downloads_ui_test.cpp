// The welcome page's Try again on the real engine under Xvfb: the fetch it
// starts meets a host that takes the connection and never answers, gives it
// up, and the page says so and offers to try again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vobi-core/models/models.hpp>

#include "harness.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;
using uitest::Harness;

namespace {

using uitest::script;

// A loopback port whose connections the kernel completes and nobody reads:
// a server that never answers.
class SilentHost {
public:
    SilentHost() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length), 0);
        port_ = ntohs(addr.sin_port);
    }
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;
    ~SilentHost() { ::close(fd_); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/speech"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Wakes the main loop whenever `file` changes, so that a wait on its content
// is a wait on an event.
class Watched {
public:
    explicit Watched(const fs::path& file) {
        GFile* handle = g_file_new_for_path(file.c_str());
        monitor_ = g_file_monitor_file(handle, G_FILE_MONITOR_NONE, nullptr, nullptr);
        g_object_unref(handle);
        EXPECT_NE(monitor_, nullptr);
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    ~Watched() {
        if (monitor_ != nullptr) g_object_unref(monitor_);
    }

private:
    GFileMonitor* monitor_ = nullptr;
};

std::string read_or_empty(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return {};
    try {
        return testkit::read_file(file);
    } catch (...) {
        return {};
    }
}

TEST(WelcomePage, TryAgainAgainstAHostThatNeverAnswersEndsInTheFailure) {
    SilentHost host;
    Harness h(WindowTheme::none, {}, uitest::fake_timers);
    // The speech bundle's first file, served by the silent host, for this
    // window and for the engine it starts.
    const vobi::CatalogueModel& speech = *vobi::core_bundles().front();
    const nlohmann::json catalogue = {
        {speech.id,
         {{"files", nlohmann::json::array({{{"name", "config.json"}, {"size", 181}, {"sha256", std::string(64, 'a')}}})},
          {"base", host.base()}}}};
    testkit::write_file(h.support() / "catalogue.json", catalogue.dump());
    ASSERT_TRUE(vobi::install_test_catalogue(h.support() / "catalogue.json"));
    testkit::ScopedEnv env;
    env.set("VOBI_TEST_CATALOGUE", (h.support() / "catalogue.json").string());
    env.set("VOBI_TEST_DOWNLOAD_STALL_MS", "3000");
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.set(proxy, std::nullopt);
    // The window starts "vobi-app --models": the real engine, built beside
    // the real window.
    const fs::path engine = fs::path(VOBI_WINDOW_PATH).parent_path() / "vobi-app";
    const fs::path stand_in = h.tools().bin() / "vobi-app";
    testkit::write_file(stand_in, "#!/bin/sh\nexec '" + engine.string() + "' \"$@\"\n");
    fs::permissions(stand_in, fs::perms::owner_all);

    // An earlier fetch failed: the card offers to try again.
    const fs::path failure = h.support() / "voice-models-failed";
    testkit::write_file(failure, "config.json: curl-22\n");
    const Watched watched(failure);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::welcome()));
    h.run_js("welcome", "document.getElementById('models-try-again').click(); return 0;");
    ASSERT_TRUE(h.spin_until([&] { return h.count("welcome:retry_voice_models") == 1; }));

    // The fetch clears the old failure as it starts, and writes its own once
    // it gives the silent host up.
    const std::string gave_up = "config.json: the model host could not be reached (curl-28)\n";
    ASSERT_TRUE(h.spin_until([&] { return read_or_empty(failure) == gave_up; }, 120)) << read_or_empty(failure);

    const long asked = h.count("welcome:welcome_status");
    h.run_js("welcome", "return window.__advance(1200);");
    ASSERT_TRUE(h.spin_until([&] { return h.count("welcome:welcome_status") > asked; }));
    EXPECT_EQ(h.run_js("welcome", script(R"JS(
        const again = document.getElementById('models-try-again');
        await waitFor(() => !again.hidden);
        return [document.querySelector('.card .detail').textContent, document.querySelector('.hint').hidden,
                again.textContent];
    )JS")),
              R"(["The voice models didn't download. Check your connection.",true,"Try again"])");
    EXPECT_EQ(h.run_js("welcome", "return window.__violations;"), "[]");

    testkit::write_file(h.support() / "catalogue.json", "{}");
    (void)vobi::install_test_catalogue(h.support() / "catalogue.json");
}

}  // namespace
