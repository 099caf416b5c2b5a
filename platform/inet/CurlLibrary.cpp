/*
 * Opens libcurl at run time, resolves each function the download layer calls into one static
 * table, and initialises curl globally. LoadCurlLibrary runs Load only on its first call, through
 * a function-local static, so every later call returns the same pointer or the same null, and a
 * failed load is never retried. A missing library, a missing symbol or a failed global init all
 * give null.
 */
#include "inet/CurlLibrary.h"

#include <dlfcn.h>

namespace {

// Stores the symbol cast to the pointer's type; false when the name is absent, which stops the &&
// chain at the first missing function.
template <class F> bool Resolve(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

const CurlLibrary* Load() {
    static CurlLibrary curl;
    // RTLD_NOW resolves everything at once; RTLD_LOCAL keeps curl's symbols from serving libraries
    // opened later.
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return nullptr;
    const bool complete = Resolve(library, "curl_global_init", curl.global_init) &&
                          Resolve(library, "curl_easy_init", curl.easy_init) &&
                          Resolve(library, "curl_easy_setopt", curl.easy_setopt) &&
                          Resolve(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                          Resolve(library, "curl_easy_pause", curl.easy_pause) &&
                          Resolve(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                          Resolve(library, "curl_multi_init", curl.multi_init) &&
                          Resolve(library, "curl_multi_add_handle", curl.multi_add_handle) &&
                          Resolve(library, "curl_multi_remove_handle", curl.multi_remove_handle) &&
                          Resolve(library, "curl_multi_perform", curl.multi_perform) &&
                          Resolve(library, "curl_multi_poll", curl.multi_poll) &&
                          Resolve(library, "curl_multi_info_read", curl.multi_info_read) &&
                          Resolve(library, "curl_multi_cleanup", curl.multi_cleanup) &&
                          Resolve(library, "curl_slist_append", curl.slist_append) &&
                          Resolve(library, "curl_slist_free_all", curl.slist_free_all);
    // The library stays loaded for the process's life: curl keeps global state once initialised.
    if (!complete || curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return nullptr;
    return &curl;
}

} // namespace

const CurlLibrary* LoadCurlLibrary() {
    static const CurlLibrary* const curl = Load();
    return curl;
}
