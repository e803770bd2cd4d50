/* A library that is found but cannot be loaded: the build adds a dependency on a
   library that exists nowhere. */
unsigned avutil_version(void) { return 59u << 16; }
