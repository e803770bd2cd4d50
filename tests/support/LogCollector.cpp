#include "LogCollector.h"

#include <gtest/gtest.h>

TLogCollector::TLogCollector(TLogLevel ALevel) {
  TFFLogWorker &w = FFLogWorker();
  FSavedLevel = w.LogLevel();
  FSavedMainThread = w.TriggerEventInMainThread();
  w.SetTriggerEventInMainThread(false);
  w.SetLogLevel(ALevel);
  w.SetOnLog([this](TObject *, uint32_t, int32_t, TLogLevel, const std::string &AMsg) {
    std::string msg;
    for (char c : AMsg)
      if (c != '\r')
        msg += c;
    std::lock_guard<std::mutex> g(FLock);
    FEntries.push_back(std::move(msg));
  });
}

TLogCollector::~TLogCollector() {
  TFFLogWorker &w = FFLogWorker();
  w.WaitForDelivery(10000);
  w.SetOnLog(nullptr);
  w.SetLogLevel(FSavedLevel);
  w.SetTriggerEventInMainThread(FSavedMainThread);
}

std::vector<std::string> TLogCollector::Entries() {
  EXPECT_TRUE(FFLogWorker().WaitForDelivery(10000));
  std::lock_guard<std::mutex> g(FLock);
  return FEntries;
}

std::string TLogCollector::Text() {
  std::string text;
  for (const std::string &e : Entries())
    text += e + "\n";
  return text;
}

void TLogCollector::Clear() {
  EXPECT_TRUE(FFLogWorker().WaitForDelivery(10000));
  std::lock_guard<std::mutex> g(FLock);
  FEntries.clear();
}
