#pragma once
// The settings window's Devices tab and its add-device sheet, every text
// translated, and the commands that read and change the library.
//
//   build_devices_pane      the pane from device rows (pure)
//   load_devices_pane       the pane of a support folder's store; never fails
//   build_add_device_sheet  the sheet of a fresh pairing code (pure)
//   format_duration_unit    "5m", "2 h", "3분": an amount with its unit

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <kit-words/words.hpp>
#include <nlohmann/json.hpp>
#include <vobi-core/lan/identity.hpp>

namespace vobi::window {

enum class DeviceKind : std::uint8_t { mac, phone, pc };

struct DeviceRowInput {
    std::optional<double> synced_at;
    std::optional<double> seen_at;
    std::string name;
    std::array<std::uint8_t, 32> id{};
    bool is_self = false;
    DeviceKind kind = DeviceKind::pc;
};

DeviceKind device_kind_of_platform(std::string_view platform);
std::string format_duration_unit(std::string_view language, std::uint64_t amount, bool hours);
std::string day_count_text(std::string_view language, std::uint64_t days);

nlohmann::ordered_json build_devices_pane(const kit::words::Words& words, std::vector<DeviceRowInput> rows,
                                          bool voices_on, double now,
                                          const std::optional<std::array<std::uint8_t, 32>>& removing);
// Reads the store only when it exists; an identity is made for an existing
// store that lacks one. Every failure gives the empty pane.
nlohmann::ordered_json load_devices_pane(const std::filesystem::path& support, const kit::words::Words& words,
                                         const std::optional<std::array<std::uint8_t, 32>>& removing, double now);

nlohmann::ordered_json cancel_button(const kit::words::Words& words);
nlohmann::ordered_json build_pairing_sheet(const kit::words::Words& words, const lan::PairingCode& code,
                                           const std::string& link, double now);
nlohmann::ordered_json build_add_device_sheet(const kit::words::Words& words, const lan::PairingCode& code,
                                              const std::string& link, double now);

}  // namespace vobi::window
