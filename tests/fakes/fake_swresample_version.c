/* The real resampling library under another version number: the build links the real
   library behind it, so every other entry point binds; the test sets the version. */
unsigned telvane_fake_version = 5u << 16 | 3u << 8 | 100u;
unsigned swresample_version(void) { return telvane_fake_version; }
