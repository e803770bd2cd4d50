/*
 * Turns the dialog's output choices (TOutputChoices) into one command line for the conversion
 * engine, and lists the output presets. BuildCommandLine first takes the user's values (index 0 of
 * a choice means none), then lets the chosen preset override them. It then emits rates, codecs,
 * the audio filter and the video filter chain in a fixed order, and ends with the quoted output
 * name. The helpers above it parse edit texts, format numbers with "." whatever the locale, and
 * escape filter graph text.
 */
#include "OutputCommand.h"

#include "CmdUtils.h"
#include "FFUtils.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cinttypes>
#include <filesystem>
#include <numbers>
#include <system_error>
#include <vector>

namespace {

// Only ASCII letters change, byte by byte, so UTF-8 bytes pass through and the locale plays no
// part.
std::string LowerCase(std::string AText) {
  std::transform(AText.begin(), AText.end(), AText.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return AText;
}

std::string Trimmed(const std::string &AText) {
  // Only spaces and tabs count as blanks; an empty or all-blank text gives "".
  const size_t first = AText.find_first_not_of(" \t");
  if (first == std::string::npos)
    return {};
  return AText.substr(first, AText.find_last_not_of(" \t") - first + 1);
}

// A fractional number in general format, up to 15 significant digits, "." as decimal
// separator whatever the process's locale.
std::string NumberText(double AValue) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof(buf), AValue, std::chars_format::general, 15);
  return std::string(buf, res.ptr);
}

// Seconds from µs, exactly and never in exponent form (the engine's time values take
// none): "2.5", "5", "0.00001".
std::string SecondsText(int64_t AMicroseconds) {
  // Negating in unsigned arithmetic keeps INT64_MIN from overflowing; -2500000 gives magnitude
  // 2500000 and text "-2.500000".
  const uint64_t magnitude = AMicroseconds < 0 ? 0 - static_cast<uint64_t>(AMicroseconds) : AMicroseconds;
  std::string text = FormatText("%s%" PRIu64 ".%06" PRIu64, AMicroseconds < 0 ? "-" : "", magnitude / 1000000,
                                magnitude % 1000000);
  // Fraction zeros go, then a bare dot: "2.500000" becomes "2.5", and "10.000000" becomes "10."
  // and then "10".
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.')
    text.pop_back();
  return text;
}

// A whole number from an edit (blanks around it allowed), 0 when it is none.
int IntOf(const std::string &AText) {
  const std::string t = Trimmed(AText);
  int value = 0;
  const char *begin = t.data(), *end = t.data() + t.size();
  // from_chars takes no leading "+", so it is skipped here; "+12" gives 12, while "+" alone leaves
  // begin equal to end and gives 0.
  if (!t.empty() && *begin == '+')
    begin++;
  const auto res = std::from_chars(begin, end, value);
  // The whole trimmed text must parse: "12px" or an out-of-range number gives 0, not a partial
  // value.
  return res.ec == std::errc() && res.ptr == end && begin != end ? value : 0;
}

double DoubleOf(const std::string &AText, double ADefault) {
  const std::string t = Trimmed(AText);
  double value = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), value);
  // Same whole-text rule; on failure the caller's default is used, as the rotation's 45 degrees.
  return res.ec == std::errc() && res.ptr == t.data() + t.size() && !t.empty() ? value : ADefault;
}

// Pad amounts are even (chroma planes are half size).
int EvenDown(int AValue) { return AValue & ~1; }

std::string Quoted(const std::string &AText) { return QuoteCommandArg(AText, true); }

bool FileExists(const std::string &APath) {
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined counts as missing instead of
  // throwing.
  return std::filesystem::exists(std::filesystem::path(APath), ec);
}

// The name without the extension of its last part.
std::string WithoutExtension(const std::string &APath) {
  const size_t slash = APath.rfind('/');
  const size_t dot = APath.rfind('.');
  // A dot before the last slash belongs to a folder, so "a.b/c" stays whole, while "a/c.mp4" gives
  // "a/c".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return APath;
  return APath.substr(0, dot);
}

std::string FileNamePart(const std::string &APath) {
  const size_t slash = APath.rfind('/');
  return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

// AText with a backslash before each backslash, quote and character of ASpecials: one
// level of the filter graph syntax.
std::string Escaped(const std::string &AText, const char *ASpecials) {
  std::string out;
  for (char c : AText) {
    // The c test keeps strchr from matching the terminator of ASpecials; Escaped("a:b", ":") gives
    // "a\:b".
    if (c == '\\' || c == '\'' || (c && std::strchr(ASpecials, c)))
      out += '\\';
    out += c;
  }
  return out;
}

std::string JoinedWith(const std::vector<std::string> &AParts, const char *ASep) {
  std::string out;
  for (const std::string &p : AParts)
    out += (out.empty() ? "" : ASep) + p;
  return out;
}

} // namespace

const std::vector<std::string> &OutputPresets() {
  // BuildCommandLine lowercases the chosen name to pick its branch and the default extension,
  // "MP4" giving ".mp4".
  static const std::vector<std::string> presets{"VCD", "DVD", "3GP", "AVI", "FLV",  "iPod", "MKV", "MOV",
                                                "MP4", "OGG", "PSP", "RM10", "RM20", "SWF", "WMV", "WebM",
                                                "M1V", "M2V", "AAC", "AC3",  "MP2",  "MP3", "WAV", "WMA"};
  return presets;
}

std::string BuildCommandLine(const TOutputChoices &C) {
  std::string opts;
  const auto add = [&opts](const std::string &AOption) { opts += " " + AOption; };
  const std::string preset = LowerCase(C.grpFormats.Text);
  const std::string ext = "." + preset;

  if (C.ClipActive)
    add("-ss " + SecondsText(C.ClipStart)); // before the input: seeks the input
  // find("") returns 0, so the empty check keeps a missing preset from counting as audio-only;
  // audio-only presets drop video with -vn.
  if (std::string("aac ac3 mp2 mp3 wav wma").find(preset) != std::string::npos && !preset.empty())
    add("-vn");
  add("-i " + Quoted(C.InputFileName));

  // The user's values; the presets below override them.
  int channels = C.grpAudioChannels > 0 ? C.grpAudioChannels : 0;
  std::string sampleRate = C.grpAudioSampleRate.Index > 0 ? C.grpAudioSampleRate.Text : "";
  // The size text is cut at its first space, so "640x480 (VGA)" gives "640x480".
  std::string frameSize = C.cboFrameSize.Index > 0 ? C.cboFrameSize.Text.substr(0, C.cboFrameSize.Text.find(' ')) : "";
  std::string frameRate = C.grpFrameRate.Index > 0 ? C.grpFrameRate.Text : "";
  std::string audioCodec = C.grpAudioCodec.Index > 0 ? LowerCase(C.grpAudioCodec.Text) : "";
  std::string videoCodec = C.grpVideoCodec.Index > 0 ? LowerCase(C.grpVideoCodec.Text) : "";

  // Texts from edits go on unchecked but as one argument each, so that the engine judges
  // the whole value.
  add("-b:a " + QuoteCommandArg(C.edtAudioBitRate + "k"));
  add("-b:v " + QuoteCommandArg(C.edtVideoBitRate + "k"));
  if (C.grpAspectRatio.Index > 0)
    add("-aspect " + C.grpAspectRatio.Text);
  // -t comes after -i, so it limits the output's length, while -ss above seeks the input.
  if (C.ClipActive)
    add("-t " + SecondsText(C.ClipDuration));

  // The preset's extension, unless a branch below names a suffix and container instead.
  std::string ending = ext;
  if (ext == ".flv" || ext == ".swf") {
    // These presets keep 11025, 22050 or 44100; any other rate, or none, becomes 44100.
    if (sampleRate != "11025" && sampleRate != "22050" && sampleRate != "44100")
      sampleRate = "44100";
  } else if (ext == ".ogg") {
    audioCodec = "libvorbis";
    videoCodec = "libtheora";
  } else if (ext == ".psp") {
    add("-f psp");
    videoCodec = "mpeg4";
    audioCodec = "aac";
    frameSize = "320x240";
    sampleRate = "24000";
    frameRate = "15000/1001";
    ending = "_psp.mp4";
  } else if (ext == ".ipod") {
    videoCodec = "mpeg4";
    audioCodec = "aac";
    frameSize = "320x240";
    // Unlike PSP, iPod keeps a frame rate the user chose.
    if (frameRate.empty())
      frameRate = "15000/1001";
    ending = "_ipod.mp4";
  } else if (ext == ".rm10") {
    videoCodec = "rv10";
    ending = "_rv10.rm";
  } else if (ext == ".rm20") {
    videoCodec = "rv20";
    ending = "_rv20.rm";
  } else if (ext == ".webm") {
    add("-f webm");
    videoCodec = "libvpx";
    audioCodec = "libvorbis";
  } else if (ext == ".wmv") {
    videoCodec = "wmv2";
    audioCodec = "wmav2";
  } else if (ext == ".mkv") {
    videoCodec = "libx264";
  } else if (ext == ".wma") {
    add("-vn");
    audioCodec = "wmav2";
  } else if (ext == ".3gp") {
    add("-b:a 12.2k");
    channels = 1;
    sampleRate = "8000";
    frameSize = "128x96";
  }
  // A substring test: ".vcd" matches at 0 and ".dvd" at 9, while the size check keeps "." of an
  // empty preset out.
  const bool discTarget = ext.size() > 1 && std::string(".vcd.svcd.dvd").find(ext) != std::string::npos;
  if (discTarget) {
    std::string target = ext == ".vcd" ? "vcd" : ext == ".svcd" ? "svcd" : "dvd";
    // Other norm texts leave the target without a prefix.
    if (C.grpNorm.Text == "PAL")
      target = "pal-" + target;
    else if (C.grpNorm.Text == "NTSC")
      target = "ntsc-" + target;
    add("-target " + target);
  }

  if (channels > 0)
    add("-ac " + std::to_string(channels));
  if (!sampleRate.empty())
    add("-ar " + sampleRate);
  if (!frameRate.empty())
    add("-r " + frameRate);

  if (audioCodec == "mp3")
    audioCodec = "libmp3lame";
  if (!audioCodec.empty())
    add("-c:a " + audioCodec);

  if (videoCodec == "xvid")
    videoCodec = "libxvid";
  else if (videoCodec == "x264")
    videoCodec = "libx264";
  else if (videoCodec == "qsv")
    videoCodec = "h264_qsv";
  else if (videoCodec == "divx") {
    // DivX is written as mpeg4 with a DIVX tag; clearing the name stops a second -c:v and the
    // libx264 extras below.
    videoCodec.clear();
    add("-c:v mpeg4 -tag:v DIVX -vstrict unofficial");
    if (frameRate.empty())
      add("-r 15000/1001");
  }
  if (!videoCodec.empty())
    add("-c:v " + videoCodec);

  if (C.chkAudioVolume)
    add("-af " + QuoteCommandArg("volume=" + C.edtAudioVolume));

  std::vector<std::string> filters;
  const int cropTop = IntOf(C.edtCropTop), cropBottom = IntOf(C.edtCropBottom);
  const int cropLeft = IntOf(C.edtCropLeft), cropRight = IntOf(C.edtCropRight);
  // Crop needs at least one positive amount besides the tick.
  const bool crop = C.chkCrop && (cropTop > 0 || cropBottom > 0 || cropLeft > 0 || cropRight > 0);
  if (C.HasVideo) {
    // crop=w:h:x:y; 640x480 cut by left 10, right 20, top 4 and bottom 6 gives
    // "crop=610:470:10:4".
    if (crop)
      filters.push_back(FormatText("crop=%d:%d:%d:%d", C.VideoWidth - cropLeft - cropRight,
                                   C.VideoHeight - cropTop - cropBottom, cropLeft, cropTop));
    // An amount of 5 pads by 4.
    const int padTop = EvenDown(IntOf(C.edtPadTop)), padBottom = EvenDown(IntOf(C.edtPadBottom));
    const int padLeft = EvenDown(IntOf(C.edtPadLeft)), padRight = EvenDown(IntOf(C.edtPadRight));
    if (C.chkPad && (padTop > 0 || padBottom > 0 || padLeft > 0 || padRight > 0)) {
      // Pad sizes add to the cropped size: the 610-wide example padded by 4 and 6 gives 620.
      const int baseWidth = C.VideoWidth - (crop ? cropLeft + cropRight : 0);
      const int baseHeight = C.VideoHeight - (crop ? cropTop + cropBottom : 0);
      filters.push_back(FormatText("pad=%d:%d:%d:%d:blue", baseWidth + padLeft + padRight,
                                   baseHeight + padTop + padBottom, padLeft, padTop));
    }
    // Crop, pad and scale need video; the filters after this block are added either way.
    if (!frameSize.empty()) {
      std::string size = frameSize;
      if (const size_t x = size.find('x'); x != std::string::npos)
        size[x] = ':';
      // "320x240" gives "scale=320:240".
      filters.push_back("scale=" + size);
    }
  }
  if (C.chkVertFlip)
    filters.push_back("vflip");
  if (C.chkHoriFlip)
    filters.push_back("hflip");
  if (C.chkDeinterlace)
    filters.push_back("yadif");
  if (C.chkNegate)
    filters.push_back("negate");
  if (C.chkRotate)
    filters.push_back("rotate=" + NumberText(DoubleOf(C.edtRotate, 45) * std::numbers::pi / 180));
  if (C.chkBrightness || C.chkSaturation || C.chkHue) {
    std::vector<std::string> parts;
    if (C.chkBrightness)
      parts.push_back("b=" + NumberText(C.trbBrightness / 10.0));
    if (C.chkSaturation)
      parts.push_back("s=" + NumberText(C.trbSaturation / 10.0));
    if (C.chkHue)
      parts.push_back("H=" + NumberText(C.trbHue / 100.0 * std::numbers::pi));
    filters.push_back("hue=" + JoinedWith(parts, ":"));
  }
  std::string chain = JoinedWith(filters, ",");
  if (C.chkWaterMark) {
    // The image's path is an option value (first level: the filter's arguments) inside
    // the graph's text (second level): each level gets its own escaping. The option is
    // named, so that a "=" in the path is no key.
    const std::string image = Escaped(Escaped(C.ProgramFolder + "watermark.png", ":"), "[],;");
    // The picture is labelled [watermark]; any chain runs on [in] first, and the picture overlays
    // the result 10 pixels from the right and top edges.
    std::string graph = "movie=filename=" + image + " [watermark]; [in] ";
    if (!chain.empty())
      graph += chain + " [main]; [main] ";
    chain = graph + "[watermark] overlay=main_w-overlay_w-10:10 [out]";
  }
  if (!chain.empty())
    add("-vf " + Quoted(chain));

  // This holds after renaming, so both the MKV preset and the x264 choice get the threads and
  // pixel format.
  if (videoCodec == "libx264") {
    if (C.ProcessorCount > 1)
      add("-threads " + std::to_string(C.ProcessorCount));
    add("-pix_fmt yuv420p");
  }
  if (C.chkAudioHook && (preset == "mp3" || audioCodec == "libmp3lame"))
    add("-sample_fmt s16p");

  // Disc targets get the norm and target in the name, such as "_pal_dvd.mpg".
  if (discTarget)
    ending = "_" + LowerCase(C.grpNorm.Text) + "_" + ext.substr(1) + ".mpg";
  // A chosen folder is joined directly, so it must end with "/": "/out/" and "a/clip.avi" give
  // "/out/clip".
  const std::string base = C.edtOutPath == "<same as input>"
                               ? WithoutExtension(C.InputFileName)
                               : C.edtOutPath + WithoutExtension(FileNamePart(C.InputFileName));
  std::string outName = base + "_(new)" + ending;
  // Without overwrite, numbers count up from 1 to the first free name: "clip_(new).mp4", then
  // "clip_(new_1).mp4".
  if (!C.chkOverwrite)
    for (int n = 1; FileExists(outName); n++)
      outName = base + "_(new_" + std::to_string(n) + ")" + ending;

  // -y lets the engine replace the first name even when it exists.
  if (C.chkOverwrite)
    opts += " -y ";
  return opts + " " + Quoted(outName);
}
