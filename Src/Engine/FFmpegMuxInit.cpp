#include "FFmpegMuxInit.h"

#include "FFmpeg.h"

int OpenOutputFile(TCustomFFmpeg &, TOptionsContext &, const char *) { return AVERROR(ENOSYS); }
