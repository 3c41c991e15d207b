#pragma once
// What the kit's widgets and the pages built deep in the window share. The
// agent's context owns each and hands them down together; tests give their own.
namespace vantorell {

class Animator;
struct DesktopCalls;
class Images;

struct KitParts {
    // The shared icons and pictures, loaded once at start-up.
    Images &images;
    // Runs the kit widgets' colour glides.
    Animator &animator;
    DesktopCalls &desktop;
};

}  // namespace vantorell
