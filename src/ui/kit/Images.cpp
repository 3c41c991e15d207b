#include "ui/kit/Images.h"

#include "common/Vantorell.h"
#include "core/IniSettings.h"
#include "core/FileUtils.h"
#include "core/WorkQueue.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QIconEngine>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPixmapCache>
#include <QPointer>
#include <QString>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

namespace vantorell {

namespace {

// An SVG drawn smoothly into a transparent picture of `size`.
// Safe on any thread: an image, not a pixmap.
QImage renderSvgImage(QSvgRenderer &renderer, QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.render(&painter);
    painter.end();
    return image;
}

QPixmap renderSvg(QSvgRenderer &renderer, QSize size) { return QPixmap::fromImage(renderSvgImage(renderer, size)); }

QPixmap renderSvg(const QString &path, QSize size) {
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) return {};
    if (size.isEmpty()) size = renderer.defaultSize();
    if (size.isEmpty()) return {};
    return renderSvg(renderer, size);
}

QPixmap loadFile(const QString &path, QSize size) {
    if (path.endsWith(".svg", Qt::CaseInsensitive)) return renderSvg(path, size);
    QPixmap pixmap(path);
    if (!pixmap.isNull() && !size.isEmpty() && pixmap.size() != size)
        pixmap = pixmap.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return pixmap;
}

}  // namespace

QPixmap loadPicture(const std::string &relativeName, QSize size) {
    const QString path = QString::fromStdString(picture_file_path(relativeName));
    if (!QFileInfo::exists(path)) throw ImagesError("Missing picture \"" + path.toStdString() + "\"");
    // Painting asks for the same pictures again and again; drawing an SVG each
    // time stalled the GUI thread.
    const QString key = QStringLiteral("vantorell:%1@%2x%3").arg(path).arg(size.width()).arg(size.height());
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap)) return pixmap;
    pixmap = loadFile(path, size);
    if (pixmap.isNull()) throw ImagesError("Unable to load picture \"" + path.toStdString() + "\"");
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

namespace {

// The sizes an icon is offered at.
const QList<QSize> &iconSizes() {
    static const QList<QSize> sizes = [] {
        QList<QSize> list;
        for (int side : {16, 20, 24, 25, 32, 48, 50, 64, 128, 256}) list << QSize(side, side);
        return list;
    }();
    return sizes;
}

// Draws an SVG icon at a size when that size is first asked for, rather than
// at every size up front: start-up shows only a few of them. Done here rather
// than left to the SVG icon plug-in, which a packaged program may not carry.
class SvgIconEngine : public QIconEngine {
public:
    explicit SvgIconEngine(std::shared_ptr<QSvgRenderer> renderer) : renderer_(std::move(renderer)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override {
        if (size.isEmpty()) return {};
        QPixmap &plain = drawn_[{size.width(), size.height()}];
        if (plain.isNull()) plain = render(size);
        if (mode == QIcon::Normal || mode == QIcon::Active) return plain;
        // Disabled and selected looks as Qt makes them for pixmap icons.
        QStyleOption option;
        if (QApplication::instance() && QApplication::style())
            return QApplication::style()->generatedIconPixmap(mode, plain, &option);
        return plain;
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) const override { return iconSizes(); }
    QIconEngine *clone() const override { return new SvgIconEngine(*this); }
    QString key() const override { return QStringLiteral("VantorellSvgIconEngine"); }

private:
    QPixmap render(QSize size) const { return renderSvg(*renderer_, size); }

    std::shared_ptr<QSvgRenderer> renderer_;
    std::map<std::pair<int, int>, QPixmap> drawn_;
};

}  // namespace

QPixmap drawPictureFile(const QString &path, QSize size) { return loadFile(path, size); }

QIcon loadIcon(const std::string &relativeName) {
    const QString path = QString::fromStdString(picture_file_path(relativeName));
    if (!QFileInfo::exists(path)) throw ImagesError("Missing icon \"" + path.toStdString() + "\"");
    QIcon icon;
    if (path.endsWith(".svg", Qt::CaseInsensitive)) {
        auto renderer = std::make_shared<QSvgRenderer>(path);
        if (renderer->isValid() && !renderer->defaultSize().isEmpty()) icon = QIcon(new SvgIconEngine(renderer));
    } else {
        icon = QIcon(path);
    }
    if (icon.isNull() || icon.availableSizes().isEmpty())
        throw ImagesError("Unable to load icon \"" + path.toStdString() + "\"");
    return icon;
}

const std::vector<Images::Entry> &Images::entries() {
    static const std::vector<Entry> table = {
        {"iconOnline", "images/icon.svg", true},
        {"iconOffline", "images/offline icon.svg", true},
        {"iconHome", "images/home.svg", true},
        {"iconJobStatus", "images/queue.svg", true},
        {"iconJobSubmit", "images/submit.svg", true},
        {"icon_relax", "images/relax.svg", true},
        {"iconNote", "images/notification.svg", true},
        {"iconNoteEllipses", "images/note_ellipses.svg", true},
        {"iconSettings", "images/settings.svg", true},
        {"icon_plugins", "images/plugins.svg", true},
        {"pixmapNoteInfo", "images/note_info.svg", false},
        {"pixmapNoteFolder", "images/note_folder.svg", false},
        {"pixmapNoteWarn", "images/note_warn.svg", false},
    };
    return table;
}

QIcon *Images::icon(const std::string &slot) {
    if (slot == "iconOnline") return &iconOnline;
    if (slot == "iconOffline") return &iconOffline;
    if (slot == "iconHome") return &iconHome;
    if (slot == "iconJobStatus") return &iconJobStatus;
    if (slot == "iconJobSubmit") return &iconJobSubmit;
    if (slot == "icon_relax") return &icon_relax;
    if (slot == "iconNote") return &iconNote;
    if (slot == "iconNoteEllipses") return &iconNoteEllipses;
    if (slot == "iconSettings") return &iconSettings;
    if (slot == "icon_plugins") return &icon_plugins;
    return nullptr;
}

QPixmap *Images::pixmap(const std::string &slot) {
    if (slot == "pixmapNoteInfo") return &pixmapNoteInfo;
    if (slot == "pixmapNoteFolder") return &pixmapNoteFolder;
    if (slot == "pixmapNoteWarn") return &pixmapNoteWarn;
    return nullptr;
}

void Images::load() {
    for (const Entry &e : entries()) {
        if (e.icon)
            *icon(e.slot) = loadIcon(e.file);
        else
            *pixmap(e.slot) = loadPicture(e.file);
    }
    loadBackground();
}

void Images::loadBuiltInBackground() {
    const QString path = QString::fromStdString(picture_file_path(builtInBackground));
    if (!QFileInfo::exists(path)) throw ImagesError("Missing picture \"" + path.toStdString() + "\"");
    Background drawing = Background::drawing(path, backgroundSize);
    if (drawing.isNull()) throw ImagesError("Unable to load picture \"" + path.toStdString() + "\"");
    pixmapBg = std::move(drawing);
}

bool Images::loadBackground() {
    const std::optional<std::string> custom = iniSettings().customBg();
    if (custom && !custom->empty()) {
        QImageReader reader(QString::fromStdString(*custom));
        reader.setAutoTransform(true);
        QImage image = reader.read();
        if (!image.isNull()) {
            pixmapBg = Background(QPixmap::fromImage(image));
            return true;
        }
        logf("Unable to load the custom background \"{}\"; using the built-in one", *custom);
    }
    loadBuiltInBackground();
    if (custom && !custom->empty()) {
        try {
            iniSettings().setCustomBg(std::string());
        } catch (...) {
            logException(std::current_exception());
        }
    }
    return false;
}

namespace {
qint64 nextDrawingKey() {
    // Apart from QPixmap's keys, which count up from 1 in the low half.
    static qint64 next = qint64(1) << 62;
    return ++next;
}
}  // namespace

struct Background::Drawn {
    QByteArray svg;                          // each drawing reads its own renderer from these bytes
    QPixmap preview;                         // small, drawn at once: shown until a real size is drawn
    std::vector<QPixmap> recent;             // most recent first
    QSize drawing;                           // the size being drawn off the GUI thread; empty when idle
    QSize wanted;                            // asked for while another size was being drawn
    std::vector<QPointer<QWidget>> waiting;  // painted from a stand-in
};

// On the GUI thread, with a drawing done.
void Background::landed(const std::shared_ptr<Drawn> &drawn, QImage image) {
    const QSize size = image.size();
    auto &recent = drawn->recent;
    // Moved, not copied: a window's worth of pixels is megabytes.
    recent.insert(recent.begin(), QPixmap::fromImage(std::move(image)));
    if (recent.size() > 2) recent.pop_back();
    drawn->drawing = QSize();
    const QSize next = std::exchange(drawn->wanted, QSize());
    if (next.isValid() && next != size) startDrawing(drawn, next);
    // Those that painted a stand-in paint again, and ask again if it still is one.
    for (const QPointer<QWidget> &w : std::exchange(drawn->waiting, {}))
        if (w) w->update();
}

void Background::startDrawing(const std::shared_ptr<Drawn> &drawn, QSize size) {
    drawn->drawing = size;
    std::weak_ptr<Drawn> weak = drawn;
    // The application waits for the queue's work before it goes.
    WorkQueue::shared().run([weak, svg = drawn->svg, size] {
        QSvgRenderer renderer(svg);
        QImage image = renderSvgImage(renderer, size);
        postToMainThread([weak, image = std::move(image)]() mutable {
            if (std::shared_ptr<Drawn> d = weak.lock()) landed(d, std::move(image));
        });
    });
}

Background::Background(const QPixmap &picture)
    : picture_(picture), size_(picture.size()), key_(picture.isNull() ? 0 : picture.cacheKey()) {}

Background Background::drawing(const QString &path, QSize size) {
    Background b;
    QFile file(path);
    if (size.isEmpty() || !file.open(QIODevice::ReadOnly)) return b;
    auto drawn = std::make_shared<Drawn>();
    drawn->svg = file.readAll();
    QSvgRenderer renderer(drawn->svg);
    if (!renderer.isValid()) return b;
    // A few dozen times fewer pixels than a window: quick enough to draw here.
    drawn->preview = renderSvg(renderer, size.scaled(240, 240, Qt::KeepAspectRatio));
    b.size_ = size;
    b.key_ = nextDrawingKey();
    b.drawn_ = std::move(drawn);
    return b;
}

QPixmap Background::shownAt(QSize area, QWidget *repaint) const {
    if (!drawn_) return picture_;
    if (area.isEmpty()) return {};
    auto &recent = drawn_->recent;
    for (auto it = recent.begin(); it != recent.end(); ++it) {
        if (it->size() != area) continue;
        std::rotate(recent.begin(), it, it + 1);
        return recent.front();
    }
    if (repaint && std::find(drawn_->waiting.begin(), drawn_->waiting.end(), repaint) == drawn_->waiting.end())
        drawn_->waiting.emplace_back(repaint);
    if (drawn_->drawing.isEmpty())
        startDrawing(drawn_, area);
    else if (drawn_->drawing != area)
        drawn_->wanted = area;
    // Meanwhile the closest size drawn, stretched by the painter.
    const auto distance = [&](const QPixmap &p) {
        return std::abs(p.width() - area.width()) + std::abs(p.height() - area.height());
    };
    const auto closest = std::min_element(
        recent.begin(), recent.end(), [&](const QPixmap &a, const QPixmap &b) { return distance(a) < distance(b); });
    return closest == recent.end() ? drawn_->preview : *closest;
}

bool Background::settle(int timeoutMs) const {
    QElapsedTimer timer;
    timer.start();
    while (drawn_ && !drawn_->drawing.isEmpty()) {
        if (timer.hasExpired(timeoutMs)) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    QCoreApplication::processEvents();
    return true;
}

}  // namespace vantorell
