/*
 * Drains an encoder's scheduler queue into a callback through one reused frame.
 */
#include "SchedNodes.h"

#include "FFUtils.h"

int ReceiveEncoderFrames(Scheduler *ASch, unsigned AEnc, const std::function<void(AVFrame *)> &AOnFrame) {
  TAVFramePtr frame(ff::av_frame_alloc());
  if (!frame)
    return AVERROR(ENOMEM);
  for (;;) {
    const int ret = SchEncReceive(ASch, AEnc, frame.get());
    if (ret == AVERROR_EOF)
      return 0;
    if (ret < 0)
      return ret;
    AOnFrame(frame.get());
    // Emptied so the callback's references are released before the next receive reuses the frame.
    ff::av_frame_unref(frame.get());
  }
}
