#pragma once
// The maker's news for the home tab: fetched from the web server shortly
// after the agent goes online and then twice a day, cached in
// "agentNews.json" in the settings folder for the next start.
#include "common/Error.h"
#include "core/Clock.h"
#include "updates/QRequests.h"

#include <QObject>

#include <memory>
#include <string>
#include <vector>

namespace vantorell {

class FarmSettings;

class NewsError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "NewsError"; }
};

struct NewsArticle {
    std::string text;  // rich text
    std::string url;
    bool hideOnPC = false;
    bool hideOnMac = false;
    bool operator==(const NewsArticle &o) const {
        return text == o.text && url == o.url && hideOnPC == o.hideOnPC && hideOnMac == o.hideOnMac;
    }
};

// The articles of a news document shown on the platform family, in document
// order. Throws NewsError when the text is not such a document or any article
// lacks a member.
std::vector<NewsArticle> parse_news(const std::string &text, bool isMac);

class News : public QObject {
    Q_OBJECT

public:
    explicit News(const FarmSettings &farmSettings, std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(),
                  QObject *parent = nullptr);
    ~News() override;

    // Shown on the home tab, filtered for the running platform.
    std::vector<NewsArticle> articles;

    // Before the window: the cached document, if readable. `settingsFolder`
    // empty: the settings folder of folders().
    void init_before_online(const std::string &settingsFolder = {});
    // Once, after the first farm-settings refresh: arms the first check.
    void init_after_online();
    // Shutdown: stops the timer and drops a running request's late answer.
    void disable();

    // The last check failed (no answer within its time-out, or an unreadable
    // document); cleared by the next check that succeeds.
    bool isUnavailable() const { return unavailable_; }

    const std::string &cachePath() const { return cachePath_; }
    bool isRequestPending() const { return bool(request_); }
    const ClockTimer &timer() const { return *timer_; }

signals:
    void onArticlesChanged();
    // isUnavailable() has changed.
    void onAvailabilityChanged();

private:
    void check();
    void onResponse(GetResponse response);
    void forgetRequest();
    void setUnavailable(bool unavailable);

    const FarmSettings &farmSettings_;
    std::string cachePath_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<ClockTimer> timer_;
    std::unique_ptr<GetRequest> request_;
    bool initialisedOnline_ = false;
    bool active_ = false;
    bool unavailable_ = false;
};

}  // namespace vantorell
