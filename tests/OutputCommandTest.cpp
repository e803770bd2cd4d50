// The converter's output command builder: the text the presets and options give, the
// output file naming (free names, overwrite, names that need quoting), and every preset's
// command line with default choices accepted by the engine, a few of them run to a
// readable file.
#include "OutputCommand.h"

#include "CmdUtils.h"
#include "FFmpeg.h"
#include "MediaFixtures.h"
#include "TaskRun.h"
#include "TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A preset's position in this array is the index stored in grpFormats, so the order must match the
// one BuildCommandLine uses.
const char *const Presets[] = {"VCD", "DVD", "3GP", "AVI", "FLV", "iPod", "MKV", "MOV",
                               "MP4", "OGG", "PSP", "RM10", "RM20", "SWF", "WMV", "WebM",
                               "M1V", "M2V", "AAC", "AC3", "MP2", "MP3", "WAV", "WMA"};

// Default choices for a 640x480 video file in ADir, with preset APreset.
TOutputChoices Defaults(const std::string &ADir, const std::string &APreset = "iPod") {
  // Choices start from a 640x480 input with video; fields not set here keep their
  // default-constructed values.
  TOutputChoices c;
  c.InputFileName = ADir + "clip.avi";
  c.HasVideo = true;
  c.VideoWidth = 640;
  c.VideoHeight = 480;
  int index = 0;
  // The preset name must be one of Presets; the scan stops at its position.
  while (APreset != Presets[index])
    index++;
  c.grpFormats = {index, APreset};
  // The watermark path is built from this folder, as the expected command lines show
  // ("/opt/prog/watermark.png").
  c.ProgramFolder = "/opt/prog/";
  return c;
}

// Writes one byte, which is enough for the name to count as taken.
void Touch(const std::string &APath) { std::ofstream(APath) << "x"; }

class OutputCommandTest : public ::testing::Test {
protected:
  // Dir is used with file names appended directly, so it ends with a separator.
  void SetUp() override { Dir = TestTempDir(); }
  std::string Dir;
};

TEST_F(OutputCommandTest, PresetsAndOptionsGiveTheirOptionsInOrder) {
  struct TCase {
    const char *Name;
    void (*Set)(TOutputChoices &);
    const char *Preset;
    // Options, Before and Ending each start with a blank when not empty, as they are concatenated
    // directly around the quoted input and output names.
    std::string Options; // between the input ("-i <in>") and the output name
    std::string Before = ""; // before -i
    std::string Ending = "_(new)_ipod.mp4";
  };
  // Audio and video bit rates are emitted first for almost every preset; only the case with its
  // own audio bit rate differs.
  const std::string flow = " -b:a 64k -b:v 200k";
  const TCase cases[] = {
      {"defaults", [](TOutputChoices &) {}, "iPod",
       flow + " -r 15000/1001 -c:a aac -c:v mpeg4 -vf \"scale=320:240\""},
      {"mp3 with audio hook", [](TOutputChoices &c) { c.chkAudioHook = true; }, "MP3", flow + " -sample_fmt s16p",
       " -vn", "_(new).mp3"},
      {"mp3 encoder with audio hook", [](TOutputChoices &c) { c.chkAudioHook = true; c.grpAudioCodec = {4, "MP3"}; },
       "AVI", flow + " -c:a libmp3lame -sample_fmt s16p", "", "_(new).avi"},
      {"dvd ntsc", [](TOutputChoices &c) { c.grpNorm = {2, "NTSC"}; }, "DVD", flow + " -target ntsc-dvd", "",
       "_(new)_ntsc_dvd.mpg"},
      {"dvd auto", [](TOutputChoices &) {}, "DVD", flow + " -target dvd", "", "_(new)_auto_dvd.mpg"},
      {"vcd pal", [](TOutputChoices &c) { c.grpNorm = {1, "PAL"}; }, "VCD", flow + " -target pal-vcd", "",
       "_(new)_pal_vcd.mpg"},
      {"flv 8000", [](TOutputChoices &c) { c.grpAudioSampleRate = {1, "8000"}; }, "FLV", flow + " -ar 44100", "",
       "_(new).flv"},
      {"flv 22050", [](TOutputChoices &c) { c.grpAudioSampleRate = {3, "22050"}; }, "FLV", flow + " -ar 22050", "",
       "_(new).flv"},
      {"wma clip", [](TOutputChoices &c) { c.ClipActive = true; c.ClipStart = 2500000; c.ClipDuration = 5000000; },
       "WMA", flow + " -t 5 -vn -c:a wmav2", " -ss 2.5 -vn", "_(new).wma"},
      {"divx without rate", [](TOutputChoices &c) { c.grpVideoCodec = {1, "DivX"}; }, "AVI",
       flow + " -c:v mpeg4 -tag:v DIVX -vstrict unofficial -r 15000/1001", "", "_(new).avi"},
      {"divx with rate", [](TOutputChoices &c) { c.grpVideoCodec = {1, "DivX"}; c.grpFrameRate = {3, "25"}; }, "AVI",
       flow + " -r 25 -c:v mpeg4 -tag:v DIVX -vstrict unofficial", "", "_(new).avi"},
      {"clip and aspect",
       [](TOutputChoices &c) {
         // Clip times are in microseconds: 2500000 gives "-ss 2.5" before the input and 5000000
         // gives "-t 5" after it, while a start of 10 gives "-ss 0.00001".
         c.ClipActive = true;
         c.ClipStart = 2500000;
         c.ClipDuration = 5000000;
         c.grpAspectRatio = {2, "16:9"};
       },
       "AVI", flow + " -aspect 16:9 -t 5", " -ss 2.5", "_(new).avi"},
      {"clip start below a millisecond", [](TOutputChoices &c) { c.ClipActive = true; c.ClipStart = 10; c.ClipDuration = 1234567; },
       "AVI", flow + " -t 1.234567", " -ss 0.00001", "_(new).avi"},
      {"pad rounded to even",
       [](TOutputChoices &c) {
         c.chkPad = true;
         // Each pad value is rounded down to an even number: 3 becomes 2 and 5 becomes 4, so
         // 640+4+4=648 wide, 480+2+2=484 high, at x=4, y=2.
         c.edtPadTop = "3", c.edtPadBottom = "3", c.edtPadLeft = "5", c.edtPadRight = "5";
       },
       "AVI", flow + " -vf \"pad=648:484:4:2:blue\"", "", "_(new).avi"},
      {"crop then pad on the cropped size",
       [](TOutputChoices &c) {
         c.chkCrop = c.chkPad = true;
         // Crop gives 640-30-40=570 by 480-10-20=450 at x=30, y=10; the leading blank in " 40"
         // still reads as 40, and the pad is added to the cropped size: 570+8=578, with "x" read
         // as 0.
         c.edtCropTop = "10", c.edtCropBottom = "20", c.edtCropLeft = "30", c.edtCropRight = " 40";
         c.edtPadTop = "x", c.edtPadLeft = "8";
       },
       "AVI", flow + " -vf \"crop=570:450:30:10,pad=578:450:8:0:blue\"", "", "_(new).avi"},
      {"crop and pad of zeros and non-numbers add nothing",
       [](TOutputChoices &c) {
         c.chkCrop = c.chkPad = true;
         // "abc" reads as 0, so no crop at all, and a pad of 1 rounds down to 0, so no pad either;
         // neither adds a filter.
         c.edtCropTop = "abc", c.edtPadTop = "1";
       },
       "AVI", flow, "", "_(new).avi"},
      {"size filters skipped without video",
       [](TOutputChoices &c) {
         // Without video, crop and scale are left out, but flips still go into the -vf chain.
         c.HasVideo = false;
         c.chkCrop = true;
         c.edtCropTop = "8";
         c.chkVertFlip = true;
       },
       "iPod", flow + " -r 15000/1001 -c:a aac -c:v mpeg4 -vf \"vflip\""},
      {"filters in order, fractions with '.'",
       [](TOutputChoices &c) {
         c.cboFrameSize = {3, "352x288 - cif"};
         c.chkHoriFlip = c.chkVertFlip = c.chkNegate = c.chkDeinterlace = true;
         c.chkRotate = true;
         c.edtRotate = " 90 ";
         c.chkBrightness = c.chkSaturation = c.chkHue = true;
         // Brightness -5 becomes b=-0.5 and saturation 0 becomes s=1; hue 50 becomes H at π/2, the
         // same radians as the 90 degree rotation.
         c.trbBrightness = -5;
         c.trbHue = 50;
       },
       "AVI",
       flow + " -vf \"scale=352:288,vflip,hflip,yadif,negate,rotate=1.5707963267949,"
              "hue=b=-0.5:s=1:H=1.5707963267949\"",
       "", "_(new).avi"},
      {"rotate not a number is 45 degrees, saturation alone",
       [](TOutputChoices &c) {
         c.chkRotate = true;
         c.edtRotate = "left";
         c.chkSaturation = true;
         // Saturation -100 becomes s=-10, and with saturation alone the hue filter carries only s.
         c.trbSaturation = -100;
       },
       "AVI", flow + " -vf \"rotate=0.785398163397448,hue=s=-10\"", "", "_(new).avi"},
      {"watermark alone",
       [](TOutputChoices &c) {
         c.chkWaterMark = true;
         // In the movie file name, a colon is written with two backslashes and a comma with one,
         // so the folder survives both levels of the filter graph syntax.
         c.ProgramFolder = "/opt/a:b,c/";
       },
       "AVI",
       flow + " -vf \"movie=filename=/opt/a\\\\:b\\,c/watermark.png [watermark]; [in] [watermark] "
              "overlay=main_w-overlay_w-10:10 [out]\"",
       "", "_(new).avi"},
      {"watermark after other filters",
       [](TOutputChoices &c) {
         c.chkWaterMark = true;
         // Other filters are chained from [in] to [main], and the overlay then takes [main]
         // instead of [in].
         c.chkNegate = true;
       },
       "AVI",
       flow + " -vf \"movie=filename=/opt/prog/watermark.png [watermark]; [in] negate [main]; [main] [watermark] "
              "overlay=main_w-overlay_w-10:10 [out]\"",
       "", "_(new).avi"},
      {"mkv x264 threads", [](TOutputChoices &c) { c.ProcessorCount = 4; }, "MKV",
       flow + " -c:v libx264 -threads 4 -pix_fmt yuv420p", "", "_(new).mkv"},
      {"x264 on one processor", [](TOutputChoices &c) { c.grpVideoCodec = {3, "X264"}; }, "MP4",
       flow + " -c:v libx264 -pix_fmt yuv420p", "", "_(new).mp4"},
      {"3gp", [](TOutputChoices &c) { c.grpAudioChannels = 2; }, "3GP",
       flow + " -b:a 12.2k -ac 1 -ar 8000 -vf \"scale=128:96\"", "", "_(new).3gp"},
      {"psp overrides the user", [](TOutputChoices &c) { c.grpFrameRate = {4, "30"}; c.grpAudioCodec = {2, "AC3"}; },
       "PSP", flow + " -f psp -ar 24000 -r 15000/1001 -c:a aac -c:v mpeg4 -vf \"scale=320:240\"", "",
       "_(new)_psp.mp4"},
      {"ipod keeps the user's rate", [](TOutputChoices &c) { c.grpFrameRate = {2, "15"}; }, "iPod",
       flow + " -r 15 -c:a aac -c:v mpeg4 -vf \"scale=320:240\""},
      {"webm", [](TOutputChoices &) {}, "WebM", flow + " -f webm -c:a libvorbis -c:v libvpx", "", "_(new).webm"},
      {"ogg", [](TOutputChoices &) {}, "OGG", flow + " -c:a libvorbis -c:v libtheora", "", "_(new).ogg"},
      {"rm20", [](TOutputChoices &) {}, "RM20", flow + " -c:v rv20", "", "_(new)_rv20.rm"},
      {"wmv", [](TOutputChoices &) {}, "WMV", flow + " -c:a wmav2 -c:v wmv2", "", "_(new).wmv"},
      {"user encoders and volume",
       [](TOutputChoices &c) {
         c.grpVideoCodec = {2, "XviD"};
         c.grpAudioCodec = {3, "FLAC"};
         c.grpAudioChannels = 1;
         c.chkAudioVolume = true;
         c.edtAudioVolume = "0.5";
         // The user's audio bit rate replaces the default 64k; a volume of 0.5 becomes an -af
         // volume filter.
         c.edtAudioBitRate = "128";
       },
       "MKV", " -b:a 128k -b:v 200k -ac 1 -c:a flac -c:v libx264 -af volume=0.5 -pix_fmt yuv420p", "",
       "_(new).mkv"},
      {"qsv", [](TOutputChoices &c) { c.grpVideoCodec = {4, "QSV"}; }, "MOV", flow + " -c:v h264_qsv", "",
       "_(new).mov"},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Name);
    TOutputChoices c = Defaults(Dir, t.Preset);
    t.Set(c);
    // The expected line is Before, then "-i" with the quoted input, then Options, then the quoted
    // output name, which is the input's stem in Dir plus the case's ending.
    EXPECT_EQ(BuildCommandLine(c), t.Before + " -i \"" + Dir + "clip.avi\"" + t.Options + " \"" + Dir + "clip" +
                                       t.Ending + "\"");
  }
}

TEST_F(OutputCommandTest, OutputNamesAreFreeUnlessOverwriting) {
  fs::create_directories(Dir + "out");
  // With no output path, the output is written beside the input; only the last extension is
  // replaced, so "song.v1.wav" gives "song.v1_(new).mp3".
  TOutputChoices c = Defaults(Dir + "in.dir/", "MP3");
  c.InputFileName = Dir + "in.dir/song.v1.wav";
  const std::string sameBase = Dir + "in.dir/song.v1_(new";
  EXPECT_EQ(BuildCommandLine(c), " -vn -i \"" + c.InputFileName + "\" -b:a 64k -b:v 200k \"" + sameBase + ").mp3\"");

  c.edtOutPath = Dir + "out/";
  const std::string base = Dir + "out/song.v1_(new";
  // "_(new)", "_(new_1)" and "_(new_3)" are taken, so the first free number, 2, is placed inside
  // the parentheses: "_(new_2).mp3".
  Touch(base + ").mp3");
  Touch(base + "_1).mp3");
  Touch(base + "_3).mp3");
  EXPECT_EQ(BuildCommandLine(c), " -vn -i \"" + c.InputFileName + "\" -b:a 64k -b:v 200k \"" + base + "_2).mp3\"");
  // Overwrite writes -y and goes back to the plain name even though that file exists; the expected
  // text has two blanks before the quoted name.
  c.chkOverwrite = true;
  EXPECT_EQ(BuildCommandLine(c),
            " -vn -i \"" + c.InputFileName + "\" -b:a 64k -b:v 200k -y  \"" + base + ").mp3\"");
}

TEST_F(OutputCommandTest, NamesWithBlanksAndQuotesStayOneArgument) {
  // The names include a blank, embedded quotes and a backslash before a quote; each must come back
  // as exactly one argument.
  for (const std::string name : {"my clip.avi", "a \"quoted\" name.avi", "ends with slash\\\".avi", "plain.avi"}) {
    SCOPED_TRACE(name);
    TOutputChoices c = Defaults(Dir, "AVI");
    c.InputFileName = Dir + name;
    c.chkWaterMark = true;
    c.ProgramFolder = Dir + "prog \"x\" folder/";
    TCommandArgs args;
    // The built command is split with the same splitter the engine uses, so the check covers the
    // quoting as the engine will read it.
    ASSERT_EQ(SplitCommandString(BuildCommandLine(c), args), 0);
    std::vector<std::string> list(args.argv(), args.argv() + args.argc());
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(list[0], "-i");
    EXPECT_EQ(list[1], c.InputFileName);
    // The filter graph is the argument before the output name; after splitting, the folder with
    // quotes must appear inside it as typed.
    const std::string graph = "movie=filename=" + Dir + "prog \"x\" folder/watermark.png [watermark]";
    EXPECT_EQ(list[list.size() - 2].rfind(graph, 0), 0u)
        << list[list.size() - 2];
    // Only the stem of the input name is kept in the output name.
    EXPECT_EQ(list.back(), Dir + fs::path(name).stem().string() + "_(new).avi");
  }
}

// Every preset with default choices on a clip with video and audio.
class OutputCommandEngineTest : public OutputCommandTest {
protected:
  // Runs once for the suite, so the clips in ClipDir are shared by every test, while each test
  // still writes its outputs to its own Dir.
  static void SetUpTestSuite() {
    EnsureLibAV();
    ClipDir = TestTempDir();
    // AVI: the video time base tells the frame rate (25 Hz), from which the disc presets'
    // targets take their norm when the user left it on Auto.
    TClipSpec spec = AVClipSpec(1.0);
    spec.video[0].codec = "mpeg4";
    spec.audio[0].codec = "mp2";
    std::string err;
    ASSERT_EQ(MakeMediaClip(ClipDir + "clip.avi", spec, &err), 0) << err;
    // The MKV copy with AAC audio is what the disc-norm case uses as an input that gives no norm.
    spec.audio[0].codec = "aac";
    ASSERT_EQ(MakeMediaClip(ClipDir + "clip.mkv", spec, &err), 0) << err;
  }
  // Inputs come from the shared clip, outputs go to this test's Dir at 320x240, and two processors
  // are given.
  TOutputChoices Choices(const std::string &APreset) const {
    TOutputChoices c = Defaults(Dir, APreset);
    c.InputFileName = ClipDir + "clip.avi";
    c.VideoWidth = 320;
    c.VideoHeight = 240;
    c.edtOutPath = Dir;
    c.ProcessorCount = 2;
    return c;
  }
  static std::string ClipDir;
};
std::string OutputCommandEngineTest::ClipDir;

// Only parsing is checked here; nothing is encoded.
TEST_F(OutputCommandEngineTest, EveryPresetParses) {
  for (const char *preset : Presets) {
    SCOPED_TRACE(preset);
    const std::string cmd = BuildCommandLine(Choices(preset));
    TCustomFFmpeg task;
    EXPECT_EQ(task.ParseOptions(cmd), 0) << cmd << "\n" << task.LastErrMsg();
  }
}

TEST_F(OutputCommandEngineTest, PresetsRunToReadableFiles) {
  struct TCase {
    const char *Preset;
    const char *Ending;
    // An empty video codec means the file must have no video stream, while an empty audio codec
    // skips the audio check entirely.
    const char *Video, *Audio; // codecs read back; "" none
  };
  const TCase cases[] = {
      {"iPod", "_(new)_ipod.mp4", "mpeg4", "aac"},
      {"MKV", "_(new).mkv", "h264", ""},
      {"WebM", "_(new).webm", "vp8", "vorbis"},
      {"DVD", "_(new)_auto_dvd.mpg", "mpeg2video", "ac3"},
      {"MP3", "_(new).mp3", "", "mp3"},
      {"WMA", "_(new).wma", "", "wmav2"},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Preset);
    const TTaskResult r = RunTask(BuildCommandLine(Choices(t.Preset)));
    ASSERT_EQ(r.Parse, 0) << r.LastErrMsg;
    EXPECT_FALSE(r.Fatal) << r.Log;
    TMediaSummary s;
    std::string err;
    ASSERT_EQ(ReadMediaSummary(Dir + "clip" + t.Ending, s, &err, true), 0) << err;
    const auto video = s.OfType(AVMEDIA_TYPE_VIDEO), audio = s.OfType(AVMEDIA_TYPE_AUDIO);
    ASSERT_EQ(video.size(), *t.Video ? 1u : 0u) << s.Describe();
    if (*t.Video) {
      EXPECT_EQ(video[0]->codec, t.Video);
      EXPECT_GT(video[0]->decoded_frames, 0);
    }
    if (*t.Audio) {
      ASSERT_EQ(audio.size(), 1u) << s.Describe();
      EXPECT_EQ(audio[0]->codec, t.Audio);
      EXPECT_GT(audio[0]->decoded_samples, 0);
    }
  }
}

// The watermark graph, after other filters, with the image in a program folder whose name
// has a blank or the characters of both levels of the graph syntax: the image is drawn into
// the top right corner of every picture.
TEST_F(OutputCommandEngineTest, WatermarkGraphOverlaysTheImage) {
  for (const char *folder : {"my programs/", "a,b;c'd[e]f=g:h\\i/"}) {
    SCOPED_TRACE(folder);
    const std::string prog = Dir + folder;
    fs::create_directories(prog);
    // A single 64x48 PNG image; update=1 keeps image2 writing to the one file name given.
    TClipSpec mark;
    mark.format = "image2";
    mark.duration = 0.04;
    mark.video.emplace_back();
    mark.video[0].codec = "png";
    mark.video[0].width = 64;
    mark.video[0].height = 48;
    mark.format_options = {{"update", "1"}};
    std::string err;
    ASSERT_EQ(MakeMediaClip(prog + "watermark.png", mark, &err), 0) << err;

    // Luma of the first picture's cells under the image (top right) and away from it.
    const auto cells = [&](const TFrameSummary &AFrame) {
      // The thumb is laid out as rows of ThumbWidth values; cells in row 1 at columns 13 and 14
      // lie under the image, and cells in rows 8 and 9 near the left edge lie away from it.
      const int w = TFrameSummary::ThumbWidth;
      return std::vector<int>{AFrame.thumb[1 * w + 13], AFrame.thumb[1 * w + 14], AFrame.thumb[8 * w + 2],
                              AFrame.thumb[9 * w + 3]};
    };
    // The run with a vertical flip only checks that the chained graph runs and keeps 320x240; the
    // luma comparison is made on the run without other filters.
    for (const bool withOthers : {false, true}) {
      SCOPED_TRACE(withOthers);
      TOutputChoices c = Choices("AVI");
      c.ProgramFolder = prog;
      c.chkWaterMark = true;
      c.chkVertFlip = withOthers;
      // Overwrite keeps the output name the same for each run, so the file read back is always
      // clip_(new).avi.
      c.chkOverwrite = true;
      const TTaskResult r = RunTask(BuildCommandLine(c));
      ASSERT_EQ(r.Parse, 0) << r.LastErrMsg << r.Log;
      EXPECT_FALSE(r.Fatal) << r.Log;
      TMediaSummary s;
      ASSERT_EQ(ReadMediaSummary(Dir + "clip_(new).avi", s, &err, true), 0) << err;
      const auto video = s.OfType(AVMEDIA_TYPE_VIDEO);
      ASSERT_EQ(video.size(), 1u) << s.Describe();
      ASSERT_FALSE(video[0]->frames.empty());
      const TFrameSummary &f = video[0]->frames[0];
      EXPECT_EQ(f.width, 320);
      EXPECT_EQ(f.height, 240);
      if (withOthers)
        continue;
      const std::vector<int> marked = cells(f);
      // The same run without the watermark, for comparison.
      c.chkWaterMark = false;
      ASSERT_EQ(RunTask(BuildCommandLine(c)).Parse, 0);
      ASSERT_EQ(ReadMediaSummary(Dir + "clip_(new).avi", s, &err, true), 0) << err;
      const std::vector<int> unmarked = cells(s.OfType(AVMEDIA_TYPE_VIDEO)[0]->frames[0]);
      // Under the image the two cells must change by more than 20 in sum, while away from it they
      // must change by less than 10.
      EXPECT_GT(std::abs(marked[0] - unmarked[0]) + std::abs(marked[1] - unmarked[1]), 20)
          << marked[0] << " " << unmarked[0] << " " << marked[1] << " " << unmarked[1];
      EXPECT_LT(std::abs(marked[2] - unmarked[2]) + std::abs(marked[3] - unmarked[3]), 10)
          << marked[2] << " " << unmarked[2] << " " << marked[3] << " " << unmarked[3];
    }
  }
}

// Choices the engine cannot follow end at parsing with its message, before any output.
TEST_F(OutputCommandEngineTest, RefusedChoicesFailWithTheEnginesMessage) {
  struct TCase {
    const char *Name;
    void (*Set)(TOutputChoices &);
    const char *Message;
  };
  const TCase cases[] = {
      {"encoder this build lacks", [](TOutputChoices &c) { c.grpVideoCodec = {4, "QSV"}; }, "h264_qsv"},
      {"disc norm Auto on an input without a norm's rate",
       [](TOutputChoices &c) {
         c.grpFormats = {1, "DVD"};
         c.InputFileName = ClipDir + "clip.mkv";
       },
       "Could not determine norm"},
      {"bad bit rate", [](TOutputChoices &c) { c.edtVideoBitRate = "fast"; }, "fastk"},
      // A blank in an edit's text does not split it into further arguments (an extra
      // output file, or an option taken from the text).
      {"bit rate with a blank", [](TOutputChoices &c) { c.edtAudioBitRate = "64 -y"; }, "64 -yk"},
      {"volume with a blank",
       [](TOutputChoices &c) {
         c.chkAudioVolume = true;
         c.edtAudioVolume = "2 x.avi";
       },
       "2 x.avi"},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Name);
    // Every case starts from the MOV preset and changes one choice.
    TOutputChoices c = Choices("MOV");
    t.Set(c);
    const TTaskResult r = RunTask(BuildCommandLine(c));
    // A negative parse result means the task stopped while parsing, and the engine's message must
    // be in the log.
    EXPECT_LT(r.Parse, 0);
    EXPECT_NE(r.Log.find(t.Message), std::string::npos) << r.Log;
  }
}

} // namespace
