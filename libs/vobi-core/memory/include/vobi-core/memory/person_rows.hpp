#pragma once
// Readers over the JSON object values of a person as the sync store's rows
// carry it: the "links" object (cell key -> {"order", "link"}) and the
// "prints" object (cell key -> {"model", "heard_at", "dims", "by"}), walked in
// key order. An entry that does not read is skipped, never an error: one
// damaged cell from a peer must not hide a person's other links and prints.
//
//   read_person_links_value  the usable links with their order
//   voice_print_stamp        the model and time of one print cell
//   find_print_of_model      the prints of one model whose samples are at hand

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vobi-core/records/voices.hpp"

namespace vobi {

struct PersonLinkEntry {
    std::string key;     // the cell key: the link's url, ASCII letters lowered
    double order = 0.0;  // where the link stands among the person's links
    Link link;
    bool operator==(const PersonLinkEntry&) const = default;
};

// Every entry whose value is an object with a numeric "order" and a "link"
// that reads as a `Link` (object or array form; an unknown kind is web, a
// "seen" text that is no date counts as absent).
std::vector<PersonLinkEntry> read_person_links_value(const nlohmann::json& links);

struct PrintStamp {
    std::string model;
    double heard_at = 0.0;  // seconds since 1970
    bool operator==(const PrintStamp&) const = default;
};

// The model and heard_at of a print cell's value: an object whose "model" is
// a text and whose "heard_at" is a number of any kind; else none.
std::optional<PrintStamp> voice_print_stamp(const nlohmann::json& value);

struct ModelPrint {
    std::string key;  // the cell key: the print's hash
    double heard_at = 0.0;
    VoicePrint samples;
    bool operator==(const ModelPrint&) const = default;
};

// Cell key -> the samples of the print blobs that decoded.
using DecodedPrints = std::map<std::string, VoicePrint, std::less<>>;

// The entries whose stamp names exactly `model` and whose key has samples.
std::vector<ModelPrint> find_print_of_model(const nlohmann::json& prints, const DecodedPrints& samples,
                                            std::string_view model);

}  // namespace vobi
