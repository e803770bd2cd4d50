// Common base of the pack's components (encoder, decoder, logger, frame output adapter):
// version text, I/O time-outs and the component's name. A component belongs to the
// application and is used from the application's main thread unless stated otherwise.
#pragma once

#include "FFUtils.h"

#include <string>

class TFFBaseComponent : public TObject {
public:
  TFFBaseComponent() = default;
  virtual ~TFFBaseComponent() = default;
  TFFBaseComponent(const TFFBaseComponent &) = delete;
  TFFBaseComponent &operator=(const TFFBaseComponent &) = delete;

  bool IsComponent() const override { return true; }
  std::string ComponentName() const override { return FName; }
  void SetName(const std::string &AName) { FName = AName; }

  std::string Version() const { return "10.6a"; }
  int ReadTimeout() const { return FReadTimeout; }
  int WriteTimeout() const { return FWriteTimeout; }
  virtual void SetReadTimeout(int AValue) { FReadTimeout = AValue; }
  virtual void SetWriteTimeout(int AValue) { FWriteTimeout = AValue; }

private:
  std::string FName;
  int FReadTimeout = 30000;
  int FWriteTimeout = 30000;
};
