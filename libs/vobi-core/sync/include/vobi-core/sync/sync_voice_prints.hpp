#pragma once
// Voice prints in the sync store, and the switch that keeps them on this
// device. A print's blob is the voice model's name followed by its samples
// as little-endian 32-bit floats; its hash (the blob's hash) names it in a
// person's "prints" set. A meeting's whole voices.json is the blob of its
// "voice_prints" cell.
//
// With meta "voices" exactly "off", no voice-print blob leaves or enters
// this device through a session: such blobs are not listed as wanted, not
// served and not accepted. Every other blob, takes included, still is.
//
//   is_voice_print_blob      a person print key, or a meeting's voice_prints
//   shared_blob_hashes       the missing blobs a session asks peers for
//   shared_blob_get / _put   the blobs a session serves and accepts
//   voice_print_origin       the device that produced a print first
//   print_row_device         the producer named by one person print row
//   meeting_voice_prints     a meeting's prints read back from its blob
//   print_blobs              (hash, blob) of prints
//   unlisted_prints          the prints whose hash is not known yet

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vobi-core/records/voices.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace vobi::sync {

// Whether meta "voices" is exactly "off".
StoreResult<bool> voice_sharing_off(SyncStore& store);

StoreResult<bool> is_voice_print_blob(SyncStore& store, std::string_view hash);
StoreResult<std::vector<std::string>> shared_blob_hashes(SyncStore& store);
StoreResult<std::optional<std::string>> shared_blob_get(SyncStore& store, std::string_view hash);
// False when refused: a voice print while sharing is off, bytes that do not
// hash to `hash`, or bytes beyond the peer blob cap.
StoreResult<bool> shared_blob_put(SyncStore& store, std::string_view hash, std::string_view bytes);

// A person print row naming the hash (the first one read), else the device
// of the first meeting, by id, whose voices.json blob holds a print of that
// hash under `model`; none when neither holds it.
StoreResult<std::optional<DeviceId>> voice_print_origin(SyncStore& store, std::string_view hash,
                                                        std::string_view model);
// The "by" member of the row's value when it is 64 hex digits, else the
// device of the row's stamp.
DeviceId print_row_device(const Row& row);

using MeetingPrints = std::map<std::string, VoicePrint>;
// Empty when the meeting has no voice_prints cell that is a text, or its blob
// is missing or does not read.
MeetingPrints meeting_voice_prints(SyncStore& store, std::span<const Row> meeting_rows);

// The model's name bytes followed by the samples as little-endian floats.
std::string print_blob_bytes(std::string_view model, const VoicePrint& print);
std::vector<std::pair<std::string, std::string>> print_blobs(std::string_view model,
                                                             std::span<const VoicePrint> prints);
std::vector<VoicePrint> unlisted_prints(std::string_view model, std::span<const VoicePrint> prints,
                                        const HashSet& known);

}  // namespace vobi::sync
