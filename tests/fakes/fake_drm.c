/* A stand-in for the two DRM entry points that opening a DRM device context calls, so
   that a device can be created on a machine without graphics hardware: any file that
   opens for reading and writing (/dev/null) passes as a DRM device. Loaded into the
   global symbol scope before the media libraries, it takes the place of libdrm's. */
#include <stdlib.h>
#include <string.h>

/* libdrm's version record (xf86drm.h), whose layout is part of its binary interface. */
typedef struct {
  int version_major;
  int version_minor;
  int version_patchlevel;
  int name_len;
  char *name;
  int date_len;
  char *date;
  int desc_len;
  char *desc;
} drmVersion;

drmVersion *drmGetVersion(int fd) {
  (void)fd;
  drmVersion *v = calloc(1, sizeof(*v));
  if (!v)
    return NULL;
  v->name = strdup("fake");
  v->name_len = 4;
  v->date = strdup("");
  v->desc = strdup("");
  return v;
}

void drmFreeVersion(drmVersion *v) {
  if (!v)
    return;
  free(v->name);
  free(v->date);
  free(v->desc);
  free(v);
}
