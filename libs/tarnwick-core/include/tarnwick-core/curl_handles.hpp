#pragma once

// Owning handles of libcurl and its one-time set-up, for every HTTP client
// of the programs (the store's downloads, the local model server's client).

#include <memory>

#include <curl/curl.h>

namespace tarnwick {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// A text that libcurl allocated (curl_url_get and the like).
struct CurlText {
    void operator()(char* text) const { curl_free(text); }
};

// curl_global_init, once per process and safe from any thread; call it
// before the first handle.
void global_curl_init();

}  // namespace tarnwick
