/*
 * Picks usable rows about people out of parsed JSON and skips what lacks the expected shape
 * instead of failing. Links are read one by one with their order, while voice prints are first
 * checked for a model and a time and then joined by key with samples that were decoded beforehand.
 */
#include "vobi-core/memory/person_rows.hpp"

#include <nlohmann/json.hpp>

namespace vobi {

std::vector<PersonLinkEntry> read_person_links_value(const nlohmann::json& links) {
    std::vector<PersonLinkEntry> out;
    if (!links.is_object()) return out;
    for (auto entry = links.begin(); entry != links.end(); ++entry) {
        const nlohmann::json& value = entry.value();
        if (!value.is_object()) continue;  // null: a removed link
        const auto order = value.find("order");
        const auto link = value.find("link");
        // A link needs a numeric order beside it; an entry with only one of the two is skipped and
        // the loop goes on.
        if (order == value.end() || !order->is_number() || link == value.end()) continue;
        auto read = json::read_value<Link>(*link, read_link);
        if (!read) continue;
        out.push_back({entry.key(), order->get<double>(), std::move(*read)});
    }
    return out;
}

// Both fields must be present with the right type, so a half-filled stamp counts as none.
std::optional<PrintStamp> voice_print_stamp(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto model = value.find("model");
    const auto heard_at = value.find("heard_at");
    if (model == value.end() || !model->is_string()) return std::nullopt;
    if (heard_at == value.end() || !heard_at->is_number()) return std::nullopt;
    return PrintStamp{model->get<std::string>(), heard_at->get<double>()};
}

std::vector<ModelPrint> find_print_of_model(const nlohmann::json& prints, const DecodedPrints& samples,
                                            std::string_view model) {
    std::vector<ModelPrint> out;
    if (!prints.is_object()) return out;
    for (auto entry = prints.begin(); entry != prints.end(); ++entry) {
        const std::optional<PrintStamp> stamp = voice_print_stamp(entry.value());
        if (!stamp || stamp->model != model) continue;
        // The samples share their keys with the JSON prints; a stamp without decoded samples is
        // left out.
        const auto decoded = samples.find(entry.key());
        if (decoded == samples.end()) continue;
        out.push_back({entry.key(), stamp->heard_at, decoded->second});
    }
    return out;
}

}  // namespace vobi
