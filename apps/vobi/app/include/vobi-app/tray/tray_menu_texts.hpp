#pragma once
// The translated labels of the tray menu's fixed rows.

#include <string>

#include <kit-words/words.hpp>

namespace vobi::app {

struct TrayMenuTexts {
    std::string all_notes;          // "All Notes…"
    std::string take_notes;         // "Take Notes of This Call"
    std::string stop_taking_notes;  // "Stop Taking Notes"
    std::string settings;           // "Settings…"
    std::string quit;               // "Quit Vobi"
};

// Each label's key through `translate` (supplementary table, base table, key).
TrayMenuTexts tray_menu_texts(const kit::words::Words& words);

}  // namespace vobi::app
