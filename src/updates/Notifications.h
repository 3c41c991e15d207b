#pragma once
// The farm's notes for the user. The farm always sends its whole current set;
// it is merged into the agent's own list, which keeps the user's read marks
// and lives in "notes.json" in the settings folder.
#include "common/Error.h"

#include <nlohmann/json.hpp>

#include <QMetaObject>
#include <QMetaType>
#include <QObject>

#include <optional>
#include <string>
#include <vector>

namespace vantorell {

class NotificationError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "NotificationError"; }
};

struct UrlOptions {
    std::string icon;          // "urlIcon": "error", "warn", "info" or ""
    bool isMonospace = false;  // "urlIsMonospace"
    bool operator==(const UrlOptions &o) const { return icon == o.icon && isMonospace == o.isMonospace; }
};

struct Link {
    std::string url;
    std::string message;
    UrlOptions urlOptions;
    bool operator==(const Link &o) const { return url == o.url && message == o.message && urlOptions == o.urlOptions; }
};

struct Notification {
    std::string id;
    double timestamp = 0;  // "creationTime", seconds since the epoch
    std::string icon;
    std::string message;
    std::string url;
    std::vector<Link> links;
    UrlOptions urlOptions;
    bool isRead = false;
    bool isFromFarm = false;
    bool operator==(const Notification &o) const {
        return id == o.id && timestamp == o.timestamp && icon == o.icon && message == o.message && url == o.url &&
               links == o.links && urlOptions == o.urlOptions && isRead == o.isRead && isFromFarm == o.isFromFarm;
    }

    // The farm's form: "id", "creationTime", "message", "url" required;
    // "icon", "links", "urlIcon", "urlIsMonospace" optional. Unread, from the
    // farm. Throws NotificationError on anything else.
    static Notification fromFarm(const nlohmann::json &object);
    // The stored form: every always-written member required.
    static Notification fromStored(const nlohmann::json &object);
    // The stored form: "links" only when there are some, "urlIcon" only when
    // set, "urlIsMonospace" only when true.
    nlohmann::json toStored() const;
};

class Notifications : public QObject {
    Q_OBJECT

public:
    explicit Notifications(QObject *parent = nullptr);

    // Newest first.
    std::vector<Notification> list;

    // At start-up: storage in "notes.json" of `settingsFolder` (empty: the
    // settings folder of folders()), loaded when present.
    void init(const std::string &settingsFolder = {});
    // As init, and listens to the tractor's notes signal.
    template <typename Sender, typename Signal>
    void init(const Sender *tractor, Signal on_received_notifications, const std::string &settingsFolder = {}) {
        init(settingsFolder);
        connection_ = connect(tractor, on_received_notifications, this, &Notifications::on_received_notifications);
    }
    // Writes the whole list; a failure is logged.
    void save();
    // Adds the agent's own unread note unless one with that id is listed;
    // saves and announces it as added.
    void add_local(const std::string &id, const std::string &message, const std::string &url = {},
                   const std::string &icon = "warn");
    // Shutdown: the farm's notes no longer reach the list.
    void disable();

    const std::string &storagePath() const { return path_; }

public slots:
    // The farm's complete current set, as a JSON array of farm-form notes.
    void on_received_notifications(const nlohmann::json &notes);

signals:
    // The list changed; true when at least one note was added.
    void onRefreshed(bool added);

private:
    void merge(const nlohmann::json &notes);

    std::string path_;
    QMetaObject::Connection connection_;
};

}  // namespace vantorell

// The tractor hands the farm's notes over as JSON across threads.
#ifndef VANTORELL_JSON_METATYPE
#define VANTORELL_JSON_METATYPE
Q_DECLARE_METATYPE(nlohmann::json)
#endif
