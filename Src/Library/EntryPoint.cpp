/*
 * Looks a name up with dlsym, clearing dlerror first so a failure message reports only this
 * lookup's error.
 */
#include "EntryPoint.h"

#include <dlfcn.h>

void *BindEntryPointRaw(const std::string &ALibName, void *AHandle, const char *AName, bool AOptional) {
  dlerror();
  void *p = dlsym(AHandle, AName);
  if (!p && !AOptional) {
    const char *err = dlerror();
    char buf[1024];
    snprintf(buf, sizeof(buf), "Load function %s@%s error: %s", AName, ALibName.c_str(),
             err ? err : "symbol not found");
    throw TEntryPointError(buf);
  }
  return p;
}
