// Shared test helpers: loading the build's LibAV folder once per test process, and a
// scratch folder for files the tests write. Used from the test's main thread.
#pragma once

#include <string>

// Loads EngineLibraries from the build's LibAV folder; fails the calling test when that
// is not possible. Safe to call from every test.
void EnsureLibAV();

// A fresh, empty folder under the build's test-tmp folder, named after the current test
// (outside a test, such as in a suite's set-up, named after this process).
std::string TestTempDir();
