// Option framework: command splitting, grouping, applying options, pass-through options,
// stream specifiers against real streams, the early log-level and report passes, preset
// search and the value helpers. Uses the small option table of CmdTestSupport.
#include "CmdTestSupport.h"
#include "CmdUtils.h"
#include "FFLog.h"
#include "SwScaleStubs.h"
#include "TestSupport.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Fixture for every test here: loads the library, saves the log worker's level and flags, and
// installs a fresh log capture. Several tests change the worker's global state, and TearDown puts
// the saved values back.
class CmdUtilsTest : public ::testing::Test {
protected:
  void SetUp() override {
    EnsureLibAV();
    FSavedLevel = FFLogWorker().LogLevel();
    FSavedFlags = FFLogWorker().LogFlags();
    // Created after the saved values are read. The report tests release it early so that the
    // worker's own callback feeds the report file.
    Capture = std::make_unique<TLogCapture>();
  }
  void TearDown() override {
    // Undoes SetUp in reverse order: the capture goes first, then the saved level and flags are
    // restored.
    Capture.reset();
    FFLogWorker().SetLogLevel(FSavedLevel);
    FFLogWorker().SetLogFlags(FSavedFlags);
  }

  // Sets an environment variable for the rest of the test.
  void SetEnv(const char *AName, const std::string &AValue) {
    const char *old = getenv(AName);
    FEnvRestore.emplace_back(AName, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(AName, AValue.c_str(), 1);
  }
  // Restores in reverse order, so if a name was set several times, its oldest recorded value is
  // written last and is the one that stays.
  ~CmdUtilsTest() override {
    for (auto it = FEnvRestore.rbegin(); it != FEnvRestore.rend(); ++it)
      it->second ? setenv(it->first.c_str(), it->second->c_str(), 1) : unsetenv(it->first.c_str());
  }

  // Collects the log text written during a test. Text(level) returns only the lines at that level
  // or more important.
  std::unique_ptr<TLogCapture> Capture;
  // The option table under test. Its G member holds the global option fields that the tests read
  // back, and Calls records the handler invocations in order.
  TTestOptionTable Table;

private:
  // Both values are overwritten in SetUp before any test body runs.
  TLogLevel FSavedLevel = llInfo;
  int FSavedFlags = 3;
  // Pairs of variable name and prior value. nullopt means the variable was unset and is removed
  // again on restore.
  std::vector<std::pair<std::string, std::optional<std::string>>> FEnvRestore;
};

// Works for any text type SplitCommandString takes; narrow and 16-bit views are used here. A
// mismatched return code is a non-fatal failure, and the arguments are still returned so they can
// be checked.
template <class TText>
TCommandArgs Split(TText ACommand, int AExpectRet = 0) {
  TCommandArgs args;
  EXPECT_EQ(SplitCommandString(ACommand, args), AExpectRet);
  return args;
}

// The size check comes first, so the offset passed to compare cannot wrap below zero.
bool EndsWith(const std::string &AText, const std::string &AEnd) {
  return AText.size() >= AEnd.size() && AText.compare(AText.size() - AEnd.size(), AEnd.size(), AEnd) == 0;
}

// Copies the first argc arguments. It also checks that argv has a null entry at argc, as a
// main-style argument array does.
std::vector<std::string> SplitToVector(const TCommandArgs &AArgs) {
  std::vector<std::string> v;
  for (int i = 0; i < AArgs.argc(); i++)
    v.push_back(AArgs[i]);
  EXPECT_EQ(AArgs.argv()[AArgs.argc()], nullptr);
  return v;
}

TEST_F(CmdUtilsTest, SplitsQuotesAndBackslashes) {
  // Ret defaults to 0, so only the two unbalanced-quote inputs name an error code. Their partial
  // split is still compared.
  struct {
    const char *Command;
    std::vector<std::string> Args;
    int Ret = 0;
  } cases[] = {
      {R"(-i "C:/my videos/in put.mp4" -c:v libx264 "out file.mp4")",
       {"-i", "C:/my videos/in put.mp4", "-c:v", "libx264", "out file.mp4"}},
      {"  \t-y\t\t-i  a  ", {"-y", "-i", "a"}},
      {"", {}},
      {" \t ", {}},
      {R"("")", {""}},
      {R"("a ""b c)", {"a \"b", "c"}},            // "" inside quotes: a quote, and the quotes end,
      {R"("a""b" c")", {"a\"b c"}},                // ... so the next quote opens them again
      {R"(\\"a b\\" c)", {"\\a b\\", "c"}},       // 2 backslashes + quote: one backslash, quote toggles
      {R"(\"a b\")", {"\"a", "b\""}},             // 1 backslash + quote: literal quote
      {R"(a\\\"b)", {"a\\\"b"}},                  // 3 backslashes + quote: one backslash and a quote
      {R"(a\\b c\)", {"a\\\\b", "c\\"}},          // backslashes not before a quote stay
      {R"(-i "unbalanced quote)", {"-i", "unbalanced quote"}, AVERROR(EINVAL)},
      {R"(a"b"""c)", {"ab\"c"}, AVERROR(EINVAL)},
      {"caf\xc3\xa9 \xe2\x82\xac", {"caf\xc3\xa9", "\xe2\x82\xac"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(SplitToVector(Split(std::string_view(c.Command), c.Ret)), c.Args) << c.Command;
  // Only the two failing inputs log anything. Each message quotes the last argument as it had been
  // split so far, for example ab"c for the second one.
  EXPECT_EQ(Capture->Text(AV_LOG_ERROR), "Missing closing quote in the command line: unbalanced quote\n"
                                         "Missing closing quote in the command line: ab\"c\n");

  // 16-bit text: a pair becomes one 4-byte sequence, an unpaired surrogate U+FFFD.
  std::u16string wide = u"-metadata title=\u00e9\U0001F600 x";
  // A lone high surrogate at the very end, with no low half after it. It is expected to decode as
  // U+FFFD, bytes EF BF BD, glued to the x before it.
  wide += char16_t(0xD800);
  EXPECT_EQ(SplitToVector(Split(std::u16string_view(wide))),
            (std::vector<std::string>{"-metadata", "title=\xc3\xa9\xf0\x9f\x98\x80", "x\xef\xbf\xbd"}));
  // The scan ends at a NUL byte.
  EXPECT_EQ(SplitToVector(Split(std::string_view("a b\0c d", 7))), (std::vector<std::string>{"a", "b"}));
}

// Round trip: each argument is quoted, the results are joined with single spaces, and the command
// is split again; it must give the original list. The list includes empty text, tabs, quotes, and
// backslashes at the end of an argument. By the splitting rules above, a trailing backslash must
// not turn the closing quote into a literal one.
TEST_F(CmdUtilsTest, QuotedArgumentsSplitBackUnchanged) {
  const std::vector<std::string> args = {
      "plain", "", "two words", "tab\there", "say \"hi\"", "\"", "a\\b", "trail\\", "trail space\\",
      "\\\"mixed\\\\\" q", "C:\\dir with space\\", "caf\xc3\xa9 x", "-metadata:s:v:0"};
  std::string command;
  for (const std::string &a : args)
    command += (command.empty() ? "" : " ") + QuoteCommandArg(a);
  EXPECT_EQ(SplitToVector(Split(std::string_view(command))), args) << command;
  EXPECT_EQ(QuoteCommandArg("a\\b"), "a\\b"); // nothing to quote: unchanged
}

TEST_F(CmdUtilsTest, SortsArgumentsIntoGroups) {
  // In the Groups text the global group comes first, then output files, then inputs, then loopback
  // decoders. Options attach to the file named after them, and "--" makes the next word a file
  // name. Unknown options appear in braces under the library option set they were routed to. A
  // repeated key keeps the last value (b:v=2M), while '+' flag values are joined
  // (flags=+global_header+bitexact).
  struct {
    const char *Command;
    const char *Groups;
  } cases[] = {
      {"-y -ss 10 -i a.mp4 -c:v copy -map 0 out.mp4", "g: y=1 | out out.mp4: c:v=copy map=0 | in a.mp4: ss=10"},
      {"-i a -i b -y x -f null y", "g: y=1 | out x: | out y: f=null | in a: | in b:"},
      {"-", "g: | out -:"},
      {"-- -odd -f mp4 out", "g: | out -odd: | out out: f=mp4"},
      {"-nostats o", "g: nostats=0 | out o:"},
      {"-noaccurate_seek -i a o", "g: | out o: | in a: noaccurate_seek=0"},
      {"-h", "g: h=(null)"},
      {"-h long o", "g: h=long | out o:"},
      {"-dec 0:0 -autorotate -i a o", "g: | out o: | in a: autorotate=1 | dec 0:0:"},
      {"-/filter_complex graph.txt o", "g: /filter_complex=graph.txt | out o:"},
      {"-codec:v:0 copy -ss:x 1 o", "g: | out o: codec:v:0=copy ss:x=1"},
      // Options the table does not know go to the libraries' option sets.
      {"-b:v 1M -probesize 5000 -sws_flags bilinear -dither_method triangular o",
       "g: | out o: {codec b:v=1M} {format probesize=5000} {sws sws_flags=bilinear} {swr dither_method=triangular}"},
      {"-ab 64k -b:v 1M -flags +global_header -b:v 2M -flags +bitexact o -b:v 3M o2",
       "g: | out o: {codec ab=64k b:v=2M flags=+global_header+bitexact} | out o2: {codec b:v=3M}"},
      {"-strict -2 o", "g: | out o: {codec strict=-2} {format strict=-2}"},
  };
  for (const auto &c : cases) {
    TTestParse p;
    ParseTestCommand(Table, c.Command, p, false);
    // On failure the warnings are printed, to show which option was refused.
    EXPECT_EQ(p.Ret, 0) << c.Command << "\n" << Capture->Text(AV_LOG_WARNING);
    EXPECT_EQ(p.Describe(), c.Groups) << c.Command;
  }
  // None of the commands may warn; the routing and matching notes checked below are logged at a
  // less important level.
  EXPECT_EQ(Capture->Text(AV_LOG_WARNING), "");
  // 'strict' is known to both the codec and the format option sets, so it is stored in both
  // dictionaries, as the last case shows.
  EXPECT_NE(Capture->Text().find("Routing option 'strict' to both codec and muxer layer\n"), std::string::npos);
  // The 'no' prefix on a boolean finds the base option and stores 0 for it.
  EXPECT_NE(Capture->Text().find("Reading option '-nostats' ... matched as option 'stats' (print progress report) "
                                 "with argument 0.\n"),
            std::string::npos);
  EXPECT_NE(Capture->Text().find("Reading option '-i' ... matched as input url with argument 'a'.\n"),
            std::string::npos);
}

// Options after the last file name have no group to join. Both a table option (-ss) and a routed
// library option (-b:v) are dropped, leaving only the input group, with one warning.
TEST_F(CmdUtilsTest, DropsTrailingOptionsWithAWarning) {
  for (const char *cmd : {"-i a.mp4 -ss 10", "-i a.mp4 -b:v 1M"}) {
    Capture->Clear();
    TTestParse p;
    ParseTestCommand(Table, cmd, p, false);
    EXPECT_EQ(p.Ret, 0);
    EXPECT_EQ(p.Describe(), "g: | in a.mp4:") << cmd;
    EXPECT_EQ(Capture->Text(AV_LOG_WARNING), "Trailing option(s) found in the command: may be ignored.\n");
  }
}

TEST_F(CmdUtilsTest, ReportsBadCommandsWithTheEngineMessages) {
  // Each message is the complete text at warning level or worse, so any extra message fails the
  // case. The fs upper bound prints as 9223372036854775808 because INT64_MAX converted to double
  // rounds up to 2^63. 1e400 overflows a double and is refused. 3000000000 is outside isync's int
  // range. "-h" ends the parse with AVERROR_EXIT and no message.
  struct {
    const char *Command;
    int Ret;
    const char *Message; // the whole text at warning level or below
  } cases[] = {
      {"-i", AVERROR(EINVAL), "Missing argument for option 'i'.\n"},
      {"-y -ss", AVERROR(EINVAL), "Missing argument for option 'ss'.\n"},
      {"-foo", AVERROR_OPTION_NOT_FOUND, "Unrecognized option 'foo'.\n"},
      {"-nofoo bar", AVERROR_OPTION_NOT_FOUND, "Unrecognized option 'nofoo'.\n"},
      {"-srcw 100 o", AVERROR(EINVAL),
       "Directly using swscale dimensions/format options is not supported, please use the -s or -pix_fmt options\n"
       "Error parsing option 'srcw' with argument '100'.\n"},
      {"-itsoffset 1 out.mp4", AVERROR(EINVAL),
       "Option itsoffset (set the input ts offset) cannot be applied to output url out.mp4 -- you are trying to "
       "apply an input option to an output file or vice versa. Move this option before the file it belongs to.\n"},
      {"-fs 100 -i in.mp4 o", AVERROR(EINVAL),
       "Option fs (set the limit file size) cannot be applied to input url in.mp4 -- you are trying to apply an "
       "input option to an output file or vice versa. Move this option before the file it belongs to.\n"},
      {"-map 0 -dec 0:0 o", AVERROR(EINVAL),
       "Option map (set input stream mapping) cannot be applied to loopback decoder 0:0 -- you are trying to apply "
       "an input option to an output file or vice versa. Move this option before the file it belongs to.\n"},
      {"-isync 1.5 -i a o", AVERROR(EINVAL), "Expected int64 for isync but found 1.5\n"},
      {"-isync 3000000000 -i a o", AVERROR(EINVAL),
       "The value for isync was 3000000000 which is not within -2147483648.000000 - 2147483647.000000\n"},
      {"-isync abc -i a o", AVERROR(EINVAL), "Expected number for isync but found: abc\n"},
      {"-isync \"\" -i a o", AVERROR(EINVAL), "Expected number for isync but found: \n"},
      {"-fs 1e400 o", AVERROR(EINVAL),
       "The value for fs was 1e400 which is not within -9223372036854775808.000000 - 9223372036854775808.000000\n"},
      {"-readrate nan -i a o", AVERROR(EINVAL), "The value for readrate was nan which is not within -inf - inf\n"},
      {"-t abc o", AVERROR(EINVAL), "Invalid duration for option t: abc\n"},
      {"-c:a:v copy o", AVERROR(EINVAL), "Stream type specified multiple times\n"},
      {"-frames:p:1:g:2 5 o", AVERROR(EINVAL),
       "Cannot combine multiple program/group designators in a single stream specifier\n"},
      {"-/y file o", AVERROR(EINVAL), "Requested to load an argument from file for a bool option 'y'\n"},
      {"-/filter_complex /nonexistent/graph o", AVERROR(EINVAL),
       "Error opening file /nonexistent/graph.\nError reading the value for option 'filter_complex' from file: "
       "/nonexistent/graph\n"},
      {"-fail x o", AVERROR(ENOSPC), "Failed to set value 'x' for option 'fail': No space left on device\n"},
      {"-h", AVERROR_EXIT, ""},
  };
  for (const auto &c : cases) {
    Capture->Clear();
    TTestParse p;
    ParseTestCommand(Table, c.Command, p);
    EXPECT_EQ(p.Ret, c.Ret) << c.Command;
    EXPECT_EQ(Capture->Text(AV_LOG_WARNING), c.Message) << c.Command;
  }
}

TEST_F(CmdUtilsTest, StoresValuesByType) {
  std::string dir = TestTempDir();
  // Written before parsing because -/filter_complex reads its value from this file.
  std::ofstream(dir + "graph.txt") << "[0:v]null[v]";
  TTestParse p;
  ParseTestCommand(Table,
                   "-y -nostats -vstats_version 3 -dts_delta_threshold 0.5 -max_error_rate 1e-1 -/filter_complex " +
                       dir + "graph.txt -ss 1.5 -itsoffset -00:01:00 -isync 0x10 -readrate 2 -itsscale:v 2.5 "
                             "-noautorotate:v -f mp4 -i in -c:v:0 copy -codec:a aac -c copy -frames:v 1K -fs 1e3 "
                             "-metadata:s:0 title=x -t 2 -f matroska -f mp4 out",
                   p);
  ASSERT_EQ(p.Ret, 0) << Capture->Text(AV_LOG_WARNING);
  EXPECT_EQ(Table.G.overwrite, 1);
  EXPECT_EQ(Table.G.stats, 0);
  EXPECT_EQ(Table.G.vstats_version, 3);
  EXPECT_FLOAT_EQ(Table.G.dts_delta_threshold, 0.5f);
  EXPECT_DOUBLE_EQ(Table.G.max_error_rate, 0.1);
  // The file's contents, not its path, reach the filter_complex handler.
  EXPECT_EQ(Table.Calls, (std::vector<std::string>{"filter_complex=[0:v]null[v]"}));

  // The global context plus one per file. Index 1 is the input and index 2 the output, as read
  // below.
  ASSERT_EQ(p.Contexts.size(), 3u);
  const TTestOptionsContext &in = *p.Contexts[1], &out = *p.Contexts[2];
  // Times are stored in microseconds: 1.5 s gives 1500000, and -00:01:00 is -60 s, which gives
  // -60000000.
  EXPECT_EQ(in.start_time, 1500000);
  EXPECT_EQ(in.input_ts_offset, -60000000);
  // Hexadecimal text is accepted for integers: 0x10 is 16.
  EXPECT_EQ(in.isync, 16);
  EXPECT_FLOAT_EQ(in.readrate, 2.0f);
  EXPECT_EQ(OptCStr(in.format), std::string("mp4"));
  // Per-stream options keep a list of entries, each holding its specifier text and a parsed
  // stream_spec. Here 'v' parses to the video media type.
  ASSERT_EQ(in.ts_scale.nb_opt(), 1);
  EXPECT_EQ(in.ts_scale.type_, OPT_TYPE_DOUBLE);
  EXPECT_EQ(in.ts_scale.opt[0].specifier, "v");
  EXPECT_EQ(in.ts_scale.opt[0].stream_spec.media_type, AVMEDIA_TYPE_VIDEO);
  EXPECT_DOUBLE_EQ(in.ts_scale.opt[0].u.dbl, 2.5);
  ASSERT_EQ(in.autorotate.nb_opt(), 1);
  EXPECT_EQ(in.autorotate.type_, OPT_TYPE_INT); // booleans are kept as integers
  EXPECT_EQ(in.autorotate.opt[0].u.i, 0);

  // -c and -codec share one list; the alias names the canonical option.
  ASSERT_EQ(out.codec_names.nb_opt(), 3);
  EXPECT_EQ(out.codec_names.type_, OPT_TYPE_STRING);
  EXPECT_STREQ(out.codec_names.opt_canon->name, "codec");
  // Entries stay in command order. Plain -c stores an empty specifier, which matches every stream.
  const char *specs[] = {"v:0", "a", ""}, *values[] = {"copy", "aac", "copy"};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(out.codec_names.opt[size_t(i)].specifier, specs[i]);
    EXPECT_EQ(out.codec_names.opt[size_t(i)].str, values[i]);
  }
  // 'v:0' parses to video with index 0.
  EXPECT_EQ(out.codec_names.opt[0].stream_spec.index, 0);
  ASSERT_EQ(out.max_frames.nb_opt(), 1);
  EXPECT_EQ(out.max_frames.type_, OPT_TYPE_INT64);
  // The K suffix multiplies by 1000, so 1K gives 1000 frames.
  EXPECT_EQ(out.max_frames.opt[0].u.i64, 1000);
  EXPECT_EQ(out.limit_filesize, 1000);
  ASSERT_EQ(out.metadata.nb_opt(), 1);
  EXPECT_EQ(out.metadata.opt[0].specifier, "s:0"); // not a stream specifier option: kept as text only
  EXPECT_EQ(out.metadata.opt[0].stream_spec.media_type, AVMEDIA_TYPE_UNKNOWN);
  // -t 2 is two seconds, stored as 2000000 microseconds.
  EXPECT_EQ(out.recording_time, 2000000);
  EXPECT_EQ(OptCStr(out.format), std::string("mp4")); // the last of several wins
}

TEST_F(CmdUtilsTest, ParsesSingleOptionsAndArgumentLists) {
  TTestOptionsContext ctx;
  ctx.Calls = &Table.Calls;
  // ParseOption returns how many extra arguments it consumed. A boolean returns 0 and ignores any
  // argument given to it. A value option returns 1, whether it is in the table or routed to a
  // library.
  EXPECT_EQ(ParseOption(&ctx, "nostats", nullptr, Table.Defs()), 0);
  EXPECT_EQ(Table.G.stats, 0);
  EXPECT_EQ(ParseOption(&ctx, "y", "ignored", Table.Defs()), 0);
  EXPECT_EQ(Table.G.overwrite, 1);
  EXPECT_EQ(ParseOption(&ctx, "c:v", "copy", Table.Defs()), 1);
  EXPECT_EQ(ParseOption(&ctx, "b:v", "2M", Table.Defs()), 1);
  // b:v is not in the table, so it is routed into the codec dictionary of the context's default
  // options.
  EXPECT_EQ(DictText(ctx.head.def_opts.codec_opts.get()), "b:v=2M");
  // A value option given no argument fails with EINVAL.
  EXPECT_EQ(ParseOption(&ctx, "ss", nullptr, Table.Defs()), AVERROR(EINVAL));
  Capture->Clear();
  EXPECT_EQ(ParseOption(&ctx, "bogus", "1", Table.Defs()), AVERROR_OPTION_NOT_FOUND);
  EXPECT_EQ(Capture->Text(AV_LOG_WARNING),
            "Option 'bogus' not found\nFailed to set value '1' for option 'bogus': Option not found\n");

  std::vector<std::string> plain;
  // Receives each plain argument. It appends to the same Calls list as the handlers, so the order
  // of files and handler calls is checked together.
  auto collect = [](void *AOptCtx, const char *AArg) {
    static_cast<TTestOptionsContext *>(AOptCtx)->Calls->push_back(std::string("arg:") + AArg);
    return 0;
  };
  // -nocopyts stores 0 in copy_ts. After '--', even '-file2' is a plain argument, and a lone '-'
  // is a plain argument too.
  TCommandArgs args = Split(std::string_view("-ss 5 file1 -nocopyts -map 0:1 -- -file2 -"));
  Table.Calls.clear();
  EXPECT_EQ(ParseArgumentList(&ctx, args.argc(), args.argv(), Table.Defs(), collect), 0);
  EXPECT_EQ(ctx.start_time, 5000000);
  EXPECT_EQ(Table.G.copy_ts, 0);
  EXPECT_EQ(Table.Calls, (std::vector<std::string>{"arg:file1", "map=0:1", "arg:-file2", "arg:-"}));
  Capture->Clear();
  // With no callback for plain arguments, the first one, file1, is an error.
  EXPECT_EQ(ParseArgumentList(&ctx, args.argc(), args.argv(), Table.Defs(), nullptr), AVERROR(EINVAL));
  EXPECT_EQ(Capture->Text(AV_LOG_WARNING), "Invalid option 'file1' found\n");
}

TEST_F(CmdUtilsTest, FindsAndLocatesOptions) {
  const TOptionDef *defs = Table.Defs();
  // Lookup ignores a ':' suffix and a leading '/'. Only whole names match: 'cod' does not find
  // codec, and 'ss5' does not find ss.
  EXPECT_STREQ(FindOptionDef(defs, "codec:v:0")->name, "codec");
  EXPECT_STREQ(FindOptionDef(defs, "/filter_complex")->name, "filter_complex");
  EXPECT_STREQ(FindOptionDef(defs, "c")->name, "c");
  // A miss gives the entry whose name is null, not a null pointer, so ->name is read directly
  // here.
  EXPECT_EQ(FindOptionDef(defs, "cod")->name, nullptr);
  EXPECT_EQ(FindOptionDef(defs, "ss5")->name, nullptr);

  struct {
    const char *Command;
    const char *Name;
    int Index;
  } cases[] = {
      {"-y -v debug", "v", 1},
      {"-loglevel info -v debug", "loglevel", 0},
      {"-map -v -v x", "v", 2},        // the value of -map is skipped
      {"-unknown -v -report", "v", -1}, // an unknown option is assumed to take a value
      {"-unknown -v -report", "report", 2},
      {"-nostats -report", "report", 1},
      {"-i -report x", "report", -1}, // not in the table: the file name after -i is skipped
  };
  for (const auto &c : cases) {
    TCommandArgs args = Split(std::string_view(c.Command));
    // LocateOption returns the argv index of the option's own token, or -1. While scanning it
    // skips the value of each option that takes one, and it assumes an unknown option takes one.
    EXPECT_EQ(LocateOption(args.argc(), args.argv(), defs, c.Name), c.Index) << c.Command << " / " << c.Name;
  }
}

TEST_F(CmdUtilsTest, RejectsBrokenTables) {
  // Each row is a one-entry table ended by a zeroed entry. CheckOptions throws std::logic_error
  // for each of them, but accepts the real test table.
  const TOptionDef bad[][2] = {
      {{"x", OPT_TYPE_INT, OPT_PER_FILE, {.off = 0}, "", nullptr, {}}, {}},
      {{"x", OPT_TYPE_FUNC, OPT_WITH_SPECIFIER, {.func_arg = OptReport}, "", nullptr, {}}, {}},
      {{"x", OPT_TYPE_STRING, OPT_TAKES_ARG, {.dst_ptr = nullptr}, "", nullptr, {}}, {}},
  };
  for (const auto &table : bad)
    EXPECT_THROW(CheckOptions(table), std::logic_error);
  EXPECT_NO_THROW(CheckOptions(Table.Defs()));
}

TEST_F(CmdUtilsTest, AppliesLogLevels) {
  // Every case starts at info level with no flags, so Flags is the exact result. '-repeat' sets
  // AV_LOG_SKIP_REPEATED, and 'level' adds AV_LOG_PRINT_LEVEL. The numbers -8 and 99 give quiet
  // and trace. A number too large for an int makes the whole value fail.
  struct {
    const char *Value;
    int Ret;
    TLogLevel Level;
    int Flags;
  } cases[] = {
      {"repeat+level+debug", 0, llDebug, AV_LOG_PRINT_LEVEL},
      {"-repeat+info", 0, llInfo, AV_LOG_SKIP_REPEATED}, // a prefixed first word keeps the flags
      {"+level+-8", 0, llQuiet, AV_LOG_PRINT_LEVEL},
      {"99", 0, llTrace, 0},
      {"+warning", 0, llWarning, 0},
      {"level", 0, llInfo, AV_LOG_PRINT_LEVEL}, // flags only: the level stays
      {"loud", AVERROR(EINVAL), llInfo, 0},
      {"", AVERROR(EINVAL), llInfo, 0},
      {"repeat+99999999999999999999", AVERROR(EINVAL), llInfo, 0},
  };
  for (const auto &c : cases) {
    FFLogWorker().SetLogLevel(llInfo);
    FFLogWorker().SetLogFlags(0);
    Capture->Clear();
    EXPECT_EQ(OptLogLevel(nullptr, "loglevel", c.Value), c.Ret) << c.Value;
    // A refused value logs one message at fatal level or more important, listing the accepted
    // names.
    if (c.Ret < 0) {
      std::string msg = std::string("Invalid loglevel \"") + c.Value +
                        "\". Possible levels are numbers or:\n\"quiet\"\n\"panic\"\n\"fatal\"\n\"error\"\n"
                        "\"warning\"\n\"info\"\n\"verbose\"\n\"debug\"\n\"trace\"\n";
      EXPECT_EQ(Capture->Text(AV_LOG_FATAL), msg);
      continue;
    }
    EXPECT_EQ(FFLogWorker().LogLevel(), c.Level) << c.Value;
    EXPECT_EQ(FFLogWorker().LogFlags(), c.Flags) << c.Value;
  }

  // The early pass finds -loglevel before -v, wherever they stand.
  FFLogWorker().SetLogLevel(llInfo);
  TCommandArgs args = Split(std::string_view("-i a -v error -y -loglevel verbose out"));
  EXPECT_EQ(ParseLogLevel(nullptr, args.argc(), args.argv(), Table.Defs()), 0);
  EXPECT_EQ(FFLogWorker().LogLevel(), llVerbose);
  // Routing "debug" raises the worker's level.
  TDefaultOptions ctx;
  // Routing the option named debug through the default-options context changes the worker's own
  // level.
  EXPECT_EQ(ApplyAVOption(&ctx, "debug", "mb_type"), 0);
  EXPECT_EQ(FFLogWorker().LogLevel(), llDebug);
}

TEST_F(CmdUtilsTest, ParsesStreamSpecifiers) {
  // Worked values for the fields: 'a' is media type 1 and 's' is 3 (the AVMEDIA_TYPE order), 'd'
  // is 2 and 't' is 4. list_kind is 1 for a stream id, 2 for a program, 3 for a group by id, and 4
  // for a group by index. Ids accept base prefixes, so #0x1011 is 4113 and i:012, read as octal,
  // is 10. default+forced is 1|64, which is 65. An index past int range clamps to 2147483647.
  struct {
    const char *Specifier;
    const char *Fields; // index kind id type V u disp key value remainder
  } cases[] = {
      {"", "-1 0 0 -1 0 0 0 - - -"},
      {"0", "0 0 0 -1 0 0 0 - - -"},
      {"a:1", "1 0 0 1 0 0 0 - - -"},
      {"V", "-1 0 0 0 1 0 0 - - -"},
      {"p:1:v", "-1 2 1 0 0 0 0 - - -"},
      {"g:#7:a", "-1 3 7 1 0 0 0 - - -"},
      {"g:i:8", "-1 3 8 -1 0 0 0 - - -"},
      {"g:2:s:0", "0 4 2 3 0 0 0 - - -"},
      {"#0x1011", "-1 1 4113 -1 0 0 0 - - -"},
      {"i:012", "-1 1 10 -1 0 0 0 - - -"},
      {"d:disp:default+forced", "-1 0 0 2 0 0 65 - - -"},
      {"m:language:eng", "-1 0 0 -1 0 0 0 language eng -"},
      {"t:m:title", "-1 0 0 4 0 0 0 title - -"},
      {"u", "-1 0 0 -1 0 1 0 - - -"},
      {"99999999999999999999", "2147483647 0 0 -1 0 0 0 - - -"},
  };
  // Renders every field on one line so each case compares the whole parse at once. An absent
  // optional string prints as '-'.
  auto fields = [](const TStreamSpecifier &s) {
    return FormatText("%d %d %lld %d %d %d %d %s %s %s", s.index, int(s.list_kind), (long long)s.list_id,
                      s.media_type, s.no_attached_pics, s.usable_only, s.disposition,
                      s.meta_key ? s.meta_key->c_str() : "-", s.meta_value ? s.meta_value->c_str() : "-",
                      s.remainder ? s.remainder->c_str() : "-");
  };
  for (const auto &c : cases) {
    TStreamSpecifier ss;
    EXPECT_EQ(ParseStreamSpecifier(ss, c.Specifier, false, nullptr), 0) << c.Specifier;
    EXPECT_EQ(fields(ss), c.Fields) << c.Specifier;
  }
  EXPECT_NE(Capture->Text(AV_LOG_ERROR).find("Parsed 'usable only'\n"), std::string::npos);

  struct {
    const char *Specifier;
    const char *Message;
  } errors[] = {
      {"a:v", "Stream type specified multiple times\n"},
      {"p:1:g:2", "Cannot combine multiple program/group designators in a single stream specifier\n"},
      {"p:1:#3", "Cannot combine multiple program/group designators in a single stream specifier\n"},
      {"m:title:x:junk", "Trailing garbage at the end of a stream specifier: :junk\n"},
      {"x", "Trailing garbage at the end of a stream specifier: x\n"},
      {"p:", "Expected program ID, got: \n"},
      {"g:#x", "Expected stream group idx/ID, got: x\n"},
      {"#", "Expected stream ID, got: \n"},
      {"disp:bogus", "Invalid disposition specifier\n"},
      {"disp:default:disp:forced", "Multiple disposition specifiers\n"},
  };
  for (const auto &e : errors) {
    Capture->Clear();
    TStreamSpecifier ss;
    EXPECT_EQ(ParseStreamSpecifier(ss, e.Specifier, false, nullptr), AVERROR(EINVAL)) << e.Specifier;
    // Only the end of the log is compared, since a parse may log more before its final message. A
    // failed parse leaves no media type and no metadata key.
    EXPECT_TRUE(EndsWith(Capture->Text(AV_LOG_WARNING), e.Message)) << e.Specifier << ": " << Capture->Text();
    EXPECT_EQ(ss.media_type, AVMEDIA_TYPE_UNKNOWN);
    EXPECT_FALSE(ss.meta_key);
  }
  TStreamSpecifier ss;
  // When a remainder is allowed, trailing text is kept instead of refused. For m:title:x:junk, x
  // is taken as the metadata value and junk becomes the remainder.
  EXPECT_EQ(ParseStreamSpecifier(ss, "a:0:rest:more", true, nullptr), 0);
  EXPECT_EQ(OptCStr(ss.remainder), std::string("rest:more"));
  EXPECT_EQ(ParseStreamSpecifier(ss, "m:title:x:junk", true, nullptr), 0);
  EXPECT_EQ(OptCStr(ss.remainder), std::string("junk"));
}

// Deleter that lets unique_ptr free the context through avformat_free_context, which also releases
// its streams, programs and stream groups.
struct TFormatContextFree {
  void operator()(AVFormatContext *AS) const { ff::avformat_free_context(AS); }
};

// Five streams: 0 video, 1 audio (eng, default), 2 audio without parameters (forced),
// 3 subtitle, 4 attached picture; program 1 = {1, 3}; stream group id 7 = {0, 4}.
std::unique_ptr<AVFormatContext, TFormatContextFree> MakeStreams() {
  std::unique_ptr<AVFormatContext, TFormatContextFree> s(ff::avformat_alloc_context());
  for (int i = 0; i < 5; i++) {
    AVStream *st = ff::avformat_new_stream(s.get(), nullptr);
    // Ids run from 0x1010 to 0x1014, so stream 2 has id 0x1012, which is 4114 in decimal, the
    // value the '#0x1012' and 'i:4114' cases match.
    st->id = 0x1010 + i;
  }
  auto par = [&](int i) { return s->streams[i]->codecpar; };
  par(0)->codec_type = AVMEDIA_TYPE_VIDEO;
  par(0)->width = 320;
  par(0)->height = 240;
  par(0)->format = AV_PIX_FMT_YUV420P;
  par(1)->codec_type = AVMEDIA_TYPE_AUDIO;
  par(1)->sample_rate = 48000;
  par(1)->format = AV_SAMPLE_FMT_FLTP;
  ff::av_channel_layout_default(&par(1)->ch_layout, 2);
  ff::av_dict_set(&s->streams[1]->metadata, "language", "eng", 0);
  s->streams[1]->disposition = AV_DISPOSITION_DEFAULT;
  // Stream 2 gets a type but no sample rate, format or channel layout, and the 'u' cases leave it
  // out.
  par(2)->codec_type = AVMEDIA_TYPE_AUDIO;
  s->streams[2]->disposition = AV_DISPOSITION_FORCED;
  par(3)->codec_type = AVMEDIA_TYPE_SUBTITLE;
  par(4)->codec_type = AVMEDIA_TYPE_VIDEO;
  par(4)->width = 64;
  par(4)->height = 64;
  par(4)->format = AV_PIX_FMT_RGB24;
  // The attached-picture disposition lets 'V' exclude stream 4, although 'v' still matches it.
  s->streams[4]->disposition = AV_DISPOSITION_ATTACHED_PIC;
  AVProgram *p = ff::av_new_program(s.get(), 1);
  EXPECT_NE(p, nullptr);
  ff::av_program_add_stream_index(s.get(), 1, 1);
  ff::av_program_add_stream_index(s.get(), 1, 3);
  // The tile-grid group only serves to hold streams 0 and 4. Its id 7 is what 'g:#7' and 'g:i:7'
  // match, and its index 0 is what 'g:0' matches.
  AVStreamGroup *g = ff::avformat_stream_group_create(s.get(), AV_STREAM_GROUP_PARAMS_TILE_GRID, nullptr);
  EXPECT_NE(g, nullptr);
  if (g) {
    g->id = 7;
    ff::avformat_stream_group_add_stream(g, s->streams[0]);
    ff::avformat_stream_group_add_stream(g, s->streams[4]);
  }
  return s;
}

TEST_F(CmdUtilsTest, MatchesStreamSpecifiersAgainstStreams) {
  auto s = MakeStreams();
  // Counting is relative: 'a:1' is the second audio stream (2), 'p:1:1' is the second stream of
  // program 1 (3), and 'g:0:1' is the second stream of group 0 (4). Metadata values compare with
  // case, so ENG matches nothing. '5' is past the last index.
  struct {
    const char *Specifier;
    const char *Matches; // indexes of the matching streams
  } cases[] = {
      {"", "01234"},      {"1", "1"},          {"a", "12"},         {"a:1", "2"},
      {"v", "04"},        {"V", "0"},          {"p:1", "13"},       {"p:1:a", "1"},
      {"p:1:s:0", "3"},   {"p:1:1", "3"},      {"#0x1012", "2"},    {"i:4114", "2"},
      {"g:#7", "04"},     {"g:0:1", "4"},      {"g:i:7:V", "0"},    {"m:language", "1"},
      {"m:language:eng", "1"}, {"m:language:ENG", ""}, {"u", "0134"}, {"a:u", "1"},
      {"disp:default", "1"},   {"disp:default+forced", ""}, {"a:disp:forced", "2"}, {"5", ""},
  };
  for (const auto &c : cases) {
    std::string got;
    // Each specifier is checked against all five streams, and the matching indexes are joined as
    // digits. A negative return would mean a parse error.
    for (unsigned i = 0; i < s->nb_streams; i++) {
      int r = CheckStreamSpecifier(s.get(), s->streams[i], c.Specifier);
      ASSERT_GE(r, 0) << c.Specifier;
      if (r)
        got += char('0' + i);
    }
    EXPECT_EQ(got, c.Matches) << c.Specifier;
  }
  Capture->Clear();
  // A program or group that does not exist is not an error. The check returns 0 and warns once per
  // specifier.
  EXPECT_EQ(CheckStreamSpecifier(s.get(), s->streams[1], "p:9"), 0);
  EXPECT_EQ(CheckStreamSpecifier(s.get(), s->streams[1], "g:#9"), 0);
  EXPECT_EQ(CheckStreamSpecifier(s.get(), s->streams[1], "g:3"), 0);
  EXPECT_EQ(Capture->Text(AV_LOG_WARNING),
            "No program with ID 9 exists, stream specifier can never match\n"
            "No stream group with group ID 9 exists, stream specifier can never match\n"
            "No stream group with group index 3 exists, stream specifier can never match\n");
  // A specifier that does not parse returns the parse error instead of 0 or 1.
  EXPECT_EQ(CheckStreamSpecifier(s.get(), s->streams[1], "a:v"), AVERROR(EINVAL));
}

TEST_F(CmdUtilsTest, FiltersCodecOptionsPerStream) {
  auto s = MakeStreams();
  TAVDict opts;
  for (auto [k, v] : {std::pair{"b:a", "128k"}, {"b:v", "1M"}, {"threads", "2"}, {"ab", "64k"}, {"is_avc", "1"},
                      {"flags:p:1", "+bitexact"}, {"nonsense", "1"}})
    ff::av_dict_set(opts.addr(), k, v, 0);

  // No codec: every key for the stream is taken; the prefix letter is dropped when the
  // rest names a codec option.
  TAVDict out, used;
  // For audio stream 1 with no codec: b:a matches and is stored as b, b:v does not match, and
  // flags:p:1 matches because stream 1 is in program 1. With no codec to check against, keys such
  // as nonsense pass as well.
  ASSERT_EQ(FilterCodecOptions(opts.get(), AV_CODEC_ID_AAC, s.get(), s->streams[1], nullptr, out, &used), 0);
  EXPECT_EQ(DictText(out.get()), "b=128k threads=2 ab=64k is_avc=1 flags=+bitexact nonsense=1");
  // used records each original key that was taken, with an empty value.
  EXPECT_EQ(DictText(used.get()), "b:a= threads= ab= is_avc= flags:p:1= nonsense=");

  // With a decoder only its decoding options are taken (b is an encoding option).
  const AVCodec *h264 = ff::avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_NE(h264, nullptr);
  // With a decoder, keys that are not among its decoding options are dropped (b, ab, nonsense),
  // and flags:p:1 misses stream 0, which is outside program 1. out is replaced, not merged with
  // the earlier result.
  ASSERT_EQ(FilterCodecOptions(opts.get(), AV_CODEC_ID_H264, s.get(), s->streams[0], h264, out), 0);
  EXPECT_EQ(DictText(out.get()), "threads=2 is_avc=1");

  std::vector<TAVDict> perStream;
  // One dictionary per stream, each filtered for its own stream. Stream 3, the subtitle in program
  // 1, takes every key except the audio- and video-specific ones.
  ASSERT_EQ(FindStreamInfoOptions(s.get(), opts.get(), perStream), 0);
  ASSERT_EQ(perStream.size(), 5u);
  EXPECT_EQ(DictText(perStream[3].get()), "threads=2 ab=64k is_avc=1 flags=+bitexact nonsense=1");

  // A specifier that does not parse (x) makes the whole filter call fail.
  ff::av_dict_set(opts.addr(), "threads:x", "1", 0);
  EXPECT_EQ(FilterCodecOptions(opts.get(), AV_CODEC_ID_H264, s.get(), s->streams[0], nullptr, out),
            AVERROR(EINVAL));
}

TEST_F(CmdUtilsTest, SearchesPresetFiles) {
  std::string dir = TestTempDir();
  fs::create_directories(dir + "data");
  fs::create_directories(dir + "home/.ffmpeg");
  fs::create_directories(dir + "home/.avconv");
  std::ofstream(dir + "data/fast.ffpreset") << "a=1\n";
  std::ofstream(dir + "home/.ffmpeg/libx264-slow.ffpreset") << "b=2\n";
  std::ofstream(dir + "home/.ffmpeg/slow.ffpreset.bak") << "";
  std::ofstream(dir + "home/.avconv/mpeg4-hq.avpreset") << "c=3\n";
  std::ofstream(dir + "home/.avconv/hq.avpreset") << "d=4\n";
  SetEnv("FFMPEG_DATADIR", dir + "data");
  SetEnv("HOME", dir + "home");
  // This points at a missing directory, so avpresets are only found under HOME/.avconv.
  SetEnv("AVCONV_DATADIR", dir + "nowhere");

  std::string name;
  // fast.ffpreset is found in FFMPEG_DATADIR. slow exists only as libx264-slow.ffpreset, so it is
  // not found without a codec name, and slow.ffpreset.bak is not taken for it.
  EXPECT_TRUE(GetPresetFile(name, "fast", false, "libx264"));
  EXPECT_EQ(name, dir + "data/fast.ffpreset");
  EXPECT_TRUE(GetPresetFile(name, "slow", false, "libx264"));
  EXPECT_EQ(name, dir + "home/.ffmpeg/libx264-slow.ffpreset");
  EXPECT_FALSE(GetPresetFile(name, "slow", false, nullptr));
  // With the path flag set, the name is used as a full path and the file must exist.
  EXPECT_TRUE(GetPresetFile(name, (dir + "data/fast.ffpreset").c_str(), true, nullptr));
  EXPECT_FALSE(GetPresetFile(name, (dir + "fast.ffpreset").c_str(), true, nullptr));

  // The codec-prefixed file is chosen when it exists; libx264 has none, so plain hq.avpreset is
  // used.
  EXPECT_TRUE(GetAvPresetFile(name, "hq", "mpeg4"));
  EXPECT_EQ(name, dir + "home/.avconv/mpeg4-hq.avpreset");
  EXPECT_TRUE(GetAvPresetFile(name, "hq", "libx264"));
  EXPECT_EQ(name, dir + "home/.avconv/hq.avpreset");
  EXPECT_FALSE(GetAvPresetFile(name, "none", nullptr));
}

TEST_F(CmdUtilsTest, WritesTheReportFile) {
  // Closes any report left open, because InitReport reuses an open report instead of opening a new
  // one.
  CloseReport();
  FFLogWorker().SetLogFlags(0); // lines without a level prefix
  std::string dir = TestTempDir();
  // The template is a file name only: shell syntax in it stays literal text.
  std::string tmpl = dir + "$(touch pwned);r-%p-%%-%q%t.log";
  // level=40 is libavutil's AV_LOG_VERBOSE. colour is not a known key: it only logs an error, and
  // the other pairs still apply.
  SetEnv("FFREPORT", "file=" + tmpl + ":level=40:colour=red");
  TCommandArgs args = Split(std::string_view(R"(-report -i "my file.mp4" -metadata "t=a\"b$`" -c:v copy out.mp4)"));
  // An argument containing a tab, which the report writes as a \x09 escape.
  std::string withCtl = std::string("tab\there");
  std::vector<char *> argv(args.argv(), args.argv() + args.argc());
  argv.push_back(withCtl.data());
  argv.push_back(nullptr);
  // The early pass sees -report and opens the report using the settings in FFREPORT.
  ASSERT_EQ(ParseLogLevel(nullptr, int(argv.size() - 1), argv.data(), Table.Defs()), 0)
      << Capture->Text(AV_LOG_WARNING);
  std::string name = ReportFileName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(fs::path(name).parent_path().string() + "/", dir);
  std::string file = fs::path(name).filename().string();
  // The program name for %p, read from the running executable's /proc link.
  std::string exe = fs::read_symlink("/proc/self/exe").filename().string();
  ASSERT_EQ(file.rfind("$(touch pwned);r-" + exe + "-%-", 0), 0u) << file;
  EXPECT_EQ(file.size(), ("$(touch pwned);r-" + exe + "-%-").size() + 15 + 4); // YYYYMMDD-HHMMSS.log
  // The $(...) text was never run, so no file named pwned exists.
  EXPECT_FALSE(fs::exists(dir + "pwned"));
  EXPECT_NE(Capture->Text(AV_LOG_ERROR).find("Unknown key 'colour' in FFREPORT\n"), std::string::npos);
  EXPECT_NE(Capture->Text(AV_LOG_INFO).find("Report written to \"" + name + "\"\nLog level: 40\n"),
            std::string::npos);

  // A second call reuses the open file.
  EXPECT_EQ(InitReport(("file=" + dir + "other.log").c_str()), 0);
  EXPECT_EQ(ReportFileName(), name);
  // The second file name is ignored and never created.
  EXPECT_FALSE(fs::exists(dir + "other.log"));

  // With the log worker's callback installed, library lines at or below the report
  // level reach the file (also those the worker's own level drops); the worker keeps
  // its callback.
  Capture.reset();
  // The worker drops verbose lines at error level, yet verbose is within the report's level 40
  // while debug (48) is not.
  FFLogWorker().SetLogLevel(llError);
  ff::av_log(nullptr, AV_LOG_VERBOSE, "kept %d\n", 1);
  ff::av_log(nullptr, AV_LOG_DEBUG, "dropped %d\n", 2);
  CloseReport();
  // After CloseReport this line does not reach the file; the exact comparison below would fail if
  // it did.
  ff::av_log(nullptr, AV_LOG_ERROR, "after close\n");
  std::ifstream in(name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The report starts with its own notice, then the command line.
  EXPECT_EQ(text.rfind(exe + " started on ", 0), 0u) << text;
  size_t head = text.find("Report written to \"" + name + "\"\nLog level: 40\n");
  ASSERT_NE(head, std::string::npos) << text;
  // Cuts off the header, whose start time varies, and compares the rest exactly. The command line
  // uses shell-style quoting, with backslashes before ", $ and ` inside double quotes.
  text.erase(0, text.find("Command line:"));
  EXPECT_EQ(text, "Command line:\n-report -i \"my file.mp4\" -metadata \"t=a\\\"b\\$\\`\" -c:v copy out.mp4 "
                  "\"tab\\x09here\"\nkept 1\n");
}

TEST_F(CmdUtilsTest, ReportTakesEveryCallFromManyThreads) {
  CloseReport();
  FFLogWorker().SetLogFlags(0);
  std::string dir = TestTempDir();
  Capture.reset(); // the worker's callback feeds the report
  // level=32 is AV_LOG_INFO, so all the info calls below are written.
  ASSERT_EQ(InitReport(("file=" + dir + "mt.log:level=32").c_str()), 0);
  std::vector<std::thread> threads;
  // Four threads each log 200 lines, each line in two calls, so fragments from different threads
  // can interleave.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) {
        ff::av_log(nullptr, AV_LOG_INFO, "thread %d ", t);
        ff::av_log(nullptr, AV_LOG_INFO, "line %d\n", i);
      }
    });
  // Parsing goes on meanwhile on this thread.
  for (int i = 0; i < 20; i++) {
    TTestParse p;
    ParseTestCommand(Table, "-ss 1 -i a -c:v copy -b:v 1M o", p);
    EXPECT_EQ(p.Ret, 0);
  }
  for (auto &t : threads)
    t.join();
  CloseReport();
  // Every call is written whole (fragments of different threads may share a line).
  std::ifstream in(dir + "mt.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Counts non-overlapping matches by moving past each one found.
  auto count = [&](const std::string &AWord) {
    int n = 0;
    for (size_t pos = 0; (pos = text.find(AWord, pos)) != std::string::npos; pos += AWord.size())
      n++;
    return n;
  };
  // Each thread's first fragment appears exactly 200 times, and the last line appears 4 times in
  // all, so no call was lost or broken up.
  for (int t = 0; t < 4; t++)
    EXPECT_EQ(count("thread " + std::to_string(t) + " "), 200);
  EXPECT_EQ(count("line 199\n"), 4);
}

TEST_F(CmdUtilsTest, RefusesBadReportSettings) {
  CloseReport();
  std::string dir = TestTempDir();
  struct {
    std::string Env;
    int Ret;
    const char *Message;
  } cases[] = {
      {"level=loud", AVERROR(EINVAL), "Invalid report file level\n"},
      {"level=99999999999", AVERROR(EINVAL), "Invalid report file level\n"},
      {"file=/nonexistent/dir/r.log", AVERROR(ENOENT), "Failed to open report \"/nonexistent/dir/r.log\"\n"},
      {"file=" + std::string(5000, 'x') + "%p", AVERROR(ENOMEM), "Out of memory building report file name\n"},
      {"file=" + dir + "a.log:broken", 0, "Failed to parse FFREPORT environment variable: Invalid argument\n"},
  };
  for (const auto &c : cases) {
    Capture->Clear();
    EXPECT_EQ(InitReport(c.Env.c_str()), c.Ret) << c.Env;
    EXPECT_EQ(Capture->Text(AV_LOG_ERROR), c.Message) << c.Env;
    // Closed after every case, so each case opens its own file instead of reusing the previous
    // one.
    CloseReport();
  }
  // The pairs read before a broken one still apply.
  EXPECT_TRUE(fs::exists(dir + "a.log"));
}

TEST_F(CmdUtilsTest, TextsAndSmallHelpers) {
  struct {
    int Code;
    const char *Text;
  } errors[] = {
      {AVERROR(ENOENT), "No such file or directory"},
      {AVERROR(EINVAL), "Invalid argument"},
      {AVERROR(ECONNRESET), "Connection reset by peer"},
      {-1, "Error number -1 occurred"},
      {AVERROR_EOF, "End of file"},
      {AVERROR_EXIT, "Immediate exit requested"},
      {AVERROR_OPTION_NOT_FOUND, "Option not found"},
      {-100000, "Error number -100000 occurred"},
  };
  // Codes with no known text give 'Error number N occurred'.
  for (const auto &e : errors)
    EXPECT_EQ(ErrorText(e.Code), e.Text) << e.Code;
  // The two-argument form puts a context text and a colon before the error text.
  EXPECT_EQ(ErrorText("Opening", AVERROR(EACCES)), "Opening: Permission denied");

  double v = 0;
  // SI suffixes apply: 1.5K gives 1500.
  EXPECT_EQ(ParseNumber("n", "1.5K", ntDouble, 0, 1e9, v), 0);
  EXPECT_EQ(v, 1500);
  // 7 is above the maximum of 5, and 2.5 is not an integer for ntInt; both give EINVAL.
  EXPECT_EQ(ParseNumber("n", "7", ntInt, 0, 5, v), AVERROR(EINVAL));
  EXPECT_EQ(ParseNumber("n", "2.5", ntInt, 0, 5, v), AVERROR(EINVAL));

  std::vector<int> arr{1, 2};
  // GrowArray only grows, padding with value-initialised zeros; a smaller size leaves the array as
  // it is.
  EXPECT_EQ(GrowArray(arr, 4), 0);
  EXPECT_EQ(arr, (std::vector<int>{1, 2, 0, 0}));
  EXPECT_EQ(GrowArray(arr, 1), 0);
  EXPECT_EQ(arr.size(), 4u);
  Capture->Clear();
  // A request for INT_MAX / sizeof(int) elements is refused with ERANGE and an error message.
  EXPECT_EQ(GrowArray(arr, size_t(INT_MAX) / sizeof(int)), AVERROR(ERANGE));
  EXPECT_EQ(Capture->Text(AV_LOG_ERROR), "Array too big.\n");
  std::vector<std::unique_ptr<TStreamSpecifier>> ptrs;
  // Appends a new default-constructed element, whose index starts at -1, and returns a pointer to
  // it.
  ASSERT_NE(AllocateArrayElement(ptrs), nullptr);
  EXPECT_EQ(ptrs[0]->index, -1);

  int32_t matrix[9];
  struct {
    double Set;
    double Rotation;
  } rotations[] = {{0, 0}, {90, 90}, {-90, 270}, {180, 180}, {-179.99, 180}, {45, 45}, {-45, 315}};
  for (const auto &r : rotations) {
    ff::av_display_rotation_set(matrix, r.Set);
    EXPECT_DOUBLE_EQ(GetRotation(matrix), r.Rotation) << r.Set;
  }
  EXPECT_EQ(GetRotation(nullptr), 0);
  // The warning appears for at least one angle; 45 and 315 are the only results that are not
  // multiples of 90.
  EXPECT_NE(Capture->Text(AV_LOG_WARNING).find("Odd rotation angle.\n"), std::string::npos);

  TAVDict a, b;
  ff::av_dict_set(a.addr(), "x", "1", 0);
  ff::av_dict_set(a.addr(), "Y", "2", 0);
  ff::av_dict_set(b.addr(), "y", "", 0);
  ff::av_dict_set(b.addr(), "x", "", 0);
  // Removes from a every key present in b. Keys compare with case, so 'y' leaves 'Y' in place.
  RemoveAVOptions(a, b.get());
  EXPECT_EQ(DictText(a.get()), "Y=2");
  Capture->Clear();
  // A key left over means nothing consumed it, and the fatal-level message names it. A null
  // dictionary passes.
  EXPECT_EQ(CheckAVOptionsUsed(a.get()), AVERROR_OPTION_NOT_FOUND);
  EXPECT_EQ(Capture->Text(AV_LOG_FATAL), "Option Y not found.\n");
  EXPECT_EQ(CheckAVOptionsUsed(nullptr), 0);

  // Log item names of options contexts.
  struct TOwner : TObject {
    bool Component = false;
    std::string ClassName() const override { return "TCustomFFmpeg"; }
    std::string ComponentName() const override { return "Encoder1"; }
    bool IsComponent() const override { return Component; }
  } owner;
  TDefaultOptions ctx;
  // Without an owner the item name is "NULL". With one it is the class name, and for a component
  // it is class.component.
  EXPECT_STREQ(ctx.av_class->item_name(&ctx), "NULL");
  ctx.Owner = &owner;
  EXPECT_STREQ(ctx.av_class->item_name(&ctx), "TCustomFFmpeg");
  owner.Component = true;
  EXPECT_STREQ(ctx.av_class->item_name(&ctx), "TCustomFFmpeg.Encoder1");
  EXPECT_STREQ(ctx.av_class->class_name, "VarnelObject");

  // With no sws_flags given, the result is bicubic.
  EXPECT_EQ(GetSwsFlags(&ctx), SWS_BICUBIC);
  // A routed sws_flags value decides the flags, and ctx2 shows that a value placed straight into
  // sws_dict is read too.
  ASSERT_EQ(ApplyAVOption(&ctx, "sws_flags", "bilinear+accurate_rnd"), 0);
  EXPECT_EQ(GetSwsFlags(&ctx), SWS_BILINEAR | SWS_ACCURATE_RND);
  TDefaultOptions ctx2;
  ff::av_dict_set(ctx2.def_opts.sws_dict.addr(), "sws_flags", "lanczos", 0);
  EXPECT_EQ(GetSwsFlags(&ctx2), SWS_LANCZOS);

  std::string dir = TestTempDir();
  std::ofstream(dir + "v.txt") << "line1\nline2";
  // The text comes back exactly as written, with no newline added. A missing file gives nullopt.
  EXPECT_EQ(ReadFileToString((dir + "v.txt").c_str()), std::optional<std::string>("line1\nline2"));
  EXPECT_EQ(ReadFileToString((dir + "missing").c_str()), std::nullopt);
}

TEST_F(CmdUtilsTest, CommonHandlersCheckTheirValues) {
  // Library messages about the values go through the report writer too.
  CloseReport();
  ASSERT_EQ(InitReport(("file=" + TestTempDir() + "h.log").c_str()), 0);
  struct {
    TOptionFunc Handler;
    const char *Value;
    int Ret;
    const char *Message; // the whole text logged at error level or more important
  } cases[] = {
      {OptMaxAlloc, "12x", AVERROR(EINVAL), "Invalid max_alloc \"12x\".\n"},
      {OptMaxAlloc, "-5", AVERROR(EINVAL), "Invalid max_alloc \"-5\".\n"},
      {OptMaxAlloc, "2147483647", 0, ""},
      // The library's evaluator explains the value first, then the handler names it.
      {OptCpuFlags, "+nonsense", AVERROR(EINVAL),
       "Undefined constant or missing '(' in 'nonsense'\nUnable to parse option value \"nonsense\"\n"
       "Failed to parse cpu caps with argument +nonsense.\n"},
      {OptCpuCount, "abc", AVERROR(EINVAL),
       "Undefined constant or missing '(' in 'abc'\nUnable to parse option value \"abc\"\n"},
      {OptCpuCount, "-2", AVERROR(ERANGE), "Value -2.000000 for parameter 'count' out of range [-1 - 2.14748e+09]\n"},
      {OptCpuCount, "0", 0, ""},
  };
  // Message is the whole error-level text, so each case must log exactly that and nothing more.
  for (const auto &c : cases) {
    Capture->Clear();
    EXPECT_EQ(c.Handler(nullptr, "opt", c.Value), c.Ret) << c.Value;
    EXPECT_EQ(c.Message, Capture->Text(AV_LOG_ERROR)) << c.Value;
  }
  CloseReport();
}

TEST_F(CmdUtilsTest, MalformedCommandsFailWithAMessage) {
  std::string many;
  // 5000 stored per-stream options come before an unknown one, so the error arrives after a long
  // list has been built.
  for (int i = 0; i < 5000; i++)
    many += " -c:v:" + std::to_string(i) + " copy";
  std::string garbage;
  // Every byte value from 1 to 255. 0 is left out because splitting stops at a NUL.
  for (int i = 1; i < 256; i++)
    garbage += char(i);
  // Other cases: a control byte and a high byte as an option name, a specifier of 10000 letters, a
  // number of 401 digits, a stream index beyond int range, and an unclosed quote.
  const std::string cases[] = {
      many + " -bogus",
      "-i " + garbage,
      "-\x01\xff",
      "-c:" + std::string(10000, 'a') + " x o",
      "-isync 1" + std::string(400, '0') + " -i a o",
      "-frames:99999999999999999999999:a 1 o",
      "-ss \"10",
  };
  for (const auto &c : cases) {
    Capture->Clear();
    TTestParse p;
    ParseTestCommand(Table, c, p);
    // Each command must fail and log at least one error-level message. Only the first 60
    // characters are printed, to keep the output short.
    EXPECT_LT(p.Ret, 0) << c.substr(0, 60);
    EXPECT_NE(Capture->Text(AV_LOG_ERROR), "") << c.substr(0, 60);
  }
}

} // namespace
