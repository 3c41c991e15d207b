#include "updates/QRequests.h"

#include "common/Vantorell.h"
#include "core/Deployment.h"
#include "core/IniSettings.h"

#include "common/CurlLibrary.h"

#include <csignal>
#include <cmath>
#include <mutex>
#include <thread>

namespace vantorell {

std::optional<nlohmann::json> HttpResponse::json() const {
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

ConnectionSettings ConnectionSettings::current() {
    ConnectionSettings s;
    IniSettings &ini = iniSettings();
    if (ini.isOpen()) {
        s.proxyAddress = ini.socksProxyAddress();
        try {
            s.proxyPort = ini.socksProxyPort();
        } catch (const SettingsValueError &) {
            logException(std::current_exception());
            s.proxyPort = 0;
        }
        if (!s.proxyAddress.empty() && s.proxyPort > 0) {
            s.proxyUser = ini.socksProxyUsername();
            // The secret store is only asked when there is someone to authenticate.
            if (!s.proxyUser.empty()) s.proxyPassword = ini.socksProxyPassword();
        }
    }
    try {
        s.caBundle = deployment().caBundle;
    } catch (const DeploymentError &) {
        // No deployment loaded (tools, tests): the system's certificates serve.
    }
    return s;
}

namespace {

const curl::Api &curlApi() {
    try {
        return curl::api();
    } catch (const curl::Unavailable &e) {
        throw RequestError(e.what());
    }
}

struct CurlCloser {
    void operator()(CURL *c) const { curl::api().easy_cleanup(c); }
};
struct ListCloser {
    void operator()(curl_slist *l) const { curl::api().slist_free_all(l); }
};

struct Sink {
    std::string *body;
};

size_t appendBody(char *data, size_t size, size_t count, void *user) {
    auto *sink = static_cast<Sink *>(user);
    const size_t n = size * count;
    if (sink->body->size() + n > static_cast<size_t>(MaxResponseBytes)) return 0;  // ends the transfer
    sink->body->append(data, n);
    return n;
}

template <typename T>
void setopt(CURL *c, CURLoption option, T value) {
    const curl::Api &api = curl::api();
    const CURLcode rc = api.easy_setopt(c, option, value);
    if (rc != CURLE_OK) throw RequestError(fmt::format("Cannot set request option {}: {}", int(option), api.easy_strerror(rc)));
}

}  // namespace

HttpResponse GetRequest::perform(const std::string &url, const RequestOptions &options,
                                 const ConnectionSettings &settings) {
    const curl::Api &api = curlApi();
    std::unique_ptr<CURL, CurlCloser> handle(api.easy_init());
    if (!handle) throw RequestError("Cannot create a request");
    CURL *c = handle.get();

    HttpResponse response;
    Sink sink{&response.body};
    char errors[CURL_ERROR_SIZE] = {0};

    setopt(c, CURLOPT_URL, url.c_str());
    setopt(c, CURLOPT_ERRORBUFFER, errors);
    setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without signals: we are not the main thread
    setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    setopt(c, CURLOPT_MAXREDIRS, 5L);
    setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings.caBundle) setopt(c, CURLOPT_CAINFO, settings.caBundle->c_str());
    setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MaxResponseBytes));
    setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
    setopt(c, CURLOPT_WRITEDATA, &sink);
    if (options.timeout && std::isfinite(*options.timeout) && *options.timeout > 0)
        setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min(*options.timeout * 1000.0, 2147483647.0)));
    // A long time-out (a build archive may take hours) must not keep a
    // connection that has stopped moving: nothing for a minute ends it.
    setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(StalledSeconds));

    std::string proxy;
    if (!settings.proxyAddress.empty() && settings.proxyPort > 0)
        proxy = fmt::format("socks5h://{}:{}", settings.proxyAddress, settings.proxyPort);
    // An empty proxy also keeps proxies named in the environment out.
    setopt(c, CURLOPT_PROXY, proxy.c_str());
    if (!proxy.empty() && !settings.proxyUser.empty() && !settings.proxyPassword.empty()) {
        setopt(c, CURLOPT_PROXYUSERNAME, settings.proxyUser.c_str());
        setopt(c, CURLOPT_PROXYPASSWORD, settings.proxyPassword.c_str());
    }

    std::unique_ptr<curl_slist, ListCloser> headers;
    for (const auto &[name, value] : options.headers) {
        const std::string line = name + ": " + value;
        curl_slist *next = api.slist_append(headers.get(), line.c_str());
        if (!next) throw RequestError("Cannot add a request header");
        headers.release();
        headers.reset(next);
    }
    if (headers) setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = api.easy_perform(c);
    if (rc != CURLE_OK) {
        throw RequestError(
            fmt::format("Request for {} failed: {}", url, errors[0] ? errors : api.easy_strerror(rc)));
    }
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

// The worker's way back: the object is cut loose under the mutex before it is
// destroyed, so the worker posts only to a live object, and Qt drops what was
// posted to an object that is destroyed before the answer is delivered.
struct GetRequest::Link {
    std::mutex mutex;
    GetRequest *owner;
};

GetRequest::GetRequest(std::string url, RequestOptions options, QObject *parent)
    : GetRequest(std::move(url), std::move(options), ConnectionSettings::current(), parent) {}

GetRequest::GetRequest(std::string url, RequestOptions options, ConnectionSettings settings, QObject *parent)
    : QObject(parent), url_(std::move(url)), link_(std::make_shared<Link>()) {
    static const int registered = qRegisterMetaType<GetResponse>();
    (void)registered;
    link_->owner = this;
    start(std::move(options), std::move(settings));
}

GetRequest::~GetRequest() {
    std::lock_guard lock(link_->mutex);
    link_->owner = nullptr;
}

void GetRequest::start(RequestOptions options, ConnectionSettings settings) {
    std::thread([link = link_, url = url_, options = std::move(options), settings = std::move(settings)] {
        // A server that hangs up mid-write must fail this request, not end the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        GetResponse response;
        try {
            response = std::make_shared<const HttpResponse>(perform(url, options, settings));
        } catch (...) {
            logException(std::current_exception());
        }
        std::lock_guard lock(link->mutex);
        if (GetRequest *owner = link->owner)
            QMetaObject::invokeMethod(owner, "deliver", Qt::QueuedConnection, Q_ARG(vantorell::GetResponse, response));
    }).detach();
}

void GetRequest::deliver(GetResponse response) { emit onResponse(std::move(response)); }

}  // namespace vantorell
