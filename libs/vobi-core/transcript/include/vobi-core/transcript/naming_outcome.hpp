#pragma once
// What the naming core gives for one call, shared by speaker naming (which
// produces it) and transcript assembly (which takes it through a callback),
// so that neither header has to include the other.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vobi-core/records/speaker_labels.hpp"
#include "vobi-core/records/turns.hpp"

namespace vobi {

struct NamingOutcome {
    std::optional<double> split;  // labels after a display split minus before
    std::vector<Turn> turns;
    std::vector<std::string> labels;
    double lag = 0.0;
    double score = 0.0;
    NamesByLabel names;
    std::set<std::string> captioned;  // labels named from captions
};

}  // namespace vobi
