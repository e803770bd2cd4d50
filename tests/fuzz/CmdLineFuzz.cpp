// Fuzzes command splitting, grouping and applying (also as one argument list) with the
// framework's test table, splitting with the engine's own table, and the stream
// specifier parser, on arbitrary bytes. Values read from files ("-/opt") are skipped: a
// named device or pipe could block. The engine's groups are not applied, as its
// handlers open files.
#include "CmdTestSupport.h"
#include "FFLoad.h"
#include "FFmpegOpt.h"

#include <cstdlib>
#include <string>

namespace {

// Only the option table of a task is used; its stages are never reached.
class TTableOnlyTask : public TEngineOptions {
public:
  int OpenInputFile(TOptionsContext &, const char *) override { return AVERROR(ENOSYS); }
  int OpenOutputFile(TOptionsContext &, const char *) override { return AVERROR(ENOSYS); }
  int CreateLoopbackDecoder(TOptionsContext &, const char *) override { return AVERROR(ENOSYS); }
  int BindFilterGraphs() override { return AVERROR(ENOSYS); }
  void CorrectInputStartTimes() override {}
  int ApplySyncOffsets() override { return AVERROR(ENOSYS); }
  int InputFileCount() const override { return 0; }
  AVFormatContext *InputFileContext(int) const override { return nullptr; }
  bool InputStreamUserDisabled(int, int) const override { return false; }
  int CreateFilterGraph(const std::string &) override { return AVERROR(ENOSYS); }
  int InitHWDevice(const char *) override { return AVERROR(ENOSYS); }
  int InitQSVDevice(const char *) override { return AVERROR(ENOSYS); }
  int SetFilterHWDevice(const char *) override { return AVERROR(ENOSYS); }
  int SetSdpFile(const char *) override { return AVERROR(ENOSYS); }
  void SetVideoHookBitsPixel(int) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *AData, size_t ASize) {
  static TEngineOptions *const engine = [] {
    FFLoader().SetLibraryPath(TELVANE_LIBAV_DIR);
    if (!FFLoader().Load(EngineLibraries))
      abort();
    static TLogCapture quiet(false);
    static TTableOnlyTask task;
    CheckOptions(task.OptionDef());
    return &task;
  }();
  std::string command(reinterpret_cast<const char *>(AData), ASize);
  if (command.find("-/") != std::string::npos)
    return -1;

  TTestOptionTable table;
  TTestParse parse;
  ParseTestCommand(table, command, parse);
  if (parse.Args.argc() > 0) {
    LocateOption(parse.Args.argc(), parse.Args.argv(), table.Defs(), "loglevel");
    TTestOptionsContext ctx;
    ctx.Calls = &table.Calls;
    ParseArgumentList(&ctx, parse.Args.argc(), parse.Args.argv(), table.Defs(),
                      [](void *, const char *) { return 0; });
    TDefaultOptions splitCtx;
    TParseContext octx;
    SplitCommandLine(&splitCtx, octx, parse.Args.argc(), parse.Args.argv(), engine->OptionDef(), GroupKinds, 3);
  }
  TStreamSpecifier ss;
  ParseStreamSpecifier(ss, command.c_str(), true, nullptr);
  return 0;
}
