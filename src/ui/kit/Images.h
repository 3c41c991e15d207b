#pragma once
// The shared icons and pictures, loaded once at start-up from the resource
// folder (see resource_folder in FileUtils.h). Our pictures are SVG drawings;
// icons are rendered at the usual icon sizes, the background at screen size.
#include "common/Error.h"

#include <QIcon>
#include <QPixmap>
#include <QSize>

#include <memory>
#include <string>
#include <vector>

class QImage;
class QSvgRenderer;
class QWidget;

namespace vantorell {

// A picture the agent ships with is missing or does not load.
class ImagesError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "ImagesError"; }
};

// Loads a resource picture (picture_file_path rules). An SVG is rendered at
// size, or at its own size when size is empty. Throws ImagesError.
QPixmap loadPicture(const std::string &relativeName, QSize size = {});
// An icon from a resource picture, rendered at the usual icon sizes. Throws ImagesError.
QIcon loadIcon(const std::string &relativeName);
// A picture file drawn at `size`, stretched; a null pixmap when it cannot be read.
QPixmap drawPictureFile(const QString &path, QSize size);

// The window background: the built-in drawing, or the user's own picture.
// The drawing is rendered at the size it is shown, off the GUI thread: a new
// size (a resized window, a dialog) is first painted from the closest picture
// already drawn, stretched, and the widgets that painted it are updated when
// the exact one lands. Drawing the gradients at a window's size takes tens of
// milliseconds, too long for a paint event.
class Background {
public:
    Background() = default;
    // The user's picture, kept as given.
    Background(const QPixmap &picture);
    // The SVG drawing at path, sized as size; a null background when it does not load.
    static Background drawing(const QString &path, QSize size);

    bool isNull() const { return size_.isEmpty(); }
    // The size the picture is laid out at (see fillBgRect).
    QSize size() const { return size_; }
    // Changes whenever another picture is set.
    qint64 cacheKey() const { return key_; }
    // The picture for an area of that size: the drawing at exactly that size
    // when drawn (the last two sizes asked are kept), else the closest one drawn
    // while that size is drawn in the background, after which `repaint` (when
    // given and still alive) is updated. The user's picture as it is.
    QPixmap shownAt(QSize area, QWidget *repaint = nullptr) const;
    // Waits, handling events, until no drawing is under way; false after
    // `timeoutMs`. For tests and screenshots that want the final picture.
    bool settle(int timeoutMs = 5000) const;

private:
    QPixmap picture_;
    QSize size_;
    qint64 key_ = 0;
    struct Drawn;
    std::shared_ptr<Drawn> drawn_;
    static void startDrawing(const std::shared_ptr<Drawn> &drawn, QSize size);
    static void landed(const std::shared_ptr<Drawn> &drawn, QImage image);
};

// The agent's context keeps one, filled once at start-up, and hands it down (KitParts).
class Images {
public:
    // Slot name and resource file of every shared icon and picture.
    struct Entry {
        const char *slot;
        const char *file;
        bool icon;
    };
    static const std::vector<Entry> &entries();
    // The built-in background.
    static constexpr const char *builtInBackground = "images/bg.svg";
    static constexpr QSize backgroundSize{1920, 1200};

    QIcon iconOnline;
    QIcon iconOffline;
    QIcon iconHome;
    QIcon iconJobStatus;
    QIcon iconJobSubmit;
    QIcon icon_relax;
    QIcon iconNote;
    QIcon iconNoteEllipses;
    QIcon iconSettings;
    QIcon icon_plugins;
    QPixmap pixmapNoteInfo;
    QPixmap pixmapNoteFolder;
    QPixmap pixmapNoteWarn;
    Background pixmapBg;

    // Fills every slot. A missing or broken resource file throws ImagesError
    // naming it (the installation is damaged); a custom background that does
    // not load is not an error (see loadBackground).
    void load();
    // pixmapBg: the user's picture (customBg) when it loads; otherwise the
    // built-in one, and a customBg that failed is cleared in the settings.
    // True when the custom picture is in use.
    bool loadBackground();
    // pixmapBg from the built-in picture. Throws ImagesError.
    void loadBuiltInBackground();

    QIcon *icon(const std::string &slot);
    // A picture slot; the background is not one (see pixmapBg).
    QPixmap *pixmap(const std::string &slot);
};

}  // namespace vantorell
