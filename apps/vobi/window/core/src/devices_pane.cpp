/*
 * Builds the JSON for the devices pane and for the sheet that pairs a new device.
 * load_devices_pane reads the sync store, makes a row of each paired device and hands the rows to
 * build_devices_pane, which sorts them, words them and adds the question about a removal. If a
 * step of the loading fails, the same builder runs with no rows, so the page gets the same set of
 * keys either way. Times are in seconds, and the current time comes in as an argument, so the
 * builders never read a clock.
 */
#include "vobi-window/devices_pane.hpp"

#include <algorithm>
#include <cmath>

#include <kit-text/text.hpp>
#include <vobi-core/lan/paired_devices.hpp>
#include <vobi-core/records/hex_text.hpp>
#include <vobi-core/sync/sync_store.hpp>

namespace vobi::window {

namespace {

using nlohmann::ordered_json;

// A device not heard from for this long is shown as silent: 60 days.
constexpr double silent_after_seconds = 5'184'000;
// How long a pairing code is offered as valid: ten minutes.
constexpr double code_lifetime_seconds = 600;

constexpr std::string_view introduction =
    "Sync your notes with your iPhone and your other computers, device to device over your network. Never through "
    "a server.";

ordered_json action(std::string_view id, std::string text, std::string_view role) {
    return ordered_json{{"id", id}, {"text", std::move(text)}, {"role", role}};
}

std::string_view kind_word(DeviceKind kind) {
    // The switch has no default, so a compiler can warn when a new kind is not handled. The pc
    // case leaves the switch and shares the final return.
    switch (kind) {
        case DeviceKind::mac:
            return "mac";
        case DeviceKind::phone:
            return "phone";
        case DeviceKind::pc:
            break;
    }
    return "pc";
}

// Rounds down to the largest unit that fits: 7199 seconds is 1 hour, and 86400 is 1 day. Below an
// hour the least shown is 1 minute, so a sync of ten seconds ago does not read as 0.
std::string age_text(const kit::words::Words& words, double synced_at, double now) {
    double age = now - synced_at;
    // A time in the future, which clocks that disagree can produce, counts as just now. This must
    // come before the casts below, because turning a negative or non-finite double into an
    // unsigned integer is undefined.
    if (!std::isfinite(age) || age <= 0) age = 0;
    if (age < 3600) {
        return format_duration_unit(words.language, std::max<std::uint64_t>(1, static_cast<std::uint64_t>(age / 60)),
                                    false);
    }
    if (age < 86400) return format_duration_unit(words.language, static_cast<std::uint64_t>(age / 3600), true);
    return day_count_text(words.language, static_cast<std::uint64_t>(age / 86400));
}

// The order of the tests decides the state. This device comes first, so it is never called silent;
// silence comes before the sync time, so a device last synced 70 days ago reads as not seen
// instead of "Synced 70d ago".
ordered_json device_row(const kit::words::Words& words, const DeviceRowInput& row, double now) {
    ordered_json out{{"device", encode_hex(row.id)}, {"name", row.name}, {"kind", kind_word(row.kind)}};
    std::optional<double> latest;
    for (const auto& at : {row.seen_at, row.synced_at}) {
        // Silence is measured from the later of the two times, so one recent sign of life is
        // enough. Times that are not finite are left out, as they would spoil the comparison.
        if (at && std::isfinite(*at)) latest = latest ? std::max(*latest, *at) : *at;
    }
    if (row.is_self) {
        out["state"] = "me";
        out["status"] = translate(words, row.kind == DeviceKind::phone ? "This iPhone" : "This Mac");
    } else if (latest && now - *latest >= silent_after_seconds) {
        out["state"] = "silent";
        out["status"] = translate(words, "Not seen for 60 days");
    } else if (row.synced_at) {
        out["state"] = "synced";
        out["status"] = translate(words, "Synced %@ ago", age_text(words, *row.synced_at, now));
    } else {
        out["state"] = "never";
        out["status"] = translate(words, "Not synced yet");
    }
    // Keys with nothing to show are set to null instead of left out, so all rows have the same
    // shape.
    out["away"] = nullptr;
    // This device's own row offers no removal.
    out["remove"] = row.is_self ? ordered_json(nullptr) : action("remove", translate(words, "Remove…"), "plain");
    return out;
}

// Accepts the text only if strtod consumed all of it: "12abc" is refused, and so is "inf". The
// empty text needs its own test, because there the end pointer equals the start and it would pass
// as 0.
std::optional<double> number_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    if (text->empty() || end != text->c_str() + text->size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

// The match is exact and case-sensitive, and a platform not named here counts as a pc.
DeviceKind device_kind_of_platform(std::string_view platform) {
    if (platform == "macos") return DeviceKind::mac;
    if (platform == "ios" || platform == "android") return DeviceKind::phone;
    return DeviceKind::pc;
}

// A language missing from the list gets "m" and "h". The space before a unit belongs to the table
// entry, so 5 minutes are "5min" in German and "5 min" in Spanish.
std::string format_duration_unit(std::string_view language, std::uint64_t amount, bool hours) {
    struct Units {
        std::string_view language, minutes, hours;
    };
    static constexpr Units units[] = {
        {"de", "min", "h"},   {"fr", "min", "h"},          {"pt", "min", "h"},
        {"es", " min", " h"}, {"it", " min", " h"},        {"ja", "分", "時間"},
        {"ko", "분", "시간"}, {"zh-Hans", "分钟", "小时"}, {"zh-Hant", "分", "時"},
    };
    std::string_view unit = hours ? "h" : "m";
    for (const Units& u : units) {
        if (u.language == language) unit = hours ? u.hours : u.minutes;
    }
    return std::to_string(amount) + std::string(unit);
}

std::string day_count_text(std::string_view language, std::uint64_t days) {
    const std::string n = std::to_string(days);
    if (language == "zh-Hans" || language == "zh-Hant") return n + "天";
    if (language == "es") return n + " d";
    if (language == "fr") return n + "j";
    if (language == "it") return n + " g";
    if (language == "ja") return n + "日";
    if (language == "ko") return n + "일";
    // The one language here whose word changes with the number: "1 dia", but "0 dias" and "2
    // dias".
    if (language == "pt") return days == 1 ? "1 dia" : n + " dias";
    return n + "d";
}

// Takes the rows by value because it sorts them. As long as there is no device besides this one,
// the pane shows the introduction, an empty list and no voices switch, even if this device's own
// row was passed in.
ordered_json build_devices_pane(const kit::words::Words& words, std::vector<DeviceRowInput> rows, bool voices_on,
                                double now, const std::optional<std::array<std::uint8_t, 32>>& removing) {
    const bool others = std::any_of(rows.begin(), rows.end(), [](const DeviceRowInput& r) { return !r.is_self; });
    ordered_json pane{{"lang", words.language}, {"title", translate(words, "Devices")}};
    pane["says"] = others ? ordered_json(nullptr) : ordered_json(translate(words, introduction));
    ordered_json listed = ordered_json::array();
    if (others) {
        // This device goes first, then the others by name without regard to case. The id settles
        // equal names, so two devices called "MacBook" keep their places from one load to the
        // next.
        std::stable_sort(rows.begin(), rows.end(), [](const DeviceRowInput& a, const DeviceRowInput& b) {
            if (a.is_self != b.is_self) return a.is_self;
            const std::string la = kit::text::lower(a.name), lb = kit::text::lower(b.name);
            if (la != lb) return la < lb;
            return a.id < b.id;
        });
        for (const DeviceRowInput& row : rows) listed.push_back(device_row(words, row, now));
    }
    pane["rows"] = std::move(listed);
    pane["add"] = action("add", translate(words, "Add a Device…"), "plain");
    pane["voices"] = others
                         ? ordered_json{{"id", "voices"},
                                        {"on", voices_on},
                                        {"title", translate(words, "Recognize voices on all my devices")},
                                        {"says", translate(words,
                                                           "Voice prints go to your devices only, encrypted. Off, each "
                                                           "device keeps the prints it heard.")}}
                         : ordered_json(nullptr);
    // Stays null unless removing names a listed device other than this one. An id that has since
    // left the list therefore asks nothing.
    pane["confirm"] = nullptr;
    if (removing) {
        for (const DeviceRowInput& row : rows) {
            if (row.is_self || row.id != *removing) continue;
            pane["confirm"] = ordered_json{
                {"device", encode_hex(row.id)},
                {"title", translate(words, "Remove %@?", row.name)},
                {"says", translate(words, "It stops syncing with your devices. What it already has stays on it.")},
                {"buttons", ordered_json::array({action("confirm", translate(words, "Remove"), "destructive"),
                                                 action("cancel", translate(words, "Cancel"), "cancel")})}};
        }
    }
    return pane;
}

ordered_json load_devices_pane(const std::filesystem::path& support, const kit::words::Words& words,
                               const std::optional<std::array<std::uint8_t, 32>>& removing, double now) {
    // Shared by all the early returns below. The voices value it passes has no effect, since a
    // pane without other devices has no switch.
    const auto empty = [&] { return build_devices_pane(words, {}, true, now, removing); };
    const auto path = sync::sync_store_path(support);
    std::error_code ec;
    // With the error_code form a failed check gives false instead of throwing. Returning here
    // keeps load_or_create_identity from running when there is no store yet.
    if (!std::filesystem::exists(path, ec)) return empty();
    // The identity comes before the store because its device_id is needed to open it, and later to
    // tell which row is this device.
    auto identity = lan::load_or_create_identity(support);
    if (!identity) return empty();
    auto store = sync::sync_store_open_at(path, identity->device_id);
    if (!store) return empty();
    auto paired = lan::sync_load_paired_devices(*store, *identity);
    if (!paired) return empty();
    const auto voices = sync::sync_meta_get(*store, sync::meta_key::voices);
    // Only a stored "off" turns the switch off. A missing setting, a failed read or another value
    // leaves it on.
    const bool voices_on = !(voices && *voices && **voices == "off");
    std::vector<DeviceRowInput> rows;
    for (const auto& [id, device] : paired->devices) {
        // The last sync is stored under one key per device: the prefix followed by the id in hex.
        auto last = sync::sync_meta_get(*store, std::string(sync::meta_key::last_sync_prefix) + encode_hex(id));
        const auto at = last ? number_text(*last) : std::nullopt;
        // The one stored time fills both fields, so silence and the sync age are measured from the
        // same moment. Where it is missing or not a number, both stay empty and the row reads as
        // not synced yet.
        rows.push_back(DeviceRowInput{.synced_at = at,
                                      .seen_at = at,
                                      .name = device.name,
                                      .id = id,
                                      .is_self = id == identity->device_id,
                                      .kind = device_kind_of_platform(device.platform)});
    }
    return build_devices_pane(words, std::move(rows), voices_on, now, removing);
}

ordered_json cancel_button(const kit::words::Words& words) {
    return action("cancel", translate(words, "Cancel"), "cancel");
}

ordered_json build_pairing_sheet(const kit::words::Words& words, const lan::PairingCode& code, const std::string& link,
                                 double now) {
    (void)now;  // a sheet is always built for a code made at this moment
    return ordered_json{
        {"state", "code"},
        {"says", translate(words, "On your iPhone, open Vobi and tap Scan Code, or point the Camera at this code.")},
        {"qr", link},
        {"ends", code.made_at + code_lifetime_seconds},
        {"notes", ordered_json::array(
                      {translate(words, "This code works once, for 10 minutes."),
                       translate(words,
                                 "Your transcripts, notes and call details, the people and voices Vobi knows, and "
                                 "your name, dictionary and memory settings go to this device too, encrypted, over "
                                 "your network only. The audio stays on the device that recorded it.")})},
        {"digits", nullptr},
        {"progress", nullptr},
        {"buttons", ordered_json::array({cancel_button(words)})},
        {"local_network", nullptr},
    };
}

// Wraps the pairing sheet with a language and a title of its own; the sheet itself sits unchanged
// under "pairing".
ordered_json build_add_device_sheet(const kit::words::Words& words, const lan::PairingCode& code,
                                    const std::string& link, double now) {
    return ordered_json{{"lang", words.language},
                        {"title", translate(words, "Add a Device")},
                        {"pairing", build_pairing_sheet(words, code, link, now)}};
}

}  // namespace vobi::window
