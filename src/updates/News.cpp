#include "updates/News.h"

#include "common/Vantorell.h"
#include "core/FarmSettings.h"
#include "core/Folders.h"
#include "core/platform/Platform.h"
#include "updates/ReplaceFile.h"

#include <algorithm>
#include <climits>

namespace vantorell {

using json = nlohmann::json;

namespace {

// The result refers into the given object, so it is valid only as long as the parsed document is.
const json &member(const json &object, const char *name) {
    auto it = object.find(name);
    if (it == object.end()) throw NewsError(fmt::format("An article lacks \"{}\"", name));
    return *it;
}

std::string text(const json &object, const char *name) {
    const json &v = member(object, name);
    if (!v.is_string()) throw NewsError(fmt::format("Article member \"{}\" is not text", name));
    return v.get<std::string>();
}

bool flag(const json &object, const char *name) {
    const json &v = member(object, name);
    if (!v.is_boolean()) throw NewsError(fmt::format("Article member \"{}\" is not true or false", name));
    return v.get<bool>();
}

int intervalSetting(const FarmSettings &farm, const char *key) {
    return int(std::clamp<long long>(farm.getInt(key), 0, INT_MAX));
}

std::string firstUrl(const std::vector<NewsArticle> &list) { return list.empty() ? std::string() : list.front().url; }

}  // namespace

std::vector<NewsArticle> parse_news(const std::string &textOfDocument, bool isMac) {
    // The false argument turns off the parser's own exceptions; broken text gives a discarded
    // value, which is reported as a NewsError like the other faults.
    const json doc = json::parse(textOfDocument, nullptr, false);
    if (doc.is_discarded()) throw NewsError("The news document is not JSON");
    if (!doc.is_object()) throw NewsError("The news document is not an object");
    auto list = doc.find("articles");
    if (list == doc.end() || !list->is_array()) throw NewsError("The news document has no list of articles");
    std::vector<NewsArticle> articles;
    for (const json &a : *list) {
        if (!a.is_object()) throw NewsError("An article is not an object");
        // Every article is checked in full before the hiding flags are applied, so a malformed
        // article rejects the whole document even if this platform would hide it.
        NewsArticle article{text(a, "text"), text(a, "url"), flag(a, "hideOnPC"), flag(a, "hideOnMac")};
        if (isMac ? article.hideOnMac : article.hideOnPC) continue;
        articles.push_back(std::move(article));
    }
    return articles;
}

News::News(const FarmSettings &farmSettings, std::shared_ptr<Clock> clock, QObject *parent)
    : QObject(parent), farmSettings_(farmSettings), clock_(std::move(clock)), timer_(clock_->timer([this] {
          try {
              check();
          } catch (...) {
              logException(std::current_exception());
          }
      })) {}

News::~News() = default;

void News::init_before_online(const std::string &settingsFolder) {
    platform::Platform &p = platform::current();
    // Set before the cache is read: on a first run the file is absent and this method returns
    // early, but onResponse() still needs the path to write to.
    cachePath_ = p.joinPath(settingsFolder.empty() ? folders().ini : settingsFolder, "agentNews.json");
    std::vector<NewsArticle> cached;
    try {
        auto content = p.readFile(cachePath_);
        if (!content) throw NewsError("No cached news");
        cached = parse_news(*content, p.isMac());
    } catch (const NewsError &) {
        log("Found no cached news JSON");
        return;
    }
    // Replaced only after the whole cache was parsed, so a damaged file leaves the list as it was
    // and sends no signal.
    articles = std::move(cached);
    emit onArticlesChanged();
    log("Loaded cached news JSON");
}

void News::init_after_online() {
    if (initialisedOnline_) throw NewsError("The news feed is already started");
    initialisedOnline_ = true;
    active_ = true;
    timer_->start(intervalSetting(farmSettings_, "UpdateNewsInitialInterval"));
}

void News::disable() {
    active_ = false;
    timer_->stop();
    forgetRequest();
}

void News::forgetRequest() {
    // Disconnected so that no late answer arrives, and deleted later because onResponse() calls
    // this while the request may still be sending its signal.
    if (!request_) return;
    request_->disconnect(this);
    request_.release()->deleteLater();
}

void News::setUnavailable(bool unavailable) {
    // Only a change is announced: three failed checks in a row send one signal, and the next
    // success sends another.
    if (unavailable == unavailable_) return;
    unavailable_ = unavailable;
    emit onAvailabilityChanged();
}

void News::check() {
    if (!active_) return;
    log("Starting a news check");
    RequestOptions options;
    options.timeout = farmSettings_.getDouble("UpdateNewsTimeout");
    forgetRequest();
    request_ = std::make_unique<GetRequest>(farmSettings_.getString("UpdateNewsUrl"), options);
    connect(request_.get(), &GetRequest::onResponse, this, [this](GetResponse response) {
        try {
            onResponse(response);
        } catch (...) {
            logException(std::current_exception());
        }
    });
}

void News::onResponse(GetResponse response) {
    forgetRequest();
    if (!active_) return;
    std::vector<NewsArticle> fresh;
    try {
        if (!response) throw NewsError("No answer to the news request");
        fresh = parse_news(response->body, platform::current().isMac());
        if (cachePath_.empty()) throw NewsError("The news cache has no place");
        if (!replace_file(cachePath_, response->body)) throw NewsError("Cannot write \"" + cachePath_ + "\"");
    } catch (const NewsError &) {
        logException(std::current_exception());
        log("Failed to pull news from JSON. Waiting to check news again.");
        timer_->start(intervalSetting(farmSettings_, "UpdateNewsRepeatInterval"));
        setUnavailable(true);
        return;
    }
    setUnavailable(false);
    logf("Updated news: count {}, topmost url {}", fresh.size(), firstUrl(fresh));
    if (fresh.size() != articles.size() || firstUrl(fresh) != firstUrl(articles)) {
        log("News has changed");
        articles = std::move(fresh);
        emit onArticlesChanged();
    }
    timer_->start(intervalSetting(farmSettings_, "UpdateNewsRepeatInterval"));
}

}  // namespace vantorell
