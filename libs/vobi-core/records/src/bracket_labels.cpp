#include "vobi-core/records/bracket_labels.hpp"

#include "vobi-core/records/speaker_labels.hpp"

namespace vobi {

std::string strip_bracket_marks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t p = 0;
    while (p < text.size()) {
        if (text[p] == '[') {
            if (auto found = parse_bracket_label(text.substr(p))) {
                out += found->label;
                p += found->length;
                continue;
            }
        }
        // A "[" that starts no label is kept and the scan goes on right after
        // it, so an inner label still matches. Other bytes are copied as they
        // are (a "[" never occurs inside a multi-byte character).
        out += text[p];
        ++p;
    }
    return out;
}

}  // namespace vobi
