// Shared helpers: texts of library values, UTF-8 and files, picture records, the pack's
// format registry with its log class, the engine exception and main-thread calls.
#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "FFUtils.h"
#include "TestSupport.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Collects the libraries' log lines while alive; the log worker's callback comes back after.
class TAVLogCapture {
public:
  struct TLine {
    void *Context;
    int Level;
    std::string Text;
  };

  // Clears lines left by an earlier capture before installing Callback, so Lines() holds only what
  // was logged while this object lives; FLines is static, so captures alive at the same time share
  // one list.
  TAVLogCapture() {
    std::lock_guard<std::mutex> g(FLock);
    FLines.clear();
    ff::av_log_set_callback(&Callback);
  }
  // Puts the log worker's callback back, so library log lines go to the worker again once the
  // test's capture ends.
  ~TAVLogCapture() { FFLogWorker().InstallAVLogCallback(); }

  // Returns a copy taken under the lock, so the test can inspect it while other threads may still
  // log.
  std::vector<TLine> Lines() const {
    std::lock_guard<std::mutex> g(FLock);
    return FLines;
  }

private:
  // Formats the printf-style message before taking the lock, so the lock guards only the push into
  // the shared list.
  static void Callback(void *AContext, int ALevel, const char *AFormat, va_list AArgs) {
    std::string text = FormatTextV(AFormat, AArgs);
    std::lock_guard<std::mutex> g(FLock);
    FLines.push_back({AContext, ALevel, text});
  }
  // Static because the library calls Callback as a plain function pointer with no object to reach
  // instance members through.
  static inline std::mutex FLock;
  static inline std::vector<TLine> FLines;
};

TEST(FFUtilsTest, TextsOfLibraryValues) {
  EnsureLibAV();
  // AVErrorText gives the library's message for a known code and the generic "Error number" text
  // for an unknown one such as -1.
  EXPECT_EQ(AVErrorText(-1), "Error number -1 occurred");
  EXPECT_EQ(AVErrorText(AVERROR(EINVAL)), "Invalid argument");
  EXPECT_EQ(AVErrorText(AVERROR_EOF), "End of file");

  EXPECT_EQ(TimestampText(AV_NOPTS_VALUE), "NOPTS");
  EXPECT_EQ(TimestampText(-42), "-42");
  // 135000 ticks of 1/90000 s are 1.5 seconds.
  EXPECT_EQ(TimestampTimeText(135000, AVRational{1, 90000}), "1.5");
  EXPECT_EQ(TimestampTimeText(AV_NOPTS_VALUE, AVRational{1, 90000}), "NOPTS");

  // TimeText takes microseconds: 3723004000 is 3723 s (1 h 2 min 3 s) plus 4 ms, and 4 ms plus the
  // added 5 ms print as .009; hours do not wrap at 24.
  const struct {
    int64_t Time;
    const char *Text;
  } times[] = {
      {3723004000, "01:02:03.009"}, // 5 ms are added before truncating
      {0, "00:00:00.005"},
      {AV_NOPTS_VALUE, "N/A"},
      {-1500000, "-00:00:01.505"},
      {360000000000, "100:00:00.005"},
      {INT64_MAX, "2562047788:00:54.775"}, // no room for the 5 ms
  };
  for (const auto &c : times)
    EXPECT_EQ(TimeText(c.Time), c.Text) << c.Time;
  // With a 1/1000 time base the same moment in milliseconds gives the same text as the microsecond
  // case.
  EXPECT_EQ(TimeText(3723004, AVRational{1, 1000}), "01:02:03.009");
  EXPECT_EQ(TimeText(AV_NOPTS_VALUE, AVRational{1, 1000}), "N/A");

  // FrameInterval gives microseconds per frame: 1000000/25 = 40000, and 1000000 * 1001 / 30000 =
  // 33366.67 truncated to 33366; a zero numerator or a zero or negative denominator falls back to
  // 40000.
  const struct {
    AVRational Rate;
    int64_t Interval;
  } rates[] = {{{25, 1}, 40000}, {{30000, 1001}, 33366}, {{0, 1}, 40000}, {{25, 0}, 40000}, {{25, -1}, 40000}};
  for (const auto &c : rates)
    EXPECT_EQ(FrameInterval(c.Rate), c.Interval) << c.Rate.num << "/" << c.Rate.den;

  // A larger unit is used only above 1024 of the smaller one: 1024 stays bytes, 1025/1024 shows as
  // 1.00 KB; GB is the largest unit, so 5 * 1024^4 bytes show as 5120.00 GB.
  const struct {
    int64_t Bytes;
    const char *Text;
  } sizes[] = {{0, "0 Byte"},           {1024, "1024 Byte"},        {1025, "1.00 KB"},
               {1048576, "1024.00 KB"}, {1048577, "1.00 MB"},       {1073741824, "1024.00 MB"},
               {1073741825, "1.00 GB"}, {5497558138880, "5120.00 GB"}};
  for (const auto &c : sizes)
    EXPECT_EQ(SizeText(c.Bytes), c.Text) << c.Bytes;

  // Types run from -1, hence the t + 1 index; both -1 and 5 are outside the named range and give
  // "Unknown".
  const char *media[] = {"Unknown", "Video", "Audio", "Data", "Subtitle", "Attachment", "Unknown"};
  for (int t = -1; t <= 5; t++)
    EXPECT_EQ(MediaTypeName(t), media[t + 1]) << t;
  const char *pictures[] = {"Unknown",          "Intra",           "Predicted",           "Bi-dir predicted",
                            "S(GMC)-VOP MPEG4", "Switching Intra", "Switching Predicted", "BI type",
                            "Unknown"};
  for (int t = 0; t <= 8; t++)
    EXPECT_EQ(PictureTypeName(t), pictures[t]) << t;
}

// Offsets are seconds east of UTC: 19800 s is 5 h 30 min, printed as UTC+05:30.
TEST(FFUtilsTest, TimeZoneAndLocalDateTime) {
  const struct {
    long Offset;
    const char *Text;
  } zones[] = {{0, "UTC"},           {7200, "UTC+02:00"},  {-18000, "UTC-05:00"},
               {19800, "UTC+05:30"}, {-34200, "UTC-09:30"}, {45900, "UTC+12:45"}};
  for (const auto &c : zones)
    EXPECT_EQ(TimeZoneText(c.Offset), c.Text) << c.Offset;

  // The system's zone: POSIX TZ offsets count west, so "EET-2" is two hours east of UTC.
  const char *oldTZ = getenv("TZ");
  std::string saved = oldTZ ? oldTZ : "";
  setenv("TZ", "EET-2", 1);
  tzset();
  EXPECT_EQ(TimeZoneText(), "UTC+02:00");
  // Dates count days with the Unix epoch at day 25569.0; two hours east adds 2/24 of a day.
  EXPECT_DOUBLE_EQ(UnixToLocalDateTime(0), 25569.0 + 2.0 / 24);
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(TimeZoneText(), "UTC-05:00");
  // Restores the caller's TZ (or its absence); the tzset call after it makes the library reread
  // the zone for later tests.
  if (oldTZ)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  // The second argument is an explicit offset in seconds: 2 days and 12 hours give 25571.5, and
  // 3600 s add 1/24.
  EXPECT_DOUBLE_EQ(UnixToLocalDateTime(0, 0), 25569.0);
  EXPECT_DOUBLE_EQ(UnixToLocalDateTime(2 * 86400 + 43200, 3600), 25571.5 + 1.0 / 24);
}

TEST(FFUtilsTest, CodecName) {
  EnsureLibAV();
  AVCodecParameters par{};
  par.codec_id = AV_CODEC_ID_NONE;
  EXPECT_EQ(CodecName(&par, false, true), "none");
  par.codec_id = AV_CODEC_ID_H264;
  EXPECT_EQ(CodecName(&par, false, false), "h264");
  // Passing true for the second argument appends the long name in parentheses after the short
  // name.
  EXPECT_EQ(CodecName(&par, true, true), "h264(H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10)");

  // An id that no descriptor and no codec knows: warning, then the fallback name.
  TAVLogCapture capture;
  par.codec_id = AVCodecID(0x3FF00);
  EXPECT_EQ(CodecName(&par, false, true), "unknown_codec");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Level, AV_LOG_WARNING);
  // The warning shows the id in lowercase hexadecimal.
  EXPECT_EQ(lines[0].Text, "Codec 0x3ff00 is not in the full list.\n");
}

TEST(FFUtilsTest, Utf8AndDictionaryValues) {
  const struct {
    const char *In;
    const char *Out;
  } utf8[] = {
      {"Caf\xC3\xA9 \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xF0\x9F\x98\x80"}, // well-formed passes unchanged
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                                // stray byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                         // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},         // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
      {"x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},                       // cut at the end
  };
  // Each byte of a rejected sequence becomes its own U+FFFD replacement (EF BF BD), so a bad
  // sequence of n bytes yields n replacements.
  for (const auto &c : utf8)
    EXPECT_EQ(FromUTF8(c.In), c.Out) << c.In;
  EXPECT_EQ(FromUTF8(nullptr), "");

  EnsureLibAV();
  AVDictionary *dict = nullptr;
  ff::av_dict_set(&dict, "title", "Caf\xC3\xA9", 0);
  // With true the stored UTF-8 comes back as is; with false each stored byte is taken as one 8-bit
  // character and encoded again, so the two bytes of the accented letter become four.
  EXPECT_EQ(DictValue(dict, "title", true, "-"), "Caf\xC3\xA9");
  EXPECT_EQ(DictValue(dict, "title", false, "-"), "Caf\xC3\x83\xC2\xA9"); // two 8-bit characters
  EXPECT_EQ(DictValue(dict, "Title", true, "-"), "-");                    // the key must match exactly
  // A prefix of a key does not match either.
  EXPECT_EQ(DictValue(dict, "tit", true, "-"), "-");
  EXPECT_EQ(DictValue(nullptr, "title", true, "none"), "none");
  // av_dict_set allocated the dictionary, so it must be freed here.
  ff::av_dict_free(&dict);
}

TEST(FFUtilsTest, FilesAndEnvironment) {
  EnsureLibAV();
  std::string dir = TestTempDir();
  // The non-ASCII UTF-8 name checks that FOpenUTF8 reaches the same file the later size checks ask
  // about.
  std::string path = dir + "gr\xC3\xBC\xC3\x9F" "e.txt";
  {
    // The inner block closes the file when TFilePtr ends, flushing the five bytes before FileSize
    // reads the size.
    TFilePtr f = FOpenUTF8(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fputs("12345", f.get());
  }
  EXPECT_EQ(FileSize(path), 5);
  // A folder and a missing path both give -1.
  EXPECT_EQ(FileSize(dir), -1);
  EXPECT_EQ(FileSize(dir + "missing"), -1);
  EXPECT_FALSE(FOpenUTF8((dir + "missing").c_str(), "rb"));

  setenv("TELVANE_UTILS_TEST", "v\xC3\xA4lue", 1);
  // TAVText owns the returned copy; it is empty when the variable is unset.
  TAVText value = GetEnvUTF8("TELVANE_UTILS_TEST");
  ASSERT_TRUE(value);
  EXPECT_STREQ(value.get(), "v\xC3\xA4lue");
  unsetenv("TELVANE_UTILS_TEST");
  EXPECT_FALSE(GetEnvUTF8("TELVANE_UTILS_TEST"));
}

// Without /proc the program's folder is still found, never taken to be the working
// folder: a library planted in ./LibAV is not loaded. The child process hides /proc in a
// mount namespace of its own and changes folders before it asks.
TEST(FFUtilsTest, ProgramFolderWithoutProcIsNeverTheWorkingFolder) {
  const std::string dir = TestTempDir();
  std::filesystem::create_directories(dir + "LibAV");
  std::filesystem::copy_file(std::string(TELVANE_TEST_FAKES) + "libfake_planted_avutil.so",
                             dir + "LibAV/libavutil.so.59");
  // Computed in the parent, where /proc is still visible, as the reference the child's answer must
  // equal.
  const std::string expected = ProgramFolder() + "LibAV/";
  // The child writes its answer into this pipe; the parent reads until end of file.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    std::string answer;
    // A plain mount namespace needs privilege; the retry with a new user namespace lets an
    // unprivileged run get one.
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      answer = "skip: no mount namespace";
    else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      answer = std::string("skip: /proc cannot be hidden: ") + strerror(errno);
    else if (chdir(dir.c_str()) != 0)
      answer = "skip: chdir";
    else {
      std::string folder;
      // An exception is turned into an "error: " answer, so the parent reports it instead of
      // losing it with the child.
      try {
        folder = DefaultLibAVFolder();
      } catch (const std::exception &e) {
        folder = std::string("error: ") + e.what();
      }
      umount("/proc");
      answer = folder;
      // Only a found folder is loaded from: the child drops libraries already loaded, points the
      // loader at the answer and loads avutil; the parent then checks that no planted-library-ran
      // file appeared.
      if (folder.rfind("error: ", 0) != 0) {
        FFLoader().Unload(EngineLibraries);
        FFLoader().SetInstallLogger(false);
        FFLoader().SetLibraryPath(folder);
        FFLoader().Load(avUtil);
      }
    }
    (void)!write(out[1], answer.data(), answer.size());
    // _exit ends the forked copy without running exit handlers, so the child does not run the
    // parent's test teardown.
    _exit(0);
  }
  // The parent closes its write end, so read returns 0 once the child has exited.
  close(out[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;)
    answer.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // Hosts that allow no namespace or no /proc cover skip instead of failing.
  if (answer.rfind("skip: ", 0) == 0)
    GTEST_SKIP() << answer;
  EXPECT_EQ(answer, expected);
  EXPECT_FALSE(std::filesystem::exists(dir + "planted-library-ran"));
}

TEST(FFUtilsTest, PictureRecordsRoundTrip) {
  EnsureLibAV();
  // Odd sizes: the chroma planes of 5x3 yuv420p are 3x2.
  ASSERT_EQ(PictureSize(AV_PIX_FMT_YUV420P, 5, 3), 27);
  EXPECT_LT(PictureSize(AV_PIX_FMT_NONE, 5, 3), 0);
  std::vector<uint8_t> src(27), dst(27, 0);
  for (size_t i = 0; i < src.size(); i++)
    src[i] = uint8_t(i + 1);
  TAVPicture a, b;
  ASSERT_EQ(PictureFill(a, src.data(), AV_PIX_FMT_YUV420P, 5, 3), 27);
  ASSERT_EQ(PictureFill(b, dst.data(), AV_PIX_FMT_YUV420P, 5, 3), 27);
  // A line size of 3 for a chroma plane means rows are packed without padding.
  EXPECT_EQ(a.linesize[1], 3);
  // Only three planes are set for yuv420p; the fifth pointer stays null.
  EXPECT_EQ(a.data[4], nullptr);
  // Copies from a into b, the destination coming first.
  PictureCopy(b, a, AV_PIX_FMT_YUV420P, 5, 3);
  EXPECT_EQ(dst, src);
}

// A muxer of the test's own: one private option, and routines that count their calls
// (the library frees the private data when it writes the trailer).
struct TTestMuxerData {
  // The class pointer must be the first field: the library reads the private data's first member
  // as its AVClass when it sets options and logs.
  const AVClass *Class;
  int frame_limit;
};
// Global counters the muxer routines bump; tests reset them before counting.
struct {
  int Headers, Packets, Trailers;
} MuxerCalls;

// frame_limit defaults to 3 within 0 to 100; the empty entry ends the option list.
const AVOption TestMuxerOptions[] = {
    {"frame_limit", "test option", offsetof(TTestMuxerData, frame_limit), AV_OPT_TYPE_INT, {.i64 = 3}, 0, 100,
     AV_OPT_FLAG_ENCODING_PARAM, nullptr},
    {}};

const AVClass TestMuxerClass = {
    .class_name = "tvtest muxer",
    .item_name = [](void *) { return "tvtest muxer"; },
    .option = TestMuxerOptions,
    .version = LIBAVUTIL_VERSION_INT,
    .log_level_offset_offset = 0,
    .parent_log_context_offset = 0,
    .category = AV_CLASS_CATEGORY_MUXER,
    .get_category = nullptr,
    .query_ranges = nullptr,
    .child_next = nullptr,
    .child_class_iterate = nullptr,
};

// AVFMT_NOFILE tells the library to open no output file for the context, so any file name will do.
TFFOutputFormat MakeTestMuxer(const char *AName) {
  TFFOutputFormat f{};
  f.p.name = AName;
  f.p.long_name = "test muxer";
  f.p.video_codec = AV_CODEC_ID_RAWVIDEO;
  f.p.flags = AVFMT_NOFILE | AVFMT_NOTIMESTAMPS;
  f.p.priv_class = &TestMuxerClass;
  f.priv_data_size = sizeof(TTestMuxerData);
  f.flags_internal = FF_OFMT_FLAG_MAX_ONE_OF_EACH;
  // Lambdas without captures convert to the plain function pointers the record's fields need.
  f.write_header = [](AVFormatContext *) {
    MuxerCalls.Headers++;
    return 0;
  };
  f.write_packet = [](AVFormatContext *, AVPacket *) {
    MuxerCalls.Packets++;
    return 0;
  };
  f.write_trailer = [](AVFormatContext *) {
    MuxerCalls.Trailers++;
    return 0;
  };
  return f;
}

TEST(FFUtilsTest, RegistryListsEachRecordOnceAndMatchesNamesExactly) {
  // Static because the registry keeps the records' addresses, which the listing below compares
  // with.
  static const TFFOutputFormat rawrgb = MakeTestMuxer("rawrgb");
  static const TFFOutputFormat rawyuv = MakeTestMuxer("rawyuv");
  EXPECT_EQ(RegisterMuxer(nullptr), AVERROR(EINVAL));
  int first = RegisterMuxer(&rawrgb.p);
  ASSERT_GE(first, 0);
  // A second registration of the same record returns its first index and adds nothing.
  EXPECT_EQ(RegisterMuxer(&rawrgb.p), first);
  EXPECT_EQ(RegisterMuxer(&rawyuv.p), first + 1);

  // A null position starts at the beginning; records registered by earlier tests come first, hence
  // the offset first.
  std::vector<const AVOutputFormat *> listed;
  void *pos = nullptr;
  while (const AVOutputFormat *f = IterateMuxers(&pos))
    listed.push_back(f);
  ASSERT_EQ(listed.size(), size_t(first + 2));
  EXPECT_EQ(listed[first], &rawrgb.p);
  EXPECT_EQ(listed[first + 1], &rawyuv.p);
  // Once past the end, further calls keep returning null.
  EXPECT_EQ(IterateMuxers(&pos), nullptr); // stays at the end

  EXPECT_EQ(FindMuxer("rawrgb"), &rawrgb.p);
  // Names match only whole and with the same case.
  EXPECT_EQ(FindMuxer("RAWRGB"), nullptr);
  EXPECT_EQ(FindMuxer("rawrg"), nullptr);
  EXPECT_EQ(FindMuxer(nullptr), nullptr);
  EXPECT_EQ(FindDemuxer("rawrgb"), nullptr); // the two lists are separate

  EnsureLibAV();
  const AVInputFormat *raw = ff::av_find_input_format("rawvideo");
  ASSERT_NE(raw, nullptr);
  int index = RegisterDemuxer(raw);
  EXPECT_EQ(RegisterDemuxer(raw), index);
  EXPECT_EQ(FindDemuxer("rawvideo"), raw);
  pos = nullptr;
  const AVInputFormat *last = nullptr;
  while (const AVInputFormat *f = IterateDemuxers(&pos))
    last = f;
  EXPECT_EQ(last, raw);
}

struct TFormatContextFree {
  void operator()(AVFormatContext *ACtx) const { ff::avformat_free_context(ACtx); }
};
using TFormatContextPtr = std::unique_ptr<AVFormatContext, TFormatContextFree>;

TEST(FFUtilsTest, ContextOnRegisteredMuxerUsesCustomClassAndMuxesThroughTheRecord) {
  EnsureLibAV();
  static const TFFOutputFormat muxer = MakeTestMuxer("tvtest");
  RegisterMuxer(&muxer.p);
  AVFormatContext *raw = nullptr;
  // The name "12345" is never opened, as the record has AVFMT_NOFILE.
  ASSERT_GE(ff::avformat_alloc_output_context2(&raw, FindMuxer("tvtest"), nullptr, "12345"), 0);
  TFormatContextPtr ctx(raw);
  // Replaces the class the library set at allocation, so the checks below read the custom one.
  SetCustomFormatContextClass(ctx.get());

  const AVClass *cls = ctx->av_class;
  EXPECT_STREQ(cls->class_name, "CustomFormatContext");
  // The item name is the muxer's name, not the class name.
  EXPECT_STREQ(cls->item_name(ctx.get()), "tvtest");
  EXPECT_EQ(cls->get_category(ctx.get()), AV_CLASS_CATEGORY_MUXER);
  EXPECT_EQ(cls->version, LIBAVUTIL_VERSION_INT);
  // The private option resolves through the context, with its default set by the library.
  auto *priv = static_cast<TTestMuxerData *>(ctx->priv_data);
  // The library set the default from the option table when it allocated the private data.
  EXPECT_EQ(priv->frame_limit, 3);
  // AV_OPT_SEARCH_CHILDREN lets the option be found in the private data through the custom class's
  // children.
  EXPECT_EQ(ff::av_opt_set_int(ctx.get(), "frame_limit", 7, AV_OPT_SEARCH_CHILDREN), 0);
  EXPECT_EQ(priv->frame_limit, 7);
  bool found = false;
  void *iter = nullptr;
  while (const AVClass *child = ff::av_opt_child_class_iterate(cls, &iter))
    found = found || child == &TestMuxerClass;
  EXPECT_TRUE(found);

  // The library drives the record's routines: header, one packet, trailer.
  MuxerCalls = {};
  AVStream *st = ff::avformat_new_stream(ctx.get(), nullptr);
  ASSERT_NE(st, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
  st->codecpar->format = AV_PIX_FMT_GRAY8;
  st->codecpar->width = 2;
  st->codecpar->height = 2;
  st->time_base = AVRational{1, 25};
  ASSERT_GE(ff::avformat_write_header(ctx.get(), nullptr), 0);
  AVPacket *pkt = ff::av_packet_alloc();
  ASSERT_GE(ff::av_new_packet(pkt, 4), 0);
  pkt->pts = pkt->dts = 0;
  pkt->stream_index = 0;
  EXPECT_GE(ff::av_interleaved_write_frame(ctx.get(), pkt), 0);
  ff::av_packet_free(&pkt);
  EXPECT_GE(ff::av_write_trailer(ctx.get()), 0);
  EXPECT_EQ(MuxerCalls.Headers, 1);
  EXPECT_EQ(MuxerCalls.Packets, 1);
  EXPECT_EQ(MuxerCalls.Trailers, 1);
}

TEST(FFUtilsTest, ContextOnRegisteredDemuxerReportsDemuxerAndItsChildren) {
  EnsureLibAV();
  std::string path = TestTempDir() + "in.gray";
  {
    TFilePtr f = FOpenUTF8(path.c_str(), "wb");
    ASSERT_TRUE(f);
    // Eight bytes are two 2x2 gray frames.
    fwrite("abcdabcd", 1, 8, f.get());
  }
  const AVInputFormat *raw = ff::av_find_input_format("rawvideo");
  RegisterDemuxer(raw);
  AVDictionary *opts = nullptr;
  // Raw video has no header, so frame size and pixel format must come as options.
  ff::av_dict_set(&opts, "video_size", "2x2", 0);
  ff::av_dict_set(&opts, "pixel_format", "gray", 0);
  AVFormatContext *ctx = nullptr;
  int ret = ff::avformat_open_input(&ctx, path.c_str(), FindDemuxer("rawvideo"), &opts);
  // Frees the entries the demuxer left unused; consumed ones were already removed.
  ff::av_dict_free(&opts);
  ASSERT_GE(ret, 0) << AVErrorText(ret);
  SetCustomFormatContextClass(ctx);
  const AVClass *cls = ctx->av_class;
  EXPECT_STREQ(cls->item_name(ctx), "rawvideo");
  EXPECT_EQ(cls->get_category(ctx), AV_CLASS_CATEGORY_DEMUXER);
  // The children are walked in order: private data, then the I/O context, then null.
  void *first = cls->child_next(ctx, nullptr);
  EXPECT_EQ(first, ctx->priv_data);
  EXPECT_EQ(cls->child_next(ctx, first), ctx->pb);
  EXPECT_EQ(cls->child_next(ctx, ctx->pb), nullptr);
  uint8_t *size = nullptr;
  // av_opt_get allocates the returned text, which must be freed with av_free.
  ASSERT_GE(ff::av_opt_get(ctx, "video_size", AV_OPT_SEARCH_CHILDREN, &size), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(size), "2x2");
  ff::av_free(size);
  ff::avformat_close_input(&ctx);
}

TEST(FFUtilsTest, FFmpegExceptionLogsItsTrimmedMessageAsPlainText) {
  EnsureLibAV();
  TAVLogCapture capture;
  struct {
    const AVClass *Class;
  } marker{&TestMuxerClass};
  try {
    // The message contains % and %s; the logged line is trimmed of surrounding spaces and line
    // ends, given a single newline, and logged unformatted.
    throw FFmpegException(&marker, AV_LOG_ERROR, "  100% of %s failed \r\n");
  } catch (const std::runtime_error &e) {
    // what() keeps the message untrimmed.
    EXPECT_STREQ(e.what(), "  100% of %s failed \r\n");
  }
  FFmpegException fmt = FFmpegException::CreateFmt(nullptr, AV_LOG_FATAL, "Stream #%d:%d", 1, 2);
  EXPECT_STREQ(fmt.what(), "Stream #1:2");
  // Without a context and level nothing is logged, so exactly two lines are expected.
  FFmpegException quiet("not logged");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Context, &marker);
  EXPECT_EQ(lines[0].Level, AV_LOG_ERROR);
  EXPECT_EQ(lines[0].Text, "100% of %s failed\n");
  EXPECT_EQ(lines[1].Context, nullptr);
  EXPECT_EQ(lines[1].Level, AV_LOG_FATAL);
  EXPECT_EQ(lines[1].Text, "Stream #1:2\n");
}

TEST(FFUtilsTest, CallInMainThreadServedByMainLoop) {
  ASSERT_TRUE(IsMainThread());
  int direct = 0;
  // On the main thread the call runs at once, before CallInMainThread returns.
  CallInMainThread([&] { direct++; });
  EXPECT_EQ(direct, 1);

  constexpr int Threads = 4, Calls = 25;
  // Not atomic: correct only if every queued call runs on the main thread, which offMain checks.
  int counter = 0; // touched on the main thread only
  std::atomic<int> offMain{0}, errors{0}, finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < Threads; t++)
    workers.emplace_back([&, t] {
      for (int i = 0; i < Calls; i++)
        CallInMainThread([&] {
          if (!IsMainThread())
            offMain++;
          counter++;
        });
      try {
        // An exception thrown by a served call is thrown again in the worker that queued it.
        CallInMainThread([t] { throw std::runtime_error("failed in " + std::to_string(t)); });
      } catch (const std::runtime_error &e) {
        if (e.what() == "failed in " + std::to_string(t))
          errors++;
      }
      finished++;
    });
  // Workers block until their calls are served, so the main thread must keep processing; the
  // deadline keeps a hang from blocking the test forever.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (finished < Threads && std::chrono::steady_clock::now() < deadline)
    WaitAndProcessMainThreadCalls(10);
  // Joined only after the loop, since the workers cannot finish until their calls have been
  // served.
  for (auto &w : workers)
    w.join();
  EXPECT_EQ(counter, Threads * Calls);
  EXPECT_EQ(offMain, 0);
  EXPECT_EQ(errors, Threads);
}

// The main thread waits for events while it serves the calls of the thread it waits for,
// also when a served call waits in turn (for a second condition, set after that call was
// queued or not): each wait ends on its notification, never at its deadline.
TEST(FFUtilsTest, MainThreadWaitServesCallsAndWakesOnItsCondition) {
  ASSERT_TRUE(IsMainThread());
  TMutex lock;
  TMainThreadCondition outer, inner;
  bool outerDone = false, innerDone = false; // under lock
  int served = 0;                            // main thread only
  bool innerResult = false;
  std::thread worker([&] {
    CallInMainThread([&] {
      served++;
      // This call waits inside a call the main thread is serving, on the same lock as the outer
      // wait: the nested case.
      innerResult = WaitServingMainThreadUntil(lock, inner, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                               [&] { return innerDone; });
    });
    // Queued only after the nested wait returned, so it checks that the outer wait keeps serving
    // afterwards.
    CallInMainThread([&] { served++; });
    {
      // The flag is set under the lock, so the waiter's predicate, checked under that lock, cannot
      // miss it before the notification.
      TLock g(lock);
      outerDone = true;
    }
    outer.notify_all();
  });
  // The setter may finish before or after the first call is queued; both orders must end the inner
  // wait.
  std::thread setter([&] {
    {
      TLock g(lock);
      innerDone = true;
    }
    inner.notify_one();
  });
  const bool outerResult = WaitServingMainThreadUntil(
      lock, outer, std::chrono::steady_clock::now() + std::chrono::seconds(30), [&] { return outerDone; });
  worker.join();
  setter.join();
  EXPECT_TRUE(outerResult);
  EXPECT_TRUE(innerResult);
  // Exactly two served calls show each was run once on the main thread.
  EXPECT_EQ(served, 2);
}

} // namespace
