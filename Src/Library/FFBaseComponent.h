// Common base of the pack's components (encoder, decoder, logger, frame output adapter):
// version text, I/O time-outs, the component's name, the last command text and its split
// arguments, the About box texts, and process-wide masking of floating-point exceptions.
// A component belongs to the application and is used from the application's main thread
// unless stated otherwise; the floating-point operations are meant for the main thread
// (the masking applies to the calling thread and to threads it starts afterwards).
#pragma once

#include "FFUtils.h"

#include <string>
#include <vector>

// Texts of a component's About box; showing it is the program's business.
struct TAboutBox {
  std::string Title;      // "About " + class name without its leading "T"
  std::string FirstLine;  // that name + " - Version " + version + " "
  std::string LongName;   // the pack's long name
  std::string Copyright;  // the maker's copyright line
  std::string WebAddress; // shown as a link
  std::string LinkTarget; // what clicking the link opens
  std::string CloseButton;
};

class TFFBaseComponent : public TObject {
public:
  TFFBaseComponent();
  virtual ~TFFBaseComponent() = default;
  TFFBaseComponent(const TFFBaseComponent &) = delete;
  TFFBaseComponent &operator=(const TFFBaseComponent &) = delete;

  bool IsComponent() const override { return true; }
  std::string ComponentName() const override { return FName; }
  void SetName(const std::string &AName) { FName = AName; }

  // Design-time property that lets a form designer offer the About box; empty.
  std::string About() const { return FAbout; }
  void SetAbout(const std::string &AValue) { FAbout = AValue; }
  std::string Version() const { return FVersion; }
  // Milliseconds; 30000 after construction.
  int ReadTimeout() const { return FReadTimeout; }
  int WriteTimeout() const { return FWriteTimeout; }
  virtual void SetReadTimeout(int AValue) { FReadTimeout = AValue; }
  virtual void SetWriteTimeout(int AValue) { FWriteTimeout = AValue; }

  TAboutBox AboutBox() const;

  // Masks all floating-point exceptions at the first of nested calls.
  static void DisableFPUExceptions();
  // Ends one DisableFPUExceptions; the last one restores the start-up mask.
  static void RestoreFPUExceptions();
  static bool FPUExceptionsDisabled();

protected:
  std::string FAbout;
  const std::string FVersion;
  int FReadTimeout = 30000;
  int FWriteTimeout = 30000;
  // The last command text set by a derived component, and its arguments.
  std::string FCmdOptions;
  std::vector<std::string> FCmdLineBuf;

private:
  std::string FName;
};
