#pragma once
// White labels; Label can elide its text to its width.
#include <QLabel>
#include <QString>

namespace vantorell {

class Label : public QLabel {
    Q_OBJECT
public:
    explicit Label(QWidget *parent = nullptr, Qt::WindowFlags f = {});
    explicit Label(const QString &text, QWidget *parent = nullptr, Qt::WindowFlags f = {});

    // When set, the text is painted elided to the contents width.
    bool isElided = false;
    Qt::TextElideMode elide_mode = Qt::ElideRight;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void init();
};

class BoldLabel : public QLabel {
    Q_OBJECT
public:
    explicit BoldLabel(QWidget *parent = nullptr, Qt::WindowFlags f = {});
    explicit BoldLabel(const QString &text, QWidget *parent = nullptr, Qt::WindowFlags f = {});
};

}  // namespace vantorell
