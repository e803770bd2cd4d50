// What the Qt window tests share: waiting while the GUI thread's event loop is served, and
// the test program's start (offscreen platform, the process prepared as the programs
// prepare it). GUI thread only.
#pragma once

#include "ProgramSupport.h"

#include <QApplication>
#include <QThread>

#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>

// Serves the GUI until APred holds or ATimeoutMs passed; whether it holds.
inline bool ServeUntil(const std::function<bool()> &APred, int ATimeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!APred()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
  return true;
}

// Serves the GUI until AValue has not changed for AQuietMs (longer than a loaded machine
// keeps a thread that has work from running); that value, or -1 when it keeps changing
// for ATimeoutMs.
template <class TValue> int64_t ServeUntilSettled(TValue AValue, int AQuietMs = 1000, int ATimeoutMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  int64_t last = int64_t(AValue());
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
    const int64_t now = int64_t(AValue());
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(AQuietMs))
      return now;
  }
  return -1;
}

// Serves the GUI for AMs milliseconds.
inline void Serve(int AMs) {
  ServeUntil([] { return false; }, AMs);
}

// The body of a window test's main: headless unless told otherwise (the test list is
// read by running the program without the test's environment).
inline int RunWindowTests(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  PrepareProcess();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
