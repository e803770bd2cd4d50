// The listings of the loaded libraries and the version text, line by line, and the
// loader's list operations that hand them out.
#include "AVUtilStubs.h"
#include "FFListing.h"
#include "FFLoad.h"
#include "FFUtils.h"
#include "TestSupport.h"

#include <libavcodec/version.h>
#include <libavdevice/version.h>
#include <libavfilter/version.h>
#include <libavformat/version.h>
#include <libavutil/ffversion.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>

#include <algorithm>
#include <gtest/gtest.h>

namespace {

// Every test starts by calling EnsureLibAV, because the listings are read from the loaded
// libraries; the loader test at the end unloads avdevice and calls it again before returning.
class FFListingTest : public ::testing::Test {
protected:
  void SetUp() override { EnsureLibAV(); }
};

using TLines = std::vector<std::string>;

// Starts from an empty vector, so the result holds only what BuildListing adds for AKind.
TLines Listing(TListingKind AKind) {
  TLines lines;
  BuildListing(AKind, lines);
  return lines;
}

// Matches whole lines only: a line that merely begins with ALine does not count.
bool HasLine(const TLines &ALines, const std::string &ALine) {
  return std::find(ALines.begin(), ALines.end(), ALine) != ALines.end();
}

std::string Head(const TLines &ALines, size_t ACount) {
  // The std::min keeps the range inside a listing shorter than ACount, which would otherwise run
  // past its end; the joined text is compared with a Legend written with "\n" between its lines.
  TLines head(ALines.begin(), ALines.begin() + std::min(ACount, ALines.size()));
  return JoinLines(head);
}

// Each listing starts with its legend and holds the entries as whole lines. The format
// listings mark devices in a third column; -devices has no such column. Channel
// positions without a name of their own are not listed.
TEST_F(FFListingTest, ListingsHaveTheirLegendAndWholeEntryLines) {
  const std::string formatsLegend =
      "Formats:\n D.. = Demuxing supported\n .E. = Muxing supported\n ..d = Is a device\n ---";
  // Absent works by prefix: for lkMuxers the prefixes " D " and " DE" mean no line may show
  // demuxing support, and for lkDevices " ..d" would mean a third device column had appeared.
  struct {
    TListingKind Kind;
    std::string Legend;              // the first lines, joined by "\n"
    std::vector<std::string> Lines;  // whole lines that must be present
    std::vector<std::string> Absent; // no line may start with one of these
  } cases[] = {
      {lkFormats,
       formatsLegend,
       {" DE  wav             WAV / WAVE (Waveform Audio)", " DEd alsa            ALSA audio output",
        " D d lavfi           Libavfilter virtual input device", "  E  mp4             MP4 (MPEG-4 Part 14)"},
       {"Devices:"}},
      {lkMuxers,
       formatsLegend,
       {"  E  wav             WAV / WAVE (Waveform Audio)", "  Ed alsa            ALSA audio output"},
       {" D ", " DE"}},
      {lkDemuxers,
       formatsLegend,
       {" D   wav             WAV / WAVE (Waveform Audio)", " D d lavfi           Libavfilter virtual input device"},
       {"  E", " DE"}},
      {lkDevices,
       "Devices:\n D. = Demuxing supported\n .E = Muxing supported\n ---",
       {" DE alsa            ALSA audio output", " D  lavfi           Libavfilter virtual input device"},
       {" ..d", " DE  wav", " D d"}},
      {lkCodecs,
       "Codecs:\n D..... = Decoding supported\n .E.... = Encoding supported\n ..V... = Video codec\n"
       " ..A... = Audio codec\n ..S... = Subtitle codec\n ..D... = Data codec\n ..T... = Attachment codec\n"
       " ...I.. = Intra frame-only codec\n ....L. = Lossy compression\n .....S = Lossless compression\n -------",
       {" DEAI.S pcm_s16le            PCM signed 16-bit little-endian",
        " DEAIL. mp3                  MP3 (MPEG audio layer 3) (decoders: mp3float mp3) (encoders: libmp3lame)"},
       {}},
      {lkDecoders,
       "Decoders:\n V..... = Video\n A..... = Audio\n S..... = Subtitle\n .F.... = Frame-level multithreading\n"
       " ..S... = Slice-level multithreading\n ...X.. = Codec is experimental\n ....B. = Supports draw_horiz_band\n"
       " .....D = Supports direct rendering method 1\n ------",
       {" A....D pcm_s16le            PCM signed 16-bit little-endian",
        " A....D mp3float             MP3 (MPEG audio layer 3) (codec mp3)",
        " A....D mp3                  MP3 (MPEG audio layer 3)"},
       {}},
      {lkEncoders,
       "Encoders:\n V..... = Video",
       {" A....D pcm_s16le            PCM signed 16-bit little-endian"},
       {" A....D mp3float"}},
      {lkBSFs, "Bitstream filters:", {"null", "h264_mp4toannexb"}, {}},
      {lkProtocols, "Supported file protocols:\nInput:", {"  file", "Output:"}, {}},
      {lkFilters,
       "Filters:\n  T.. = Timeline support\n  .S. = Slice threading\n  ..C = Command support\n"
       "  A = Audio input/output\n  V = Video input/output\n  N = Dynamic number and/or type of input/output\n"
       "  | = Source or sink filter",
       {" ... null              V->V       Pass the source unchanged to the output.",
        " ... anullsrc          |->A       Null audio source, return empty audio frames."},
       {}},
      {lkPixFmts,
       "Pixel formats:\nI.... = Supported Input  format for conversion\n.O... = Supported Output format for conversion\n"
       "..H.. = Hardware accelerated format\n...P. = Paletted format\n....B = Bitstream format\n"
       "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS\n-----",
       {"IO... yuv420p                3             12      8-8-8"},
       {}},
      {lkLayouts,
       "Individual channels:\nNAME           DESCRIPTION\nFL             front left",
       {"TBR            top back right", "DL             downmix left", "TTR            top surround right", "",
        "Standard channel layouts:", "NAME           DECOMPOSITION", "stereo         FL+FR",
        "5.1            FL+FR+FC+LFE+BL+BR"},
       {"USR"}},
      {lkSampleFmts, "name   depth\nu8        8 ", {"s16      16 "}, {}},
      {lkDispositions, "default", {"forced", "attached_pic"}, {}},
      {lkColors, "name                             #RRGGBB\nAliceBlue                        #f0f8ff", {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.Kind));
    TLines lines = Listing(c.Kind);
    // The legend's line count is its newline count plus one: "Devices:\n D. = ...\n .E = ...\n
    // ---" has three newlines, so the first four lines are compared.
    size_t legendLines = size_t(std::count(c.Legend.begin(), c.Legend.end(), '\n')) + 1;
    EXPECT_EQ(c.Legend, Head(lines, legendLines));
    for (const std::string &l : c.Lines)
      EXPECT_TRUE(HasLine(lines, l)) << "missing line \"" << l << "\"";
    // rfind(a, 0) returns 0 only when the line starts with a, so each line must differ from every
    // prefix listed; kinds with no Absent entries skip this check.
    for (const std::string &a : c.Absent)
      for (const std::string &l : lines)
        EXPECT_NE(0u, l.rfind(a, 0)) << "unexpected line \"" << l << "\"";
  }
  // Channel positions: the named ones follow each other, TBR (17) then DL (29).
  TLines layouts = Listing(lkLayouts);
  auto tbr = std::find(layouts.begin(), layouts.end(), "TBR            top back right");
  // Stops the test before the dereference below if TBR is missing; the next line must be DL, so
  // nothing is listed for the positions between them.
  ASSERT_NE(layouts.end(), tbr);
  EXPECT_EQ("DL             downmix left", *(tbr + 1));
}

// Entries of the format listings are sorted by name and each name appears once.
TEST_F(FFListingTest, FormatEntriesAreSortedAndUnique) {
  for (TListingKind kind : {lkFormats, lkMuxers, lkDemuxers, lkDevices}) {
    SCOPED_TRACE(int(kind));
    TLines lines = Listing(kind);
    // Entries begin after the " ---" line that closes the legend; if that line is missing, find
    // returns end, first becomes size plus one, and the assertion below fails.
    size_t first = size_t(std::find(lines.begin(), lines.end(), " ---") - lines.begin()) + 1;
    ASSERT_LT(first, lines.size());
    // The name follows the flag column and one space: " DE alsa" puts 'a' at index 4 for devices,
    // and " DEd alsa" puts it at index 5 for the format listings.
    size_t nameAt = kind == lkDevices ? 4 : 5;
    std::vector<std::string> names;
    for (size_t i = first; i < lines.size(); i++)
      names.push_back(lines[i].substr(nameAt, lines[i].find(' ', nameAt) - nameAt));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // On a sorted list a repeated name would sit next to its twin, so adjacent_find returning end
    // means each name appears once.
    EXPECT_EQ(names.end(), std::adjacent_find(names.begin(), names.end()));
  }
}

// The versions are those of the headers built against and of the files loaded (one build
// here, so the release is the same).
TEST_F(FFListingTest, VersionTextNamesThePackAndEachLibrary) {
  TLines lines;
  BuildVersionText(lines, vtIndent | vtCopyright);
  // Four header lines come before the seven library lines, so at least ten are needed before
  // lines[3] and begin() + 4 are used.
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(std::string("  Telvane version ") + PackVersion, lines[0]);
  EXPECT_EQ(0u, lines[1].rfind("  built with ", 0)) << lines[1];
  EXPECT_EQ(std::string("  FFmpeg library version ") + FFMPEG_VERSION +
                " Copyright (c) 2000-2025 the FFmpeg developers",
            lines[2]);
  // The loaded avutil must report the same release text as the header the test was built with.
  EXPECT_STREQ(FFMPEG_VERSION, ff::av_version_info());
  EXPECT_EQ(0u, lines[3].rfind("  configuration: ", 0)) << lines[3]; // one build: one configuration
  const std::pair<TLibrary, unsigned> libs[] = {
      {avUtil, LIBAVUTIL_VERSION_INT},     {avCodec, LIBAVCODEC_VERSION_INT},   {avFormat, LIBAVFORMAT_VERSION_INT},
      {avDevice, LIBAVDEVICE_VERSION_INT}, {avFilter, LIBAVFILTER_VERSION_INT}, {swScale, LIBSWSCALE_VERSION_INT},
      {swResample, LIBSWRESAMPLE_VERSION_INT}};
  // The version integer packs major << 16, minor << 8 and micro; for 61.19.101 the format gives
  // "61. 19.101", because minor and micro are padded to three places.
  const auto text = [](unsigned v) { return FormatText("%2u.%3u.%3u", v >> 16, (v >> 8) & 0xFF, v & 0xFF); };
  TLines expected;
  for (const auto &[lib, built] : libs)
    expected.push_back(FormatText("  lib%-11s ", TFFLoader::LibraryItem(lib).Name) + text(built) + " / " +
                       text(FFLoader().GetLibFileVer(lib)));
  // Everything after the fourth line must be exactly these seven lines, in this order, with
  // nothing extra.
  EXPECT_EQ(expected, TLines(lines.begin() + 4, lines.end()));
}

TEST_F(FFListingTest, LoaderListsAreTheListings) {
  using TGet = void (TFFLoader::*)(std::vector<std::string> &) const;
  const std::pair<TGet, TListingKind> ops[] = {
      {&TFFLoader::GetFormats, lkFormats},       {&TFFLoader::GetMuxers, lkMuxers},
      {&TFFLoader::GetDemuxers, lkDemuxers},     {&TFFLoader::GetDevices, lkDevices},
      {&TFFLoader::GetCodecs, lkCodecs},         {&TFFLoader::GetDecoders, lkDecoders},
      {&TFFLoader::GetEncoders, lkEncoders},     {&TFFLoader::GetBSFs, lkBSFs},
      {&TFFLoader::GetProtocols, lkProtocols},   {&TFFLoader::GetFilters, lkFilters},
      {&TFFLoader::GetPixFmts, lkPixFmts},       {&TFFLoader::GetLayouts, lkLayouts},
      {&TFFLoader::GetSampleFmts, lkSampleFmts}, {&TFFLoader::GetDispositions, lkDispositions},
      {&TFFLoader::GetColors, lkColors},
  };
  for (const auto &[get, kind] : ops) {
    SCOPED_TRACE(int(kind));
    // The "stale" entry shows that the operation replaces the vector's contents: anything appended
    // after it would make the comparison below fail.
    std::vector<std::string> list = {"stale"};
    (FFLoader().*get)(list);
    TLines expected = Listing(kind);
    // More than one line is required, so the comparison cannot pass on two empty lists or on a
    // bare heading.
    EXPECT_GT(expected.size(), 1u);
    EXPECT_EQ(expected, list);
  }
  // With avdevice unloaded even the codec list is refused, and the exception names the library
  // that is missing.
  FFLoader().Unload(avDevice);
  std::vector<std::string> list;
  try {
    FFLoader().GetCodecs(list);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception &e) {
    EXPECT_STREQ("Library avdevice not loaded.", e.what());
  }
  // The loader is shared by the whole binary, and ADD_FAILURE does not end the test, so this line
  // is always reached and restores the libraries for later tests.
  EnsureLibAV();
}

} // namespace
