#pragma once
// What the kit's widgets and the pages built deep in the window share. The
// agent's context owns each and hands them down together; tests give their own.
namespace vantorell {

struct DesktopCalls;
class Images;

struct KitParts {
    // The shared icons and pictures, loaded once at start-up.
    Images &images;
    DesktopCalls &desktop;
};

}  // namespace vantorell
