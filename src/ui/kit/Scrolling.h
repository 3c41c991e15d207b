#pragma once
// Scrolling: the kit's table, the vertical scroll area and the smooth
// slider that eases both.
#include <QScrollArea>
#include <QTableWidget>
#include <QTimer>
#include <functional>

class QAbstractSlider;
class QContextMenuEvent;
class QLayout;

namespace vantorell {

class FarmSettings;
class SmoothSlider;

class TableWidget : public QTableWidget {
    Q_OBJECT
public:
    // The farm settings pace the glide of the scroll bars.
    explicit TableWidget(const FarmSettings &farmSettings, QWidget *parent = nullptr);
    TableWidget(const FarmSettings &farmSettings, int rows, int columns, QWidget *parent = nullptr);

    SmoothSlider *horizontalSmoothScroller = nullptr;
    SmoothSlider *verticalSmoothScroller = nullptr;
    // When set, context-menu requests go here; otherwise they go on to the parent.
    std::function<void(QContextMenuEvent *)> onContextMenu;

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void init(const FarmSettings &farmSettings);
};

// A vertically scrolling area with a transparent container for content.
class VScrollArea : public QScrollArea {
    Q_OBJECT
public:
    // Non-zero sizes are fixed. The container gets layoutToUse, or a vertical
    // box layout when none is given. The farm settings pace the glide.
    explicit VScrollArea(const FarmSettings &farmSettings, int width = 0, int height = 0,
                         QLayout *layoutToUse = nullptr, QWidget *parent = nullptr);

    SmoothSlider *smoothScroller = nullptr;
    QWidget *container = nullptr;
    // Where callers put the content (hides QWidget::layout on purpose).
    QLayout *layout = nullptr;
};

// Eases a slider or scroll bar toward where each user action would have put it.
class SmoothSlider : public QObject {
    Q_OBJECT
public:
    // Its pace: the farm settings "UpdateSmoothSlideInterval" and "SmoothSlideSpeed".
    SmoothSlider(QAbstractSlider *slider, const FarmSettings &farmSettings);

    QAbstractSlider *slider() const { return slider_; }
    QTimer timer;
    int position = 0;           // where the slider is
    int destination = 0;        // where the last action wanted it
    double realPosition = 0.0;  // the eased position

    void onAction(int action);
    // One step of the glide (a timer tick).
    void update();

private:
    QAbstractSlider *slider_;
    const FarmSettings &farmSettings_;
};

}  // namespace vantorell
