// Palettes, durations, the animator and the colour rules of the kit's widgets.
#include "ui/kit/Kit.h"

#include "core/FarmSettings.h"

#include "logcapture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBoxLayout>
#include <QGridLayout>
#include <QMouseEvent>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <map>

using namespace vantorell;

namespace {

QColor effectTarget(const Animator &animator, QWidget *w) {
    auto *effect = qobject_cast<QGraphicsColorizeEffect *>(w->graphicsEffect());
    if (!effect) return {};
    QPropertyAnimation *a = animator.animationOf(effect);
    return a ? a->endValue().value<QColor>() : QColor();
}

// The attribute is set before the event goes out, so a handler that asks underMouse() already sees
// the pointer inside. sendEvent delivers at once and takes no ownership, which is why the event
// can live on the stack.
void sendEnter(QWidget *w) {
    w->setAttribute(Qt::WA_UnderMouse, true);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(w, &enter);
}

// The attribute stays as set here after the call, so later state changes in the same test are
// judged with the pointer outside.
void sendLeave(QWidget *w) {
    w->setAttribute(Qt::WA_UnderMouse, false);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(w, &leave);
}

}  // namespace

TEST(UikitPalette, BothPalettesHoldTheirFiveColours) {
    struct Case {
        const Palette &palette;
        ColorState state;
        QColor colour;
    };
    const Case cases[] = {
        {Colors::Default, ColorState::Default, QColor(0, 102, 153)},
        {Colors::Default, ColorState::Hover, QColor(0, 127, 186)},
        {Colors::Default, ColorState::Pressed, QColor(0, 151, 221)},
        {Colors::Default, ColorState::Selected, QColor(0, 174, 255)},
        {Colors::Default, ColorState::Disabled, QColor(107, 138, 153)},
        {Colors::Hot, ColorState::Default, QColor(153, 48, 0)},
        {Colors::Hot, ColorState::Hover, QColor(186, 55, 0)},
        {Colors::Hot, ColorState::Pressed, QColor(221, 66, 0)},
        {Colors::Hot, ColorState::Selected, QColor(255, 76, 0)},
        {Colors::Hot, ColorState::Disabled, QColor(153, 120, 107)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.palette[c.state], c.colour) << int(c.state);
        EXPECT_EQ(c.palette[c.state].alpha(), 255);
    }
    EXPECT_DOUBLE_EQ(Durations::Default, 0.2);
    EXPECT_DOUBLE_EQ(Durations::Fast, 0.1);
}

TEST(UikitPalette, FirstMatchingRuleWins) {
    using S = ColorState;
    // enabled, down, under pointer, selected
    EXPECT_EQ(buttonColorState(false, true, true, true), S::Disabled);
    // Each step down turns off the flag that won before and leaves the weaker ones on, so the
    // result shows which rule comes next: pressed, then hover, then selected, then default.
    EXPECT_EQ(buttonColorState(true, true, true, true), S::Pressed);
    EXPECT_EQ(buttonColorState(true, false, true, true), S::Hover);
    EXPECT_EQ(buttonColorState(true, false, false, true), S::Selected);
    EXPECT_EQ(buttonColorState(true, false, false, false), S::Default);
    // enabled, read-only, focused, under pointer
    EXPECT_EQ(lineEditColorState(true, true, true, true), S::Disabled);
    // A read-only edit that is enabled still counts as disabled, even with focus and the pointer
    // on it.
    EXPECT_EQ(lineEditColorState(false, false, true, true), S::Disabled);
    // A line edit has no selected flag of its own. Focus takes that state, and it outranks the
    // pointer.
    EXPECT_EQ(lineEditColorState(true, false, true, true), S::Selected);
    EXPECT_EQ(lineEditColorState(true, false, false, true), S::Hover);
    EXPECT_EQ(lineEditColorState(true, false, false, false), S::Default);
    // enabled, handle down, under pointer
    EXPECT_EQ(sliderColorState(false, true, true), S::Disabled);
    EXPECT_EQ(sliderColorState(true, true, true), S::Pressed);
    EXPECT_EQ(sliderColorState(true, false, true), S::Hover);
    EXPECT_EQ(sliderColorState(true, false, false), S::Default);
    // A combo box knows only two flags, so it can never reach Pressed or Selected.
    EXPECT_EQ(comboBoxColorState(false, true), S::Disabled);
    EXPECT_EQ(comboBoxColorState(true, true), S::Hover);
    EXPECT_EQ(comboBoxColorState(true, false), S::Default);
    // enabled, down, under pointer
    EXPECT_DOUBLE_EQ(iconButtonStrength(false, true, true), 0.5);
    // Icon buttons change the strength of a tint and not its colour. Disabled is the strongest at
    // 0.5, pressed 0.2 and hover 0.1, while 0.0 leaves the picture untinted.
    EXPECT_DOUBLE_EQ(iconButtonStrength(true, true, true), 0.2);
    EXPECT_DOUBLE_EQ(iconButtonStrength(true, false, true), 0.1);
    EXPECT_DOUBLE_EQ(iconButtonStrength(true, false, false), 0.0);
}

TEST(UikitAnimator, StartStopAndItsRules) {
    Animator animator;
    QGraphicsColorizeEffect subject;
    subject.setColor(QColor(1, 2, 3));
    animator.start(&subject, Durations::Default, "color", QColor(10, 20, 30));
    QPropertyAnimation *a = animator.animationOf(&subject);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->duration(), 200);
    EXPECT_EQ(a->startValue().value<QColor>(), QColor(1, 2, 3));
    EXPECT_EQ(a->endValue().value<QColor>(), QColor(10, 20, 30));
    EXPECT_EQ(a->easingCurve().type(), QEasingCurve::InOutSine);
    EXPECT_EQ(a->state(), QAbstractAnimation::Running);

    // A second start without a stop is a programming fault.
    EXPECT_THROW(animator.start(&subject, 0.1, "color", QColor(0, 0, 0)), AnimatorError);
    animator.stop(&subject);
    EXPECT_EQ(animator.animationOf(&subject), nullptr);
    EXPECT_NO_THROW(animator.stop(&subject)) << "stopping nothing is fine";

    EXPECT_THROW(animator.start(&subject, 0.1, "color", QVariant(0.5)), AnimatorError) << "another type";
    EXPECT_THROW(animator.start(&subject, 0.1, "noSuchProperty", QVariant(0.5)), AnimatorError);
    EXPECT_EQ(animator.animationOf(&subject), nullptr);

    // Runs to its end and stays registered until the next stop.
    animator.start(&subject, 0.0, "strength", QVariant(0.25));
    QTRY_COMPARE(subject.strength(), 0.25);
    EXPECT_NE(animator.animationOf(&subject), nullptr);
    animator.stop(&subject).start(&subject, Durations::Fast, "strength", QVariant(0.75));
    EXPECT_EQ(animator.animationOf(&subject)->duration(), 100);
    EXPECT_EQ(animator.animationOf(&subject)->startValue().toDouble(), 0.25);
    animator.stop(&subject);
}

TEST(UikitAnimator, ForgetsSubjectsThatAreGone) {
    Animator animator;
    const size_t before = animator.size();
    {
        QGraphicsColorizeEffect subject;
        animator.start(&subject, 1.0, "strength", QVariant(0.5));
        EXPECT_EQ(animator.size(), before + 1);
    }
    EXPECT_EQ(animator.size(), before);
}

TEST(UikitWidgets, PushButtonColours) {
    Animator animator;
    PushButton button(animator, "Go");
    auto *effect = qobject_cast<QGraphicsColorizeEffect *>(button.graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->color(), Colors::Default.default_);
    EXPECT_DOUBLE_EQ(effect->strength(), 1.0);
    EXPECT_FALSE(button.isHot());
    EXPECT_FALSE(button.isSelected());
    EXPECT_EQ(button.property("isHot").toBool(), false) << "a Qt property, for style sheets";

    sendEnter(&button);
    EXPECT_EQ(effectTarget(animator, &button), Colors::Default.hover);
    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_EQ(effectTarget(animator, &button), Colors::Default.pressed) << "the press is handled first";
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_EQ(effectTarget(animator, &button), Colors::Default.hover);
    sendLeave(&button);
    EXPECT_EQ(effectTarget(animator, &button), Colors::Default.default_);

    button.setIsSelected(true);
    EXPECT_EQ(effectTarget(animator, &button), Colors::Default.selected);
    button.setIsHot(true);
    EXPECT_EQ(effectTarget(animator, &button), Colors::Hot.selected);
    sendEnter(&button);
    EXPECT_EQ(effectTarget(animator, &button), Colors::Hot.hover) << "hot and selected but under the pointer";
    button.setEnabled(false);
    EXPECT_EQ(effectTarget(animator, &button), Colors::Hot.disabled);
}

TEST(UikitWidgets, NoAnimationWithoutARealChange) {
    Animator animator;
    PushButton button(animator, "Go");
    auto *effect = button.graphicsEffect();
    button.setEnabled(true);
    button.setIsHot(false);
    button.setIsSelected(false);
    EXPECT_EQ(animator.animationOf(effect), nullptr);
    button.setEnabled(false);
    QPropertyAnimation *first = animator.animationOf(effect);
    ASSERT_NE(first, nullptr);
    button.setEnabled(false);
    EXPECT_EQ(animator.animationOf(effect), first);

    LineEdit edit(animator);
    edit.setReadOnly(false);
    EXPECT_EQ(animator.animationOf(edit.graphicsEffect()), nullptr);
    edit.setReadOnly(true);
    EXPECT_EQ(effectTarget(animator, &edit), Colors::Default.disabled);
}

TEST(UikitWidgets, IndicatorButtonsNeverUseHotOrSelected) {
    Animator animator;
    RadioButton radio(animator, "a");
    CheckBox check(animator, "b");
    for (QAbstractButton *b : std::initializer_list<QAbstractButton *>{&radio, &check}) {
        b->setChecked(true);
        sendEnter(b);
        EXPECT_EQ(effectTarget(animator, b), Colors::Default.hover);
        sendLeave(b);
        EXPECT_EQ(effectTarget(animator, b), Colors::Default.default_) << "checked is not selected";
        b->setEnabled(false);
        EXPECT_EQ(effectTarget(animator, b), Colors::Default.disabled);
    }
}

namespace {

double luminance(QColor c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(QColor a, QColor b) {
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

}  // namespace

// The text of a field, as drawn through its colour effect, reads at 4.5:1 or
// better against what is behind it: resting, under the pointer, focused (the
// field the form sends the keyboard to), with its text selected, refused.
TEST(UikitWidgets, FieldTextIsReadableInEveryState) {
    struct State {
        const char *name;
        bool problem, hover, focus, selected;
    };
    const State states[] = {
        {"resting", false, false, false, false},
        {"under the pointer", false, true, false, false},
        {"focused", false, false, true, false},
        {"focused and selected", false, false, true, true},
        {"refused", true, false, false, false},
        {"refused under the pointer", true, true, false, false},
        {"refused and focused", true, false, true, false},
        {"refused, focused, selected", true, false, true, true},
    };
    Animator animator;
    for (const State &s : states) {
        SCOPED_TRACE(s.name);
        QWidget window;
        window.resize(220, 50);
        auto *edit = new LineEdit(animator, QString(60, QChar('M')), &window);
        edit->setGeometry(10, 10, 200, 30);
        window.show();
        QApplication::setActiveWindow(&window);
        if (s.focus) edit->setFocus();
        if (s.selected) edit->selectAll();
        edit->setCursorPosition(0);
        if (s.selected) edit->setSelection(0, edit->text().size());
        edit->setProblem(s.problem);
        if (s.hover) sendEnter(edit);
        edit->animateColor();
        auto *effect = qobject_cast<QGraphicsColorizeEffect *>(edit->graphicsEffect());
        ASSERT_NE(effect, nullptr);
        const QColor target = effectTarget(animator, edit);
        QTRY_COMPARE(effect->color(), target);
        // The text line alone, inside the focus ring.
        const int lineHeight = edit->fontMetrics().height();
        const int top = (edit->height() - lineHeight) / 2;
        const QImage image =
            window.grab(QRect(edit->x() + 4, edit->y() + top + 2, edit->width() - 8, lineHeight - 4)).toImage();
        std::map<QRgb, int> counts;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
        ASSERT_FALSE(counts.empty());
        const QColor behind(std::max_element(counts.begin(), counts.end(), [](const auto &a, const auto &b) {
                                return a.second < b.second;
                            })->first);
        double best = 1.0;
        for (const auto &[rgb, n] : counts) best = std::max(best, contrast(behind, QColor(rgb)));
        EXPECT_GE(best, 4.5) << "behind " << behind.name().toStdString();
    }
}

TEST(UikitWidgets, LineEditSliderComboBox) {
    Animator animator;
    LineEdit edit(animator);
    sendEnter(&edit);
    EXPECT_EQ(effectTarget(animator, &edit), LineEdit::restingColor(false, ColorState::Hover));
    sendLeave(&edit);
    EXPECT_EQ(effectTarget(animator, &edit), Colors::Default.default_);
    edit.setProblem(true);
    EXPECT_EQ(effectTarget(animator, &edit), Colors::Hot.default_) << "a refused value shows in the hot colours";
    edit.setProblem(false);
    EXPECT_EQ(effectTarget(animator, &edit), Colors::Default.default_);

    Slider slider(animator, Qt::Horizontal);
    EXPECT_EQ(slider.cursor().shape(), Qt::OpenHandCursor);
    sendEnter(&slider);
    EXPECT_EQ(effectTarget(animator, &slider), Colors::Default.hover);
    slider.setEnabled(false);
    EXPECT_EQ(effectTarget(animator, &slider), Colors::Default.disabled);

    ComboBox combo(animator);
    combo.addItems({"one", "two"});
    sendEnter(&combo);
    EXPECT_EQ(effectTarget(animator, &combo), Colors::Default.hover);
    sendLeave(&combo);
    EXPECT_EQ(effectTarget(animator, &combo), Colors::Default.default_);
    combo.setEnabled(false);
    EXPECT_EQ(effectTarget(animator, &combo), Colors::Default.disabled);
}

TEST(UikitWidgets, IconButtonStrength) {
    Animator animator;
    IconButton button(animator, 50, 40, "images/home.png");
    EXPECT_EQ(button.size(), QSize(50, 40));
    auto *effect = qobject_cast<QGraphicsColorizeEffect *>(button.graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->color(), QColor(Qt::white));
    auto target = [&] { return animator.animationOf(effect)->endValue().toDouble(); };
    sendEnter(&button);
    EXPECT_DOUBLE_EQ(target(), 0.1);
    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(target(), 0.2);
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(target(), 0.1);
    button.setEnabled(false);
    EXPECT_DOUBLE_EQ(target(), 0.1) << "shows at the next trigger";
    sendLeave(&button);
    EXPECT_DOUBLE_EQ(target(), 0.5);
}

TEST(UikitWidgets, IconButtonPaintsItsPictureStretched) {
    Animator animator;
    // A picture that is not square still fills the whole button.
    IconButton button(animator, 80, 20, "images/home.png");
    const QImage shot = button.grab().toImage();
    auto opaqueIn = [&](int x0, int x1) {
        for (int y = 0; y < shot.height(); ++y)
            for (int x = x0; x < x1; ++x)
                if (qAlpha(shot.pixel(x, y)) > 0) return true;
        return false;
    };
    EXPECT_TRUE(opaqueIn(0, 20)) << "left quarter";
    EXPECT_TRUE(opaqueIn(60, 80)) << "right quarter";

    IconButton missing(animator, 20, 20, "images/no_such_picture.png");
    EXPECT_FALSE(missing.grab().isNull()) << "paints nothing, and does not throw";
}

TEST(UikitWidgets, ClickHandlerMayDeleteTheButton) {
    Animator animator;
    auto *button = new PushButton(animator, "Close");
    QObject::connect(button, &QPushButton::clicked, [button] { delete button; });
    QTest::mousePress(button, Qt::LeftButton);
    QTest::mouseRelease(button, Qt::LeftButton);  // must not touch the deleted button
    SUCCEED();
}

TEST(UikitWidgets, FailuresInHandlersAreLoggedAndSwallowed) {
    Animator animator;
    testutil::LogCapture log;
    PushButton button(animator, "x");
    button.setGraphicsEffect(nullptr);
    sendEnter(&button);
    EXPECT_TRUE(log.contains("AnimatorError")) << log.text();
    EXPECT_TRUE(log.contains("without a colourize effect")) << log.text();
}

TEST(UikitWidgets, TableContextMenuGoesToTheCallbackOrTheParent) {
    const FarmSettings farmSettings;
    TableWidget table(farmSettings, 2, 2);
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5));
    event.accept();
    QApplication::sendEvent(table.viewport(), &event);
    EXPECT_FALSE(event.isAccepted());
    int calls = 0;
    table.onContextMenu = [&](QContextMenuEvent *) { ++calls; };
    QContextMenuEvent again(QContextMenuEvent::Mouse, QPoint(5, 5));
    QApplication::sendEvent(table.viewport(), &again);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(table.horizontalSmoothScroller, nullptr);
    EXPECT_NE(table.verticalSmoothScroller, nullptr);
    EXPECT_EQ(table.verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
    EXPECT_EQ(table.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

TEST(UikitWidgets, MenuBasicAction) {
    Menu menu;
    int calls = 0;
    QAction *plain = menu.addBasicAction("Open", "", [&] { ++calls; });
    EXPECT_FALSE(menu.toolTipsVisible());
    // This action does two jobs: its tool tip switches on tool tips for the menu, and its handler
    // throws, so that triggering it below shows the exception being logged instead of passing
    // through Qt's signal code.
    QAction *tipped = menu.addBasicAction("Cancel", "Cancels the job", [&] { throw std::runtime_error("boom"); });
    EXPECT_TRUE(menu.toolTipsVisible());
    EXPECT_EQ(tipped->toolTip(), "Cancels the job");
    plain->trigger();
    EXPECT_EQ(calls, 1);
    testutil::LogCapture log;
    tipped->trigger();
    EXPECT_TRUE(log.contains("boom"));
}

TEST(UikitWidgets, ScrollAreaAndLines) {
    const FarmSettings farmSettings;
    VScrollArea fixed(farmSettings, 300, 200);
    EXPECT_EQ(fixed.minimumWidth(), 300);
    EXPECT_EQ(fixed.maximumHeight(), 200);
    ASSERT_NE(qobject_cast<QVBoxLayout *>(fixed.layout), nullptr);
    EXPECT_EQ(fixed.widget(), fixed.container);
    EXPECT_TRUE(fixed.widgetResizable());
    EXPECT_EQ(fixed.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_NE(fixed.smoothScroller, nullptr);

    auto *grid = new QGridLayout;
    VScrollArea free(farmSettings, 0, 0, grid);
    EXPECT_EQ(free.layout, grid);
    EXPECT_EQ(free.minimumWidth(), 0);
    EXPECT_GT(free.maximumWidth(), 1000);

    HorizontalLine h(3, "red");
    EXPECT_EQ(h.minimumHeight(), 3);
    EXPECT_EQ(h.maximumHeight(), 3);
    VerticalLine v;
    EXPECT_EQ(v.maximumWidth(), 1);
    EXPECT_TRUE(v.styleSheet().contains("white"));
}

TEST(UikitQt, Conveniences) {
    Animator animator;
    EXPECT_FALSE(calculateBoundingRect({}).has_value());
    QWidget a, b;
    a.setGeometry(10, 10, 20, 20);
    b.setGeometry(50, 5, 10, 10);
    EXPECT_EQ(calculateBoundingRect({&a, &b}), QRect(10, 5, 50, 25));

    std::unique_ptr<QRegularExpressionValidator> v(digitValidator(2, 4));
    struct Case {
        QString text;
        QValidator::State expected;
    };
    const Case cases[] = {{"12", QValidator::Acceptable},  {"1234", QValidator::Acceptable},
                          {"1", QValidator::Intermediate}, {"12345", QValidator::Invalid},
                          {"1a", QValidator::Invalid},     {"", QValidator::Intermediate}};
    for (const Case &c : cases) {
        QString t = c.text;
        int pos = 0;
        EXPECT_EQ(v->validate(t, pos), c.expected) << c.text.toStdString();
    }

    EXPECT_EQ(type_name(std::string()).find("basic_string") != std::string::npos, true);
    const QWidget &asBase = static_cast<const QWidget &>(b);
    EXPECT_EQ(type_name(asBase), "QWidget");
    PushButton pb(animator);
    EXPECT_EQ(type_name(static_cast<QWidget &>(pb)), "vantorell::PushButton");

    QWidget holder;
    auto *layout = new QVBoxLayout(&holder);
    QPointer<QWidget> child = new QLabel("x");
    layout->addWidget(child);
    auto *inner = new QHBoxLayout;
    QPointer<QWidget> nested = new QLabel("y");
    inner->addWidget(nested);
    layout->addLayout(inner);
    layout->addStretch();
    clearLayout(layout);
    EXPECT_EQ(layout->count(), 0);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->parent(), nullptr);
    EXPECT_FALSE(child->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(child);
    EXPECT_FALSE(nested);
}
