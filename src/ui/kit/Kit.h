#pragma once
// The widget kit: one look for every window of the agent. White text on black
// controls, tinted by a colourize effect whose colour glides between the
// states of the control (hover, pressed, ...), over a background picture
// darkened by soft shadow boxes. Also the standard message boxes and a few Qt
// conveniences. GUI thread only.
// This header gathers every family; include the one you need.
#include "common/Vantorell.h"
#include "core/FileUtils.h"
#include "ui/kit/Animator.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Colors.h"
#include "ui/kit/Fields.h"
#include "ui/kit/Images.h"
#include "ui/kit/KitParts.h"
#include "ui/kit/Labels.h"
#include "ui/kit/Lines.h"
#include "ui/kit/Menu.h"
#include "ui/kit/MessageBoxes.h"
#include "ui/kit/Painter.h"
#include "ui/kit/QtHelpers.h"
#include "ui/kit/Scrolling.h"
#include "ui/kit/WaitCursor.h"

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFrame>
#include <QGraphicsColorizeEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QEvent>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QSlider>
#include <QTableWidget>
#include <QTimer>

#include <cxxabi.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
