/*
 * Initialises libcurl once per process, however many threads call in.
 */
#include "tarnwick-core/curl_handles.hpp"

#include <mutex>

namespace tarnwick {

void global_curl_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace tarnwick
