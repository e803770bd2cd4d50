/* A library planted where a program must never look for its libraries: loading it
   leaves the file "planted-library-ran" in the working folder. */
#include <stdio.h>

__attribute__((constructor)) static void MarkLoaded(void) {
  FILE *f = fopen("planted-library-ran", "w");
  if (f)
    fclose(f);
}

unsigned avutil_version(void) { return 59u << 16 | 39u << 8 | 100u; }
