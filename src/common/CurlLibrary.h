// libcurl, loaded on first use. Linked outright, it and its thirty-odd
// dependent libraries are mapped and relocated at every start of the agent,
// although most runs only ever talk to the farm directly.
#pragma once

#include <curl/curl.h>

#include <stdexcept>
#include <string>

namespace vantorell::curl {

struct Api {
    CURL *(*easy_init)();
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
    CURLcode (*easy_perform)(CURL *);
    CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
    void (*easy_cleanup)(CURL *);
    const char *(*easy_strerror)(CURLcode);
    curl_slist *(*slist_append)(curl_slist *, const char *);
    void (*slist_free_all)(curl_slist *);
};

struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The loaded library, initialised once for the whole process. Throws
// Unavailable when it cannot be loaded or set up; later calls say the same.
const Api &api();

}  // namespace vantorell::curl
