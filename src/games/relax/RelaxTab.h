#pragma once
// The relax page with its puzzle games. Not built yet.
#include "ui/kit/PlaceholderPage.h"

namespace vantorell {

class RelaxTab : public PlaceholderPage {
    Q_OBJECT
public:
    explicit RelaxTab(QWidget *parent = nullptr) : PlaceholderPage("Relax", parent) {}
};

}  // namespace vantorell
