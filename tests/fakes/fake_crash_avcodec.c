/* A codec library that crashes on a marked input, as a codec with a fault would on a
   damaged file: every entry point is the real library's (the build links it behind this
   one by its full path), except that a packet holding the mark "TELVANE-CRASH" ends the
   process with a segmentation fault inside avcodec_send_packet. The test puts it in a
   library folder of its own under the real library's file name. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

#include <libavcodec/avcodec.h>

static const char Mark[] = "TELVANE-CRASH";

int avcodec_send_packet(AVCodecContext *avctx, const AVPacket *avpkt) {
  static int (*real)(AVCodecContext *, const AVPacket *);
  if (avpkt && avpkt->data && memmem(avpkt->data, (size_t)avpkt->size, Mark, sizeof(Mark) - 1)) {
    volatile int *nowhere = (volatile int *)(size_t)avpkt->size;
    *nowhere = 1; /* an address far below any mapping */
  }
  if (!real)
    real = (int (*)(AVCodecContext *, const AVPacket *))dlsym(RTLD_NEXT, "avcodec_send_packet");
  return real(avctx, avpkt);
}
