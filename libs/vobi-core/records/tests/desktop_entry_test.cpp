// The Exec argument of the desktop entries: any program path reads back as
// itself, never as more arguments or a field code.
#include "vobi-core/records/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DesktopEntry, ExecProgramQuotedAndEscaped) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/opt/Vobi/vobi-app", R"("/opt/Vobi/vobi-app")"},
        {"/home/a b/Vobi.AppImage", R"("/home/a b/Vobi.AppImage")"},
        {R"(/x/"quoted"/$HOME/`id`)", R"("/x/\\"quoted\\"/\\$HOME/\\`id\\`")"},
        {R"(C:\dir\vobi)", R"("C:\\\\dir\\\\vobi")"},
        {"/x/100%/%U", R"("/x/100%%/%%U")"},
        {"/x/line\nbreak", std::nullopt},
        {"/x/tab\there", std::nullopt},
        {"/x/\x7f", std::nullopt},
    };
    for (const auto& [program, want] : cases) EXPECT_EQ(vobi::desktop_exec_program(program), want) << program;
}

TEST(DesktopEntry, AutostartEntryIsNineLines) {
    EXPECT_EQ(vobi::autostart_entry_text(R"("/opt/vobi app")"),
              "[Desktop Entry]\nType=Application\nName=Vobi\nComment=Offline meeting notes for your calls\n"
              "Exec=\"/opt/vobi app\" --background\nIcon=app.vobi.Vobi\nTerminal=false\n"
              "Categories=AudioVideo;Utility;\nX-GNOME-Autostart-enabled=true\n");
}

}  // namespace
