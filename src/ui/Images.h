#pragma once
// The shared icons and pictures, loaded once at start-up from the resource
// folder (see resource_folder in FileUtils.h). Our pictures are SVG drawings;
// icons are rendered at the usual icon sizes, the background at screen size.
#include "common/Error.h"

#include <QIcon>
#include <QPixmap>
#include <QSize>

#include <string>
#include <vector>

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
    QPixmap pixmapBg;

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
    QPixmap *pixmap(const std::string &slot);
};

// The single registry.
Images &images();

}  // namespace vantorell
