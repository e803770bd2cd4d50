/* A stand-in resampling library that exports only its information entry points, so
   that binding it fails at the first resampling function. */
const char *swresample_configuration(void) { return "fake"; }
const char *swresample_license(void) { return "fake"; }
unsigned swresample_version(void) { return 5u << 16; }
