/*
 * Builds the engine's version text as separate lines and logs it as one banner entry.
 * BuildVersionText combines fixed build facts (pack version, compiler, target) with what the
 * loader reports for each library. ShowBanner joins those lines into a single string for the log
 * worker.
 */
#include "OptCommon.h"

#include "FFLoad.h"
#include "FFLog.h"

#include <cstdarg>
#include <cstdio>

const char *const PackVersion = "10.6a";

namespace {

// Formats into a fixed 4096-byte buffer, so longer results are cut to 4095 characters; vsnprintf
// always terminates the buffer.
std::string Format(const char *AFmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *AFmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, AFmt);
  vsnprintf(buf, sizeof(buf), AFmt, ap);
  va_end(ap);
  return buf;
}

#if defined(__clang__)
const char *const CompilerText = "clang " __clang_version__;
#else
const char *const CompilerText = "gcc " __VERSION__;
#endif

#if defined(__x86_64__)
const char *const TargetText = "x86_64-linux";
#elif defined(__aarch64__)
const char *const TargetText = "aarch64-linux";
#else
const char *const TargetText = "linux";
#endif

} // namespace

void BuildVersionText(std::vector<std::string> &ALines, unsigned AFlags) {
  // Fixes the order of the configuration search and of the version lines.
  static const TLibrary order[] = {avUtil, avCodec, avFormat, avDevice, avFilter, swScale, swResample};
  const char *indent = (AFlags & vtIndent) ? "  " : "";
  TFFLoader &loader = FFLoader();
  ALines.push_back(Format("%sTelvane version %s", indent, PackVersion));
  ALines.push_back(Format("%sbuilt with %s (%s)", indent, CompilerText, TargetText));
  ALines.push_back(Format("%sFFmpeg library version 7.1.1%s", indent,
                          (AFlags & vtCopyright) ? " Copyright (c) 2000-2025 the FFmpeg developers" : ""));
  // When every library reports the same configuration, the text shows it once. It is taken from
  // the first library in order whose configuration is not empty; if all are empty, no
  // configuration line is added.
  bool same = loader.CheckLibConfigurations();
  if (same) {
    for (TLibrary l : order) {
      std::string c = loader.GetLibConfiguration(l);
      if (!c.empty()) {
        ALines.push_back(Format("%sconfiguration: %s", indent, c.c_str()));
        break;
      }
    }
  }
  for (TLibrary l : order) {
    uint32_t b = TFFLoader::GetLibBuildVer(l), f = loader.GetLibFileVer(l);
    // Splits each packed value into three byte fields, with the build value left of the slash and
    // the file value right of it. For example, 0x3A0D64 prints as 58. 13.100. The name is
    // left-aligned and padded to 11 characters so the columns line up.
    ALines.push_back(Format("%slib%-11s %2u.%3u.%3u / %2u.%3u.%3u", indent, TFFLoader::LibraryItem(l).Name, b >> 16,
                            (b >> 8) & 0xFF, b & 0xFF, f >> 16, (f >> 8) & 0xFF, f & 0xFF));
  }
  // Per-library configuration lines appear only when the configurations differ and the caller
  // asked for them.
  if (!same && (AFlags & vtConfigs))
    for (TLibrary l : order)
      ALines.push_back(
          Format("%s%-11s configuration: %s", indent, TFFLoader::LibraryItem(l).Name, loader.GetLibConfiguration(l).c_str()));
}

void ShowBanner() {
  std::vector<std::string> lines;
  BuildVersionText(lines, vtCopyright | vtConfigs);
  std::string text;
  for (const auto &l : lines)
    text += l + "\n";
  // BuildVersionText always adds at least three lines, so text is never empty here and pop_back
  // only removes the trailing newline.
  text.pop_back();
  FFLogWorker().Log(nullptr, llInfo, text);
}
