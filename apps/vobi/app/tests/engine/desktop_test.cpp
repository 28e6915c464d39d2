// Desktop entries written into temporary XDG folders, checked with
// desktop-file-validate and read back the way a desktop reads Exec.
#include "vobi-app/engine/desktop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The Exec value back to its arguments as GLib reads it: the string escapes
// first, then the field codes over the whole value ("%%" is "%"; any other
// code would be expanded, so none may appear), then the quoting.
std::vector<std::string> exec_arguments(std::string_view value) {
    // A backslash takes the next character with it, and a code other than s, n, t or r gives that
    // character itself. A literal backslash therefore passes two layers: four in the value become
    // two here, and the quoting pass below makes them one. A lone backslash at the very end is
    // kept as it is.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            unescaped += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
        } else {
            unescaped += value[i];
        }
    }
    std::string expanded;
    // Works on the whole value, quoted parts included, so "100%%" gives "100%" and "%%%%" gives
    // "%%".
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        if (unescaped[i] != '%') {
            expanded += unescaped[i];
            continue;
        }
        if (i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
            expanded += '%';
            // Steps over the second percent sign, which would otherwise be taken as the start of
            // another code.
            ++i;
        } else {
            // ADD_FAILURE is not fatal: the test is marked as failed, the percent sign is dropped
            // and reading goes on, so the caller's comparison is still printed.
            ADD_FAILURE() << "a field code in " << value;
        }
    }
    unescaped = expanded;
    std::vector<std::string> args;
    std::string current;
    // `any` records that an argument has begun, even with no characters yet. It keeps "" as one
    // empty argument, while a run of spaces adds none.
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
        if (quoted) {
            // A backslash escapes only inside quotes; outside them it is an ordinary character.
            if (c == '\\' && i + 1 < unescaped.size())
                current += unescaped[++i];
            else if (c == '"')
                quoted = false;
            else
                current += c;
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ') {
            if (any) args.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    // The last argument has no space after it to push it, so it is added here.
    if (any) args.push_back(current);
    return args;
}

std::string exec_value(const std::string& entry) {
    // The leading newline ties the match to the start of a line, so a key that merely ends in
    // "Exec" is not taken.
    const auto at = entry.find("\nExec=");
    if (at == std::string::npos) return {};
    const auto end = entry.find('\n', at + 1);
    // `at` is the newline before the key, so the value starts six characters on. With "[Desktop
    // Entry]\nExec=a\n", at is 15 and end is 22, which gives one character from 21. Without a
    // closing newline, end is npos and substr stops at the end of the text.
    return entry.substr(at + 6, end - at - 6);
}

std::map<std::string, std::optional<std::string>> saved_env(std::initializer_list<const char*> names) {
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        // Copied into a string because a later setenv may invalidate the pointer from getenv. An
        // unset variable stays nullopt, distinct from one set to the empty string.
        saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    return saved;
}

// Points the process environment at a temporary home and puts the old values back at the end of
// the scope. `saved` is filled by its initialiser before the constructor body changes anything, so
// a variable changed there, or by a test using this, must be in that list to be restored.
struct Home {
    testkit::TempDir dir;
    std::map<std::string, std::optional<std::string>> saved =
        saved_env({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "APPIMAGE", "XDG_RUNTIME_DIR"});
    Home() {
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        // With these two unset, the entries are expected under .local/share and .config in the
        // home; tests that want other folders set them afterwards.
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("APPIMAGE");
    }
    ~Home() {
        // Runs before the members are destroyed, so `saved` is still intact. Variables that were
        // unset are removed again, not left empty.
        for (const auto& [k, v] : saved) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
    }
    fs::path launcher(const fs::path& data) const { return data / "applications/app.vobi.Vobi.desktop"; }
    fs::path autostart(const fs::path& config) const { return config / "autostart/app.vobi.Vobi.desktop"; }
};

}  // namespace

TEST(Desktop, ProgramPathsWithShellAndFieldCharactersReadBackAsOneArgument) {
    const std::vector<std::string> programs = {
        "/opt/Vobi/Vobi.AppImage", "/home/a user/Vobi.AppImage", "/tmp/x\" --evil \"y",
        "/tmp/back`id`tick",       "/tmp/$HOME/$(id)",           "/tmp/back\\slash\\\\two",
        "/tmp/100%/%f %u %%",      "/tmp/'single' ;&|<>*?#~",    "/tmp/\xc3\xa9t\xc3\xa9",
    };
    for (const std::string& program : programs) {
        // A new home for each path, so no entry or link from the path before can satisfy the
        // checks. An ASSERT that leaves the test early still runs its destructor.
        Home h;
        const fs::path data = h.dir / "data";
        const fs::path config = h.dir / "config";
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("APPIMAGE", program.c_str(), 1);
        ASSERT_TRUE(vobi::app::install_desktop_entry().has_value()) << program;

        const std::string launcher = testkit::read_file(h.launcher(data));
        const std::string autostart = testkit::read_file(h.autostart(config));
        // The whole list is compared, so a path that breaks up is caught: wrapped in quotes
        // without escaping, the --evil path would read back as three arguments.
        EXPECT_EQ(exec_arguments(exec_value(launcher)), std::vector<std::string>{program}) << exec_value(launcher);
        EXPECT_EQ(exec_arguments(exec_value(autostart)), (std::vector<std::string>{program, "--background"}))
            << exec_value(autostart);
        for (const fs::path& entry : {h.launcher(data), h.autostart(config)}) {
            const auto r = testkit::run({"desktop-file-validate", entry.string()});
            EXPECT_EQ(r.exit_code, 0) << program << "\n" << r.out << r.err;
            // The validator's text is checked as well as its exit status.
            EXPECT_EQ(r.out.find("error"), std::string::npos) << program << "\n" << r.out;
        }
        // The link points at the raw path.
        EXPECT_EQ(fs::read_symlink(h.dir / "home/.local/bin/vobi-app"), fs::path(program));
    }
}

TEST(Desktop, InstallWritesTheEntriesIconAndLinkAndUninstallRemovesThem) {
    Home h;
    const fs::path home = h.dir / "home";
    setenv("XDG_DATA_HOME", "", 1);  // empty counts as unset
    fs::create_directories(home / ".local/bin");
    // An ordinary file stands where the link goes; install has to replace it, or read_symlink
    // below fails.
    testkit::write_file(home / ".local/bin/vobi-app", "an old copy");
    // Fixes the mask so that the 0644 modes expected below do not depend on the one the tests were
    // started with.
    const mode_t mask = umask(022);
    ASSERT_TRUE(vobi::app::install_desktop_entry().has_value());
    ASSERT_TRUE(vobi::app::install_desktop_entry().has_value());  // again: replaced
    umask(mask);

    const fs::path data = home / ".local/share";
    // Home leaves APPIMAGE unset, so Exec names the running program, here the test binary. Its
    // path is pasted unescaped into the expected text, so this holds only while that path has no
    // character that needs escaping.
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(testkit::read_file(h.launcher(data)),
              "[Desktop Entry]\nType=Application\nName=Vobi\nComment=Offline meeting notes for your calls\nExec=\"" +
                  exe +
                  "\"\nIcon=app.vobi.Vobi\nTerminal=false\nCategories=AudioVideo;Utility;\n"
                  "StartupWMClass=vobi-window\n");
    EXPECT_EQ(testkit::read_file(h.autostart(home / ".config")),
              "[Desktop Entry]\nType=Application\nName=Vobi\nComment=Offline meeting notes for your calls\nExec=\"" +
                  exe +
                  "\" --background\nIcon=app.vobi.Vobi\nTerminal=false\nCategories=AudioVideo;Utility;\n"
                  "X-GNOME-Autostart-enabled=true\n");
    const fs::path icon = data / "icons/hicolor/256x256/apps/app.vobi.Vobi.png";
    const std::string png = testkit::read_file(icon);
    EXPECT_EQ(png, vobi::app::app_icon_png());
    EXPECT_EQ(png.size(), 9332u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // The size follows the 8-byte signature and the chunk's 4-byte length and 4-byte type, hence
    // offset 16. The explicit length is needed because the literal begins with a zero byte and
    // would otherwise make an empty string.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x30\0\0\0\x30", 8));  // 48 x 48
    EXPECT_EQ(fs::status(icon).permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(h.launcher(data)).permissions(), fs::perms(0644));
    EXPECT_EQ(fs::read_symlink(home / ".local/bin/vobi-app"), fs::path(exe));
    // No temporary file is left beside the entries.
    for (const auto& entry : fs::directory_iterator(data / "applications")) {
        EXPECT_EQ(entry.path().filename(), "app.vobi.Vobi.desktop");
    }

    ASSERT_TRUE(vobi::app::uninstall_desktop_entry().has_value());
    EXPECT_FALSE(fs::exists(h.launcher(data)));
    EXPECT_FALSE(fs::exists(h.autostart(home / ".config")));
    EXPECT_FALSE(fs::exists(icon));
    // symlink_status looks at the link itself; exists alone would follow it and report a dangling
    // link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".local/bin/vobi-app")));
    EXPECT_TRUE(vobi::app::uninstall_desktop_entry().has_value());  // nothing left: still fine
}

TEST(Desktop, APathNoEntryCanHoldIsRefusedBeforeAnythingIsWritten) {
    Home h;
    // The newline would end the Exec line and start a second Exec key, which no quoting of the
    // argument alone prevents.
    setenv("APPIMAGE", "/tmp/line\nExec=/bin/evil", 1);
    const auto done = vobi::app::install_desktop_entry();
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().find("cannot stand in a desktop entry"), std::string::npos);
    EXPECT_FALSE(fs::exists(h.dir / "home/.local/share/applications/app.vobi.Vobi.desktop"));
}

TEST(Desktop, WelcomeSeenIsTheMarkerFile) {
    testkit::TempDir dir;
    EXPECT_FALSE(vobi::app::welcome_seen(dir.path()));
    // An empty file is enough: its presence counts, not its content.
    testkit::write_file(dir / ".welcome-seen", "");
    EXPECT_TRUE(vobi::app::welcome_seen(dir.path()));
}
