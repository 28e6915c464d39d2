// The tray menu's labels from the program's own tables.
#include "vobi-app/tray/tray_menu_texts.hpp"

#include <gtest/gtest.h>

TEST(TrayMenuTexts, EnglishLabelsAndTheKeysWhenTablesAreEmpty) {
    const auto english = vobi::app::tray_menu_texts(kit::words::load_words(kit::words::kProductSet, "en"));
    EXPECT_EQ(english.all_notes, "All notes\u2026");  // the English table words it so
    EXPECT_EQ(english.quit, "Quit Vobi");
    EXPECT_FALSE(english.take_notes.empty());
    EXPECT_FALSE(english.stop_taking_notes.empty());
    EXPECT_FALSE(english.settings.empty());

    const auto none = vobi::app::tray_menu_texts(kit::words::Words{});
    EXPECT_EQ(none.all_notes, "All Notes\u2026");
    EXPECT_EQ(none.take_notes, "Take Notes of This Call");
    EXPECT_EQ(none.stop_taking_notes, "Stop Taking Notes");
    EXPECT_EQ(none.settings, "Settings\u2026");
    EXPECT_EQ(none.quit, "Quit Vobi");

    // A translated table gives its own words.
    const auto german = vobi::app::tray_menu_texts(kit::words::load_words(kit::words::kProductSet, "de"));
    EXPECT_NE(german.quit, "Quit Vobi");
    EXPECT_FALSE(german.quit.empty());
}
