/*
 * Derives a model's source URI and family from its spec, falling back to the slug when the given
 * value is blank.
 */
#include "tarnwick-core/spec.hpp"

namespace tarnwick {

std::string model_source_uri(const ModelSpec& spec) {
    if (spec.source) {
        const std::string_view s = trim(*spec.source);
        if (!s.empty()) return std::string(s);
    }
    return spec.slug + "@" + spec.revision;
}

std::string spec_family(const ModelSpec& spec) {
    const std::string_view f = trim(spec.family);
    if (!f.empty()) return std::string(f);
    // "llama-7b" gives "llama"; without a separator the whole slug is kept.
    return spec.slug.substr(0, spec.slug.find_first_of("-_/"));
}

}  // namespace tarnwick
