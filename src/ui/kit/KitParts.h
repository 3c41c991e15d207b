#pragma once
// What the kit's widgets and the pages built deep in the window share. The
// agent's context owns each and hands them down together; tests give their own.
namespace vantorell {

struct DesktopCalls;

struct KitParts {
    DesktopCalls &desktop;
};

}  // namespace vantorell
