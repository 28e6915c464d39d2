/*
 * Keeps voice prints out of the blob exchange while the stored switch is off, and links prints,
 * their hashes and the rows that name them. The three shared_ functions wrap the store's own blob
 * calls and first read the switch, then ask the rows whether a hash is a voice print; the bytes
 * themselves are not inspected. Two kinds of blob count: a single print named by a person's row,
 * and a meeting's whole set of labelled prints, named by its "voice_prints" cell. The functions at
 * the end build the bytes and hashes of single prints.
 */
#include "vobi-core/sync/sync_voice_prints.hpp"

#include <bit>

#include <fmt/format.h>

#include "sync_store_detail.hpp"
#include "vobi-core/memory/memory_apply.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_apply.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_row_table.hpp"

namespace vobi::sync {

using detail::bytes_of;

namespace {

constexpr std::string_view sharing_off = "off";

}  // namespace

// An absent setting, or any text other than exactly "off", leaves sharing on. A failed read stays
// an error, so callers stop instead of assuming either state.
StoreResult<bool> voice_sharing_off(SyncStore& store) {
    auto value = sync_meta_get(store, meta_key::voices);
    if (!value) return std::unexpected(value.error());
    return *value && **value == sharing_off;
}

StoreResult<bool> is_voice_print_blob(SyncStore& store, std::string_view hash) {
    // Hands back both a failure and a found person row as they are; the meetings are searched only
    // after a clear no.
    auto person = sync_print_referenced(store, hash);
    if (!person || *person) return person;
    auto meetings = sync_objects_with_value(store, "meeting", "voice_prints", nlohmann::json(std::string(hash)));
    if (!meetings) return std::unexpected(meetings.error());
    // A hash that no row names yet gives false here, and so passes as an ordinary blob.
    return !meetings->empty();
}

StoreResult<std::vector<std::string>> shared_blob_hashes(SyncStore& store) {
    auto missing = sync_missing_blobs(store);
    if (!missing) return std::unexpected(missing.error());
    auto off = voice_sharing_off(store);
    if (!off) return std::unexpected(off.error());
    if (!*off) return missing;
    std::vector<std::string> out;
    for (std::string& h : *missing) {
        auto voice = is_voice_print_blob(store, h);
        if (!voice) return std::unexpected(voice.error());
        if (!*voice) out.push_back(std::move(h));
    }
    return out;
}

StoreResult<std::optional<std::string>> shared_blob_get(SyncStore& store, std::string_view hash) {
    auto off = voice_sharing_off(store);
    if (!off) return std::unexpected(off.error());
    if (*off) {
        auto voice = is_voice_print_blob(store, hash);
        if (!voice) return std::unexpected(voice.error());
        // The same empty result as for a blob the store does not hold.
        if (*voice) return std::optional<std::string>{};
    }
    return sync_blob_get(store, hash);
}

StoreResult<bool> shared_blob_put(SyncStore& store, std::string_view hash, std::string_view bytes) {
    // One transaction, so the switch and the rows it looks at are those of
    // the moment the blob is stored.
    auto tx = detail::begin_immediate(store.db);
    if (!tx) return std::unexpected(tx.error());
    auto off = voice_sharing_off(store);
    if (!off) return std::unexpected(off.error());
    if (*off) {
        auto voice = is_voice_print_blob(store, hash);
        if (!voice) return std::unexpected(voice.error());
        if (*voice) return false;
    }
    auto stored = sync_put_blob_matching(store, hash, bytes);
    // Neither an error nor a false reaches the commit: true means the blob is stored and
    // committed.
    if (!stored || !*stored) return stored;
    if (auto r = detail::commit(*tx); !r) return std::unexpected(r.error());
    return true;
}

// A readable "by" in the value names the device; a value that is no object, or a "by" that is
// missing, not text or not valid hex, falls back to the device that stamped the row.
DeviceId print_row_device(const Row& row) {
    if (row.value.is_object()) {
        const auto by = row.value.find("by");
        if (by != row.value.end() && by->is_string()) {
            if (auto id = decode_hex_32(by->get_ref<const std::string&>())) return *id;
        }
    }
    return row.stamp.device;
}

StoreResult<std::optional<DeviceId>> voice_print_origin(SyncStore& store, std::string_view hash,
                                                        std::string_view model) {
    static const std::string person_rows =
        fmt::format("SELECT {} FROM rows WHERE field = ?1 AND key = ?2 AND kind = ?3 AND value != 'null'", row_columns);
    auto st = detail::query(store.db, person_rows, "prints", hash, "person");
    if (!st) return std::unexpected(st.error());
    auto first = read_row_line(*st);
    if (!first) return std::unexpected(first.error());
    if (*first) return std::optional<DeviceId>{print_row_device(**first)};

    // Meeting rows name a blob of many prints, not the single print looked for, so each blob has
    // to be opened and its prints hashed one by one. The order by object makes the first match the
    // same on each call.
    static const std::string meeting_rows = fmt::format(
        "SELECT {} FROM rows WHERE field = ?1 AND kind = ?2 AND value != 'null' ORDER BY object", row_columns);
    auto mst = detail::query(store.db, meeting_rows, "voice_prints", "meeting");
    if (!mst) return std::unexpected(mst.error());
    auto meetings = read_row_lines(*mst);
    if (!meetings) return std::unexpected(meetings.error());
    for (const Row& r : *meetings) {
        if (!r.value.is_string()) continue;
        auto blob = sync_blob_get(store, r.value.get_ref<const std::string&>());
        if (!blob || !*blob) continue;  // a blob that does not read counts as missing
        auto prints = parse_voice_prints(**blob);
        if (!prints) continue;
        for (auto& [label, print] : *prints) {
            if (voice_print_digest_hex(model, std::move(print)) == hash) return std::optional<DeviceId>{r.stamp.device};
        }
    }
    return std::optional<DeviceId>{};
}

// Gives an empty result for a missing row, a store error and an unreadable blob alike, so callers
// cannot tell these apart.
MeetingPrints meeting_voice_prints(SyncStore& store, std::span<const Row> meeting_rows) {
    const Row* row = find_voice_prints_row(meeting_rows);
    if (row == nullptr || !row->value.is_string()) return {};
    auto blob = sync_blob_get(store, row->value.get_ref<const std::string&>());
    if (!blob || !*blob) return {};
    auto prints = parse_voice_prints(**blob);
    if (!prints) return {};
    return std::move(*prints);
}

std::string print_blob_bytes(std::string_view model, const VoicePrint& print) {
    std::string out(model);
    out.reserve(model.size() + 4 * print.size());
    for (const float f : print) {
        const auto bits = std::bit_cast<std::uint32_t>(f);
        // Lowest byte first on any machine: 1.0f has the bits 0x3F800000 and gives 00 00 80 3F.
        // The hash covers these bytes, so another layout would give every print a new name.
        for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((bits >> shift) & 0xFF);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> print_blobs(std::string_view model,
                                                             std::span<const VoicePrint> prints) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(prints.size());
    for (const VoicePrint& p : prints) {
        std::string bytes = print_blob_bytes(model, p);
        // Hashed before the bytes are moved into the pair below.
        std::string hash = blob_hash_hex(bytes);
        out.emplace_back(std::move(hash), std::move(bytes));
    }
    return out;
}

std::vector<VoicePrint> unlisted_prints(std::string_view model, std::span<const VoicePrint> prints,
                                        const HashSet& known) {
    std::vector<VoicePrint> out;
    for (const VoicePrint& p : prints) {
        // Compares exact bits under this model, so 0.0 and -0.0 differ. A print that occurs twice
        // in the input is returned twice, as `known` is not extended here.
        if (!known.contains(blob_hash_hex(print_blob_bytes(model, p)))) out.push_back(p);
    }
    return out;
}

}  // namespace vobi::sync
