#pragma once
// The plug-ins page. Not built yet.
#include "ui/kit/PlaceholderPage.h"

namespace vantorell {

class PluginTab : public PlaceholderPage {
    Q_OBJECT
public:
    explicit PluginTab(QWidget *parent = nullptr) : PlaceholderPage("Plug-ins", parent) {}
};

}  // namespace vantorell
