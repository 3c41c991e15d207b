# Precompiled headers: the outside headers (the standard library, JSON, fmt,
# Qt, GoogleTest) that nearly every file includes, parsed once per family of
# targets instead of once per file. Our own headers stay out: a change to one
# would rebuild every file.
option(VANTORELL_PCH "Precompile the outside headers" ON)

set(VANTORELL_PCH_HEADLESS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstring> <deque>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fcntl.h> <unistd.h> <sys/stat.h>
  <nlohmann/json.hpp> <fmt/format.h>
  <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QFile> <QFileInfo> <QMetaType>
  <QObject> <QPointer> <QString> <QStringList> <QThread> <QTimer>)
set(VANTORELL_PCH_GUI ${VANTORELL_PCH_HEADLESS}
  <QAction> <QApplication> <QColor> <QDialog> <QGridLayout> <QHBoxLayout> <QHeaderView>
  <QLabel> <QLineEdit> <QMenu> <QMessageBox> <QMouseEvent> <QPainter> <QPixmap>
  <QPushButton> <QScrollBar> <QStyle> <QVBoxLayout> <QWidget>)
# QtTest's headers stay out: what they declare depends on which Qt modules a
# test program links.
set(VANTORELL_PCH_TESTS <gtest/gtest.h> <gmock/gmock.h>)

# vantorell_pch(FAMILY TARGET...): the targets use the family's header
# (HEADLESS, GUI, HEADLESS_TESTS or GUI_TESTS). Each family's header is built
# by a target of its own that links only what the header needs: GCC refuses
# a header built with a macro the file lacks (-Winvalid-pch, an error with
# -Werror), and the other flags must be the same.
function(vantorell_pch family)
  if(NOT VANTORELL_PCH)
    return()
  endif()
  set(holder vantorell_pch_${family})
  if(NOT TARGET ${holder})
    if(family STREQUAL "HEADLESS")
      set(headers ${VANTORELL_PCH_HEADLESS})
      set(links Qt5::Core)
    elseif(family STREQUAL "GUI")
      set(headers ${VANTORELL_PCH_GUI})
      set(links Qt5::Widgets)
    elseif(family STREQUAL "HEADLESS_TESTS")
      set(headers ${VANTORELL_PCH_HEADLESS} ${VANTORELL_PCH_TESTS})
      set(links Qt5::Core Qt5::Test GTest::gtest GTest::gmock)
    elseif(family STREQUAL "GUI_TESTS")
      set(headers ${VANTORELL_PCH_GUI} ${VANTORELL_PCH_TESTS})
      set(links Qt5::Widgets Qt5::Test GTest::gtest GTest::gmock)
    else()
      message(FATAL_ERROR "No precompiled header family ${family}")
    endif()
    set(empty ${CMAKE_BINARY_DIR}/vantorell_pch_empty.cpp)
    if(NOT EXISTS ${empty})
      file(WRITE ${empty} "")
    endif()
    add_library(${holder} OBJECT ${empty})
    set_target_properties(${holder} PROPERTIES AUTOMOC OFF)
    target_link_libraries(${holder} PRIVATE ${links} nlohmann_json::nlohmann_json fmt::fmt)
    target_precompile_headers(${holder} PRIVATE ${headers})
  endif()
  foreach(target ${ARGN})
    target_precompile_headers(${target} REUSE_FROM ${holder})
  endforeach()
endfunction()
