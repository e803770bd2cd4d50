#include "FFmpegDec.h"

void TDecoderFree::operator()(TDecoder *ADec) const { delete ADec; }

int DecoderInit(TCustomFFmpeg &, Scheduler *, AVDictionary **, const TDecoderOptions &, TDecoderPtr &, AVFrame *) {
  return AVERROR(ENOSYS);
}
int DecoderCreateLoopback(TCustomFFmpeg &, TOptionsContext &, const char *) { return AVERROR(ENOSYS); }
int DecoderFilterAdd(TDecoder &, TInputFilterOptions &, const TViewSpecifier *, SchNode &) { return AVERROR(ENOSYS); }
int DecoderRequestView(TDecoder &, const TViewSpecifier *, SchNode &) { return AVERROR(ENOSYS); }
int DecoderIndex(const TDecoder &) { return -1; }
