/*
 * Reads, merges and stores the notes shown to the user. Farm notes and stored notes pass through
 * the same checking helpers, which throw NotificationError on a missing member or a wrong type. At
 * start-up init fills the list from the file; later on_received_notifications hands each farm set
 * to merge, and add_local adds the agent's own notes. Both of these sort, save and then emit
 * onRefreshed, so listeners find the list already in its final order. Init must come before any
 * save, since it sets the storage path.
 */
#include "updates/Notifications.h"

#include "common/Vantorell.h"
#include "core/Folders.h"
#include "core/platform/Platform.h"
#include "updates/ReplaceFile.h"

#include <algorithm>
#include <map>
#include <set>

namespace vantorell {

using json = nlohmann::json;

namespace {

// The reference points into the object, so it must not outlive it. A null value counts as present
// here and is left to the type checks to refuse.
const json &required(const json &object, const char *member) {
    auto it = object.find(member);
    if (it == object.end()) throw NotificationError(fmt::format("Member \"{}\" is missing", member));
    return *it;
}

// Absent (or null) gives nothing.
const json *optional(const json &object, const char *member) {
    auto it = object.find(member);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string text(const json &value, const char *member) {
    if (!value.is_string()) throw NotificationError(fmt::format("Member \"{}\" is not text", member));
    return value.get<std::string>();
}

bool flag(const json &value, const char *member) {
    if (!value.is_boolean()) throw NotificationError(fmt::format("Member \"{}\" is not true or false", member));
    return value.get<bool>();
}

double number(const json &value, const char *member) {
    if (!value.is_number()) throw NotificationError(fmt::format("Member \"{}\" is not a number", member));
    return value.get<double>();
}

void checkObject(const json &object) {
    if (!object.is_object()) throw NotificationError("A note is not an object");
}

UrlOptions urlOptionsOf(const json &object) {
    UrlOptions o;
    if (const json *icon = optional(object, "urlIcon")) o.icon = text(*icon, "urlIcon");
    if (const json *mono = optional(object, "urlIsMonospace")) o.isMonospace = flag(*mono, "urlIsMonospace");
    return o;
}

// Writes only values that differ from the defaults; urlOptionsOf turns the absent members back
// into the same defaults, so a stored note reads back equal.
void putUrlOptions(json &object, const UrlOptions &o) {
    if (!o.icon.empty()) object["urlIcon"] = o.icon;
    if (o.isMonospace) object["urlIsMonospace"] = true;
}

// A single malformed link throws and so rejects the whole note, not just that link.
std::vector<Link> linksOf(const json &object) {
    std::vector<Link> links;
    const json *list = optional(object, "links");
    if (!list) return links;
    if (!list->is_array()) throw NotificationError("Member \"links\" is not a list");
    for (const json &l : *list) {
        checkObject(l);
        links.push_back(
            Link{text(required(l, "url"), "url"), text(required(l, "message"), "message"), urlOptionsOf(l)});
    }
    return links;
}

// The members both forms share.
Notification commonPart(const json &object) {
    checkObject(object);
    Notification n;
    n.id = text(required(object, "id"), "id");
    n.timestamp = number(required(object, "creationTime"), "creationTime");
    n.message = text(required(object, "message"), "message");
    n.url = text(required(object, "url"), "url");
    n.links = linksOf(object);
    n.urlOptions = urlOptionsOf(object);
    return n;
}

// Stable, so notes with equal timestamps keep their order: times 5, 9, 5 become 9, 5, 5 with the
// first 5 still ahead of the second.
void sortNewestFirst(std::vector<Notification> &list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const Notification &a, const Notification &b) { return a.timestamp > b.timestamp; });
}

}  // namespace

Notification Notification::fromFarm(const json &object) {
    Notification n = commonPart(object);
    if (const json *icon = optional(object, "icon")) n.icon = text(*icon, "icon");
    n.isRead = false;
    n.isFromFarm = true;
    return n;
}

// The icon is required here, unlike in the farm's form, because toStored writes it even when it is
// empty.
Notification Notification::fromStored(const json &object) {
    Notification n = commonPart(object);
    n.icon = text(required(object, "icon"), "icon");
    n.isRead = flag(required(object, "isRead"), "isRead");
    n.isFromFarm = flag(required(object, "isFromFarm"), "isFromFarm");
    return n;
}

json Notification::toStored() const {
    json o = json::object();  // ordered by key
    o["id"] = id;
    o["creationTime"] = timestamp;
    o["icon"] = icon;
    o["message"] = message;
    o["url"] = url;
    o["isRead"] = isRead;
    o["isFromFarm"] = isFromFarm;
    if (!links.empty()) {
        json list = json::array();
        for (const Link &l : links) {
            json lo = {{"url", l.url}, {"message", l.message}};
            putUrlOptions(lo, l.urlOptions);
            list.push_back(std::move(lo));
        }
        o["links"] = std::move(list);
    }
    putUrlOptions(o, urlOptions);
    return o;
}

Notifications::Notifications(QObject *parent) : QObject(parent) {
    // Qt can queue a JSON argument between threads only once its type is registered; the static
    // does this a single time, however many objects are made.
    static const int registered = qRegisterMetaType<nlohmann::json>();
    (void)registered;
}

void Notifications::init(const std::string &settingsFolder) {
    platform::Platform &p = platform::current();
    path_ = p.joinPath(settingsFolder.empty() ? folders().ini : settingsFolder, "notes.json");
    if (!p.exists(path_)) return;
    try {
        auto content = p.readFile(path_);
        if (!content) throw NotificationError("Cannot read \"" + path_ + "\"");
        const json doc = json::parse(*content);
        if (!doc.is_array()) throw NotificationError("The stored notes are not a list");
        // One unreadable note gives up the whole file: the exception ends the loop and the handler
        // leaves the list empty, without a signal.
        std::vector<Notification> loaded;
        for (const json &n : doc) loaded.push_back(Notification::fromStored(n));
        list = std::move(loaded);
    } catch (...) {
        log("Failed to load notifications from file");
        logException(std::current_exception());
        list.clear();
        return;
    }
    // False, because notes loaded from the file do not count as newly added.
    emit onRefreshed(false);
}

void Notifications::save() {
    try {
        if (path_.empty()) throw NotificationError("Notifications have no storage file");
        json doc = json::array();
        for (const Notification &n : list) doc.push_back(n.toStored());
        if (!replace_file(path_, doc.dump(4))) throw NotificationError("Cannot write \"" + path_ + "\"");
    } catch (...) {
        log("Failed to save notifications to file");
        logException(std::current_exception());
    }
}

// A known id returns before anything is saved or announced, so repeating a warning neither
// duplicates it nor resets its read mark.
void Notifications::add_local(const std::string &id, const std::string &message, const std::string &url,
                              const std::string &icon) {
    for (const Notification &n : list)
        if (n.id == id) return;
    Notification n;
    n.id = id;
    n.timestamp = double(std::time(nullptr));
    n.icon = icon;
    n.message = message;
    n.url = url;
    n.isRead = false;
    n.isFromFarm = false;
    list.push_back(std::move(n));
    sortNewestFirst(list);
    save();
    emit onRefreshed(true);
}

void Notifications::disable() {
    try {
        disconnect(connection_);
    } catch (...) {
    }
    connection_ = {};
}

// The slot is called by Qt, which exceptions must not pass through, so a bad set is logged. The
// not-a-list error is thrown before the list is touched.
void Notifications::on_received_notifications(const json &notes) {
    try {
        merge(notes);
    } catch (...) {
        logException(std::current_exception());
    }
}

// Works by id alone: a note already listed keeps its stored content and read mark, even if the
// farm now sends other text. With farm notes a and b and local note c listed, receiving b and d
// drops a, keeps b and c, and adds d. An empty array therefore removes every farm note.
void Notifications::merge(const json &notes) {
    // Anything but a list says nothing about which notes are gone.
    if (!notes.is_array()) throw NotificationError("Received notifications are not a list: " + notes.dump());

    std::vector<Notification> received;
    std::map<std::string, size_t> receivedAt;
    // Notes the farm still sends, though in a form that cannot be read: a
    // stored one is kept as it is, read mark included.
    std::set<std::string> stillSent;
    for (const json &object : notes) {
        Notification n;
        try {
            n = Notification::fromFarm(object);
        } catch (const NotificationError &) {
            logf("Received malformed notification: {}", object.dump());
            if (object.is_object() && object.contains("id") && object["id"].is_string())
                stillSent.insert(object["id"].get<std::string>());
            continue;
        }
        // Maps each id to its place in received, so a, b, a gives two notes: the second a at index
        // 0 and b at index 1.
        auto [it, isNew] = receivedAt.emplace(n.id, received.size());
        if (isNew)
            received.push_back(std::move(n));
        else
            received[it->second] = std::move(n);  // the later one's content
    }

    // Collected before the loop below moves the notes out of the list, after which their ids can
    // no longer be relied on.
    std::set<std::string> current;
    for (const Notification &n : list) current.insert(n.id);

    bool added = false;
    bool removed = false;
    std::vector<Notification> merged;
    merged.reserve(list.size() + received.size());
    for (Notification &n : list) {
        // Local notes fail the first test and stay, since the farm never lists them.
        if (n.isFromFarm && !receivedAt.count(n.id) && !stillSent.count(n.id)) {
            removed = true;
            continue;
        }
        merged.push_back(std::move(n));
    }
    for (Notification &n : received) {
        if (current.count(n.id)) continue;
        merged.push_back(std::move(n));
        added = true;
    }
    // Needed even when nothing changed, because the kept notes have been moved into merged.
    list = std::move(merged);
    if (!added && !removed) return;
    sortNewestFirst(list);
    save();
    // A merge that only removed notes announces false.
    emit onRefreshed(added);
}

}  // namespace vantorell
