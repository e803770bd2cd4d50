// Entry-point slots: process-wide function pointers into run-time loaded libraries.
// The binding modules declare one slot per exported name (null until bound) with the
// macros below; BindEntryPoint fills a slot on the loading thread. No locking: slots
// change only while no task runs.
#pragma once

#include <stdexcept>
#include <string>

// Raised by BindEntryPoint when a required name is missing; the loader turns it into
// its LastErrMsg and unbinds the library.
class TEntryPointError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Looks AName up in the library AHandle (a dlopen handle). A missing required name
// raises "Load function %s@%s error: %s"; a missing optional one yields null.
void *BindEntryPointRaw(const std::string &ALibName, void *AHandle, const char *AName, bool AOptional);

template <class F>
void BindEntryPoint(const std::string &ALibName, void *AHandle, const char *AName, F &ASlot, bool AOptional) {
  ASlot = reinterpret_cast<F>(BindEntryPointRaw(ALibName, AHandle, AName, AOptional));
}

#define TELVANE_DECLARE_SLOT(name, optional) extern decltype(&::name) name;
#define TELVANE_DEFINE_SLOT(name, optional) decltype(&::name) name = nullptr;
#define TELVANE_CLEAR_SLOT(name, optional) name = nullptr;
