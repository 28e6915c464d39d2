#pragma once
// Named measurements of a processing run, filled by the diarizer runner,
// transcript assembly and the pipeline and written to the log; writing a key
// again replaces its value.

#include <map>
#include <string>

namespace vobi {

using Metrics = std::map<std::string, double>;

}  // namespace vobi
