/*
 * Loads libcurl at run time and hands out a table of its functions. The first call to api() loads
 * the library, looks up the symbols and runs the global initialisation. The outcome is kept for
 * the process, so a recorded failure is thrown again on later calls and not retried.
 */
#include "common/CurlLibrary.h"

#include <QLibrary>

#include <mutex>

namespace vantorell::curl {

namespace {

struct Loaded {
    Api api{};
    std::string error;  // empty when api is usable
};

template <typename F>
bool resolve(QLibrary &lib, const char *name, F &slot, std::string &error) {
    slot = reinterpret_cast<F>(lib.resolve(name));
    // Only the first missing name is kept, so the caller can run all its lookups and test the
    // error once.
    if (!slot && error.empty()) error = std::string("libcurl has no ") + name;
    return slot != nullptr;
}

Loaded load() {
    Loaded out;
    // Never unloaded: handles and callbacks may live until the process ends.
    static QLibrary lib;
    // On Linux the 4 asks for libcurl.so.4, which is there without the development package's
    // unversioned link.
    lib.setFileNameAndVersion(QStringLiteral("curl"), 4);
    if (!lib.load()) {
        out.error = "libcurl could not be loaded: " + lib.errorString().toStdString();
        return out;
    }
    CURLcode (*global_init)(long) = nullptr;
    std::string &e = out.error;
    Api &a = out.api;
    resolve(lib, "curl_global_init", global_init, e);
    resolve(lib, "curl_easy_init", a.easy_init, e);
    resolve(lib, "curl_easy_setopt", a.easy_setopt, e);
    resolve(lib, "curl_easy_perform", a.easy_perform, e);
    resolve(lib, "curl_easy_getinfo", a.easy_getinfo, e);
    resolve(lib, "curl_easy_cleanup", a.easy_cleanup, e);
    resolve(lib, "curl_easy_strerror", a.easy_strerror, e);
    resolve(lib, "curl_slist_append", a.slist_append, e);
    resolve(lib, "curl_slist_free_all", a.slist_free_all, e);
    // Must come before the next line, where global_init could still be null.
    if (!e.empty()) return out;
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) e = "libcurl failed to initialise";
    return out;
}

}  // namespace

const Api &api() {
    // A function-local static: loaded once, and safe against threads racing here.
    static const Loaded loaded = load();
    if (!loaded.error.empty()) throw Unavailable(loaded.error);
    return loaded.api;
}

}  // namespace vantorell::curl
