#pragma once
// Speaker naming bound to transcript assembly: the assembly takes naming as
// callbacks so that it stays free of the call context; these build them.
//
//   assembly_call_context   the naming core and the caption names of one call
//   assembly_services       naming's fold of surplus voices

#include "vobi-core/transcript/assembly.hpp"
#include "vobi-core/records/call_context.hpp"

namespace vobi {

// The call context as transcript assembly takes it: the names of the
// participants marked as the user, whether the call left captions, the
// naming core and the caption names, both bound to a copy of `context`.
AssemblyCallContext assembly_call_context(const CallContext& context);

// The services the assembly takes from speaker naming.
AssemblyServices assembly_services();

}  // namespace vobi
