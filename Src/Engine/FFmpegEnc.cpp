#include "FFmpegEnc.h"

void TEncoderFree::operator()(TEncoder *AEnc) const { delete AEnc; }

int EncoderAlloc(TCustomFFmpeg &, Scheduler *, TOutputStream &) { return AVERROR(ENOSYS); }
int EncoderOpen(TOutputStream &, const AVFrame *) { return AVERROR(ENOSYS); }
int EncoderLoopback(TEncoder &AEnc) { return int(AEnc.sch_idx); }
int EncoderThread(void *) { return AVERROR(ENOSYS); }
int EncStatsInit(TOutputStream &, TEncStats &, bool, const char *, const char *) { return AVERROR(ENOSYS); }
void EncStatsWritePacket(TOutputStream &, TEncStats &, const AVPacket *, uint64_t) {}
