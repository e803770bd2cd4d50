/*
 * Collects log worker messages for a test: the constructor saves the worker's level and
 * main-thread delivery setting, turns main-thread delivery off and installs a handler storing each
 * message, stripped of carriage returns, with its level under a lock. The destructor waits for
 * delivery, removes the handler and restores both settings. Each reader first waits, bounded, for
 * pending messages; a timeout fails the test through EXPECT_TRUE but still returns what arrived.
 */
#include "LogCollector.h"

#include <gtest/gtest.h>

TLogCollector::TLogCollector(TLogLevel ALevel) {
  TFFLogWorker &w = FFLogWorker();
  FSavedLevel = w.LogLevel();
  FSavedMainThread = w.TriggerEventInMainThread();
  w.SetTriggerEventInMainThread(false);
  w.SetLogLevel(ALevel);
  w.SetOnLog([this](TObject *, uint32_t, int32_t, TLogLevel ALevel, const std::string &AMsg) {
    std::string msg;
    for (char c : AMsg)
      if (c != '\r')
        msg += c;
    std::lock_guard<std::mutex> g(FLock);
    FEntries.push_back(std::move(msg));
    FLevels.push_back(ALevel);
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

std::string TLogCollector::FirstAtLevel(TLogLevel AMaxLevel) {
  EXPECT_TRUE(FFLogWorker().WaitForDelivery(10000));
  std::lock_guard<std::mutex> g(FLock);
  for (size_t i = 0; i < FEntries.size(); i++)
    if (FLevels[i] > llQuiet && FLevels[i] <= AMaxLevel)
      return FEntries[i];
  return "";
}

void TLogCollector::Clear() {
  EXPECT_TRUE(FFLogWorker().WaitForDelivery(10000));
  std::lock_guard<std::mutex> g(FLock);
  FEntries.clear();
  FLevels.clear();
}
