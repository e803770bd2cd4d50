#include "FFmpegFilter.h"

void TFilterGraphFree::operator()(TFilterGraph *AGraph) const { delete AGraph; }

int FilterGraphCreate(TCustomFFmpeg &, TOutputStream *, const std::string &, Scheduler *) { return AVERROR(ENOSYS); }
int SimpleFilterGraphInit(TInputStream &, TOutputStream &, const std::string &, Scheduler *, unsigned,
                          const TOutputFilterOptions &) {
  return AVERROR(ENOSYS);
}
int CheckGraphOutputs(TCustomFFmpeg &) { return 0; }
int BindOutputToStream(TOutputFilter &, TOutputStream &, unsigned, const TOutputFilterOptions &) {
  return AVERROR(ENOSYS);
}
void FilterGraphSendCommand(TFilterGraph &, double, const std::string &, const std::string &, const std::string &,
                            bool) {}
