// Engine option table, options contexts, the top-level parse and the option handlers.
// A fake task records every options context at the point where its file would be
// opened; inputs are small in-memory format contexts described by their names.
#include "FFmpegOpt.h"
#include "AVFormatStubs.h"
#include "CmdTestSupport.h"
#include "LogCollector.h"
#include "TestSupport.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

namespace {

// Deleter for TFormatPtr. It frees format contexts that the tests build in memory through
// ff::avformat_free_context, which also releases the streams added to them.
struct TFormatFree {
  void operator()(AVFormatContext *ACtx) const { ff::avformat_free_context(ACtx); }
};
using TFormatPtr = std::unique_ptr<AVFormatContext, TFormatFree>;

// Renders a plain option field as text, reading AValue as the C++ type its option type implies:
// bool and int as int32_t, int64 and time as int64_t, float and double through "%g". Any other
// type gives "?", so Describe sees two such fields as equal and never lists them. For example, a
// float holding 0.7f prints as "0.7".
std::string ValueText(TOptionType AType, const void *AValue) {
  switch (AType) {
  case OPT_TYPE_STRING:
    return *static_cast<const std::string *>(AValue);
  case OPT_TYPE_BOOL:
  case OPT_TYPE_INT:
    return std::to_string(*static_cast<const int32_t *>(AValue));
  case OPT_TYPE_INT64:
  case OPT_TYPE_TIME:
    return std::to_string(*static_cast<const int64_t *>(AValue));
  case OPT_TYPE_FLOAT:
    return FormatText("%g", double(*static_cast<const float *>(AValue)));
  case OPT_TYPE_DOUBLE:
    return FormatText("%g", *static_cast<const double *>(AValue));
  default:
    return "?";
  }
}

// Renders one entry of a per-stream list. The type comes from the list, not the entry. Any type
// other than string, int or int64 falls to the default branch, which reads the float member for
// OPT_TYPE_FLOAT and the double member otherwise.
std::string SpecValueText(const TSpecifierOptList &AList, const TSpecifierOpt &AOpt) {
  switch (AList.type_) {
  case OPT_TYPE_STRING:
    return AOpt.str;
  case OPT_TYPE_INT:
    return std::to_string(AOpt.u.i);
  case OPT_TYPE_INT64:
    return std::to_string(AOpt.u.i64);
  default:
    return FormatText("%g", AList.type_ == OPT_TYPE_FLOAT ? double(AOpt.u.f) : AOpt.u.dbl);
  }
}

// Every value of AO that differs from a fresh context, named by the table: "name=value"
// (lists: "name:spec=value" per entry), then the maps, attachments, stream ids and the
// group's pass-through dictionaries.
std::string Describe(TOptionsContext &AO) {
  // A fresh context of the same task holds the defaults that non-string, non-list fields are
  // compared against.
  TOptionsContext fresh(*AO.task);
  std::vector<std::string> parts;
  // Holds the offsets already reported, so an option and its aliases that write the same field are
  // listed only once.
  std::set<size_t> seen;
  const TOptionDef *table = AO.task->OptionDef();
  // Picks the name to print for a field: the first non-alias entry at that offset, otherwise the
  // first alias. This is why "-vcodec b" shows up as "codec:v=b".
  auto pick = [&](size_t AOff) {
    const TOptionDef *first = nullptr;
    for (const TOptionDef *po = table; po->name; po++)
      if ((po->flags & OPT_IN_CONTEXT) && po->u.off == AOff) {
        if (!(po->flags & OPT_IS_ALIAS))
          return po;
        if (!first)
          first = po;
      }
    return first;
  };
  // Walks the whole table once. Only context fields count, because global options store into the
  // task, not into AO.
  for (const TOptionDef *po = table; po->name; po++) {
    if (!(po->flags & OPT_IN_CONTEXT) || !seen.insert(po->u.off).second)
      continue;
    const TOptionDef *named = pick(po->u.off);
    // A field's address is the context's address plus the entry's offset. The same offset into
    // fresh gives that field's default.
    const char *p = reinterpret_cast<const char *>(&AO) + po->u.off;
    const char *d = reinterpret_cast<const char *>(&fresh) + po->u.off;
    // Lists print every entry in insertion order, defaults included. An entry with an empty
    // specifier prints as plain "name=value".
    if (po->flags & OPT_WITH_SPECIFIER) {
      const auto &list = *reinterpret_cast<const TSpecifierOptList *>(p);
      for (const TSpecifierOpt &so : list.opt)
        parts.push_back(std::string(named->name) + (so.specifier.empty() ? "" : ":" + so.specifier) + "=" +
                        SpecValueText(list, so));
    } else if (po->type_ == OPT_TYPE_STRING) {
      // Optional strings are printed whenever they are set, even if the text equals a default.
      const auto &s = *reinterpret_cast<const TOptString *>(p);
      if (s)
        parts.push_back(std::string(named->name) + "=" + *s);
    } else {
      // Other fields print only when their text differs from the fresh default. For example,
      // -noaccurate_seek sets 0 against the default 1 and yields "accurate_seek=0", while a value
      // set back to its default is not shown.
      std::string v = ValueText(po->type_, p);
      if (v != ValueText(po->type_, d))
        parts.push_back(std::string(named->name) + "=" + v);
    }
  }
  // All maps go into one "map=" part. A filter output shows as its label in brackets, otherwise as
  // "file:stream". "/viewT.V" is added when a view specifier is set, and a trailing "-" marks a
  // disabled map, as in "0:0 0:1 0:2-".
  if (!AO.stream_maps.empty()) {
    std::string maps = "map=";
    for (const TStreamMap &m : AO.stream_maps) {
      maps += m.linklabel ? "[" + *m.linklabel + "]" : FormatText("%d:%d", m.file_index, m.stream_index);
      if (m.vs.type != VIEW_SPECIFIER_TYPE_NONE)
        maps += FormatText("/view%d.%u", int(m.vs.type), m.vs.val);
      maps += m.disabled ? "- " : " ";
    }
    // Removes the space left after the last map.
    maps.pop_back();
    parts.push_back(maps);
  }
  for (const std::string &a : AO.attachments)
    parts.push_back("attach=" + a);
  // Dictionaries print through DictText inside braces. The group's codec and format dictionaries
  // print only when a group is attached (AO.g non-null).
  if (!AO.streamid.empty())
    parts.push_back("streamid{" + DictText(AO.streamid.get()) + "}");
  if (AO.g && !AO.g->codec_opts.empty())
    parts.push_back("codec{" + DictText(AO.g->codec_opts.get()) + "}");
  if (AO.g && !AO.g->format_opts.empty())
    parts.push_back("format{" + DictText(AO.g->format_opts.get()) + "}");
  // Parts are joined with single spaces. An unchanged context gives "", which is why expected
  // events read "in a.in: " with a trailing space.
  std::string s;
  for (const std::string &p : parts)
    s += (s.empty() ? "" : " ") + p;
  return s;
}

// A task whose stages record what they receive. An input named like "v25+a+s.in" gets
// a video stream with time base 1/25, an audio and a subtitle stream ("v30" is
// 1001/30000, "d" a data stream); -vn/-an/-sn/-dn disable the streams of that type.
class TFakeTask : public TEngineOptions {
public:
  // One text per call the engine made into the task, in call order.
  std::vector<std::string> Events;
  // When nonzero, OpenInputFile still records its event but then returns this code without adding
  // an input, so InputFileCount stays unchanged.
  int FailInputOpen = 0;

  // Builds an input from the part of the filename before the first '.', split on '+'. Each token's
  // first character picks the stream type, and the context's -vn/-an/-sn/-dn flags decide the
  // disabled marks. For example, "v25+a.in" gives tokens "v25" and "a": stream 0 is video with
  // time base 1/25, stream 1 is audio with 1/48000.
  int OpenInputFile(TOptionsContext &o, const char *AFilename) override {
    Events.push_back(std::string("in ") + AFilename + ": " + Describe(o));
    if (FailInputOpen)
      return FailInputOpen;
    TFormatPtr ic(ff::avformat_alloc_context());
    ic->url = ff::av_strdup(AFilename);
    std::vector<bool> disabled;
    std::string name = AFilename;
    // Cutting at the first '.' means "a.in" becomes "a", a single audio stream. A name starting
    // with '.' leaves an empty string and an input with no streams.
    name = name.substr(0, name.find('.'));
    // pos moves past each '+', or to the end after the last token.
    for (size_t pos = 0; pos < name.size();) {
      size_t end = name.find('+', pos);
      std::string tok = name.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? name.size() : end + 1;
      AVStream *st = ff::avformat_new_stream(ic.get(), nullptr);
      bool off = false;
      // An empty token, as in "a++v", reads the string's terminating '\0' and so falls to the
      // default data case.
      switch (tok[0]) {
      case 'v':
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        // Only the exact token "v30" gets 1001/30000. Every other video token, "v25" or plain "v",
        // gets 1/25. The target tests rely on this to infer NTSC or PAL.
        st->time_base = tok == "v30" ? AVRational{1001, 30000} : AVRational{1, 25};
        off = o.video_disable;
        break;
      case 'a':
        st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        st->time_base = {1, 48000};
        off = o.audio_disable;
        break;
      case 's':
        st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
        off = o.subtitle_disable;
        break;
      // Any other leading letter, such as "d", makes a data stream.
      default:
        st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
        off = o.data_disable;
      }
      disabled.push_back(off);
    }
    // FInputs and FDisabled grow together, one element per opened input. InputFileContext and
    // InputStreamUserDisabled index both by the same file number.
    FInputs.push_back(std::move(ic));
    FDisabled.push_back(disabled);
    return 0;
  }
  int OpenOutputFile(TOptionsContext &o, const char *AFilename) override {
    Events.push_back(std::string("out ") + AFilename + ": " + Describe(o));
    return 0;
  }
  int CreateLoopbackDecoder(TOptionsContext &o, const char *AArg) override {
    Events.push_back(std::string("dec ") + AArg + ": " + Describe(o));
    return 0;
  }
  // The three finishing stages only record their names. Every successful parse in these tests ends
  // with "bind | correct | sync" in that order.
  int BindFilterGraphs() override {
    Events.push_back("bind");
    return 0;
  }
  void CorrectInputStartTimes() override { Events.push_back("correct"); }
  int ApplySyncOffsets() override {
    Events.push_back("sync");
    return 0;
  }
  int InputFileCount() const override { return int(FInputs.size()); }
  // operator[] does no range check, so callers must pass the index of an opened input and, in
  // InputStreamUserDisabled, one of that input's streams.
  AVFormatContext *InputFileContext(int AFile) const override { return FInputs[size_t(AFile)].get(); }
  bool InputStreamUserDisabled(int AFile, int AStream) const override {
    return FDisabled[size_t(AFile)][size_t(AStream)];
  }
  int CreateFilterGraph(const std::string &AGraphDesc) override {
    Events.push_back("graph " + AGraphDesc);
    return 0;
  }
  int InitHWDevice(const char *AArg) override {
    Events.push_back(std::string("hw ") + AArg);
    return 0;
  }
  int InitQSVDevice(const char *AArg) override {
    Events.push_back(std::string("qsv ") + AArg);
    return 0;
  }
  int SetFilterHWDevice(const char *AArg) override {
    Events.push_back(std::string("filter_hw ") + AArg);
    return 0;
  }
  int SetSdpFile(const char *AFilename) override {
    Events.push_back(std::string("sdp ") + AFilename);
    return 0;
  }
  // Accepts only 8, 15, 16, 24 or 32. Any other value throws, and the tests expect the parse to
  // return AVERROR(EINVAL) with this message logged.
  void SetVideoHookBitsPixel(int AValue) override {
    if (AValue != 8 && AValue != 15 && AValue != 16 && AValue != 24 && AValue != 32)
      throw std::runtime_error(FormatText("Invalid bits per pixel: %d", AValue));
    Events.push_back(FormatText("bpp %d", AValue));
  }

  // The parse of one command text; the events joined by " | ".
  int Parse(const std::string &ACommand) {
    // Splits the command text into argc/argv first. A split error is returned before the engine
    // runs, so no events are recorded.
    TCommandArgs args;
    int ret = SplitCommandString(ACommand, args);
    return ret < 0 ? ret : ParseEngineCommandLine(*this, args.argc(), args.argv());
  }
  // Joins the events with " | ". With no events the result is "".
  std::string EventText() const {
    std::string s;
    for (const std::string &e : Events)
      s += (s.empty() ? "" : " | ") + e;
    return s;
  }

private:
  // Owns the input contexts for the life of the task.
  std::vector<TFormatPtr> FInputs;
  std::vector<std::vector<bool>> FDisabled;
};

class FFmpegOptTest : public ::testing::Test {
protected:
  // Makes sure the libraries are ready before each test in this fixture and in PresetTest.
  void SetUp() override { EnsureLibAV(); }
};

TEST_F(FFmpegOptTest, TableHasEveryOptionWithConsistentAliases) {
  TFakeTask task;
  const TOptionDef *table = task.OptionDef();
  std::map<std::string, const TOptionDef *> byName;
  // Counts entries up to the terminating entry with a null name.
  int n = 0;
  for (const TOptionDef *po = table; po->name; po++, n++)
    EXPECT_TRUE(byName.emplace(po->name, po).second) << "duplicate " << po->name;
  // The table holds 184 entries. Adding or removing an option changes this count.
  EXPECT_EQ(184, n);
  EXPECT_NO_THROW(CheckOptions(table));
  for (const auto &[name, po] : byName) {
    if (po->flags & OPT_IS_ALIAS) {
      // Every alias must name a canonical option that exists in the same table.
      ASSERT_TRUE(byName.count(po->u1.name_canon)) << name;
      const TOptionDef *canon = byName[po->u1.name_canon];
      // An alias that stores a value stores it in its canonical option's list.
      if ((po->flags & OPT_IN_CONTEXT) && (canon->flags & OPT_IN_CONTEXT)) {
        EXPECT_EQ(canon->u.off, po->u.off) << name;
      }
    }
    if (po->flags & OPT_HAS_ALIASES) {
      // The list of alternative names ends at a null pointer.
      for (const char *const *alt = po->u1.names_alt; *alt; alt++)
        EXPECT_TRUE(byName.count(*alt)) << name << " -> " << *alt;
    }
    // Global values live in this task object.
    if (po->type_ != OPT_TYPE_FUNC && !(po->flags & OPT_IN_CONTEXT)) {
      // Global options store through dst_ptr. The pointer must fall inside this task's object,
      // between &task and &task + 1.
      auto *p = static_cast<const char *>(po->u.dst_ptr);
      EXPECT_TRUE(p >= reinterpret_cast<const char *>(&task) && p < reinterpret_cast<const char *>(&task + 1)) << name;
    }
  }
  // The first entry whose name is a prefix up to ':' wins, so order matters.
  EXPECT_STREQ("c", FindOptionDef(table, "c:v")->name);
  EXPECT_STREQ("codec", FindOptionDef(table, "codec:a:1")->name);
  EXPECT_STREQ("q", FindOptionDef(table, "q:v")->name);
  EXPECT_STREQ("qscale", FindOptionDef(table, "qscale:a")->name);
  EXPECT_STREQ("-help", FindOptionDef(table, "-help")->name);
  // Two tasks never share global values.
  TFakeTask other;
  // Each task builds its own table pointing at its own fields, so "y" resolves to a different
  // address in each.
  EXPECT_NE(FindOptionDef(table, "y")->u.dst_ptr, FindOptionDef(other.OptionDef(), "y")->u.dst_ptr);
}

// The engine's parse checks the task's table before it reads anything: a broken entry
// stops it with an assertion, and no file is opened.
TEST_F(FFmpegOptTest, ParseChecksTheTable) {
  TFakeTask task;
  // The const_cast changes only this task's table, because each task owns its own table (see
  // above).
  auto *y = const_cast<TOptionDef *>(FindOptionDef(task.OptionDef(), "y"));
  y->flags |= OPT_TAKES_ARG; // only handler options may carry it
  // The table check reports a broken entry by throwing std::logic_error, which Parse passes on
  // instead of returning a code.
  EXPECT_THROW(task.Parse("-y -i a.in out.mkv"), std::logic_error);
  // Even "-i a.in" records nothing, since the check runs before any argument is read.
  EXPECT_EQ("", task.EventText());
}

// The flags, argument names and help texts of the whole table, as -h long shows them
// (tests/data/help-long.txt holds the expected text).
TEST_F(FFmpegOptTest, HelpLongShowsTheWholeTable) {
  // Opened in binary mode so line endings are compared byte for byte.
  std::ifstream file(std::string(TELVANE_TEST_DATA) + "help-long.txt", std::ios::binary);
  ASSERT_TRUE(file) << "tests/data/help-long.txt";
  std::string expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  TFakeTask task;
  TLogCollector log;
  // Help output ends the parse with AVERROR_EXIT, not with success.
  EXPECT_EQ(AVERROR_EXIT, task.Parse("-h long"));
  std::vector<std::string> entries = log.Entries();
  ASSERT_EQ(1u, entries.size()) << log.Text();
  // The whole help text is a single log entry. The expected file has a final newline that the
  // entry lacks.
  EXPECT_EQ(expected, entries[0] + "\n");
}

// The flags of every engine option are what they were when the table wrote them as
// numbers (tests/data/option-flags.txt: the option's name and its flags in hexadecimal).
TEST_F(FFmpegOptTest, FlagsOfTheTableKeepTheirRecordedValues) {
  // Each row holds an option name followed by its flags in hexadecimal.
  std::ifstream file(std::string(TELVANE_TEST_DATA) + "option-flags.txt");
  ASSERT_TRUE(file) << "tests/data/option-flags.txt";
  TFakeTask task;
  std::string name, flags;
  int rows = 0;
  while (file >> name >> flags) {
    rows++;
    const TOptionDef *po = task.OptionDef();
    // Finds the entry by exact name, so an unknown name reaches the null terminator and fails the
    // assertion below.
    while (po->name && name != po->name)
      po++;
    ASSERT_TRUE(po->name) << name;
    // Reads the flags in base 16 and compares them with the table entry's flags.
    EXPECT_EQ(std::stoul(flags, nullptr, 16), po->flags) << name;
  }
  // The file lists 156 options, fewer than the table's 184 entries, and all 156 rows must be read.
  EXPECT_EQ(156, rows);
}

TEST_F(FFmpegOptTest, DefaultsOfContextAndTask) {
  TFakeTask task;
  TOptionsContext o(task);
  // Time values are in microseconds. Unset start times use AV_NOPTS_VALUE, and the limits use
  // INT64_MAX as "no limit".
  EXPECT_EQ(AV_NOPTS_VALUE, o.start_time);
  EXPECT_EQ(AV_NOPTS_VALUE, o.start_time_eof);
  EXPECT_EQ(INT64_MAX, o.recording_time);
  EXPECT_EQ(INT64_MAX, o.stop_time);
  EXPECT_EQ(INT64_MAX, o.limit_filesize);
  EXPECT_EQ(INT_MAX, o.chapters_input_file);
  EXPECT_FLOAT_EQ(0.7f, o.mux_max_delay);
  EXPECT_EQ(1, o.accurate_seek);
  EXPECT_EQ(0, o.thread_queue_size);
  EXPECT_EQ(-1, o.input_sync_ref);
  EXPECT_EQ(1, o.find_stream_info);
  EXPECT_FLOAT_EQ(10.0f, o.shortest_buf_duration);
  // def carries the AVClass used for logging, and its Owner points back at the task that made the
  // context.
  EXPECT_STREQ("VarnelObject", o.def.av_class->class_name);
  EXPECT_EQ(&task, o.def.Owner);
  EXPECT_EQ(static_cast<void *>(&o), static_cast<void *>(&o.def)); // the context is a log context

  EXPECT_EQ(VSYNC_AUTO, task.Fvideo_sync_method);
  EXPECT_FLOAT_EQ(10.0f, task.Fdts_delta_threshold);
  EXPECT_FLOAT_EQ(108000.0f, task.Fdts_error_threshold);
  EXPECT_EQ(-1, task.Fcopy_tb);
  EXPECT_EQ(-1, task.Fprint_stats);
  EXPECT_FLOAT_EQ(2.0f / 3, task.Fmax_error_rate);
  EXPECT_EQ(2, task.Fvstats_version);
  EXPECT_EQ(1, task.Fauto_conversion_filters);
  EXPECT_EQ(500000, task.Fstats_period);
  // The filter thread count is an optional string that stays empty until -filter_threads sets it.
  EXPECT_FALSE(task.Ffilter_nbthreads);
}

// AMessage, when given, occurs in the collected log.
void ExpectLogged(TLogCollector &ALog, const std::string &AMessage) {
  // Searches the whole collected log for AMessage as a substring, so a message may be part of a
  // longer line.
  std::string text = ALog.Text();
  EXPECT_NE(std::string::npos, text.find(AMessage)) << "missing: " << AMessage << "\nin:\n" << text;
}

struct TParseCase {
  const char *Cmd;
  int Ret;
  // Compared exactly, including the trailing space of an empty context description.
  const char *Events;  // the fake task's events joined by " | "
  const char *Message; // expected in the log, or null
};

// Each case gets a fresh task and a fresh log, so neither events nor messages carry over between
// cases.
void RunCases(const std::vector<TParseCase> &ACases) {
  for (const TParseCase &c : ACases) {
    SCOPED_TRACE(c.Cmd);
    // Collects messages down to verbose level, so "Assuming ..." and similar notes can be matched.
    TLogCollector log(llVerbose);
    TFakeTask task;
    EXPECT_EQ(c.Ret, task.Parse(c.Cmd)) << log.Text();
    EXPECT_EQ(c.Events, task.EventText());
    if (c.Message)
      ExpectLogged(log, c.Message);
  }
}

TEST_F(FFmpegOptTest, GroupsReachTheirFilesInOrder) {
  // In the first case, -ss before -i goes to the input, converted to microseconds (10 gives
  // 10000000), and -t 5 goes to the output as 5000000. The second -f replaces the first. Describe
  // lists fields in table order, so f comes before t.
  RunCases({
      {"-ss 10 -i a.in -t 5 -f mp4 -f matroska out.mkv", 0,
       "in a.in: ss=10000000 | out out.mkv: f=matroska t=5000000 | bind | correct | sync", nullptr},
      // Per-stream values keep their order and specifiers; aliases share one list.
      {"-codec:v a -vcodec b -c:v c -c:v:0 copy o.mkv", 0,
       "out o.mkv: codec:v=a codec:v=b codec:v=c codec:v:0=copy | bind | correct | sync", nullptr},
      {"-ch_layout stereo -channel_layout:a:1 mono -ac 2 -ar:a 44100 o.wav", 0,
       "out o.wav: ar:a=44100 ac=2 channel_layout=stereo channel_layout:a:1=mono | bind | correct | sync", nullptr},
      // A file option after -i belongs to the next file: -vn here disables video of the output.
      {"-i a.in -vn out.mkv", 0, "in a.in:  | out out.mkv: vn=1 | bind | correct | sync", nullptr},
      {"-i a.in -itsoffset 1 out.mkv", AVERROR(EINVAL), "in a.in: ",
       "Option itsoffset (set the input ts offset) cannot be applied to output url out.mkv -- you are trying to apply "
       "an input option to an output file or vice versa. Move this option before the file it belongs to."},
      {"-c:v h264 -dec 0:0 -i a.in o.mkv", 0, "in a.in:  | out o.mkv:  | dec 0:0: codec:v=h264 | bind | correct | sync",
       nullptr},
      // Unknown options become pass-through options of their group.
      {"-i a.in -g 12 -movflags +faststart -sws_flags lanczos o.mp4", 0,
       "in a.in:  | out o.mp4: codec{g=12} format{movflags=+faststart} | bind | correct | sync", nullptr},
      {"-nosuch 1 o.mp4", AVERROR_OPTION_NOT_FOUND, "", "Error splitting the argument list: Option not found"},
      {"-metadata title=x -metadata:s:a:0 language=eng -program title=p:st=0 o.mkv", 0,
       "out o.mkv: metadata=title=x metadata:s:a:0=language=eng program=title=p:st=0 | bind | correct | sync", nullptr},
      {"-re -readrate 2 -stream_loop -1 -isync 0 -noaccurate_seek -nofind_stream_info -i a.in o.mkv", 0,
       "in a.in: accurate_seek=0 isync=0 re=1 readrate=2 stream_loop=-1 find_stream_info=0 | out o.mkv:  | bind | "
       "correct | sync",
       nullptr},
      {"-i a.in -t abc o.mkv", AVERROR(EINVAL), "in a.in: ", "Invalid duration for option t: abc"},
  });
}

TEST_F(FFmpegOptTest, ForwardingAndAmbiguityHandlers) {
  // -vframes 10 is stored as "frames:v=10" in the frames list. -b without a stream type goes to
  // the codec options as b:v and warns. -q stays q, while -qscale warns and becomes q:v. -timecode
  // writes both global metadata and the codec option gop_timecode. -streamid needs the
  // "index:value" form.
  RunCases({
      {"-vframes 10 -aframes 5 -dframes 1 -frames:v:1 2 o.mkv", 0,
       "out o.mkv: frames:v=10 frames:a=5 frames:d=1 frames:v:1=2 | bind | correct | sync", nullptr},
      {"-vf scale=2:2 -af volume=2 -vtag xvid -atag mp4a -stag tx3g -aq 4 o.mkv", 0,
       "out o.mkv: tag:v=xvid tag:a=mp4a tag:s=tx3g q:a=4 filter:v=scale=2:2 filter:a=volume=2 | bind | correct | "
       "sync",
       nullptr},
      {"-acodec aac -scodec mov_text -dcodec copy o.mp4", 0,
       "out o.mp4: codec:a=aac codec:s=mov_text codec:d=copy | bind | correct | sync", nullptr},
      {"-b 1M o.mp4", 0, "out o.mp4: codec{b:v=1M} | bind | correct | sync",
       "Please use -b:a or -b:v, -b is ambiguous"},
      {"-ab 128k -b:a:1 64k o.mp4", 0, "out o.mp4: codec{b:a=128k b:a:1=64k} | bind | correct | sync", nullptr},
      {"-q 3 -qscale 4 -qscale:a 5 o.mp4", 0, "out o.mp4: q=3 q:v=4 q:a=5 | bind | correct | sync",
       "Please use -q:a or -q:v, -qscale is ambiguous"},
      {"-profile high -profile:a aac_low o.mp4", 0,
       "out o.mp4: codec{profile:v=high profile:a=aac_low} | bind | correct | sync",
       "Please use -profile:a or -profile:v, -profile is ambiguous"},
      {"-timecode 01:00:00:00 o.mov", 0,
       "out o.mov: metadata:g=timecode=01:00:00:00 codec{gop_timecode=01:00:00:00} | bind | correct | sync", nullptr},
      {"-streamid 0:33 -streamid 1:0x44 o.ts", 0, "out o.ts: streamid{0=33 1=0x44} | bind | correct | sync", nullptr},
      {"-streamid 5 o.ts", AVERROR(EINVAL), "",
       "Invalid value '5' for option 'streamid', required syntax is 'index:value'"},
      {"-attach a.ttf -attach b.ttf o.mkv", 0, "out o.mkv: attach=a.ttf attach=b.ttf | bind | correct | sync", nullptr},
      {"-qphist -adrift_threshold 3 o.mkv", 0, "out o.mkv:  | bind | correct | sync",
       "Option -adrift_threshold is deprecated and has no effect"},
  });
}

TEST_F(FFmpegOptTest, StreamMaps) {
  // "-map 0" expands to one entry per input stream. A negative map marks matching entries as
  // disabled ("0:2-") rather than removing them. A trailing '?' turns a map that matches nothing
  // into a logged note. A map that matches only streams disabled by -vn fails. A bracketed label
  // names a filter output and must not be empty.
  RunCases({
      {"-i v25+a+s.in -map 0 o.mkv", 0, "in v25+a+s.in:  | out o.mkv: map=0:0 0:1 0:2 | bind | correct | sync",
       nullptr},
      {"-i v25+a+s.in -map 0 -map -0:s o.mkv", 0,
       "in v25+a+s.in:  | out o.mkv: map=0:0 0:1 0:2- | bind | correct | sync", nullptr},
      {"-i v25+a.in -i a.in -map 1:a -map 0:a:0 -map 0:v o.mkv", 0,
       "in v25+a.in:  | in a.in:  | out o.mkv: map=1:0 0:1 0:0 | bind | correct | sync", nullptr},
      {"-i v25+a.in -map 0:7? o.mkv", 0, "in v25+a.in:  | out o.mkv:  | bind | correct | sync",
       "Stream map '0:7?' matches no streams; ignoring."},
      {"-i v25+a.in -map 0:a:1? o.mkv", 0, "in v25+a.in:  | out o.mkv:  | bind | correct | sync",
       "Stream map '0:a:1?' matches no streams; ignoring."},
      {"-i v25+a.in -map 0:7 o.mkv", AVERROR(EINVAL),
       "in v25+a.in: ", "Stream map '0:7' matches no streams.\nTo ignore this, add a trailing '?' to the map."},
      {"-i v25+a.in -map 0:v -map 0:7 o.mkv", AVERROR(EINVAL), "in v25+a.in: ", "Stream map '0:7' matches no streams."},
      {"-vn -i v25+a.in -map 0:v o.mkv", AVERROR(EINVAL), "in v25+a.in: vn=1",
       "Stream map '0:v' matches disabled streams.\nTo ignore this, add a trailing '?' to the map."},
      {"-i v25.in -map 1:v o.mkv", AVERROR(EINVAL), "in v25.in: ", "Invalid input file index: 1."},
      {"-i v25.in -map -0:v o.mkv", AVERROR(EINVAL), "in v25.in: ", "Stream map '-0:v' matches no streams."},
      {"-filter_complex [0:v]null[out] -i v25.in -map [out] o.mkv", 0,
       "graph [0:v]null[out] | in v25.in:  | out o.mkv: map=[out] | bind | correct | sync", nullptr},
      {"-i v25.in -map [] o.mkv", AVERROR(EINVAL), "in v25.in: ", "Invalid output link label: []."},
      {"-i v25.in -map 0:v:0:vidx:1 -map 0:v:view:all -map 0:vpos:right o.mkv", 0,
       "in v25.in:  | out o.mkv: map=0:0/view1.1 0:0/view4.0 0:0/view3.2 | bind | correct | sync", nullptr},
      {"-i v25.in -map 0:v:x o.mkv", AVERROR(EINVAL), "in v25.in: ", "Trailing garbage after stream specifier: x"},
      {"-i v25.in -map 0:view:x o.mkv", AVERROR(EINVAL), "in v25.in: ", "Invalid view ID: x"},
  });
}

TEST_F(FFmpegOptTest, ViewSpecifiers) {
  struct {
    const char *Text;
    int Ret;
    TViewSpecifierType Type;
    uint32_t Val;
    const char *Rest;
  } cases[] = {
      {"", 0, VIEW_SPECIFIER_TYPE_NONE, 0, ""},
      {"vidx:1?", 0, VIEW_SPECIFIER_TYPE_IDX, 1, "?"},
      {"view:0x10", 0, VIEW_SPECIFIER_TYPE_ID, 16, ""},
      {"view:all", 0, VIEW_SPECIFIER_TYPE_ALL, 0, ""},
      {"vpos:left", 0, VIEW_SPECIFIER_TYPE_POS, VIEW_POS_LEFT, ""},
      {"vpos:right?", 0, VIEW_SPECIFIER_TYPE_POS, VIEW_POS_RIGHT, "?"},
      {"vpos:leftx", AVERROR(EINVAL), VIEW_SPECIFIER_TYPE_POS, 0, nullptr},
      {"vidx:", AVERROR(EINVAL), VIEW_SPECIFIER_TYPE_IDX, 0, nullptr},
      {"other", 0, VIEW_SPECIFIER_TYPE_NONE, 0, "other"},
  };
  // On success p moves past what was parsed, leaving text it does not recognise, such as "?" or
  // "other". On failure p stays put, though vs.type may already be set. "0x10" is read as
  // hexadecimal 16.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Text);
    const char *p = c.Text;
    TViewSpecifier vs;
    EXPECT_EQ(c.Ret, ParseViewSpecifier(p, vs));
    EXPECT_EQ(c.Type, vs.type);
    if (c.Ret == 0) {
      EXPECT_EQ(c.Val, vs.val);
      EXPECT_STREQ(c.Rest, p);
    } else {
      EXPECT_EQ(c.Text, p); // left where it was
    }
  }
}

TEST_F(FFmpegOptTest, Targets) {
  // The norm comes from the prefix or, for a bare target, from the inputs' video time bases: 1/25
  // gives "Assuming PAL", 1001/30000 gives "Assuming NTSC". An audio-only input gives no norm and
  // fails. A key the user already set, such as b:v 1M, keeps its value and its earlier place in
  // codec{}.
  RunCases({
      {"-target ntsc-dvd o.mpg", 0,
       "out o.mpg: f=dvd codec:v=mpeg2video codec:a=ac3 r=30000/1001 s=720x480 pix_fmt=yuv420p ar=48000 "
       "codec{g=18 b:v=6000000 maxrate:v=9000000 minrate:v=0 bufsize:v=1835008 b:a=448000} "
       "format{packetsize=2048 muxrate=10080000} | bind | correct | sync",
       nullptr},
      {"-target pal-dvd o.mpg", 0,
       "out o.mpg: f=dvd codec:v=mpeg2video codec:a=ac3 r=25 s=720x576 pix_fmt=yuv420p ar=48000 "
       "codec{g=15 b:v=6000000 maxrate:v=9000000 minrate:v=0 bufsize:v=1835008 b:a=448000} "
       "format{packetsize=2048 muxrate=10080000} | bind | correct | sync",
       nullptr},
      {"-i v25+a.in -target dvd o.mpg", 0,
       "in v25+a.in:  | out o.mpg: f=dvd codec:v=mpeg2video codec:a=ac3 r=25 s=720x576 pix_fmt=yuv420p ar=48000 "
       "codec{g=15 b:v=6000000 maxrate:v=9000000 minrate:v=0 bufsize:v=1835008 b:a=448000} "
       "format{packetsize=2048 muxrate=10080000} | bind | correct | sync",
       "Assuming PAL for target."},
      {"-i a+v30.in -target vcd o.mpg", 0,
       "in a+v30.in:  | out o.mpg: f=vcd codec:v=mpeg1video codec:a=mp2 r=30000/1001 s=352x240 ar=44100 ac=2 "
       "muxpreload=0.44 codec{g=18 b:v=1150000 maxrate:v=1150000 minrate:v=1150000 bufsize:v=327680 b:a=224000} "
       "format{packetsize=2324 muxrate=1411200} | bind | correct | sync",
       "Assuming NTSC for target."},
      {"-target film-svcd o.mpg", 0,
       "out o.mpg: f=svcd codec:v=mpeg2video codec:a=mp2 r=24000/1001 s=480x480 pix_fmt=yuv420p ar=44100 "
       "codec{g=18 b:v=2040000 maxrate:v=2516000 minrate:v=0 bufsize:v=1835008 scan_offset=1 b:a=224000} "
       "format{packetsize=2324} | bind | correct | sync",
       nullptr},
      {"-target pal-dv50 o.dv", 0,
       "out o.dv: f=dv r=25 s=720x576 pix_fmt=yuv422p ar=48000 ac=2 | bind | correct | sync", nullptr},
      {"-target ntsc-dv o.dv", 0,
       "out o.dv: f=dv r=30000/1001 s=720x480 pix_fmt=yuv411p ar=48000 ac=2 | bind | correct | sync", nullptr},
      // Keys the user gave in the group are kept.
      {"-b:v 1M -target pal-vcd o.mpg", 0,
       "out o.mpg: f=vcd codec:v=mpeg1video codec:a=mp2 r=25 s=352x288 ar=44100 ac=2 muxpreload=0.44 "
       "codec{b:v=1M g=15 maxrate:v=1150000 minrate:v=1150000 bufsize:v=327680 b:a=224000} "
       "format{packetsize=2324 muxrate=1411200} | bind | correct | sync",
       nullptr},
      {"-i a.in -target dvd o.mpg", AVERROR(EINVAL),
       "in a.in: ", "Could not determine norm (PAL/NTSC/NTSC-Film) for target."},
      {"-target pal-xyz o.mpg", AVERROR(EINVAL), "", "Unknown target: xyz"},
  });
  // With neither an input nor a prefix, the norm error is followed by two hint lines. Each is
  // checked on its own.
  TLogCollector log;
  TFakeTask task;
  EXPECT_EQ(AVERROR(EINVAL), task.Parse("-target dvd o.mpg"));
  for (const char *line :
       {"Could not determine norm (PAL/NTSC/NTSC-Film) for target.",
        "Please prefix target with 'pal-', 'ntsc-' or 'film-',", "or set a framerate with '-r xxx'."})
    ExpectLogged(log, line);
}

TEST_F(FFmpegOptTest, GlobalHandlersSetTaskValues) {
  std::string dir = TestTempDir();
  // The same graph file feeds both -filter_complex_script and -/filter_complex. Both read the
  // graph text from the file, so two identical graph events follow the one for -lavfi.
  std::ofstream(dir + "graph.txt") << "[0:v]hflip[o]";
  {
    TLogCollector log;
    TFakeTask task;
    std::string cmd = "-y -nostats -copyts -vsync 1 -abort_on empty_output+empty_output_stream -filter_threads 3 "
                      "-vstats_file vs.log -stats_period 0.25 -max_error_rate 0.5 -filter_complex_threads 2 "
                      "-lavfi anull -filter_complex_script " +
                      dir + "graph.txt -/filter_complex " + dir +
                      "graph.txt -sdp_file s.sdp -init_hw_device vaapi=va -qsv_device 0 -filter_hw_device va "
                      "-VideoHookBitsPixel 24 o.mkv";
    // The events show global handlers running in command order, all before the output is opened.
    ASSERT_EQ(0, task.Parse(cmd));
    EXPECT_EQ(1, task.Ffile_overwrite);
    EXPECT_EQ(0, task.Fprint_stats);
    EXPECT_EQ(1, task.Fcopy_ts);
    EXPECT_EQ(VSYNC_CFR, task.Fvideo_sync_method);
    EXPECT_EQ(ABORT_ON_FLAG_EMPTY_OUTPUT | ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM, task.Fabort_on_flags);
    EXPECT_EQ("3", task.Ffilter_nbthreads.value_or(""));
    EXPECT_EQ("vs.log", task.Fvstats_filename.value_or(""));
    // -stats_period 0.25 is stored in microseconds, 250000.
    EXPECT_EQ(250000, task.Fstats_period);
    EXPECT_FLOAT_EQ(0.5f, task.Fmax_error_rate);
    EXPECT_EQ(2, task.Ffilter_complex_nbthreads);
    EXPECT_EQ("graph anull | graph [0:v]hflip[o] | graph [0:v]hflip[o] | sdp s.sdp | hw vaapi=va | qsv 0 | "
              "filter_hw va | bpp 24 | out o.mkv:  | bind | correct | sync",
              task.EventText());
    for (const char *m : {"-vsync is deprecated. Use -fps_mode",
                          "Passing a number to -vsync is deprecated, use a string argument as described in the manual.",
                          "ffmpeg stats and -progress period set to 0.25.",
                          "-filter_complex_script is deprecated, use -/filter_complex"})
      ExpectLogged(log, m);
  }
  // Each failing global handler stops the parse before any file opens, so no events are recorded.
  RunCases({
      {"-vsync auto o.mkv", AVERROR(EINVAL), "", "Expected number for vsync but found: auto"},
      {"-stats_period 0 o.mkv", AVERROR(EINVAL), "", "stats_period 0 must be positive."},
      {"-VideoHookBitsPixel 7 o.mkv", AVERROR(EINVAL), "", "Invalid bits per pixel: 7"},
      {"-VideoHookBitsPixel x o.mkv", AVERROR(EINVAL), "", "'x' is not a valid integer value"},
      {"-abort_on nothing o.mkv", AVERROR(EINVAL), "", "Failed to set value 'nothing' for option 'abort_on'"},
      {"-filter_complex_script /nonexistent/g.txt o.mkv", AVERROR(EINVAL), "",
       "Error opening file /nonexistent/g.txt."},
  });
  TFakeTask task;
  // -vstats with no file name picks "vstats_" plus six digits and ".log".
  ASSERT_EQ(0, task.Parse("-vstats o.mkv"));
  ASSERT_TRUE(task.Fvstats_filename);
  EXPECT_TRUE(std::regex_match(*task.Fvstats_filename, std::regex("vstats_[0-9]{6}\\.log")));
}

TEST_F(FFmpegOptTest, VsyncWordsAndFpsModes) {
  TFakeTask task;
  TLogCollector log;
  struct {
    const char *Word;
    bool Global;
    int32_t Start;
    int Ret;
    int32_t Value;
  } cases[] = {
      {"CFR", false, VSYNC_AUTO, 0, VSYNC_CFR},
      {"vfr", false, VSYNC_AUTO, 0, VSYNC_VFR},
      {"passthrough", true, VSYNC_AUTO, 0, VSYNC_PASSTHROUGH},
      {"drop", true, VSYNC_CFR, 0, VSYNC_DROP},
      {"auto", false, VSYNC_CFR, 0, VSYNC_AUTO},
      {"2", true, VSYNC_AUTO, 0, VSYNC_VFR},
      // The global form keeps a value already chosen for an unknown word.
      {"auto", true, VSYNC_VFR, 0, VSYNC_VFR},
      {"bogus", false, VSYNC_CFR, AVERROR(EINVAL), VSYNC_CFR},
      {"3", true, VSYNC_AUTO, AVERROR(EINVAL), VSYNC_AUTO},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Word);
    // The task is shared between cases, so each case sets its own starting value. File 1, stream 2
    // only shape the error text "#1:2".
    task.Fvideo_sync_method = c.Start;
    int32_t &value = task.Fvideo_sync_method;
    // Words are matched regardless of case ("CFR"). Numbers are accepted only in the global form:
    // "2" gives VFR, "3" is rejected. On failure the value is left unchanged.
    EXPECT_EQ(c.Ret, ParseFrameRateMode(task, c.Word, value, 1, 2, c.Global));
    EXPECT_EQ(c.Value, value);
  }
  ExpectLogged(log, "Invalid value bogus specified for fps_mode of #1:2.");
}

TEST_F(FFmpegOptTest, RecordingTimestampUsesTheZoneOffsetSign) {
  // The caller's TZ is saved so it can be restored, or unset, after the cases.
  const char *oldTz = getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  struct {
    const char *Tz;
    const char *Expected;
  } cases[] = {
      {"UTC0", "creation_time=2024-01-02 03:04:05 UTC"},
      {"XST-2", "creation_time=2024-01-02 05:04:05 UTC+02:00"},
      {"YST5", "creation_time=2024-01-01 22:04:05 UTC-05:00"},
      {"ZST-5:30", "creation_time=2024-01-02 08:34:05 UTC+05:30"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Tz);
    // POSIX TZ offsets count west as positive. "XST-2" is therefore two hours east of UTC, and
    // 03:04:05Z prints as 05:04:05 with "UTC+02:00". "YST5" gives 22:04:05 on the previous day
    // with "UTC-05:00". The .4 second fraction is dropped.
    setenv("TZ", c.Tz, 1);
    // tzset makes the C library reread TZ before the parse converts the time.
    tzset();
    TLogCollector log;
    TFakeTask task;
    EXPECT_EQ(0, task.Parse("-timestamp 2024-01-02T03:04:05.4Z o.mkv"));
    EXPECT_EQ(std::string("out o.mkv: metadata=") + c.Expected + " | bind | correct | sync", task.EventText());
    ExpectLogged(log, "timestamp is deprecated, set the 'creation_time' metadata tag instead.");
  }
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  TFakeTask task;
  // A date that cannot be parsed makes the parse return a negative code.
  EXPECT_LT(task.Parse("-timestamp notadate o.mkv"), 0);
}

TEST_F(FFmpegOptTest, ProgressOutput) {
  std::string dir = TestTempDir();
  TFakeTask task;
  ASSERT_EQ(0, task.Parse("-progress " + dir + "p.txt o.mkv"));
  ASSERT_TRUE(task.Fprogress_avio);
  // Writes through the opened AVIOContext and flushes it so the file can be read back right away.
  ff::avio_printf(task.Fprogress_avio.get(), "frame=1\n");
  ff::avio_flush(task.Fprogress_avio.get());
  std::ifstream in(dir + "p.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ("frame=1", line);
  EXPECT_LT(task.FLastWrite.load(), INT64_MAX); // the write time-out runs from the open
  // "-" is the standard output pipe.
  TFakeTask piped;
  ASSERT_EQ(0, piped.Parse("-progress - o.mkv"));
  ASSERT_TRUE(piped.Fprogress_avio);
  TLogCollector log;
  TFakeTask bad;
  // A file in a directory that does not exist cannot be opened, so the parse fails and logs the
  // URL.
  EXPECT_LT(bad.Parse("-progress " + dir + "missing/p.txt o.mkv"), 0);
  ExpectLogged(log, "Failed to open progress URL \"" + dir + "missing/p.txt\"");
}

// Points FFMPEG_DATADIR and HOME at fresh temporary folders so preset lookup sees only files the
// test writes. TearDown restores both variables.
class PresetTest : public FFmpegOptTest {
protected:
  void SetUp() override {
    FFmpegOptTest::SetUp();
    FDir = TestTempDir();
    // Only variables that were set are saved. TearDown unsets the others instead of leaving the
    // temporary paths.
    for (const char *name : {"FFMPEG_DATADIR", "HOME"})
      if (const char *v = getenv(name))
        FSaved[name] = v;
    std::filesystem::create_directories(FDir + "data");
    std::filesystem::create_directories(FDir + "home/.ffmpeg");
    setenv("FFMPEG_DATADIR", (FDir + "data").c_str(), 1);
    setenv("HOME", (FDir + "home").c_str(), 1);
  }
  void TearDown() override {
    for (const char *name : {"FFMPEG_DATADIR", "HOME"})
      if (FSaved.count(name))
        setenv(name, FSaved[name].c_str(), 1);
      else
        unsetenv(name);
  }
  // Paths are relative to the test's temporary folder.
  void Write(const std::string &APath, const std::string &AText) { std::ofstream(FDir + APath) << AText; }
  std::string FDir;
  std::map<std::string, std::string> FSaved;
};

TEST_F(PresetTest, PresetFilesApplyTheirLines) {
  // A comment line, a blank line and a CRLF line ending are all accepted in preset files.
  Write("data/libx264-fast.ffpreset", "# speed\n\ng=12\r\nvcodec=mpeg4\nb=1M\nmovflags=+faststart\n");
  Write("home/.ffmpeg/loud.ffpreset", "acodec=aac\nab=192k\n");
  Write("data/bad.ffpreset", "novalue\n");
  Write("data/unknown.ffpreset", "nosuchoption=1\n");
  Write("own.txt", "scodec=mov_text\n");
  // Preset lines go through the option table like command options: vcodec, acodec and scodec
  // become codec entries, while g, b and ab go to the codec options unchanged and movflags to the
  // format options. The temporary std::string for -fpre lives until RunCases returns, because it
  // belongs to the same full expression.
  RunCases({
      // A codec-specific preset of the video codec given so far, from FFMPEG_DATADIR.
      {"-c:v libx264 -vpre fast o.mp4", 0,
       "out o.mp4: codec:v=libx264 codec:v=mpeg4 codec{g=12 b=1M} format{movflags=+faststart} | bind | correct | "
       "sync",
       nullptr},
      // Found under HOME/.ffmpeg.
      {"-apre loud o.mp4", 0, "out o.mp4: codec:a=aac codec{ab=192k} | bind | correct | sync", nullptr},
      {(std::string("-fpre ") + FDir + "own.txt o.mp4").c_str(), 0,
       "out o.mp4: codec:s=mov_text | bind | correct | sync", nullptr},
      {"-vpre nope o.mp4", AVERROR(ENOENT), "", "File for preset 'nope' not found"},
      {"-vpre libx264-lossless_fast o.mp4", AVERROR(ENOENT), "", "Please use -preset <speed> -qp 0"},
      {"-spre bad o.mp4", AVERROR(EINVAL), "", "bad.ffpreset: Invalid syntax: 'novalue'"},
      {"-apre unknown o.mp4", AVERROR(EINVAL), "",
       "unknown.ffpreset: Invalid option or argument: 'nosuchoption=1', parsed as 'nosuchoption' = '1'"},
  });
}

TEST_F(FFmpegOptTest, ParseStagesAndFailures) {
  RunCases({
      {"-i a.in -i b.in o1.mkv o2.mkv", 0,
       "in a.in:  | in b.in:  | out o1.mkv:  | out o2.mkv:  | bind | correct | sync", nullptr},
      // Only global options: the parse succeeds; the task reports the missing output.
      {"-y -loglevel info", 0, "bind | correct | sync", nullptr},
      {"-i a.in -ss 10", 0, "in a.in:  | bind | correct | sync",
       "Trailing option(s) found in the command: may be ignored."},
      // help ends the parse without an error message
      {"-h -i a.in o.mkv", AVERROR_EXIT, "", nullptr},
  });
  // A failed input open returns its code unchanged and logs both the per-file message and the
  // summary.
  TLogCollector log;
  TFakeTask task;
  task.FailInputOpen = AVERROR(ENOENT);
  EXPECT_EQ(AVERROR(ENOENT), task.Parse("-i a.in o.mkv"));
  ExpectLogged(log, "Error opening input file a.in.");
  ExpectLogged(log, "Error opening input files: No such file or directory");
  // -version also ends with AVERROR_EXIT, and nothing it logs contains "Error ".
  TLogCollector quiet;
  TFakeTask help;
  EXPECT_EQ(AVERROR_EXIT, help.Parse("-version"));
  EXPECT_EQ(std::string::npos, quiet.Text().find("Error ")) << quiet.Text();
}

TEST_F(FFmpegOptTest, HelpListsTheEngineTable) {
  struct {
    const char *Cmd;
    std::vector<const char *> Parts;
  } cases[] = {
      {"-h",
       {"Global options (affect whole program instead of just one file):\n-v <loglevel>       set logging level\n"
        "-y                  overwrite output files\n",
        "Per-file options (input and output):\n-f <fmt>            force container format (auto-detected otherwise)\n",
        "-c[:<stream_spec>] <codec>  select encoder/decoder ('copy' to copy stream without reencoding) (alias of "
        "-codec)\n",
        "Video options:\n"}},
      {"-h long", {"Advanced per-stream options:\n", "Data stream options:\n-dcodec <codec>"}},
      {"-hwaccels", {"Hardware acceleration methods:\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Cmd);
    TLogCollector log;
    TFakeTask task;
    EXPECT_EQ(AVERROR_EXIT, task.Parse(c.Cmd));
    std::vector<std::string> entries = log.Entries();
    // Each help request produces exactly one log entry, searched for each expected part.
    ASSERT_EQ(1u, entries.size()) << log.Text();
    for (const char *part : c.Parts)
      EXPECT_NE(std::string::npos, entries[0].find(part)) << part << "\nin:\n" << entries[0];
  }
}

// Builds a context with streams v, a, v (indices 0, 1, 2).
TFormatPtr ThreeStreams() {
  TFormatPtr ic(ff::avformat_alloc_context());
  // Streams get indices 0, 1 and 2 in the order they are added.
  for (AVMediaType t : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO})
    ff::avformat_new_stream(ic.get(), nullptr)->codecpar->codec_type = t;
  return ic;
}

TEST_F(FFmpegOptTest, PerStreamAndPerTypeLookups) {
  TFakeTask task;
  TOptionsContext o(task);
  TOptionGroup g;
  // A group is attached as in a real parse, so the context can be used with options that need one.
  o.g = &g;
  const TOptionDef *table = task.OptionDef();
  // Options go straight through ParseOption, without the command splitter. vcodec adds a "v" entry
  // after the "c:v" one.
  for (auto [k, v] : {std::pair{"c", "copy"},
                      {"c:v", "libx264"},
                      {"vcodec", "h264"},
                      {"c:a", "aac"},
                      {"c:v:1", "mpeg4"},
                      {"r:v", "25"},
                      {"ar", "44100"},
                      {"frames", "7"},
                      {"itsscale:v", "0.5"}})
    ASSERT_GE(ParseOption(&o, k, v, table), 0) << k;
  TFormatPtr ic = ThreeStreams();
  TLogCollector log;
  const char *codec = "none";
  // The last matching entry wins. Video stream 0 matches "c", "c:v" and the vcodec entry, so the
  // result is h264. Stream 2, the second video stream, also matches "c:v:1" and gets mpeg4.
  MatchPerStream(nullptr, o.codec_names, ic.get(), ic->streams[0], codec);
  EXPECT_STREQ("h264", codec);
  MatchPerStream(nullptr, o.codec_names, ic.get(), ic->streams[2], codec);
  EXPECT_STREQ("mpeg4", codec);
  // Audio stream 1 matches only "c" and "c:a", so the result is aac.
  MatchPerStream(nullptr, o.codec_names, ic.get(), ic->streams[1], codec);
  EXPECT_STREQ("aac", codec);
  int32_t rate = -1;
  // An entry with no specifier, such as "ar", matches every stream, video included.
  MatchPerStream(nullptr, o.audio_sample_rate, ic.get(), ic->streams[0], rate);
  EXPECT_EQ(44100, rate);
  int64_t frames = 0;
  MatchPerStream(nullptr, o.max_frames, ic.get(), ic->streams[1], frames);
  EXPECT_EQ(7, frames);
  double scale = 1;
  MatchPerStream(nullptr, o.ts_scale, ic.get(), ic->streams[1], scale);
  EXPECT_EQ(1, scale); // no entry for audio: left as it was
  MatchPerStream(nullptr, o.ts_scale, ic.get(), ic->streams[2], scale);
  EXPECT_EQ(0.5, scale);
  ExpectLogged(log, "Multiple -codec/-c/-acodec/-vcodec/-scodec/-dcodec options specified for stream 2, only the "
                    "last option '-codec:v:1 mpeg4' will be used.");
  // OptMatchPerType returns the first entry whose specifier is exactly that letter, so "c:v
  // libx264" wins over the later vcodec entry. A letter with no entry gives nullptr, and a
  // non-text list throws std::logic_error.
  EXPECT_STREQ("libx264", OptMatchPerType(o.codec_names, 'v')); // the first exact "v"
  EXPECT_STREQ("aac", OptMatchPerType(o.codec_names, 'a'));
  EXPECT_EQ(nullptr, OptMatchPerType(o.codec_names, 's'));
  EXPECT_THROW(OptMatchPerType(o.max_frames, 'v'), std::logic_error); // only text lists have per-type values
}

// Names are matched exactly (no prefix, no other case); a codec name without an encoder
// or decoder of that name falls back to the codec's implementation and says so.
TEST_F(FFmpegOptTest, FindCodecByName) {
  TFakeTask task;
  TLogCollector log(llVerbose);
  struct {
    const char *Name;
    AVMediaType Type;
    bool Encoder;
    int Recast;
    int Ret;
    const char *Found;   // exact name of the codec found
    const char *Message; // the one message logged, or null for none
  } cases[] = {
      {"mpeg4", AVMEDIA_TYPE_VIDEO, true, 0, 0, "mpeg4", nullptr},
      {"pcm_s16le", AVMEDIA_TYPE_AUDIO, false, 0, 0, "pcm_s16le", nullptr},
      {"h264", AVMEDIA_TYPE_VIDEO, true, 0, 0, "libx264", "Matched encoder 'libx264' for codec 'h264'."},
      {"amr_nb", AVMEDIA_TYPE_AUDIO, false, 0, 0, "amrnb", "Matched decoder 'amrnb' for codec 'amr_nb'."},
      {"mp3", AVMEDIA_TYPE_VIDEO, false, 0, AVERROR(EINVAL), nullptr, "Invalid decoder type 'mp3'"},
      {"mp3", AVMEDIA_TYPE_VIDEO, false, 1, 0, "mp3", nullptr},
      {"mpeg", AVMEDIA_TYPE_VIDEO, true, 0, AVERROR_ENCODER_NOT_FOUND, nullptr, "Unknown encoder 'mpeg'"},
      {"MPEG4", AVMEDIA_TYPE_VIDEO, true, 0, AVERROR_ENCODER_NOT_FOUND, nullptr, "Unknown encoder 'MPEG4'"},
      {"pcm_s16", AVMEDIA_TYPE_AUDIO, false, 0, AVERROR_DECODER_NOT_FOUND, nullptr, "Unknown decoder 'pcm_s16'"},
      {"nosuch", AVMEDIA_TYPE_VIDEO, false, 0, AVERROR_DECODER_NOT_FOUND, nullptr, "Unknown decoder 'nosuch'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    // The log is cleared for each case, so exactly the messages of that lookup are counted.
    log.Clear();
    // A nonzero recast value lets a codec of another media type be accepted, as with mp3 asked for
    // as video.
    task.Frecast_media = c.Recast;
    const AVCodec *codec = nullptr;
    // codec stays null whenever the lookup returns an error.
    EXPECT_EQ(c.Ret, FindCodecByName(task, nullptr, c.Name, c.Type, c.Encoder, codec));
    if (c.Found) {
      ASSERT_TRUE(codec);
      EXPECT_STREQ(c.Found, codec->name);
    } else {
      EXPECT_EQ(nullptr, codec);
    }
    std::vector<std::string> entries = log.Entries();
    if (c.Message) {
      ASSERT_EQ(1u, entries.size()) << log.Text();
      EXPECT_NE(std::string::npos, entries[0].find(c.Message)) << entries[0];
    } else {
      EXPECT_TRUE(entries.empty()) << log.Text();
    }
  }
}

TEST_F(FFmpegOptTest, OutputOverwriteCheck) {
  std::string dir = TestTempDir();
  std::string existing = dir + "exists.mkv";
  // The existing output file must be present for the overwrite cases.
  std::ofstream(existing) << "x";
  // Answer: the overwrite question's answer (-1: no question set); Asked: whether it was
  // asked; Unasked: whether a file nobody was asked about is overwritten.
  struct {
    int Y, N;
    std::string Url;
    int Answer;
    bool Unasked;
    int Ret;
    std::string Message; // empty: none
    bool Asked;
  } cases[] = {
      {1, 1, dir + "new.mkv", -1, true, AVERROR(EINVAL), "Error, both -y and -n supplied. Exiting.", false},
      {0, 1, existing, -1, true, AVERROR(EEXIST), "already exists. Exiting.", false},
      {0, 0, existing, -1, true, 0, "", false}, // overwritten without asking
      {1, 0, existing, -1, false, 0, "", false},
      {0, 1, dir + "new.mkv", -1, true, 0, "", false},
      {0, 1, "pipe:1", -1, true, 0, "", false}, // not a file
      {0, 0, dir + "v25.in", -1, true, AVERROR(EINVAL), "same as Input #0 - exiting", false},
      // (after other lines: a repeated line is logged once)
      {0, 0, existing, -1, false, AVERROR(EEXIST), "File '" + existing + "' already exists. Exiting.", false},
      // The question decides when -y and -n do not, about existing files only, never about
      // an input; "a:b" names a file (no protocol "a" exists).
      {0, 0, existing, 1, false, 0, "", true},
      {0, 0, existing, 0, true, AVERROR(EEXIST), "Not overwriting - exiting", true},
      {0, 1, existing, 1, true, AVERROR(EEXIST), "already exists. Exiting.", false},
      {1, 0, existing, 0, true, 0, "", false},
      {0, 0, dir + "new.mkv", 0, true, 0, "", false},
      {0, 0, dir + "v25.in", 1, true, AVERROR(EINVAL), "same as Input #0 - exiting", false},
      {0, 0, "file:" + existing, 0, true, AVERROR(EEXIST), "Not overwriting - exiting", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Url + " answer " + std::to_string(c.Answer));
    TLogCollector log;
    TFakeTask task;
    // Opening v25.in as input #0 lets the check recognise an output that names the same file. The
    // -y and -n flags are then set directly, after the parse.
    ASSERT_EQ(0, task.Parse("-i " + dir + "v25.in"));
    task.Ffile_overwrite = c.Y;
    task.Fno_file_overwrite = c.N;
    std::vector<std::string> asked;
    // The question is installed only when the case gives an answer, and cleared after the check so
    // later cases and tests start with none.
    if (c.Answer >= 0)
      SetOverwriteQuestion([&](const std::string &AFile) {
        asked.push_back(AFile);
        return c.Answer == 1;
      });
    // c.Unasked decides whether an existing file is overwritten when no -y, -n or question has
    // already decided it.
    EXPECT_EQ(c.Ret, CheckOutputOverwrite(task, c.Url.c_str(), c.Unasked));
    SetOverwriteQuestion(nullptr);
    EXPECT_EQ(asked, c.Asked ? std::vector<std::string>{c.Url} : std::vector<std::string>{});
    if (!c.Message.empty())
      ExpectLogged(log, c.Message);
  }
  // AVERROR negates an errno value, so this checks that EEXIST is 17 on this platform.
  EXPECT_EQ(-17, AVERROR(EEXIST));
}

} // namespace
