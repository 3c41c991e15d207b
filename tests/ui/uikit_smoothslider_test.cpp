// Smooth sliding of sliders and scroll bars.
#include "ui/kit/Kit.h"

#include "core/FarmSettings.h"

#include <gtest/gtest.h>

#include <QScrollBar>

using namespace vantorell;

namespace {

// The slider is created with the bar as its Qt parent, so the bar deletes it and no destructor is
// needed here. The settings are declared before the bar, so they are destroyed after the bar and
// its child. The range, page step and single step set the destinations the tests expect.
struct Bar {
    FarmSettings farmSettings;
    QScrollBar bar{Qt::Vertical};
    SmoothSlider *smooth;
    Bar() {
        bar.setRange(0, 1000);
        bar.setPageStep(100);
        bar.setSingleStep(10);
        smooth = new SmoothSlider(&bar, farmSettings);
    }
};

}  // namespace

TEST(UikitSmoothSlider, EasesTowardTheActionsDestination) {
    Bar b;
    ASSERT_DOUBLE_EQ(b.farmSettings.getDouble("SmoothSlideSpeed"), 0.3);
    EXPECT_EQ(b.smooth->parent(), &b.bar);
    EXPECT_EQ(b.smooth->timer.interval(), 16);
    b.bar.triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_EQ(b.smooth->destination, 100);
    EXPECT_TRUE(b.smooth->timer.isActive());
    // The action's own jump was undone and one step run at once: 0 + 100 * 0.3.
    EXPECT_EQ(b.bar.value(), 30);
    EXPECT_EQ(b.smooth->position, 30);

    std::vector<int> seen{b.bar.value()};
    // The test calls update() itself instead of waiting for the 16 ms timer. The limit of 100
    // rounds ends the loop if the glide fails to stop, and the next check then reports it.
    for (int i = 0; i < 100 && b.smooth->timer.isActive(); ++i) {
        b.smooth->update();
        seen.push_back(b.bar.value());
    }
    EXPECT_FALSE(b.smooth->timer.isActive());
    EXPECT_EQ(b.bar.value(), 100);
    EXPECT_DOUBLE_EQ(b.smooth->realPosition, 100.0);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << "never backwards";
    EXPECT_EQ(seen[1], 51) << "30 + 70 * 0.3, truncated";
}

TEST(UikitSmoothSlider, ANewActionRedirectsTheGlide) {
    Bar b;
    b.bar.triggerAction(QAbstractSlider::SliderPageStepAdd);
    b.smooth->update();
    const int reached = b.bar.value();
    // The bar has reached 51, so the new destination is 151, not 200. The first action ran a step
    // at once; this one, coming during a glide, leaves the bar where it is.
    b.bar.triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_EQ(b.smooth->destination, reached + 100) << "from where the slider is, not from the old destination";
    EXPECT_EQ(b.bar.value(), reached);
}

TEST(UikitSmoothSlider, NoMoveLeavesTheTimerAlone) {
    Bar b;
    b.bar.triggerAction(QAbstractSlider::SliderSingleStepSub);  // already at 0
    EXPECT_FALSE(b.smooth->timer.isActive());
    EXPECT_EQ(b.bar.value(), 0);
}

TEST(UikitSmoothSlider, LastStepSnapsToTheDestination) {
    Bar b;
    b.smooth->position = 10;
    // An ordinary step would give 10.2 + 0.8 * 0.3 = 10.44, which truncates to 10 again, so the
    // bar would not advance. The step has to jump to 11 and stop the timer.
    b.smooth->realPosition = 10.2;
    b.smooth->destination = 11;
    b.smooth->timer.start();
    b.smooth->update();
    EXPECT_EQ(b.bar.value(), 11);
    EXPECT_EQ(b.smooth->position, 11);
    EXPECT_FALSE(b.smooth->timer.isActive());
}

TEST(UikitSmoothSlider, FollowsMovesMadeElsewhere) {
    Bar b;
    b.bar.setValue(500);  // a scroll to an item, say
    b.bar.triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(b.smooth->destination, 510);
    EXPECT_GE(b.bar.value(), 500) << "does not jump back to where it last left the bar";
}
