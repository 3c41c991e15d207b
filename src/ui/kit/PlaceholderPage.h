#pragma once
// A tab page whose real content is not built yet. It says so plainly, so the
// window has every page in place without pretending they work.
#include <QWidget>

class QLabel;

namespace vantorell {

class PlaceholderPage : public QWidget {
    Q_OBJECT
public:
    // title: what the page will hold ("Job status").
    explicit PlaceholderPage(const QString &title, QWidget *parent = nullptr);
    QLabel *message = nullptr;

    // The text every unbuilt page shows.
    static QString notBuiltText(const QString &title);

protected:
    void paintEvent(QPaintEvent *event) override;
};

}  // namespace vantorell
