#pragma once
// One HTTPS GET on a throw-away worker thread that answers with a Qt signal,
// delivered on the thread that made the request. Used for the version data,
// the build archives and the news document.
//
// Certificates are always checked (against the deployment's CA bundle when it
// names one, else the system's). Only https addresses are fetched, redirects
// included. When the local settings hold a SOCKS proxy address and port the
// request goes through that SOCKS5 proxy, which resolves host names itself.
#include "common/Error.h"

#include <nlohmann/json.hpp>

#include <QMetaType>
#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorell {

class RequestError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "RequestError"; }
};

// What a GET brought back.
struct HttpResponse {
    long status = 0;
    std::string body;  // bytes as received
    // A status below 400.
    bool ok() const { return status > 0 && status < 400; }
    // The body as JSON; absent when it is not JSON.
    std::optional<nlohmann::json> json() const;
};

// The answer: null when the request failed (no connection, time-out, refused
// certificate, proxy refusal). Shared so the body is never copied.
using GetResponse = std::shared_ptr<const HttpResponse>;

struct RequestOptions {
    std::optional<double> timeout;                            // seconds for the whole request
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
};

// How to reach the proxy and whom to trust; read on the requesting thread so
// the worker touches nothing shared.
struct ConnectionSettings {
    std::string proxyAddress;
    long long proxyPort = 0;
    std::string proxyUser;
    std::string proxyPassword;
    std::optional<std::string> caBundle;
    // From iniSettings() (when open) and deployment() (when loaded).
    static ConnectionSettings current();
};

// Largest body accepted; a build archive is far below it.
constexpr long long MaxResponseBytes = 1LL << 31;
// A request whose connection moves no byte for this long fails, whatever its time-out.
constexpr int StalledSeconds = 60;

class GetRequest : public QObject {
    Q_OBJECT

public:
    // Starts at once. The answer comes as onResponse, once; destroying the
    // object first drops it.
    GetRequest(std::string url, RequestOptions options = {}, QObject *parent = nullptr);
    GetRequest(std::string url, RequestOptions options, ConnectionSettings settings, QObject *parent = nullptr);
    ~GetRequest() override;

    const std::string &url() const { return url_; }

    // The blocking GET itself, as the worker runs it. Throws RequestError.
    static HttpResponse perform(const std::string &url, const RequestOptions &options,
                                const ConnectionSettings &settings);

signals:
    void onResponse(vantorell::GetResponse response);

private:
    // The worker's answer arrives here, queued on this object's thread.
    Q_INVOKABLE void deliver(vantorell::GetResponse response);

    struct Link;
    void start(RequestOptions options, ConnectionSettings settings);

    std::string url_;
    std::shared_ptr<Link> link_;
};

}  // namespace vantorell

Q_DECLARE_METATYPE(vantorell::GetResponse)
