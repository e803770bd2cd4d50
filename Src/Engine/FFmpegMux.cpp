#include "FFmpegMux.h"

#include "FFmpeg.h"

void TOutputFileFree::operator()(TOutputFile *AFile) const { delete AFile; }

int OfWriteTrailer(TOutputFile &) { return 0; }

int WriteSDP(TBaseFFmpeg *, const char *) { return AVERROR(ENOSYS); }
