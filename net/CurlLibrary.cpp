// libcurl, loaded when the program first makes a request rather than when it
// starts. The library brings some twenty more (TLS, Kerberos, LDAP, SSH and
// their own), several of which do real work as they load; none of it is
// needed to show the first page. The functions below are libcurl's own, as
// curl.h declares them: the rest of this folder calls them as usual, and
// each finds its counterpart in the library on its first call.
//
// The library is found the way the program's own libraries are (its RPATH,
// then the system's folders), so a download that carries its libraries
// loads its own copy.

#include "log/Log.h"

#include <cstdarg>
#include <mutex>

#include <curl/curl.h>
#include <dlfcn.h>

namespace {

void* Library() {
    static void* const handle = [] {
        void* const opened = ::dlopen(OMBRA_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (opened != nullptr) {
            LogMessage(LOG_LEVEL_VERBOSE, "KVInternetAccess", "CurlLibrary",
                       "%s loaded for the first request.", OMBRA_CURL_SONAME);
        } else {
            const char* why = ::dlerror();
            LogMessage(LOG_LEVEL_ERROR, "KVInternetAccess", "CurlLibrary",
                       "%s could not be loaded, so nothing can be downloaded: %s",
                       OMBRA_CURL_SONAME, why != nullptr ? why : "no reason given");
        }
        return opened;
    }();
    return handle;
}

// The library's function of this name, as a pointer of the type of ours;
// null when the library or the function is missing.
template <typename Function>
Function Find(const char* name) {
    void* const library = Library();
    return library != nullptr ? reinterpret_cast<Function>(::dlsym(library, name)) : nullptr;
}

#define OMBRA_CURL(name) static const auto real = Find<decltype(&::name)>(#name)

} // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    OMBRA_CURL(curl_global_init);
    return real != nullptr ? real(flags) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    OMBRA_CURL(curl_easy_strerror);
    return real != nullptr ? real(code) : "libcurl could not be loaded";
}

CURL* curl_easy_init(void) {
    OMBRA_CURL(curl_easy_init);
    return real != nullptr ? real() : nullptr;
}

// The option's number tells the type of its value (curl.h's CURLOPTTYPE_
// ranges), which is passed on as it came.
CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
    static const auto real = Find<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
    if (real == nullptr) {
        return CURLE_FAILED_INIT;
    }
    va_list values;
    va_start(values, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = real(curl, option, va_arg(values, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = real(curl, option, va_arg(values, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = real(curl, option, va_arg(values, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = real(curl, option, va_arg(values, curl_off_t));
    } else {
        result = real(curl, option, va_arg(values, void*));
    }
    va_end(values);
    return result;
}

// Every kind of information is written through a pointer.
CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
    static const auto real = Find<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
    if (real == nullptr) {
        return CURLE_FAILED_INIT;
    }
    va_list values;
    va_start(values, info);
    const CURLcode result = real(curl, info, va_arg(values, void*));
    va_end(values);
    return result;
}

CURLcode curl_easy_perform(CURL* curl) {
    OMBRA_CURL(curl_easy_perform);
    return real != nullptr ? real(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
    OMBRA_CURL(curl_easy_cleanup);
    if (real != nullptr) {
        real(curl);
    }
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
    OMBRA_CURL(curl_slist_append);
    return real != nullptr ? real(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    OMBRA_CURL(curl_slist_free_all);
    if (real != nullptr) {
        real(list);
    }
}

void curl_free(void* p) {
    OMBRA_CURL(curl_free);
    if (real != nullptr) {
        real(p);
    }
}

CURLU* curl_url(void) {
    OMBRA_CURL(curl_url);
    return real != nullptr ? real() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
    OMBRA_CURL(curl_url_cleanup);
    if (real != nullptr) {
        real(handle);
    }
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    OMBRA_CURL(curl_url_get);
    return real != nullptr ? real(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    OMBRA_CURL(curl_url_set);
    return real != nullptr ? real(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLM* curl_multi_init(void) {
    OMBRA_CURL(curl_multi_init);
    return real != nullptr ? real() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    OMBRA_CURL(curl_multi_add_handle);
    return real != nullptr ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
    OMBRA_CURL(curl_multi_remove_handle);
    return real != nullptr ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    OMBRA_CURL(curl_multi_perform);
    return real != nullptr ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int count,
                          int timeoutMs, int* ready) {
    OMBRA_CURL(curl_multi_poll);
    return real != nullptr ? real(multi, extra, count, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
    OMBRA_CURL(curl_multi_wakeup);
    return real != nullptr ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
    OMBRA_CURL(curl_multi_info_read);
    if (real == nullptr) {
        *queued = 0;
        return nullptr;
    }
    return real(multi, queued);
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    OMBRA_CURL(curl_multi_cleanup);
    return real != nullptr ? real(multi) : CURLM_INTERNAL_ERROR;
}

} // extern "C"
