#include "FFmpegDemux.h"

#include "FFmpeg.h"

void TInputFileClose::operator()(TInputFile *AFile) const { delete AFile; }

int OpenInputFile(TCustomFFmpeg &, TOptionsContext &, const char *) { return AVERROR(ENOSYS); }

int InputStreamUse(TInputStream &, bool, SchNode &) { return AVERROR(ENOSYS); }

void CorrectInputStartTimes(TCustomFFmpeg &) {}

int ApplySyncOffsets(TCustomFFmpeg &) { return 0; }

void SetInputsRateEmu(TCustomFFmpeg &, bool) {}
