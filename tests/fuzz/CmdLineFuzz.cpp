// Fuzzes command splitting, grouping and applying (also as one argument list) with the
// framework's test table, and the stream specifier parser, on arbitrary bytes. Values
// read from files ("-/opt") are skipped: a named device or pipe could block.
#include "CmdTestSupport.h"
#include "FFLoad.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *AData, size_t ASize) {
  static const bool loaded = [] {
    FFLoader().SetLibraryPath(TELVANE_LIBAV_DIR);
    if (!FFLoader().Load(EngineLibraries))
      abort();
    static TLogCapture quiet(false);
    return true;
  }();
  (void)loaded;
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
  }
  TStreamSpecifier ss;
  ParseStreamSpecifier(ss, command.c_str(), true, nullptr);
  return 0;
}
