/*
 * Turns picture files into Qt pixmaps and icons and keeps the shared ones in a single registry
 * object. Drawings ending in .svg are painted here, while other formats go through Qt's own
 * loaders; a missing or undecodable file ends in an ImagesError. The registry starts with null
 * pictures, so load() has to run before its slots are useful, and the Qt application object must
 * exist by then because pixmaps depend on it. The background takes a separate path, since the
 * user's own picture may replace it.
 */
#include "ui/Images.h"

#include "common/Vantorell.h"
#include "core/IniSettings.h"
#include "core/FileUtils.h"

#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

namespace vantorell {

namespace {

// Returns a null pixmap when the drawing does not parse or no usable size is found; the callers
// turn that into an error. The drawing is stretched over the whole image, so a size of other
// proportions distorts it.
QPixmap renderSvg(const QString &path, QSize size) {
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) return {};
    // A QSize counts as empty when either side is zero or less, so 64 x 0 also falls back to the
    // drawing's own size.
    if (size.isEmpty()) size = renderer.defaultSize();
    if (size.isEmpty()) return {};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, which would show wherever the drawing paints
    // nothing.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.render(&painter);
    painter.end();
    return QPixmap::fromImage(image);
}

QPixmap loadFile(const QString &path, QSize size) {
    if (path.endsWith(".svg", Qt::CaseInsensitive)) return renderSvg(path, size);
    QPixmap pixmap(path);
    // Proportions are not kept: a 100 x 50 picture asked for at 64 x 64 comes back as 64 x 64,
    // squeezed in width.
    if (!pixmap.isNull() && !size.isEmpty() && pixmap.size() != size)
        pixmap = pixmap.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return pixmap;
}

}  // namespace

QPixmap loadPicture(const std::string &relativeName, QSize size) {
    const QString path = QString::fromStdString(picture_file_path(relativeName));
    if (!QFileInfo::exists(path)) throw ImagesError("Missing picture \"" + path.toStdString() + "\"");
    QPixmap pixmap = loadFile(path, size);
    if (pixmap.isNull()) throw ImagesError("Unable to load picture \"" + path.toStdString() + "\"");
    return pixmap;
}

QIcon loadIcon(const std::string &relativeName) {
    const QString path = QString::fromStdString(picture_file_path(relativeName));
    if (!QFileInfo::exists(path)) throw ImagesError("Missing icon \"" + path.toStdString() + "\"");
    QIcon icon;
    if (path.endsWith(".svg", Qt::CaseInsensitive)) {
        // Rendered here rather than left to the SVG icon plug-in, which a
        // packaged program may not carry.
        for (int side : {16, 20, 24, 25, 32, 48, 50, 64, 128, 256}) {
            QPixmap pixmap = renderSvg(path, QSize(side, side));
            // A file that does not parse already fails at side 16, leaving the icon empty for the
            // check below to report.
            if (pixmap.isNull()) break;
            icon.addPixmap(pixmap);
        }
    } else {
        icon = QIcon(path);
    }
    // An icon made from a file name can be non-null although the file does not decode, so its
    // sizes are checked too.
    if (icon.isNull() || icon.availableSizes().isEmpty())
        throw ImagesError("Unable to load icon \"" + path.toStdString() + "\"");
    return icon;
}

const std::vector<Images::Entry> &Images::entries() {
    // Each slot here needs a branch in icon() or pixmap(), whichever its flag selects, because
    // load() dereferences the result without a check.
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

// Also answers for pixmapBg, which is not in the table because loadBackground() fills it.
QPixmap *Images::pixmap(const std::string &slot) {
    if (slot == "pixmapNoteInfo") return &pixmapNoteInfo;
    if (slot == "pixmapNoteFolder") return &pixmapNoteFolder;
    if (slot == "pixmapNoteWarn") return &pixmapNoteWarn;
    if (slot == "pixmapBg") return &pixmapBg;
    return nullptr;
}

// An exception stops the loop, leaving earlier slots filled and later ones as they were.
void Images::load() {
    for (const Entry &e : entries()) {
        if (e.icon)
            *icon(e.slot) = loadIcon(e.file);
        else
            *pixmap(e.slot) = loadPicture(e.file);
    }
    loadBackground();
}

void Images::loadBuiltInBackground() { pixmapBg = loadPicture(builtInBackground, backgroundSize); }

bool Images::loadBackground() {
    const std::optional<std::string> custom = iniSettings().customBg();
    if (custom && !custom->empty()) {
        QImageReader reader(QString::fromStdString(*custom));
        // Applies the orientation stored in the picture's metadata, so a photo taken sideways
        // appears upright.
        reader.setAutoTransform(true);
        QImage image = reader.read();
        if (!image.isNull()) {
            pixmapBg = QPixmap::fromImage(image);
            return true;
        }
        logf("Unable to load the custom background \"{}\"; using the built-in one", *custom);
    }
    // Comes before the setting is cleared: if the built-in picture throws, the user's choice stays
    // stored.
    loadBuiltInBackground();
    if (custom && !custom->empty()) {
        try {
            iniSettings().setCustomBg(std::string());
        } catch (...) {
            // A setting that cannot be saved is only logged, as the built-in background is already
            // in place.
            logException(std::current_exception());
        }
    }
    return false;
}

Images &images() {
    // Never destroyed: pictures must not outlive the application object.
    static Images *instance = new Images;
    return *instance;
}

}  // namespace vantorell
