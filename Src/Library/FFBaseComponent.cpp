/*
 * Builds a component's About box texts from its class name and version. It also nests process-wide
 * masking of floating-point exceptions with an atomic counter: the first DisableFPUExceptions
 * masks all of them, and the RestoreFPUExceptions that takes the count from 1 to 0 brings back the
 * set that was enabled at start-up.
 */
#include "FFBaseComponent.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fenv.h>

namespace {

const char *const ComponentVersion = "10.6a";
const char *const PackLongName = "Telvane Media Component Pack";
const char *const MakerCopyright = "Copyright (C) Corvanex. All rights reserved.";
const char *const MakerWebAddress = "https://corvanex.example";

// The floating-point exceptions enabled when the program started, and the nesting depth
// of DisableFPUExceptions.
const int FStartupFPUExcepts = fegetexcept();
std::atomic<int> FFPUDisableCount{0};

} // namespace

TFFBaseComponent::TFFBaseComponent() : FVersion(ComponentVersion) {}

TAboutBox TFFBaseComponent::AboutBox() const {
  std::string name = ClassName();
  if (!name.empty() && name[0] == 'T')
    name.erase(0, 1);
  TAboutBox box;
  box.Title = "About " + name;
  box.FirstLine = Version().empty() ? name + " " : name + " - Version " + Version() + " ";
  box.LongName = PackLongName;
  box.Copyright = MakerCopyright;
  box.WebAddress = MakerWebAddress;
  std::string from = "vcl " + box.Title;
  std::replace(from.begin(), from.end(), ' ', '_');
  // A class named TFFEncoder gives the Title "About FFEncoder" and a link ending in
  // "?from=vcl_about_ffencoder", with spaces turned into underscores and everything lowercased.
  box.LinkTarget = box.WebAddress + "/?from=" + from;
  std::transform(box.LinkTarget.begin(), box.LinkTarget.end(), box.LinkTarget.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  box.CloseButton = "&Close";
  return box;
}

void TFFBaseComponent::DisableFPUExceptions() {
  if (FFPUDisableCount.fetch_add(1) == 0)
    fedisableexcept(FE_ALL_EXCEPT);
}

void TFFBaseComponent::RestoreFPUExceptions() {
  int n = FFPUDisableCount.load();
  // Decrements only a positive count, so an unmatched call changes nothing; a failed exchange
  // reloads n and retries.
  while (n > 0 && !FFPUDisableCount.compare_exchange_weak(n, n - 1)) {
  }
  if (n == 1) {
    fedisableexcept(FE_ALL_EXCEPT);
    feenableexcept(FStartupFPUExcepts);
  }
}

bool TFFBaseComponent::FPUExceptionsDisabled() { return FFPUDisableCount.load() > 0; }
