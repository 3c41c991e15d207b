#pragma once
// The kit's parts made for one test: pictures that stay empty until the test
// loads them, an animator of its own, and the real desktop unless the test
// answers its calls instead. Nothing here touches another test's state.
#include "ui/kit/Animator.h"
#include "ui/kit/Desktop.h"
#include "ui/kit/Images.h"
#include "ui/kit/KitParts.h"

namespace testsupport {

struct TestKit {
    vantorell::Images images;
    vantorell::Animator animator;
    vantorell::DesktopCalls desktop = vantorell::DesktopCalls::real();

    vantorell::KitParts kit() { return {images, animator, desktop}; }
};

}  // namespace testsupport
