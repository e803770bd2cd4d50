// Help, listings and the version banner of the engine. Called on the thread that parses
// a task's command line, or (for the banner) on the thread that completes loading the
// libraries; the texts are built per call and handed to the log worker as one entry.
#pragma once

#include <string>
#include <vector>

enum TVersionTextFlags : unsigned {
  vtIndent = 1,    // indent every line by two spaces
  vtCopyright = 2, // append the libraries' notice to the library version line
  vtConfigs = 4,   // per-library configuration lines when the configurations differ
};

// Appends the version text lines: the pack, the compiler, the FFmpeg version, the common
// configuration, and one version line per library.
void BuildVersionText(std::vector<std::string> &ALines, unsigned AFlags);

// Logs the banner as one entry (synchronously when called on the main thread).
void ShowBanner();

// The pack's version text.
extern const char *const PackVersion;
