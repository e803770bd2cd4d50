// Test helper for scheduler tests whose encoder nodes only record what reaches them: the
// receiving loop of such a node. Runs on the node's own thread; the frame it hands over
// belongs to the loop and is emptied after each call.
#pragma once

#include "FFmpegSched.h"

#include <functional>

// Receives the frames of encoder AEnc until their end, handing each to AOnFrame: 0 at the
// end, or the scheduler's error.
int ReceiveEncoderFrames(Scheduler *ASch, unsigned AEnc, const std::function<void(AVFrame *)> &AOnFrame);
