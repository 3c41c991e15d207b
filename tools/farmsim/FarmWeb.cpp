/*
 * Serves a small website over HTTPS from the web/site folder of the state directory and publishes
 * signed agent builds into it. start() loads or makes the keys, fills in missing site files, binds
 * the socket and only then starts the accept thread, which gives each connection a thread of its
 * own for a single request. control() runs beside those threads: "publish" and "news" replace
 * files that later requests read from disk, while "web-stall" sets a deadline that serving threads
 * wait out before they answer. Publishing needs the signing key that ensureKeys() leaves in
 * memory, and one mutex keeps publishes from overlapping.
 */
#include "FarmWeb.h"

#include "core/FileUtils.h"
#include "farmtalk/Crypt2.h"
#include "core/platform/Platform.h"
#include "common/CkZip.h"
#include "updates/Versions.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace vantorell::farmsim {

namespace {

// Connections served at once; more wait in the listen queue.
constexpr size_t MaxConnections = 32;
// A client that sends nothing, or reads nothing, for this long is dropped.
constexpr int SocketTimeoutSeconds = 20;
// The longest "web-stall" a request waits out.
constexpr double MaxStallSeconds = 600;

// Puts the oldest queued OpenSSL error into the message, then empties the queue so that a later
// failure on this thread does not report a leftover one.
[[noreturn]] void fail(const std::string &what) {
    char buf[256] = {0};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    throw std::runtime_error(what + ": " + buf);
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the bytes are copied into a
// string that outlives the BIO.
std::string bioText(BIO *bio) {
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, size_t(n));
}

std::string certPem(X509 *c) {
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), c);
    return bioText(bio.get());
}

// No cipher or passphrase is passed, so the result is an unencrypted PEM that readPrivate() can
// load back without asking for one.
std::string privatePem(EVP_PKEY *k) {
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio.get());
}

std::string publicPem(EVP_PKEY *k) {
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), k);
    return bioText(bio.get());
}

// Text that holds no readable key gives a null Key instead of an exception; ensureKeys() relies on
// this to notice that a key has to be made.
Key readPrivate(const std::string &pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
    return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

Cert readCert(const std::string &pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
    return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context carries both certificates because "hash" is computed from the subject's
// public key and "keyid" is taken from the issuer. X509_add_ext stores a copy, so the extension
// made here is freed here.
void addExtension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("certificate extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns a certificate with a subject but no issuer, extensions or signature. The caller adds
// those, and must sign last because the signature covers everything set before it.
Cert newCert(EVP_PKEY *key, const std::string &cn, long validDays) {
    Cert c(X509_new(), &X509_free);
    // The version field counts from zero, so 2 means X.509 version 3, the one that allows
    // extensions.
    X509_set_version(c.get(), 2);
    // Serial numbers must differ between certificates of one CA.
    const std::string serial = random_bytes(8);
    // Packs the eight random bytes into one number, first byte highest. The later shift by one
    // drops the lowest bit and keeps the top bit clear: eight FF bytes become 7FFFFFFFFFFFFFFF,
    // which still encodes as a positive number in eight bytes.
    unsigned long long s = 0;
    for (unsigned char b : serial) s = (s << 8) | b;
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(c.get()), s >> 1);
    // Validity starts an hour in the past, so a client whose clock runs slightly behind does not
    // reject a certificate made just now.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), validDays * 86400);
    X509_set_pubkey(c.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    return c;
}

void writeSecret(const std::string &path, const std::string &bytes) {
    writeFileAtomically(path, bytes);
    ::chmod(path.c_str(), 0600);
}

// inet_pton takes only numeric forms, so "::1" is an address while "localhost" and a bracketed
// "[::1]" are not. The answer decides between an IP and a DNS entry in the server certificate.
bool isIpAddress(const std::string &host) {
    in6_addr a6;
    in_addr a4;
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// serve() sets only 200, 400, 404 and 405; a new status needs its own case here or it goes out
// with the text of a server error.
const char *reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        default: return "Internal Server Error";
    }
}

// Compares the ending case-sensitively, so "VantorellAgent.zip.sig" is sent as plain bytes.
// serve() also uses the result to decide whether placeholders in the body are filled in.
std::string contentType(const std::string &path) {
    auto ends = [&](const char *suffix) {
        const size_t n = std::strlen(suffix);
        return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
    };
    if (ends(".json")) return "application/json";
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".zip")) return "application/zip";
    return "application/octet-stream";
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, as an empty match is found at every
// position.
std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The target should be new or empty, because QFile::copy refuses to overwrite and the first
// failure ends the copy. What was copied until then stays behind for the caller to discard.
bool copyTree(const QString &from, const QString &to) {
    if (!QDir().mkpath(to)) return false;
    QDirIterator it(from, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(path);
        const QFileInfo info = it.fileInfo();
        // Tested before isDir(), which follows links: a link to a folder would otherwise turn into
        // an empty folder in the copy.
        if (info.isSymLink()) continue;
        if (info.isDir()) {
            if (!QDir().mkpath(target)) return false;
        } else if (!QFile::copy(path, target)) {
            return false;
        }
    }
    return true;
}

// Paths are relative to the folder, and sorting makes the order of the archive's entries
// independent of how the file system lists them. Empty folders do not appear.
std::vector<std::string> filesBelow(const QString &folder) {
    std::vector<std::string> out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileInfo().isSymLink()) out.push_back(QDir(folder).relativeFilePath(path).toStdString());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Title and text are put into the page unescaped, so they may carry HTML tags and must be valid
// HTML themselves.
struct Page {
    const char *file;
    const char *title;
    const char *text;
};

const Page Pages[] = {
    {"index.html", "The Vantorell demo farm",
     "This farm runs on your own machine. It renders the jobs your agent sends, pushes notes, and publishes "
     "agent builds with <code>vantorell-farmsim ctl publish</code>."},
    {"tos.html", "Terms of service", "The demo farm renders for free and keeps nothing beyond its state folder."},
    {"billing.html", "Billing", "The demo farm charges nothing."},
    {"support.html", "Support portal", "Questions about the demo farm: see the README beside the agent."},
    {"facebook.html", "Vantorell on Facebook", "The demo farm has no social-media pages."},
    {"twitter.html", "Vantorell on Twitter", "The demo farm has no social-media pages."},
    {"vimeo.html", "Vantorell on Vimeo", "The demo farm has no social-media pages."},
};

}  // namespace

// ---------------------------------------------------------------- values and paths

Json webValues(const std::string &base) {
    // The base comes without a trailing slash, since the paths added to it start with one. The
    // four archive paths must stay in step with the names publish() writes: Mac builds under
    // "Mac/", PC builds at the top of the site.
    Json web = Json::object();
    web["UpdateVersionsUrl"] = base + "/versionData.json";
    web["UpdateNewsUrl"] = base + "/agentNews.json";
    web["PcStableUrl"] = base + "/VantorellAgent.zip";
    web["PcBetaUrl"] = base + "/VantorellAgentBeta.zip";
    web["MacStableUrl"] = base + "/Mac/VantorellAgent.zip";
    web["MacBetaUrl"] = base + "/Mac/VantorellAgentBeta.zip";
    web["SupportEmailAddress"] = "support@farm.invalid";
    web["UrlTos"] = base + "/tos.html";
    web["UrlBilling"] = base + "/billing.html";
    web["UrlSupportPortal"] = base + "/support.html";
    web["UrlFacebook"] = base + "/facebook.html";
    web["UrlTwitter"] = base + "/twitter.html";
    web["UrlVimeo"] = base + "/vimeo.html";
    web["UrlQtSource"] = "https://download.qt.io/archive/qt/5.15/";
    web["UrlLgplLicense"] = "https://www.gnu.org/licenses/lgpl-3.0.html";
    return web;
}

// The ${WEB} placeholder is stored in the file as it stands and filled in by serve() at each
// request, so the saved news stays valid when the farm's address or port changes.
Json defaultNews() {
    auto article = [](const std::string &text, const std::string &url) {
        return Json{{"text", text}, {"url", url}, {"hideOnPC", false}, {"hideOnMac", false}};
    };
    return Json{{"articles",
                 {article("<b>Welcome to the demo farm</b><br>It renders on your own machine. Click to read what "
                          "it does.",
                          "${WEB}/index.html"),
                  article("<b>Try a self-update</b><br>Publish a build with <i>vantorell-farmsim ctl publish stable "
                          "4.12</i>; the agent finds, checks and installs it.",
                          ""),
                  article("<b>Notes from the farm</b><br>The bell at the top right shows what the farm sends with "
                          "<i>ctl note</i>.",
                          "")}}};
}

// Turns a request path into a path below the site folder, or nothing when it is not acceptable.
// "/Mac/VantorellAgent.zip?x=1" becomes "Mac/VantorellAgent.zip". A bare "/" is refused too, so
// there is no default page.
std::optional<std::string> sitePath(const std::string &urlPath) {
    std::string path = urlPath.substr(0, urlPath.find_first_of("?#"));
    if (path.size() < 2 || path.front() != '/') return std::nullopt;
    path.erase(0, 1);
    size_t start = 0;
    // The bound includes path.size() so that a trailing slash is seen as an empty last part and
    // refused: for "Mac/" the second round starts at 4, which equals the size.
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        // Refusing a leading dot rules out "." and ".." as well as hidden files. Nothing is
        // percent-decoded, and "%" is not among the allowed characters, so encoded spellings of
        // them are refused as well.
        if (part.empty() || part.front() == '.') return std::nullopt;
        for (unsigned char c : part)
            if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return std::nullopt;
        start = end + 1;
    }
    return path;
}

// Returns the raw signature bytes, not text. No digest is named because Ed25519 does its own
// hashing and takes the whole message in one call.
std::string signUpdate(const std::string &data, const std::string &privateKeyPem) {
    Key k = readPrivate(privateKeyPem);
    if (!k) fail("reading the update signing key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) fail("signing");
    size_t len = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(data.data());
    // The first call, without an output buffer, only reports the signature's size; the second one
    // writes it.
    if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) fail("signing");
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len, in, data.size()) != 1)
        fail("signing");
    sig.resize(len);
    return sig;
}

// ---------------------------------------------------------------- the server

struct FarmWeb::Tls {
    // Null until ensureKeys() fills it. After that the connection threads share it, each making
    // its own SSL object from it.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, &SSL_CTX_free};
};

FarmWeb::FarmWeb(std::string stateDir, Address listen)
    : stateDir_(std::move(stateDir)), listen_(std::move(listen)), tls_(std::make_unique<Tls>()) {}

// The accept thread must have ended before the listening descriptor is closed, or it could poll a
// number the system has already given to something else.
FarmWeb::~FarmWeb() {
    stop();
    if (listenFd_ >= 0) ::close(listenFd_);
}

// Joins the strings without any check, so a path taken from a request must have passed sitePath()
// first.
std::string FarmWeb::site(const std::string &relative) const { return stateDir_ + "/web/site/" + relative; }

// Reads actual_, which start() fills once the socket is bound. An IPv6 host gets brackets, "::1"
// becoming "[::1]", so that its colons are not taken for the one before the port.
std::string FarmWeb::base() const {
    const std::string host = actual_.host.find(':') != std::string::npos ? "[" + actual_.host + "]" : actual_.host;
    return "https://" + host + ":" + std::to_string(actual_.port);
}

// Handles three keys with different lifetimes. The authority's key and the update signing key are
// reused from disk when they can be read, while the server's key is new at each start and stays in
// memory.
void FarmWeb::ensureKeys() {
    const std::string web = stateDir_ + "/web";
    QDir().mkpath(QString::fromStdString(web));

    // The authority stays across runs, so an agent keeps trusting a restarted farm.
    const std::string caKeyPath = web + "/ca_key.pem";
    caPath_ = web + "/ca.pem";
    Key caKey = readPrivate(readWholeFile(caKeyPath));
    Cert ca = readCert(readWholeFile(caPath_));
    // Key and certificate are useful only as a pair, so if either is unreadable or they do not
    // match, both are made anew. Clients then have to be given the new ca.pem.
    if (!caKey || !ca || X509_check_private_key(ca.get(), caKey.get()) != 1) {
        caKey = Key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        if (!caKey) fail("making the certificate authority's key");
        ca = newCert(caKey.get(), "Vantorell demo farm CA", 3650);
        X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
        // A path length of 0 lets this authority sign server certificates but no further
        // authorities.
        addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        // Must be present before the server certificate is made, as the "keyid" extension there
        // copies this identifier.
        addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
        if (!X509_sign(ca.get(), caKey.get(), EVP_sha256())) fail("signing the certificate authority");
        // If the farm is interrupted between these two writes, the key and certificate on disk do
        // not match, and the check above makes a fresh pair at the next start.
        writeSecret(caKeyPath, privatePem(caKey.get()));
        writeFileAtomically(caPath_, certPem(ca.get()));
    }

    // The server's own certificate names the address it listens on.
    Key serverKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!serverKey) fail("making the server's key");
    Cert server = newCert(serverKey.get(), listen_.host, 825);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Clients compare the host they connect to with this list. The loopback names are listed
    // whatever the listen address is, and another host is added by kind: "farmhost" gives
    // ",DNS:farmhost", a numeric address gives ",IP:" and the address.
    std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
    if (listen_.host != "localhost" && listen_.host != "127.0.0.1" && listen_.host != "::1")
        names += (isIpAddress(listen_.host) ? ",IP:" : ",DNS:") + listen_.host;
    addExtension(server.get(), ca.get(), NID_subject_alt_name, names);
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    if (!X509_sign(server.get(), caKey.get(), EVP_sha256())) fail("signing the server certificate");
    writeFileAtomically(web + "/server.pem", certPem(server.get()));

    tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls_->ctx) fail("making the TLS context");
    SSL_CTX_set_min_proto_version(tls_->ctx.get(), TLS1_2_VERSION);
    // The certificate goes in before the key, because OpenSSL checks the key against the
    // certificate already loaded. The context takes its own references, so the local objects may
    // be freed on return.
    if (SSL_CTX_use_certificate(tls_->ctx.get(), server.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->ctx.get(), serverKey.get()) != 1 ||
        SSL_CTX_add1_chain_cert(tls_->ctx.get(), ca.get()) != 1)
        fail("loading the server certificate");

    // The key that signs builds.
    const std::string updatePath = web + "/update_key.pem";
    // Kept across runs so that builds signed after a restart still match the public key handed out
    // earlier. A key of another type is replaced, as signUpdate() is written for Ed25519.
    Key update = readPrivate(readWholeFile(updatePath));
    if (!update || EVP_PKEY_get_id(update.get()) != EVP_PKEY_ED25519) {
        update = Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
        if (!update) fail("making the update signing key");
        writeSecret(updatePath, privatePem(update.get()));
    }
    updatePrivatePem_ = privatePem(update.get());
    updatePublicPem_ = publicPem(update.get());
    writeFileAtomically(web + "/update_key.pub.pem", updatePublicPem_);
}

// Writes only what is missing, so published version numbers, changed news and edited pages survive
// a restart.
void FarmWeb::ensureSite() {
    QDir().mkpath(QString::fromStdString(site("Mac")));
    if (!QFileInfo::exists(QString::fromStdString(site("agentNews.json"))))
        writeFileAtomically(site("agentNews.json"), defaultNews().dump(2) + "\n");
    // Zero means that nothing has been published, as publish() refuses numbers that are not above
    // 0.
    if (!QFileInfo::exists(QString::fromStdString(site("versionData.json"))))
        writeFileAtomically(site("versionData.json"), Json{{"latestStablePC", 0},
                                                           {"latestBetaPC", 0},
                                                           {"latestStableMac", 0},
                                                           {"latestBetaMac", 0}}
                                                          .dump(2) + "\n");
    for (const Page &page : Pages) {
        if (QFileInfo::exists(QString::fromStdString(site(page.file)))) continue;
        writeFileAtomically(site(page.file), fmt::format("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{0}"
                                                         "</title></head>\n<body><h1>{0}</h1><p>{1}</p></body></html>\n",
                                                         page.title, page.text));
    }
}

// Keys, TLS context and site files are ready before the socket listens, so the first client can be
// answered at once. Throws when the address cannot be resolved or bound, in which case no thread
// has been started.
void FarmWeb::start() {
    ensureKeys();
    ensureSite();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(listen_.port);
    if (::getaddrinfo(listen_.host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        throw std::runtime_error("cannot resolve the web address " + listen_.toString());
    // Only the first address found is used. The holder frees the list on the throwing path as
    // well.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    listenFd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restarted farm bind its port again while connections of the previous run are still in
    // TIME_WAIT.
    if (listenFd_ >= 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listenFd_ < 0 || ::bind(listenFd_, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listenFd_, 64) != 0) {
        // Saved at once, since the calls that build the message may change errno.
        const int e = errno;
        throw std::runtime_error(fmt::format("cannot serve the web side on {}: {}", listen_.toString(), std::strerror(e)));
    }
    // The port is read back from the bound socket, but the host is put back to the configured one,
    // because that is the name the server certificate carries.
    actual_ = local_address(listenFd_);
    actual_.host = listen_.host;
    // Started last: the thread and the connections it opens read listenFd_ and actual_ without a
    // lock.
    thread_ = std::thread([this] { run(); });
}

// The accept thread is joined first, so no connection can be added while the remaining ones are
// collected. Connections blocked on a silent client can hold this up until their socket timeout
// ends. Calling it again is harmless, as nothing is left to join.
void FarmWeb::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    reapConnections(true);
}

// Takes entries out of the list under the lock but joins them after releasing it. Without `all`
// only threads that have set their flag are taken, so those joins return almost at once; with it
// the call waits for the running ones too.
void FarmWeb::reapConnections(bool all) {
    std::list<Connection> done;
    {
        std::lock_guard lock(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || *it->finished) {
                done.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : done) c.thread.join();
}

void FarmWeb::run() {
    // A client that hangs up mid-answer must not end the farm.
    sigset_t pipe;
    // Threads inherit this mask, so in the connection threads a write to a closed socket returns
    // an error instead of raising the signal.
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
        reapConnections(false);
        {
            std::lock_guard lock(connectionsMutex_);
            if (connections_.size() >= MaxConnections) {
                // Full: let the queue wait until one finishes.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
        }
        pollfd p{listenFd_, POLLIN, 0};
        // The 200 ms limit bounds how long a stop request or a finished connection goes unnoticed
        // while no client arrives.
        if (::poll(&p, 1, 200) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The limit applies to each single read or write on the socket, not to the connection as a
        // whole.
        timeval tv{SocketTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // Shared between the thread and its list entry. The thread sets it as its last act, after
        // closing the socket, so that whoever joins it then hardly waits.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(connectionsMutex_);
        connections_.push_back({std::thread([this, fd, finished] {
                                    // An exception that leaves a thread's function ends the whole
                                    // program, so a failed request is logged here instead.
                                    try {
                                        serve(fd);
                                    } catch (const std::exception &e) {
                                        std::cerr << "web: " << e.what() << std::endl;
                                    }
                                    ::close(fd);
                                    *finished = true;
                                }),
                                finished});
    }
}

// Answers one request and returns; the caller closes the descriptor. A failed handshake, an
// oversized head or a broken read ends the connection without an answer.
void FarmWeb::serve(int fd) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls_->ctx.get()), &SSL_free);
    if (!ssl) return;
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return;
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        // Tested before each read of up to 4096 bytes, so the head can grow to at most 69632
        // bytes. Whatever follows the blank line is ignored, as the methods served need no body.
        if (head.size() > 65536) return;
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) return;
        head.append(buf, size_t(n));
    }
    const std::string first = head.substr(0, head.find("\r\n"));
    // Splits at the first and the last space: in "GET /tos.html HTTP/1.1" these are at 3 and 13,
    // leaving the nine characters of the path between them. A line with a single space has both at
    // the same place and gets a 400.
    const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    int status = 200;
    std::string body, type = "text/html; charset=utf-8", path;
    const std::string method = sp1 == std::string::npos ? std::string() : first.substr(0, sp1);
    if (sp1 == std::string::npos || sp2 <= sp1) {
        status = 400;
    } else if (method != "GET" && method != "HEAD") {
        status = 405;
    } else {
        path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        const auto relative = sitePath(path);
        const QFileInfo info(QString::fromStdString(relative ? site(*relative) : std::string()));
        // A refused path, a missing file and a folder such as "/Mac" all get the same 404.
        if (!relative || !info.isFile()) {
            status = 404;
        } else {
            body = readWholeFile(site(*relative));
            type = contentType(*relative);
            // Only JSON and HTML are touched. Archives must go out byte for byte, because their
            // signature covers exactly the bytes on disk.
            if (type.rfind("application/json", 0) == 0 || type.rfind("text/html", 0) == 0)
                body = replaceAll(body, "${WEB}", base());
        }
    }
    if (status != 200)
        body = fmt::format("<!DOCTYPE html>\n<html><body><h1>{} {}</h1></body></html>\n", status, reason(status));

    // Ordered by "web-stall": the answer waits, as a slow or unreachable server would.
    while (!stop_) {
        // The deadline is read again in each round, so a new "web-stall" also lengthens or
        // shortens the wait of requests already held back.
        const double left = stallUntil_ - monotonic();
        if (left <= 0) break;
        // Sleeps at most about 0.2 seconds so that a stop is noticed soon: 5 seconds left gives
        // 201 ms, 0.05 gives 51 ms. The added millisecond keeps a tiny remainder from becoming a
        // sleep of zero.
        std::this_thread::sleep_for(std::chrono::milliseconds(int(std::min(left, 0.2) * 1000) + 1));
    }
    if (stop_) return;

    std::cerr << fmt::format("web: {} {} {} {} bytes", method, path, status, body.size()) << std::endl;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                  status, reason(status), type, body.size());
    // A HEAD answer still states the length the body would have, but leaves the body out.
    if (method != "HEAD") out += body;
    size_t sent = 0;
    while (sent < out.size()) {
        // SSL_write takes its length as an int, so a large archive goes out in pieces of at most 1
        // MiB.
        const int n = SSL_write(ssl.get(), out.data() + sent, int(std::min<size_t>(out.size() - sent, 1 << 20)));
        if (n <= 0) return;
        sent += size_t(n);
    }
    // Sends TLS's closing message, by which the client can tell a complete answer from a
    // connection that was cut off.
    SSL_shutdown(ssl.get());
}

// ---------------------------------------------------------------- control

std::optional<std::string> FarmWeb::control(const std::string &verb, const std::vector<std::string> &args, bool &ok) {
    // An absent result means the verb is not one of the web side's, and `ok` then stays true.
    // Otherwise the text is the reply, with `ok` false when it explains a refusal or failure.
    ok = true;
    if (verb == "publish") {
        if (args.size() < 2 || args.size() > 3 || (args[0] != "stable" && args[0] != "beta")) {
            ok = false;
            return std::string("publish takes stable or beta, a version number such as 4.12, and optionally a "
                               "build folder");
        }
        try {
            return publish(args[0], args[1], args.size() == 3 ? args[2] : std::string());
        } catch (const std::exception &e) {
            ok = false;
            return std::string(e.what());
        }
    }
    if (verb == "news") {
        // Parsing without exceptions gives a discarded value for bad JSON, and a wrong number of
        // arguments gives null. Neither is an object, so both end in the refusal below.
        const Json doc = args.size() == 1 ? Json::parse(args[0], nullptr, false) : Json();
        if (!doc.is_object() || !doc.contains("articles") || !doc["articles"].is_array()) {
            ok = false;
            return std::string("news takes one JSON object with a list of \"articles\"");
        }
        writeFileAtomically(site("agentNews.json"), doc.dump(2) + "\n");
        return fmt::format("the news now holds {} article(s)", doc["articles"].size());
    }
    if (verb == "web-stall") {
        // A missing or unreadable number leaves -1, which the range test refuses. That test is
        // written as a negation so that NaN, for which both comparisons are false, is refused as
        // well.
        double seconds = -1;
        try {
            if (args.size() == 1) seconds = std::stod(args[0]);
        } catch (...) {
        }
        if (!(seconds >= 0 && seconds <= MaxStallSeconds)) {
            ok = false;
            return fmt::format("web-stall takes a number of seconds from 0 to {}", MaxStallSeconds);
        }
        // Stored as a point in time on the monotonic clock. A new order replaces the previous one,
        // so "web-stall 0" releases waiting answers, and error pages wait like any other answer.
        stallUntil_ = monotonic() + seconds;
        return fmt::format("web answers wait {} seconds", seconds);
    }
    return std::nullopt;
}

// Lays out an application bundle below `work` from the agent program, and returns the words
// publish() uses for it in its reply. The version file is not written here; publish() adds it for
// both kinds of build.
std::string FarmWeb::assembleAgentBuild(const std::string &work, double number, const std::string &type) {
    platform::Platform &p = platform::current();
    // The agent built beside this farm: build/tools/farmsim -> build/src.
    const QString here = QFileInfo(QString::fromStdString(p.programPath())).absolutePath();
    QString agent;
    for (const QString &candidate : {here + "/vantorell-agent", here + "/../../src/vantorell-agent"})
        if (QFileInfo(candidate).isExecutable() && QFileInfo(candidate).isFile()) {
            // Links are resolved so that the keychain library is looked for beside the real
            // program, not beside a link to it.
            agent = QFileInfo(candidate).canonicalFilePath();
            break;
        }
    if (agent.isEmpty()) throw std::runtime_error("cannot find the agent program beside the farm; name a build folder");
    const QString agentFolder = QFileInfo(agent).absolutePath();

    // This machine's agent is of the macOS family (the program inside a bundle).
    const QString bundle = QString::fromStdString(work) + "/Vantorell Agent.app";
    const QString program = bundle + "/Contents/MacOS";
    if (!QDir().mkpath(program) || !QDir().mkpath(bundle + "/Contents/Resources"))
        throw std::runtime_error("cannot assemble the build in " + work);
    if (!QFile::copy(agent, program + "/Vantorell Agent"))
        throw std::runtime_error("cannot copy the agent program " + agent.toStdString());
    const QString keychain = agentFolder + "/vantorell-keychain.so";
    // The library is optional: a build without it goes ahead, but one that exists and cannot be
    // copied stops the publish.
    if (QFileInfo::exists(keychain) && !QFile::copy(keychain, program + "/vantorell-keychain.so"))
        throw std::runtime_error("cannot copy " + keychain.toStdString());
    const QString resources = QString::fromStdString(resource_folder());
    if (QFileInfo(resources).isDir()) {
        if (!copyTree(resources, program + "/resources"))
            throw std::runtime_error("cannot copy the resources " + resources.toStdString());
        // The deployment belongs to the installation, not to a build.
        QFile::remove(program + "/resources/deployment.json");
    }
    (void)number;
    (void)type;
    return "the agent " + agent.toStdString();
}

std::string FarmWeb::publish(const std::string &type, const std::string &versionText, const std::string &folder) {
    // Held to the end, because publishes share the ".new" file names and read, change and rewrite
    // versionData.json.
    std::lock_guard lock(publishMutex_);
    double number = 0;
    size_t used = 0;
    try {
        number = std::stod(versionText, &used);
    } catch (...) {
        used = 0;
    }
    // The whole text must have been read: "4.12b" stops after 4 of 5 characters and is refused. An
    // empty text passes that comparison with 0 and 0, but its number is still 0 and fails the next
    // test.
    if (used != versionText.size() || !std::isfinite(number) || number <= 0 || number >= 1000)
        throw std::runtime_error("\"" + versionText + "\" is not a version number such as 4.12");
    // Keeps two decimals, so 4.126 is published as 4.13.
    number = std::round(number * 100) / 100;
    const BuildType buildType = type == "beta" ? BuildType::beta : BuildType::stable;

    // Lies inside the state folder so that the finished archive can normally be renamed into the
    // site instead of copied. The folder is removed on return, also after an exception.
    QTemporaryDir work(QString::fromStdString(stateDir_ + "/web/publish-XXXXXX"));
    if (!work.isValid()) throw std::runtime_error("cannot make a work folder in " + stateDir_ + "/web");
    const std::string build = work.path().toStdString() + "/build";
    std::string what;
    bool mac = true;
    if (folder.empty()) {
        what = assembleAgentBuild(build, number, type);
    } else {
        const QString source = QFileInfo(QString::fromStdString(folder)).absoluteFilePath();
        // A folder that holds both kinds is published as a Mac build, because the bundle is looked
        // for first.
        if (QFileInfo(source + "/Vantorell Agent.app").isDir()) {
            mac = true;
        } else if (QFileInfo(source + "/Vantorell Agent.exe").isFile()) {
            mac = false;
        } else {
            throw std::runtime_error("\"" + folder + "\" holds neither \"Vantorell Agent.app\" nor \"Vantorell Agent.exe\"");
        }
        if (!copyTree(source, QString::fromStdString(build)))
            throw std::runtime_error("cannot copy \"" + folder + "\"");
        what = "the build in \"" + source.toStdString() + "\"";
    }
    // The build states its own number and type, as a built one does.
    const std::string versionFile =
        mac ? build + "/Vantorell Agent.app/Contents/Resources/build_version.json" : build + "/build_version.json";
    // Works on the copy, so a build folder named by the caller keeps its own version file. The
    // path is created because a given bundle may lack the Resources folder.
    QDir().mkpath(QFileInfo(QString::fromStdString(versionFile)).absolutePath());
    writeFileAtomically(versionFile, build_version_json(BuildVersion(number, buildType)) + "\n");

    // The path below the site folder; a beta for the Mac gives "Mac/VantorellAgentBeta.zip". It
    // must match the addresses from webValues().
    const std::string name = std::string(mac ? "Mac/" : "") + (buildType == BuildType::beta ? "VantorellAgentBeta.zip"
                                                                                            : "VantorellAgent.zip");
    const std::string archive = work.path().toStdString() + "/build.zip";
    ckzip::zip(archive, build, filesBelow(QString::fromStdString(build)));
    // The signature is made over the finished archive as read back from disk, which is what
    // clients will download.
    const std::string bytes = readWholeFile(archive);
    const std::string signature = signUpdate(bytes, updatePrivatePem_);

    // Archive and signature are swapped in by renames, one right after the other.
    writeFileAtomically(site(name + ".sig.new"), signature);
    // When the rename fails, for instance across file systems, the bytes already in memory are
    // written out instead.
    if (::rename(archive.c_str(), site(name + ".new").c_str()) != 0) writeFileAtomically(site(name + ".new"), bytes);
    ::rename(site(name + ".new").c_str(), site(name).c_str());
    ::rename(site(name + ".sig.new").c_str(), site(name + ".sig").c_str());

    // The number is announced last, once archive and signature are in place, so an agent that sees
    // it can already fetch that build. Only the entry for this platform and type, such as
    // "latestStableMac", changes; an unreadable document is replaced by one holding just that
    // entry.
    Json versionsDoc = Json::parse(readWholeFile(site("versionData.json")), nullptr, false);
    if (!versionsDoc.is_object()) versionsDoc = Json::object();
    const std::string key = std::string(buildType == BuildType::beta ? "latestBeta" : "latestStable") + (mac ? "Mac" : "PC");
    versionsDoc[key] = number;
    writeFileAtomically(site("versionData.json"), versionsDoc.dump(2) + "\n");

    return fmt::format("published {} as {} {} {} at {}/{} ({} bytes, signed)", what, mac ? "Mac" : "PC",
                       numberToString(number), type, base(), name, bytes.size());
}

}  // namespace vantorell::farmsim
