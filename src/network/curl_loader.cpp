// The libcurl entry points the program calls, defined here and forwarded to libcurl.so.4, which is
// opened on the first call rather than mapped by the loader at exec: the library and its dependency
// tree (LDAP, SASL, RTMP, SSH, GnuTLS and their own) cost start-up time, and nothing reaches the
// network before the window is up. The library is opened once, by whichever thread calls first.
//
// When it cannot be opened, or lacks an entry point, every call fails as libcurl fails a call it
// cannot serve: constructors give nullptr, calls that answer a code give the code for a handle that
// never was made, the texts of codes say that the network library could not be loaded, and the
// releasing calls do nothing (there is nothing they could have been given).
//
// The executable exports its symbols, so libcurl's calls of its own public functions may land here
// too; they are forwarded like ours. The real functions are looked up on the library's own handle
// only, never through the global scope, which would find these definitions again.
//
// The type-check macros of <curl/curl.h> would turn the definitions below into macro calls.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

#include "logging/logging.hpp"

namespace network::curl_loading {

namespace {

constexpr const char* kLibraryName = "libcurl.so.4";
constexpr const char* kNotLoadedText = "网络库 libcurl 无法加载";

// Every libcurl function the program calls; each gets a definition below.
#define VEXALO_CURL_ENTRY_POINTS(X) \
    X(curl_global_init)             \
    X(curl_easy_init)               \
    X(curl_easy_setopt)             \
    X(curl_easy_perform)            \
    X(curl_easy_getinfo)            \
    X(curl_easy_cleanup)            \
    X(curl_easy_strerror)           \
    X(curl_slist_append)            \
    X(curl_slist_free_all)          \
    X(curl_free)                    \
    X(curl_url)                     \
    X(curl_url_set)                 \
    X(curl_url_get)                 \
    X(curl_url_cleanup)             \
    X(curl_url_strerror)            \
    X(curl_multi_init)              \
    X(curl_multi_add_handle)        \
    X(curl_multi_remove_handle)     \
    X(curl_multi_perform)           \
    X(curl_multi_poll)              \
    X(curl_multi_wakeup)            \
    X(curl_multi_info_read)         \
    X(curl_multi_cleanup)

struct CurlLibrary {
#define VEXALO_CURL_SLOT(name) decltype(&::name) name = nullptr;
    VEXALO_CURL_ENTRY_POINTS(VEXALO_CURL_SLOT)
#undef VEXALO_CURL_SLOT
};

const CurlLibrary* open_library() {
    void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        logging::warn("vexalo_work_lib::network", kNotLoadedText, {{"error", why != nullptr ? why : ""}});
        return nullptr;
    }
    auto* library = new CurlLibrary();
    const char* missing = nullptr;
#define VEXALO_CURL_LOOKUP(name)                                               \
    library->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
    if (library->name == nullptr && missing == nullptr) missing = #name;
    VEXALO_CURL_ENTRY_POINTS(VEXALO_CURL_LOOKUP)
#undef VEXALO_CURL_LOOKUP
    if (missing != nullptr) {
        logging::warn("vexalo_work_lib::network", kNotLoadedText, {{"missing_function", missing}});
        delete library;
        dlclose(handle);
        return nullptr;
    }
    // Kept open for the life of the process: handles of it may live until exit.
    return library;
}

// nullptr when the library could not be opened. The first caller opens it; the others wait.
const CurlLibrary* library() {
    static const CurlLibrary* const opened = open_library();
    return opened;
}

// A generic function pointer: every callback option takes one, whatever its signature.
using AnyFunction = void (*)();

}  // namespace

}  // namespace network::curl_loading

#undef VEXALO_CURL_ENTRY_POINTS

extern "C" {

CURLcode curl_global_init(long flags) {
    const auto* lib = network::curl_loading::library();
    return lib ? lib->curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    const auto* lib = network::curl_loading::library();
    return lib ? lib->curl_easy_init() : nullptr;
}

// The one argument after the option is read with the type its number range stands for and passed
// on with that type: a long, an object or string pointer, a function pointer, a curl_off_t, a blob.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    const auto* lib = network::curl_loading::library();
    CURLcode code = CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        const long value = va_arg(args, long);
        if (lib) code = lib->curl_easy_setopt(handle, option, value);
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        void* const value = va_arg(args, void*);
        if (lib) code = lib->curl_easy_setopt(handle, option, value);
    } else if (option < CURLOPTTYPE_OFF_T) {
        const network::curl_loading::AnyFunction value = va_arg(args, network::curl_loading::AnyFunction);
        if (lib) code = lib->curl_easy_setopt(handle, option, value);
    } else if (option < CURLOPTTYPE_BLOB) {
        const curl_off_t value = va_arg(args, curl_off_t);
        if (lib) code = lib->curl_easy_setopt(handle, option, value);
    } else {
        curl_blob* const value = va_arg(args, curl_blob*);
        if (lib) code = lib->curl_easy_setopt(handle, option, value);
    }
    va_end(args);
    return code;
}

CURLcode curl_easy_perform(CURL* handle) {
    const auto* lib = network::curl_loading::library();
    return lib ? lib->curl_easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every information item is answered through one pointer, whatever it points to.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    va_list args;
    va_start(args, info);
    void* const out = va_arg(args, void*);
    va_end(args);
    const auto* lib = network::curl_loading::library();
    return lib ? lib->curl_easy_getinfo(handle, info, out) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
    if (const auto* lib = network::curl_loading::library()) lib->curl_easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    const auto* lib = network::curl_loading::library();
    return lib ? lib->curl_easy_strerror(code) : network::curl_loading::kNotLoadedText;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const auto* lib = network::curl_loading::library();
    return lib ? lib->curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (const auto* lib = network::curl_loading::library()) lib->curl_slist_free_all(list);
}

void curl_free(void* p) {
    if (const auto* lib = network::curl_loading::library()) lib->curl_free(p);
}

CURLU* curl_url(void) {
    const auto* lib = network::curl_loading::library();
    return lib ? lib->curl_url() : nullptr;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    const auto* lib = network::curl_loading::library();
    return lib ? lib->curl_url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    const auto* lib = network::curl_loading::library();
    if (lib) return lib->curl_url_get(handle, what, part, flags);
    if (part != nullptr) *part = nullptr;
    return CURLUE_BAD_HANDLE;
}

void curl_url_cleanup(CURLU* handle) {
    if (const auto* lib = network::curl_loading::library()) lib->curl_url_cleanup(handle);
}

const char* curl_url_strerror(CURLUcode code) {
    const auto* lib = network::curl_loading::library();
    return lib ? lib->curl_url_strerror(code) : network::curl_loading::kNotLoadedText;
}

CURLM* curl_multi_init(void) {
    const auto* lib = network::curl_loading::library();
    return lib ? lib->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    const auto* lib = network::curl_loading::library();
    return lib ? lib->curl_multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
    const auto* lib = network::curl_loading::library();
    return lib ? lib->curl_multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    const auto* lib = network::curl_loading::library();
    if (lib) return lib->curl_multi_perform(multi, running);
    if (running != nullptr) *running = 0;
    return CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
    const auto* lib = network::curl_loading::library();
    if (lib) return lib->curl_multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret);
    if (ret != nullptr) *ret = 0;
    return CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
    const auto* lib = network::curl_loading::library();
    return lib ? lib->curl_multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
    const auto* lib = network::curl_loading::library();
    if (lib) return lib->curl_multi_info_read(multi, queued);
    if (queued != nullptr) *queued = 0;
    return nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    const auto* lib = network::curl_loading::library();
    return lib ? lib->curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

}  // extern "C"
