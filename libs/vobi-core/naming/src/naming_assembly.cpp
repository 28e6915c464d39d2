/*
 * Wraps the naming functions in callbacks for transcript assembly, each holding by value whatever
 * it needs of the call, so the returned structs can be kept and run after the caller's context is
 * gone.
 */
#include "vobi-core/naming/naming_assembly.hpp"

#include "vobi-core/naming/naming.hpp"

#include <cstddef>

namespace vobi {

AssemblyCallContext assembly_call_context(const CallContext& context) {
    AssemblyCallContext call;
    for (const CallParticipant& p : context.participants) {
        if (p.is_me) call.my_names.push_back(p.name);
    }
    call.has_captions = !context.captions.empty();
    call.name_speakers = [context](const std::vector<kit::diar::SpeakerSegment>& segments,
                                   const std::vector<SpeakerWord>& words, double others_seconds,
                                   std::vector<Turn> turns, bool louder_trusted) {
        // `louder_trusted` arrives in `name_speakers` as `echo`, which decides whether
        // `drop_echo_me_turns` runs on the turns rebuilt after a split.
        return name_speakers(context, segments, words, others_seconds, std::move(turns), louder_trusted);
    };
    // Copies the captions alone, since weighing caption evidence needs nothing else from the
    // context.
    call.weigh_name_evidence = [captions = context.captions](const std::vector<Turn>& turns,
                                                             const std::map<std::string, std::string>& given,
                                                             const std::set<std::string>& my_names) {
        return names_from_captions(turns, captions, given, my_names);
    };
    return call;
}

AssemblyServices assembly_services() {
    AssemblyServices services;
    services.merge_surplus_voices = [](const std::map<std::string, double>& speaking_seconds, const LabelPrints& prints,
                                       std::uint64_t bound) {
        return merge_surplus_voices(speaking_seconds, prints, static_cast<std::size_t>(bound));
    };
    return services;
}

}  // namespace vobi
