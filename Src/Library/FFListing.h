// The listings of the loaded libraries (formats, codecs, filters, pixel formats ...) and
// the version text and banner of the pack. The loader's list operations and the engine's
// listing options (-formats ... -colors, -version) both build their text here.
// Threads: any thread; every call builds new lines from the libraries' read-only
// registries. The libraries must be loaded (the loader's list operations check that).
// Ownership: the caller owns the lines; the banner is handed to the log worker.
#pragma once

#include <string>
#include <vector>

enum TVersionTextFlags : unsigned {
  vtIndent = 1,    // indent every line by two spaces
  vtCopyright = 2, // append the libraries' notice to the library version line
  vtConfigs = 4,   // per-library configuration lines when the configurations differ
};

// The pack's version text.
extern const char *const PackVersion;

// Appends the version text lines: the pack, the compiler, the FFmpeg version, the common
// configuration, and one version line per library.
void BuildVersionText(std::vector<std::string> &ALines, unsigned AFlags);

// Logs the banner as one entry (synchronously when called on the main thread).
void ShowBanner();

// The listings of the engine's listing options (-formats ... -colors).
enum TListingKind {
  lkFormats,
  lkMuxers,
  lkDemuxers,
  lkDevices,
  lkCodecs,
  lkDecoders,
  lkEncoders,
  lkBSFs,
  lkProtocols,
  lkFilters,
  lkPixFmts,
  lkLayouts,
  lkSampleFmts,
  lkDispositions,
  lkColors,
};

// Appends the lines of one listing (without line ends).
void BuildListing(TListingKind AKind, std::vector<std::string> &ALines);

// The lines joined by line feeds (no line feed after the last one): one log entry.
std::string JoinLines(const std::vector<std::string> &ALines);
