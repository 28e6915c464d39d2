#include "vobi-app/tray/tray_menu_texts.hpp"

namespace vobi::app {

TrayMenuTexts tray_menu_texts(const kit::words::Words& words) {
    return TrayMenuTexts{
        .all_notes = kit::words::translate(words, "All Notes\u2026"),
        .take_notes = kit::words::translate(words, "Take Notes of This Call"),
        .stop_taking_notes = kit::words::translate(words, "Stop Taking Notes"),
        .settings = kit::words::translate(words, "Settings\u2026"),
        .quit = kit::words::translate(words, "Quit Vobi"),
    };
}

}  // namespace vobi::app
