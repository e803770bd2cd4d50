// Help topics, the listing and version options, the per-thread capture of help output and
// the process-wide settings handlers.
#include "OptCommon.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "LogCollector.h"
#include "TestSupport.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

class OptCommonTest : public ::testing::Test {
protected:
  // Each test in this fixture begins with EnsureLibAV(), so every case below runs with the
  // libraries the help, listing and settings code reads from.
  void SetUp() override { EnsureLibAV(); }
};

// Applies the global options of ACommand with the common table, as a task would.
int RunCommon(const std::string &ACommand) {
  TCommandArgs args;
  int ret = SplitCommandString(ACommand, args);
  if (ret < 0)
    return ret;
  // The option context and parse context are fresh on each call, so nothing parsed by one command
  // reaches the next through them; process-wide settings such as CPU flags do persist, which is
  // why the settings test resets them afterwards.
  TDefaultOptions ctx;
  TParseContext octx;
  // Only the global options that the split collects are applied afterwards; a negative result from
  // either step is returned unchanged, so a help or listing option surfaces as AVERROR_EXIT here.
  ret = SplitCommandLine(&ctx, octx, args.argc(), args.argv(), CommonOptions, GroupKinds, 3);
  return ret < 0 ? ret : ParseOptionGroup(&ctx, octx.global_opts, CommonOptions);
}

// A plain substring test; an empty APart always counts as contained.
bool Contains(const std::string &AText, const std::string &APart) { return AText.find(APart) != std::string::npos; }

// Every case must end the parse with AVERROR_EXIT and log exactly one entry; each expected piece
// is matched as a substring, so the order between pieces of one case is not checked, and an
// unknown topic such as 'bogus' still prints the usage within that same entry.
TEST_F(OptCommonTest, HelpTopicsAndListingsAreOneEntryEndingTheParse) {
  struct {
    const char *Cmd;
    std::vector<const char *> Lines; // each must occur in the entry
  } cases[] = {
      {"-h",
       {"Telvane - Corvanex\nusage: RORoderuz.AddTask([options] [[infile options] -i infile]... {[outfile options] "
        "outfile}...)\n\nGetting help:\n    -h      -- print basic options\n",
        "Print help / information / capabilities:\n-h <topic>          show help\n",
        "-muxers             show available muxers\n"}},
      {"-h long", {"Advanced information / capabilities:\n-?"}},
      {"-h full", {"AVCodecContext AVOptions:", "AVFormatContext AVOptions:", "SWResampler AVOptions:"}},
      {"-h bogus", {"Unknown help option 'bogus'.", "usage: RORoderuz.AddTask("}},
      {"-h encoder=mpeg4",
       {"Encoder mpeg4 [MPEG-4 part 2]:\n    General capabilities: delay threads\n    Threading capabilities: "
        "slice\n    Supported pixel formats: yuv420p\nMPEG4 encoder AVOptions:\n"}},
      {"-h encoder=libx264", {"Encoder libx264 [libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10]:\n",
                               "Supported pixel formats:", "libx264 AVOptions:\n"}},
      {"-h decoder=nosuch", {"Codec 'nosuch' is not recognized by FFmpeg."}},
      {"-h encoder=vp6",
       {"Codec 'vp6' is known to FFmpeg, but no encoders for it are available. FFmpeg might need to be recompiled "
        "with additional external libraries."}},
      {"-h encoder=", {"No codec name specified."}},
      {"-h decoder=pcm_s16le",
       {"Decoder pcm_s16le [PCM signed 16-bit little-endian]:\n    General capabilities: dr1 paramchange\n"
        "    Threading capabilities: none\n    Supported sample formats: s16"}},
      {"-h demuxer=matroska",
       {"Demuxer matroska,webm [Matroska / WebM]:\n    Common extensions: mkv,mk3d,mka,mks,webm."}},
      {"-h demuxer=nosuch", {"Unknown format 'nosuch'."}},
      {"-h muxer=mp4",
       {"Muxer mp4 [MP4 (MPEG-4 Part 14)]:\n    Common extensions: mp4.\n    Mime type: video/mp4.\n",
        "    Default audio codec: aac.\n", " muxer AVOptions:\n  -brand "}},
      {"-h muxer", {"No muxer name specified."}},
      {"-h protocol=file", {"file AVOptions:"}},
      {"-h protocol=nosuch", {"Unknown protocol 'nosuch'."}},
      {"-h filter=null",
       {"Filter null\n  Pass the source unchanged to the output.\n    Inputs:\n"
        "       #0: default (video)\n    Outputs:\n       #0: default (video)"}},
      {"-h filter=anullsrc", {"    Inputs:\n        none (source filter)\n"}},
      {"-h filter=amix", {"    Inputs:\n        dynamic (depending on the options)\n"}},
      {"-h filter=overlay", {"This filter has support for timeline through the 'enable' option."}},
      {"-h filter=nosuch", {"Unknown filter 'nosuch'."}},
      {"-h bsf=h264_mp4toannexb", {"Bit stream filter h264_mp4toannexb\n    Supported codecs: h264"}},
      {"-h bsf=nosuch", {"Unknown bit stream filter 'nosuch'."}},
      {"-sources",
       {"Device name is not provided.\nYou can pass devicename[,opt1=val1[,opt2=val2...]] as an argument."}},
      {"-sinks \"\"", {"Device name is not provided.\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Cmd);
    // A new collector for each case, so entries logged by earlier cases are not counted.
    TLogCollector log;
    EXPECT_EQ(AVERROR_EXIT, RunCommon(c.Cmd));
    std::vector<std::string> entries = log.Entries();
    // ASSERT leaves the whole test at the first case that logs no entry or several, so the cases
    // after it go unchecked in that run.
    ASSERT_EQ(1u, entries.size()) << log.Text();
    for (const char *line : c.Lines)
      EXPECT_TRUE(Contains(entries[0], line)) << "missing:\n" << line << "\nin:\n" << entries[0].substr(0, 3000);
  }
}

// Each listing option logs its listing, and -version the version text, as one entry and
// ends the parse.
TEST_F(OptCommonTest, ListingOptionsLogTheirListingAsOneEntry) {
  // Each option is paired with the listing kind that BuildListing renders, so the test checks that
  // the option logs that same text as one joined entry, not what the listing contains.
  const std::pair<const char *, TListingKind> listings[] = {
      {"-formats", lkFormats},       {"-muxers", lkMuxers},         {"-demuxers", lkDemuxers},
      {"-devices", lkDevices},       {"-codecs", lkCodecs},         {"-decoders", lkDecoders},
      {"-encoders", lkEncoders},     {"-bsfs", lkBSFs},             {"-protocols", lkProtocols},
      {"-filters", lkFilters},       {"-pix_fmts", lkPixFmts},      {"-layouts", lkLayouts},
      {"-sample_fmts", lkSampleFmts}, {"-dispositions", lkDispositions}, {"-colors", lkColors},
  };
  for (const auto &[cmd, kind] : listings) {
    SCOPED_TRACE(cmd);
    TLogCollector log;
    EXPECT_EQ(AVERROR_EXIT, RunCommon(cmd));
    std::vector<std::string> expected;
    BuildListing(kind, expected);
    // Comparing whole vectors also requires that nothing else was logged during the call.
    EXPECT_EQ(std::vector<std::string>{JoinLines(expected)}, log.Entries());
  }
  TLogCollector log;
  EXPECT_EQ(AVERROR_EXIT, RunCommon("-version"));
  std::vector<std::string> expected;
  // The version option is expected to log the text BuildVersionText produces for vtCopyright.
  BuildVersionText(expected, vtCopyright);
  EXPECT_EQ(std::vector<std::string>{JoinLines(expected)}, log.Entries());
}

TEST_F(OptCommonTest, HelpSectionsSelectByFlags) {
  // Every definition is a string option with offset 0 and no canonical name; only the flags, the
  // help text and the argument name vary, and these alone drive which section an option is listed
  // under and how it is printed.
  auto def = [](const char *AName, uint32_t AFlags, const char *AHelp, const char *AArg) {
    return TOptionDef{AName, OPT_TYPE_STRING, AFlags, {.off = 0}, AHelp, AArg, {.name_canon = nullptr}};
  };
  // The table is closed by a value-initialised TOptionDef, which the help walker takes as the end.
  const TOptionDef table[] = {
      def("info", OPT_EXIT_AFTER, "an info", nullptr),
      def("glob", 0, "a global", "n"),
      def("gadv", OPT_ADVANCED, "an advanced global", nullptr),
      def("io", OPT_PER_FILE | OPT_INPUT_FILE | OPT_OUTPUT_FILE | OPT_IN_CONTEXT, "both ways", "v"),
      def("in", OPT_PER_FILE | OPT_INPUT_FILE | OPT_IN_CONTEXT, "input only", nullptr),
      def("out", OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER, "output only", "m"),
      def("vid", OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_FOR_VIDEO | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM,
          "a video one", "size"),
      def("aadv", OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_FOR_AUDIO | OPT_ADVANCED | OPT_IN_CONTEXT, "audio, advanced",
          nullptr),
      def("dat", OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_FOR_DATA | OPT_IN_CONTEXT, "data", nullptr),
      // 106 characters: with its argument the text is cut to 127.
      def("a_very_long_option_name_that_goes_on_and_on_and_on_and_on_and_on_and_on_and_on_and_on_and_on_and_on_and_on",
          0, "long", "and_a_long_argument_name"),
      TOptionDef{},
  };
  {
    TLogCollector log;
    // With no topic, the basic help is shown: OPT_EXIT_AFTER options under "Print help", flag-less
    // options as global, and per-file options split by their input and output flags; names are
    // padded to column 20, so "-info" gets 15 blanks, while longer text such as
    // "-vid[:<stream_spec>] <size>" is followed by two blanks instead.
    ShowHelpDefault(table, nullptr);
    std::vector<std::string> e = log.Entries();
    ASSERT_EQ(1u, e.size());
    // OPT_WITH_SPECIFIER alone adds "[:<spec>]" (as for -out), while together with OPT_PER_STREAM
    // it adds "[:<stream_spec>]" (as for -vid).
    EXPECT_TRUE(Contains(e[0], "Print help / information / capabilities:\n"
                               "-info               an info\n\n"
                               "Global options (affect whole program instead of just one file):\n"
                               "-glob <n>           a global\n"
                               "-a_very_long_option_name_that_goes_on_and_on_and_on_and_on_and_on_and_on_and_on_and_"
                               "on_and_on_and_on_and_on <and_a_long_argument  long\n\n"
                               "Per-file options (input and output):\n"
                               "-io <v>             both ways\n\n"
                               "Per-file options (input-only):\n"
                               "-in                 input only\n\n"
                               "Per-file options (output-only):\n"
                               "-out[:<spec>] <m>   output only\n\n"
                               // no per-stream option without a type flag: no header, the empty line stays
                               "\n"
                               "Video options:\n"
                               "-vid[:<stream_spec>] <size>  a video one"))
        << e[0];
    // Basic help leaves out every advanced section, the data stream section and the advanced audio
    // option.
    EXPECT_FALSE(Contains(e[0], "Advanced")) << e[0];
    EXPECT_FALSE(Contains(e[0], "Data stream options:")) << e[0];
    EXPECT_FALSE(Contains(e[0], "-aadv")) << e[0];
  }
  TLogCollector log;
  // The "long" topic adds the advanced global and advanced per-type sections, and the data stream
  // section.
  ShowHelpDefault(table, "long");
  std::vector<std::string> e = log.Entries();
  ASSERT_EQ(1u, e.size());
  EXPECT_TRUE(Contains(e[0], "Advanced global options:\n-gadv               an advanced global\n")) << e[0];
  EXPECT_TRUE(Contains(e[0], "Advanced Audio options:\n-aadv               audio, advanced\n")) << e[0];
  EXPECT_TRUE(Contains(e[0], "Data stream options:\n-dat                data")) << e[0];
}

// Help output of one thread never takes in the lines that other threads log meanwhile,
// and those lines still reach the log as entries of their own.
TEST_F(OptCommonTest, HelpCaptureIsPerThread) {
  TLogCollector log;
  // Cleared by the main thread once help has been shown, letting the other thread finish.
  std::atomic<bool> helping{true};
  std::atomic<int> logged{0};
  // Paced and bounded, so that the worker's ring never drops a line.
  std::thread other([&] {
    // The other thread keeps logging while help runs and until it has logged at least 20 lines, so
    // lines exist even if help finishes first; 500 bounds the loop.
    while ((helping.load() || logged.load() < 20) && logged.load() < 500) {
      ff::av_log(nullptr, AV_LOG_INFO, "other thread line %d\n", logged.load());
      // The count is raised only after the line has been logged, so it equals the number of lines
      // sent to the log.
      logged++;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Full help is long enough that the other thread logs while it is being produced.
  ShowHelpDefault(CommonOptions, "full");
  helping = false;
  other.join();
  // Logged by the main thread after help has returned; it must arrive as the last entry of its
  // own, so no capture is left open.
  ff::av_log(nullptr, AV_LOG_INFO, "after help\n");
  std::vector<std::string> entries = log.Entries();
  size_t helpEntries = 0, otherEntries = 0;
  for (const std::string &e : entries) {
    if (Contains(e, "Getting help:")) {
      helpEntries++;
      EXPECT_FALSE(Contains(e, "other thread line")) << "captured a line of another thread";
      EXPECT_TRUE(Contains(e, "AVCodecContext AVOptions:"));
    } else if (Contains(e, "other thread line")) {
      otherEntries++;
    }
  }
  EXPECT_EQ(1u, helpEntries);
  // Each line from the other thread is expected as its own entry, none lost and none merged into
  // the help.
  EXPECT_EQ(size_t(logged.load()), otherEntries);
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(Contains(entries.back(), "after help")); // the capture ended with the help
}

#if defined(__x86_64__)
// Two tasks adding CPU flags at the same time both get their flag: the read-modify-write
// of the process-wide flags is not interleaved.
TEST_F(OptCommonTest, ProcessWideSettingsAreSerialised) {
  for (int round = 0; round < 500; round++) {
    // Flags are cleared at the start of each round, so both bits can only come from this round's
    // two calls.
    ff::av_force_cpu_flags(0);
    std::atomic<int> ready{0};
    auto add = [&](const char *AFlag) {
      // Each thread announces itself and busy-waits for the other, so the two read-modify-write
      // calls overlap as closely as possible.
      ready++;
      while (ready.load() < 2) // start both at the same moment
        ;
      EXPECT_EQ(0, OptCpuFlagsShared(nullptr, "cpuflags", AFlag));
    };
    std::thread a(add, "+mmx"), b(add, "+sse");
    a.join();
    b.join();
    int flags = ff::av_get_cpu_flags();
    // If one update overwrote the other, one of the two bits would be missing.
    ASSERT_TRUE((flags & AV_CPU_FLAG_MMX) && (flags & AV_CPU_FLAG_SSE)) << "round " << round << " flags " << flags;
  }
  // -1 ends the forcing of flags, so later tests see the detected CPU flags.
  ff::av_force_cpu_flags(-1);
  TLogCollector log;
  // A value with trailing letters and an unknown flag name are both refused with EINVAL, and each
  // logs its own message, checked below.
  EXPECT_EQ(AVERROR(EINVAL), RunCommon("-max_alloc 12x"));
  EXPECT_EQ(AVERROR(EINVAL), RunCommon("-cpuflags nonsense"));
  EXPECT_EQ(0, RunCommon("-cpucount 2 -max_alloc 2147483647"));
  std::string text = log.Text();
  EXPECT_TRUE(Contains(text, "Invalid max_alloc \"12x\".")) << text;
  EXPECT_TRUE(Contains(text, "Failed to parse cpu caps with argument nonsense.")) << text;
  // Undoes the CPU count and allocation limit that the valid command applied process-wide, so
  // later tests run with the usual settings.
  ff::av_cpu_force_count(0);
  ff::av_max_alloc(INT_MAX);
}
#endif

} // namespace
