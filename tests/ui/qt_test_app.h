// One QApplication for a GoogleTest executable of widget tests (QT_QPA_PLATFORM=offscreen is set by
// kel_test). Made on first use and never destroyed: widgets of failed tests may still point at it.
#pragma once

#include <QApplication>
#include <cstdlib>

inline QApplication& TestApp() {
  static QApplication* app = [] {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "kel-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}
