/*
 * Builds the engine's option table and runs the top-level parse of a task's command line.
 * ParseEngineCommandLine splits the arguments into global options and per-file groups, applies
 * each group to a fresh TOptionsContext through the table, and then opens input files, output
 * files and loopback decoders in that order before binding the complex filter graphs. A table
 * entry does one of three things: it writes into a context field by offset, writes into a task
 * field by pointer, or calls a handler here. Many handlers only restate their option as another
 * entry of the same table (Forward) or as a library option in the group's dictionaries. Per-stream
 * values kept in specifier lists are read back later through OptMatchPerType and MatchPerStream,
 * and the overwrite checks guard output files against existing files and the task's own inputs.
 */
#include "FFmpegOpt.h"

#include "FFLog.h"
#include "FFmpegHeader.h"
#include "OptCommon.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <strings.h>
#include <sys/stat.h>
#include <type_traits>

namespace {

// Every handler receives its TOptionsContext as a void pointer and casts it back here. TaskOf then
// reaches the task through the context's task field, so a context whose task is unset must never
// reach a handler.
TOptionsContext &Ctx(void *AOptCtx) { return *static_cast<TOptionsContext *>(AOptCtx); }
TEngineOptions &TaskOf(void *AOptCtx) { return *Ctx(AOptCtx).task; }

// Applies another option of the task's table to the same context.
int Forward(void *AOptCtx, const char *AKey, const char *AValue) {
  // Looks AKey up in the task's complete option table, not only the engine part, and parses it
  // into the same context. A forwarded "codec:v" is therefore stored with its ":v" specifier just
  // as if it had been typed on the command line in this group.
  return ParseOption(AOptCtx, AKey, AValue, TaskOf(AOptCtx).OptionDef());
}

void LogTask(void *AOptCtx, TLogLevel ALevel, const std::string &AText) {
  // Logs through the shared log worker on behalf of the task, unlike the av_log calls with a null
  // context used elsewhere in this file.
  FFLogWorker().Log(&TaskOf(AOptCtx), ALevel, AText);
}

// ---- Forwarding handlers ----

int OptVideoCodec(void *AOptCtx, const char *, const char *AArg) { return Forward(AOptCtx, "codec:v", AArg); }
// Each type-letter handler ignores its own option name and forwards the argument to the canonical
// option with a stream-type specifier. For example, -acodec aac becomes codec:a aac, and -vframes
// 10 becomes frames:v 10.
int OptAudioCodec(void *AOptCtx, const char *, const char *AArg) { return Forward(AOptCtx, "codec:a", AArg); }
int OptSubtitleCodec(void *AOptCtx, const char *, const char *AArg) { return Forward(AOptCtx, "codec:s", AArg); }
int OptDataCodec(void *AOptCtx, const char *, const char *AArg) { return Forward(AOptCtx, "codec:d", AArg); }
int OptVideoFrames(void *AOptCtx, const char *, const char *AArg) { return Forward(AOptCtx, "frames:v", AArg); }
int OptAudioFrames(void *AOptCtx, const char *, const char *AArg) { return Forward(AOptCtx, "frames:a", AArg); }
int OptDataFrames(void *AOptCtx, const char *, const char *AArg) { return Forward(AOptCtx, "frames:d", AArg); }
int OptVideoFilters(void *AOptCtx, const char *, const char *AArg) { return Forward(AOptCtx, "filter:v", AArg); }
int OptAudioFilters(void *AOptCtx, const char *, const char *AArg) { return Forward(AOptCtx, "filter:a", AArg); }
int OptAudioQuality(void *AOptCtx, const char *, const char *AArg) { return Forward(AOptCtx, "q:a", AArg); }

// -atag, -vtag, -stag: "tag:" and the type letter.
int OptTagAlias(void *AOptCtx, const char *AOpt, const char *AArg) {
  // The option name carries the type letter first, so "vtag" gives AOpt + 1 = "tag" and AOpt[0] =
  // 'v', and the forwarded key is "tag:v".
  return Forward(AOptCtx, FormatText("%s:%c", AOpt + 1, AOpt[0]).c_str(), AArg);
}

int OptQScale(void *AOptCtx, const char *AOpt, const char *AArg) {
  // Only the bare name "qscale" is ambiguous. It is treated as video quality and warns.
  if (!strcmp(AOpt, "qscale")) {
    LogTask(AOptCtx, llWarning, "Please use -q:a or -q:v, -qscale is ambiguous");
    return Forward(AOptCtx, "q:v", AArg);
  }
  // Skips the six letters of "qscale" and keeps any specifier. For example, "qscale:a" gives AOpt
  // + 6 = ":a" and the forwarded key is "q:a".
  return Forward(AOptCtx, FormatText("q%s", AOpt + 6).c_str(), AArg);
}

// ---- Codec options set in the group ----

// The group being applied; every context the parse creates has one.
TOptionGroup &GroupOf(void *AOptCtx) {
  // Every context used for a group parse has g set, both in OpenGroups and for the global group. A
  // handler reached through a context without a group stops at this assertion.
  ENGINE_ASSERT(Ctx(AOptCtx).g);
  return *Ctx(AOptCtx).g;
}

int SetGroupCodecOption(void *AOptCtx, const char *AKey, const char *AValue) {
  // Writes a library codec option into the group's own dictionary, not into a context field. With
  // flags 0, a later value for the same key replaces the earlier one.
  return ff::av_dict_set(GroupOf(AOptCtx).codec_opts.addr(), AKey, AValue, 0);
}

int OptBitrate(void *AOptCtx, const char *AOpt, const char *AArg) {
  // -ab is always audio bitrate, so "ab 128k" is stored as "b:a=128k" with no warning.
  if (!strcmp(AOpt, "ab"))
    return SetGroupCodecOption(AOptCtx, "b:a", AArg);
  if (!strcmp(AOpt, "b")) {
    LogTask(AOptCtx, llWarning, "Please use -b:a or -b:v, -b is ambiguous");
    return SetGroupCodecOption(AOptCtx, "b:v", AArg);
  }
  // Any other spelling is stored under its own name unchanged.
  return SetGroupCodecOption(AOptCtx, AOpt, AArg);
}

int OptProfile(void *AOptCtx, const char *AOpt, const char *AArg) {
  // A bare -profile is taken as the video profile after a warning. Any spelling with a specifier
  // is stored as given.
  if (!strcmp(AOpt, "profile")) {
    LogTask(AOptCtx, llWarning, "Please use -profile:a or -profile:v, -profile is ambiguous");
    return SetGroupCodecOption(AOptCtx, "profile:v", AArg);
  }
  return SetGroupCodecOption(AOptCtx, AOpt, AArg);
}

int OptTimecode(void *AOptCtx, const char *, const char *AArg) {
  // Sets the timecode twice: as global metadata "timecode=<arg>" and as the group codec option
  // gop_timecode. If the metadata step fails, the codec option is not set.
  int ret = Forward(AOptCtx, "metadata:g", FormatText("timecode=%s", AArg).c_str());
  return ret < 0 ? ret : SetGroupCodecOption(AOptCtx, "gop_timecode", AArg);
}

// ---- Per-file handlers ----

int OptRecordingTimestamp(void *AOptCtx, const char *AOpt, const char *AArg) {
  // Microseconds since the epoch. av_parse_time with is_duration 0 reads a date, and "now" is
  // accepted as well.
  int64_t us;
  int ret = ff::av_parse_time(&us, AArg, 0);
  if (ret < 0)
    return ret;
  // Rounds to whole seconds, so 1.6 s past a second becomes the next second.
  time_t secs = time_t(std::llround(double(us) / 1e6));
  struct tm local;
  // If the local time cannot be formed, the option fails with EINVAL and no metadata is set.
  if (!localtime_r(&secs, &local))
    return AVERROR(EINVAL);
  // tm_gmtoff: seconds east of UTC at that instant, so UTC+2 reads "UTC+02:00".
  long offsetMin = local.tm_gmtoff / 60;
  std::string zone = "UTC";
  // A zero offset keeps the plain "UTC". For an offset of -330 minutes, labs gives 330, so 330 /
  // 60 = 5 and 330 % 60 = 30, and the zone becomes "UTC-05:30".
  if (offsetMin)
    zone = FormatText("%s%s%.2ld:%.2ld", "UTC", offsetMin < 0 ? "-" : "+", std::labs(offsetMin) / 60,
                      std::labs(offsetMin) % 60);
  // Gives a value such as "creation_time=2001-02-03 04:05:06 UTC+01:00". tm_year counts from 1900
  // and tm_mon from 0, hence the corrections.
  std::string value =
      FormatText("creation_time=%04d-%02d-%02d %02d:%02d:%02d %s", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, zone.c_str());
  // Forwarded as plain "metadata", with no specifier, through the table's metadata entry.
  ret = Forward(AOptCtx, "metadata", value.c_str());
  if (ret < 0)
    return ret;
  // The deprecation warning is logged only once the value has been stored. A failure returns
  // before it.
  LogTask(AOptCtx, llWarning, FormatText("%s is deprecated, set the 'creation_time' metadata tag instead.", AOpt));
  return 0;
}

int OptStreamId(void *AOptCtx, const char *AOpt, const char *AArg) {
  // Only the first 15 characters of the argument are used. "1:0x101" splits at the first colon
  // into index "1" and value "0x101".
  std::string idx(AArg, strnlen(AArg, 15));
  size_t colon = idx.find(':');
  // An argument without a colon, such as "7", is rejected before anything is stored.
  if (colon == std::string::npos) {
    ff::av_log(nullptr, AV_LOG_FATAL, "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", AArg,
               AOpt);
    return AVERROR(EINVAL);
  }
  std::string value = idx.substr(colon + 1);
  idx.resize(colon);
  // Keyed by the index text. A second -streamid for the same index replaces the first, because
  // av_dict_set without flags replaces the value.
  return ff::av_dict_set(Ctx(AOptCtx).streamid.addr(), idx.c_str(), value.c_str(), 0);
}

int OptAttach(void *AOptCtx, const char *, const char *AArg) {
  std::vector<std::string> &list = Ctx(AOptCtx).attachments;
  // Checks that one more entry is allowed before growing the list. A refusal is reported as
  // ENOMEM.
  if (GrowArrayCheck(sizeof(std::string), list.size() + 1) < 0)
    return AVERROR(ENOMEM);
  // Attachments keep their command-line order.
  list.emplace_back(AArg);
  return 0;
}

} // namespace

// ---- Stream mapping ----

int ParseViewSpecifier(const char *&APos, TViewSpecifier &AVs) {
  // Parses on a working copy; APos moves only when the whole specifier was valid. Text without one
  // of the three prefixes is not an error: nothing is consumed and AVs stays at its default.
  const char *pos = APos;
  char *end = nullptr;
  // Resets AVs first, so the no-prefix case returns a default-constructed specifier and no values
  // from an earlier call.
  AVs = TViewSpecifier{};
  auto readNumber = [&](const char *AMessage) {
    // strtoul with base 0 accepts "12", "0x0c" and "014" alike. No digits at all (end == pos) is
    // an error, and the message shows the text where a number was expected.
    AVs.val = uint32_t(strtoul(pos, &end, 0));
    if (end == pos) {
      ff::av_log(nullptr, AV_LOG_ERROR, AMessage, pos);
      return AVERROR(EINVAL);
    }
    pos = end;
    return 0;
  };
  // Matches a whole word: "left" and "left?" match "left", but "leftmost" does not, because the
  // character after the word may not be a letter or digit.
  auto wordAt = [](const char *AText, const char *AWord) {
    size_t n = strlen(AWord);
    return !strncmp(AText, AWord, n) && !isalnum(static_cast<unsigned char>(AText[n]));
  };
  int ret = 0;
  if (!strncmp(pos, "view:", 5)) {
    pos += 5;
    // "all" is taken without the word check. Whatever follows it stays in APos for the caller to
    // judge.
    if (!strncmp(pos, "all", 3)) {
      pos += 3;
      AVs.type = VIEW_SPECIFIER_TYPE_ALL;
    } else {
      AVs.type = VIEW_SPECIFIER_TYPE_ID;
      ret = readNumber("Invalid view ID: %s\n");
    }
  } else if (!strncmp(pos, "vidx:", 5)) {
    pos += 5;
    AVs.type = VIEW_SPECIFIER_TYPE_IDX;
    ret = readNumber("Invalid view index: %s\n");
  } else if (!strncmp(pos, "vpos:", 5)) {
    pos += 5;
    AVs.type = VIEW_SPECIFIER_TYPE_POS;
    // The position words advance pos by their own length (4 for "left", 5 for "right") so the
    // remainder starts right after them.
    if (wordAt(pos, "left")) {
      pos += 4;
      AVs.val = VIEW_POS_LEFT;
    } else if (wordAt(pos, "right")) {
      pos += 5;
      AVs.val = VIEW_POS_RIGHT;
    } else {
      ff::av_log(nullptr, AV_LOG_ERROR, "Invalid view position: %s\n", pos);
      ret = AVERROR(EINVAL);
    }
  }
  // On error APos is left untouched, so the caller still points at the start of the specifier.
  if (ret < 0)
    return ret;
  APos = pos;
  return 0;
}

namespace {

// Accepts "[label]" for an output of a complex filter graph, "file[:spec][:view][?]" to add every
// matching input stream, and "-file[:spec]" to disable earlier maps. Each new map is appended to
// o.stream_maps in command order.
int OptMap(void *AOptCtx, const char *, const char *AArg) {
  TOptionsContext &o = Ctx(AOptCtx);
  const TEngineOptions &task = *o.task;
  const char *arg = AArg;
  // A leading '-' makes this a negative map. It is stripped before the label and index forms are
  // told apart.
  bool negative = *arg == '-';
  if (negative)
    arg++;

  if (*arg == '[') {
    // An output of a complex filter graph.
    const char *p = arg + 1;
    // av_get_token reads up to the closing bracket, so "[out]" gives "out". A failed read or an
    // empty label such as "[]" is rejected.
    TAVText label(ff::av_get_token(&p, "]"));
    if (!label || !*label) {
      ff::av_log(nullptr, AV_LOG_ERROR, "Invalid output link label: %s.\n", arg);
      return AVERROR(EINVAL);
    }
    // The same growth check as for attachments, but its own error code is passed on.
    if (int ret = GrowArrayCheck(sizeof(TStreamMap), o.stream_maps.size() + 1); ret < 0)
      return ret;
    TStreamMap m;
    // A label map carries only the label. Its file and stream indices stay at their defaults, and
    // the negative loop skips it because of its label.
    m.linklabel = std::string(label.get());
    o.stream_maps.push_back(std::move(m));
    return 0;
  }

  char *end = nullptr;
  // errno is cleared so an ERANGE can only come from this strtol.
  errno = 0;
  long fileIdx = strtol(arg, &end, 0);
  // Checked against the input files opened so far. This is why ParseSteps opens all inputs before
  // it applies any output group.
  if (errno == ERANGE || fileIdx < 0 || fileIdx >= task.InputFileCount()) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Invalid input file index: %ld.\n", fileIdx);
    return AVERROR(EINVAL);
  }
  arg = end;
  TStreamSpecifier ss;
  // The colon after the file index is optional here: "0:a:1" passes "a:1" and "0" passes "". The
  // remainder the stream specifier leaves unread is handed on to the view specifier.
  int ret = ParseStreamSpecifier(ss, *arg == ':' ? arg + 1 : arg, true, nullptr);
  if (ret < 0) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Invalid stream specifier: %s\n", arg);
    return ret;
  }
  const char *rest = ss.remainder ? ss.remainder->c_str() : "";
  TViewSpecifier vs;
  ret = ParseViewSpecifier(rest, vs);
  if (ret < 0)
    return ret;
  bool allowUnused = false;
  // After the stream and view specifiers, the only text allowed is exactly "?". For example,
  // "0:s?" is accepted and marks the map as allowed to match nothing.
  if (*rest) {
    if (strcmp(rest, "?")) {
      ff::av_log(nullptr, AV_LOG_ERROR, "Trailing garbage after stream specifier: %s\n", rest);
      return AVERROR(EINVAL);
    }
    allowUnused = true;
  }

  AVFormatContext *ic = task.InputFileContext(int(fileIdx));
  bool matched = false, disabled = false;
  // The negative form acts only on maps already collected in this context. "-map 0 -map -0:a"
  // removes the audio maps, but in the reverse order the negative map finds nothing to disable.
  if (negative) {
    // Disables the earlier maps of this input whose stream matches.
    for (TStreamMap &m : o.stream_maps)
      if (!m.linklabel && m.file_index == fileIdx &&
          MatchStreamSpecifier(ss, ic, ic->streams[m.stream_index], nullptr) > 0)
        m.disabled = 1;
    // In the negative form, any earlier map at all counts as matched, whether or not one was
    // disabled.
    matched = !o.stream_maps.empty();
  } else {
    // Each matching input stream gets its own entry, in input stream order, and each entry shares
    // the parsed view specifier.
    for (unsigned i = 0; i < ic->nb_streams; i++) {
      if (MatchStreamSpecifier(ss, ic, ic->streams[i], nullptr) <= 0)
        continue;
      // A stream the user disabled on the input side is skipped. It is remembered only to choose
      // the error message below.
      if (task.InputStreamUserDisabled(int(fileIdx), int(i))) {
        disabled = true;
        continue;
      }
      if ((ret = GrowArrayCheck(sizeof(TStreamMap), o.stream_maps.size() + 1)) < 0)
        return ret;
      TStreamMap m;
      m.file_index = int32_t(fileIdx);
      m.stream_index = int32_t(i);
      m.vs = vs;
      o.stream_maps.push_back(std::move(m));
      matched = true;
    }
  }
  // One added or disabled map is enough. Otherwise a trailing '?' turns the miss into a verbose
  // note, and without it the map fails with EINVAL.
  if (matched)
    return 0;
  if (allowUnused) {
    LogTask(AOptCtx, llVerbose, FormatText("Stream map '%s' matches no streams; ignoring.", AArg));
    return 0;
  }
  // The message tells apart a specifier that matched only user-disabled streams from one that
  // matched nothing.
  ff::av_log(nullptr, AV_LOG_FATAL,
             disabled ? "Stream map '%s' matches disabled streams.\nTo ignore this, add a trailing '?' to the map.\n"
                      : "Stream map '%s' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n",
             AArg);
  return AVERROR(EINVAL);
}

// ---- Targets ----

enum TNorm { nmPAL, nmNTSC, nmFilm, nmUnknown };

// The norm of the first input video stream whose time base says 25 or 29.97/23.976 Hz.
TNorm DetectNorm(const TEngineOptions &ATask) {
  // Scans the inputs in order and stops at the first video stream whose time base gives a known
  // rate. Streams with a zero or negative time base numerator are skipped.
  for (int f = 0; f < ATask.InputFileCount(); f++) {
    AVFormatContext *ic = ATask.InputFileContext(f);
    for (unsigned i = 0; i < ic->nb_streams; i++) {
      const AVStream *st = ic->streams[i];
      if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || st->time_base.num <= 0)
        continue;
      // Rate in millihertz from the time base: 1/25 gives 25 * 1000 / 1 = 25000 (PAL). 1001/30000
      // gives 30000000 / 1001 = 29970, and 1001/24000 gives 23976, both NTSC. Integer division
      // drops the fraction. Film is never detected, only NTSC.
      int64_t fr = int64_t(st->time_base.den) * 1000 / st->time_base.num;
      if (fr == 25000)
        return nmPAL;
      if (fr == 29970 || fr == 23976)
        return nmNTSC;
    }
  }
  return nmUnknown;
}

// Expands "-target [pal-|ntsc-|film-]vcd|svcd|dvd|dv|dv50" into a fixed list of engine and library
// options, for example "ntsc-dvd" or plain "dvd" with the norm taken from the inputs.
int OptTarget(void *AOptCtx, const char *, const char *AArg) {
  TOptionsContext &o = Ctx(AOptCtx);
  TNorm norm = nmUnknown;
  const char *target = AArg;
  static const struct {
    const char *Prefix;
    TNorm Norm;
  } prefixes[] = {{"pal-", nmPAL}, {"ntsc-", nmNTSC}, {"film-", nmFilm}};
  // Only the first matching prefix is stripped, and target then points at the bare type name.
  for (const auto &p : prefixes)
    if (!strncmp(target, p.Prefix, strlen(p.Prefix))) {
      norm = p.Norm;
      target += strlen(p.Prefix);
      break;
    }
  // Without a prefix the norm comes from the input streams. If none qualifies, the option fails
  // with EINVAL.
  if (norm == nmUnknown) {
    norm = DetectNorm(*o.task);
    if (norm == nmUnknown) {
      ff::av_log(nullptr, AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
      ff::av_log(nullptr, AV_LOG_FATAL, "Please prefix target with 'pal-', 'ntsc-' or 'film-',\n");
      ff::av_log(nullptr, AV_LOG_FATAL, "or set a framerate with '-r xxx'.\n");
      return AVERROR(EINVAL);
    }
    // Only PAL or NTSC can be assumed here, because DetectNorm never returns nmFilm.
    LogTask(AOptCtx, llInfo, FormatText("Assuming %s for target.", norm == nmPAL ? "PAL" : "NTSC"));
  }
  // Indexed by TNorm: nmPAL (0) gives "25", nmNTSC (1) gives "30000/1001" and nmFilm (2) gives
  // "24000/1001". nmUnknown never gets this far.
  static const char *const frameRates[] = {"25", "30000/1001", "24000/1001"};
  // Film counts as not PAL, so it takes the NTSC frame sizes and GOP length, with only its own
  // frame rate.
  bool pal = norm == nmPAL;
  // In order: engine options (forwarded, Library false) and library options (collected
  // as pass-through options, Library true).
  struct TSetting {
    bool Library;
    const char *Key, *Value;
  };
  std::vector<TSetting> settings;
  auto eng = [&](const char *AKey, const char *AValue) { settings.push_back({false, AKey, AValue}); };
  auto lib = [&](const char *AKey, const char *AValue) { settings.push_back({true, AKey, AValue}); };
  const char *gop = pal ? "15" : "18";
  // Each branch only queues settings. Nothing is applied until the whole target name has been
  // recognised, so an unknown target changes nothing.
  if (!strcmp(target, "vcd")) {
    eng("vcodec", "mpeg1video");
    eng("acodec", "mp2");
    eng("f", "vcd");
    eng("s", pal ? "352x288" : "352x240");
    eng("r", frameRates[norm]);
    lib("g", gop);
    lib("b:v", "1150000");
    lib("maxrate:v", "1150000");
    lib("minrate:v", "1150000");
    lib("bufsize:v", "327680");
    lib("b:a", "224000");
    eng("ar", "44100");
    eng("ac", "2");
    lib("packetsize", "2324");
    lib("muxrate", "1411200");
  } else if (!strcmp(target, "svcd")) {
    eng("vcodec", "mpeg2video");
    eng("acodec", "mp2");
    eng("f", "svcd");
    eng("s", pal ? "480x576" : "480x480");
    eng("r", frameRates[norm]);
    eng("pix_fmt", "yuv420p");
    lib("g", gop);
    lib("b:v", "2040000");
    lib("maxrate:v", "2516000");
    lib("minrate:v", "0");
    lib("bufsize:v", "1835008");
    lib("scan_offset", "1");
    lib("b:a", "224000");
    eng("ar", "44100");
    lib("packetsize", "2324");
  } else if (!strcmp(target, "dvd")) {
    eng("vcodec", "mpeg2video");
    eng("acodec", "ac3");
    eng("f", "dvd");
    eng("s", pal ? "720x576" : "720x480");
    eng("r", frameRates[norm]);
    eng("pix_fmt", "yuv420p");
    lib("g", gop);
    lib("b:v", "6000000");
    lib("maxrate:v", "9000000");
    lib("minrate:v", "0");
    lib("bufsize:v", "1835008");
    lib("packetsize", "2048");
    lib("muxrate", "10080000");
    lib("b:a", "448000");
    eng("ar", "48000");
  } else if (!strcmp(target, "dv") || !strcmp(target, "dv50")) {
    eng("f", "dv");
    eng("s", pal ? "720x576" : "720x480");
    // The pixel format depends on both type and norm: dv50 is always yuv422p, dv is yuv420p for
    // PAL and yuv411p for NTSC and film.
    eng("pix_fmt", !strcmp(target, "dv50") ? "yuv422p" : pal ? "yuv420p" : "yuv411p");
    eng("r", frameRates[norm]);
    eng("ar", "48000");
    eng("ac", "2");
  } else {
    ff::av_log(nullptr, AV_LOG_ERROR, "Unknown target: %s\n", target);
    return AVERROR(EINVAL);
  }
  // Settings are applied in the queued order. A failing one stops the loop and leaves the earlier
  // ones applied.
  for (const TSetting &s : settings) {
    // Library settings go through ApplyAVOption into the context's pass-through dictionaries.
    // Engine settings are forwarded as table options such as "vcodec" or "s".
    int ret = s.Library ? ApplyAVOption(&o.def, s.Key, s.Value) : Forward(AOptCtx, s.Key, s.Value);
    if (ret < 0)
      return ret;
  }
  if (!strcmp(target, "vcd"))
    // The first two packs hold only padding, so the data starts at SCR 36000 + 3 x 1200.
    o.mux_preload = float((36000 + 3 * 1200) / 90000.0);
  TOptionGroup &g = GroupOf(AOptCtx);
  // Copies the collected library options into the group with AV_DICT_DONT_OVERWRITE, so a key the
  // group already holds keeps its value over the target's default.
  int ret = ff::av_dict_copy(g.codec_opts.addr(), o.def.def_opts.codec_opts.get(), AV_DICT_DONT_OVERWRITE);
  if (ret >= 0)
    ret = ff::av_dict_copy(g.format_opts.addr(), o.def.def_opts.format_opts.get(), AV_DICT_DONT_OVERWRITE);
  // A non-negative result from av_dict_copy is reported as plain success.
  return ret < 0 ? ret : 0;
}

// ---- Preset files ----

int OptPreset(void *AOptCtx, const char *AOpt, const char *AArg) {
  TOptionsContext &o = Ctx(AOptCtx);
  // -apre, -vpre and -spre look up the codec chosen so far for their type letter, for example the
  // "codec:v" entry for -vpre. -fpre needs none because its argument names the file itself.
  const char *codecName = AOpt[0] == 'f' ? nullptr : OptMatchPerType(o.codec_names, AOpt[0]);
  std::string fileName;
  // The last argument tells the lookup whether AArg is a file name (-fpre) or a preset name to be
  // combined with the codec.
  TFilePtr f = GetPresetFile(fileName, AArg, AOpt[0] == 'f', codecName);
  if (!f) {
    // A missing "libx264-lossless..." preset gets a hint in place of the generic message. Both
    // cases return ENOENT.
    if (!strncmp(AArg, "libx264-lossless", strlen("libx264-lossless")))
      ff::av_log(nullptr, AV_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
    else
      ff::av_log(nullptr, AV_LOG_FATAL, "File for preset '%s' not found\n", AArg);
    return AVERROR(ENOENT);
  }
  char line[1000];
  // Reads the file one line at a time into a fixed buffer of 1000 bytes and stops at the first
  // failing line. Settings from earlier lines stay applied.
  while (fgets(line, sizeof(line), f.get())) {
    // strcspn returns 0 when the line starts with '#', '\n' or '\r', so comment lines and blank
    // lines are skipped.
    if (strcspn(line, "#\n\r") == 0)
      continue;
    // Keeps the text up to the first CR or LF, so files with Windows line endings work too.
    std::string text(line, strcspn(line, "\r\n"));
    size_t eq = text.find('=');
    // Needs a non-empty key and a non-empty value around the first '=': "=x", "x=" and "x" are all
    // rejected with EINVAL.
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
      ff::av_log(nullptr, AV_LOG_FATAL, "%s: Invalid syntax: '%s'\n", fileName.c_str(), text.c_str());
      return AVERROR(EINVAL);
    }
    // Splits at the first '=' only, so "flags=+a=b" gives the key "flags" and the value "+a=b".
    std::string key = text.substr(0, eq), value = text.substr(eq + 1);
    ff::av_log(nullptr, AV_LOG_DEBUG, "ffpreset[%s]: set '%s' = '%s'\n", fileName.c_str(), key.c_str(), value.c_str());
    int ret;
    // The four codec keys are routed to the codec handlers, so a preset can pick codecs just like
    // -acodec and its siblings.
    if (key == "acodec")
      ret = OptAudioCodec(AOptCtx, key.c_str(), value.c_str());
    else if (key == "vcodec")
      ret = OptVideoCodec(AOptCtx, key.c_str(), value.c_str());
    else if (key == "scodec")
      ret = OptSubtitleCodec(AOptCtx, key.c_str(), value.c_str());
    else if (key == "dcodec")
      ret = OptDataCodec(AOptCtx, key.c_str(), value.c_str());
    else {
      // Fresh pass-through dictionaries for this one option; what it sets goes to the
      // group, and the dictionaries collected so far come back afterwards.
      TCmdUtilsOpts &d = o.def.def_opts;
      TAVDict savedCodec = std::move(d.codec_opts), savedFormat = std::move(d.format_opts);
      ret = ApplyAVOption(&o.def, key.c_str(), value.c_str());
      TOptionGroup &g = GroupOf(AOptCtx);
      // Unlike -target, these copies use flags 0, so preset values replace what the group already
      // had for the same keys.
      int copied = ff::av_dict_copy(g.codec_opts.addr(), d.codec_opts.get(), 0);
      if (copied >= 0)
        copied = ff::av_dict_copy(g.format_opts.addr(), d.format_opts.get(), 0);
      // The saved dictionaries are put back whether or not the option applied, so options
      // collected before the preset are never lost.
      d.codec_opts = std::move(savedCodec);
      d.format_opts = std::move(savedFormat);
      // An option failure takes priority: it returns EINVAL with the offending line. A copy
      // failure is returned only when the option itself was accepted.
      if (ret >= 0 && copied < 0)
        return copied;
      if (ret < 0) {
        ff::av_log(nullptr, AV_LOG_FATAL, "%s: Invalid option or argument: '%s', parsed as '%s' = '%s'\n",
                   fileName.c_str(), text.c_str(), key.c_str(), value.c_str());
        return AVERROR(EINVAL);
      }
    }
    if (ret < 0)
      return ret;
  }
  return 0;
}

// ---- Frame-rate mode ----

int OptVsync(void *AOptCtx, const char *, const char *AArg) {
  TEngineOptions &task = TaskOf(AOptCtx);
  FFLogWorker().Log(&task, llWarning, "-vsync is deprecated. Use -fps_mode");
  // Parses into the task-wide Fvideo_sync_method in the global mode, with -1 for the file and
  // stream indices used only in messages.
  return ParseFrameRateMode(task, AArg, task.Fvideo_sync_method, -1, -1, true);
}

// ---- Complex filter graphs ----

int OptFilterComplex(void *AOptCtx, const char *, const char *AArg) { return TaskOf(AOptCtx).CreateFilterGraph(AArg); }

// The whole file becomes one graph description. An unreadable file fails with EINVAL before the
// deprecation warning is shown.
int OptFilterComplexScript(void *AOptCtx, const char *AOpt, const char *AArg) {
  TOptString graph = ReadFileToString(AArg);
  if (!graph)
    return AVERROR(EINVAL);
  ff::av_log(nullptr, AV_LOG_WARNING, "-%s is deprecated, use -/filter_complex %s instead\n", AOpt, AArg);
  return TaskOf(AOptCtx).CreateFilterGraph(*graph);
}

// ---- Task-wide settings ----

int OptFilterThreads(void *AOptCtx, const char *, const char *AArg) {
  // Stored as text without checking that it is a number.
  TaskOf(AOptCtx).Ffilter_nbthreads = std::string(AArg);
  return 0;
}

// A private AVOption table that lets av_opt_eval_flags parse "abort_on" values. The first entry is
// the flags option, and the constants share its unit "flags", so
// "empty_output+empty_output_stream" sets both bits. The empty entry ends the table.
const AVOption AbortOnOptions[] = {
    {.name = "abort_on",
     .help = nullptr,
     .offset = 0,
     .type = AV_OPT_TYPE_FLAGS,
     .default_val = {.i64 = 0},
     .min = double(INT64_MIN),
     .max = double(INT64_MAX),
     .flags = 0,
     .unit = "flags"},
    {.name = "empty_output",
     .help = nullptr,
     .offset = 0,
     .type = AV_OPT_TYPE_CONST,
     .default_val = {.i64 = ABORT_ON_FLAG_EMPTY_OUTPUT},
     .min = 0,
     .max = 0,
     .flags = 0,
     .unit = "flags"},
    {.name = "empty_output_stream",
     .help = nullptr,
     .offset = 0,
     .type = AV_OPT_TYPE_CONST,
     .default_val = {.i64 = ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM},
     .min = 0,
     .max = 0,
     .flags = 0,
     .unit = "flags"},
    {},
};

const char *EmptyItemName(void *) { return ""; }

// Gives the option table a class, so that av_opt_eval_flags can find the named constants through
// the option's unit.
const AVClass AbortOnClass = MakeAVClass("", EmptyItemName, AbortOnOptions);

int OptAbortOn(void *AOptCtx, const char *, const char *AArg) {
  // av_opt_eval_flags expects an object that starts with an AVClass pointer. The address of the
  // local pointer cls serves as that object, and the result is written straight into the task's
  // Fabort_on_flags.
  const AVClass *cls = &AbortOnClass;
  return ff::av_opt_eval_flags(&cls, &AbortOnOptions[0], AArg, &TaskOf(AOptCtx).Fabort_on_flags);
}

int OptStatsPeriod(void *AOptCtx, const char *, const char *AArg) {
  int64_t period;
  // is_duration 1 reads a length in microseconds, so "0.5" gives 500000.
  int ret = ff::av_parse_time(&period, AArg, 1);
  if (ret < 0)
    return ret;
  // Zero and negative periods are rejected, and the earlier period stays unchanged.
  if (period <= 0) {
    ff::av_log(nullptr, AV_LOG_ERROR, "stats_period %s must be positive.\n", AArg);
    return AVERROR(EINVAL);
  }
  TaskOf(AOptCtx).Fstats_period = period;
  ff::av_log(nullptr, AV_LOG_INFO, "ffmpeg stats and -progress period set to %s.\n", AArg);
  return 0;
}

int OptProgress(void *AOptCtx, const char *, const char *AArg) {
  TEngineOptions &task = TaskOf(AOptCtx);
  const char *url = StdStreamUrl(AArg);
  task.StampWrite();
  AVIOContext *avio = nullptr;
  // Opens the progress target for writing with the task's write callback as interrupt callback. A
  // failure leaves any earlier progress output in place.
  int ret = ff::avio_open2(&avio, url, AVIO_FLAG_WRITE, &task.FWriteCallback, nullptr);
  if (ret < 0) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Failed to open progress URL \"%s\": %s\n", url, ErrorText(ret).c_str());
    return ret;
  }
  // The task's holder takes the new AVIO context, replacing any earlier one.
  task.Fprogress_avio.reset(avio);
  return 0;
}

int OptVStatsFile(void *AOptCtx, const char *, const char *AArg) {
  TaskOf(AOptCtx).Fvstats_filename = std::string(AArg);
  return 0;
}

int OptVStats(void *AOptCtx, const char *AOpt, const char *) {
  // The file name comes from the local time of day, so at 14:05:09 it is "vstats_140509.log". Two
  // tasks started in the same second get the same name.
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  std::string name = FormatText("vstats_%02d%02d%02d.log", local.tm_hour, local.tm_min, local.tm_sec);
  // Ends in the same task field as -vstats_file, so the option given last wins.
  return OptVStatsFile(AOptCtx, AOpt, name.c_str());
}

// These device and SDP options are carried out by the task itself, and their return code is passed
// through unchanged.
int OptSdpFile(void *AOptCtx, const char *, const char *AArg) { return TaskOf(AOptCtx).SetSdpFile(AArg); }
int OptInitHWDevice(void *AOptCtx, const char *, const char *AArg) { return TaskOf(AOptCtx).InitHWDevice(AArg); }
int OptQSVDevice(void *AOptCtx, const char *, const char *AArg) { return TaskOf(AOptCtx).InitQSVDevice(AArg); }
int OptFilterHWDevice(void *AOptCtx, const char *, const char *AArg) { return TaskOf(AOptCtx).SetFilterHWDevice(AArg); }

int OptVideoHookBitsPixel(void *AOptCtx, const char *, const char *AArg) {
  char *end = nullptr;
  errno = 0;
  // Base 10 over the whole argument: "32" is accepted, while "32x" (trailing text), "" (no digits)
  // and an out-of-range value are rejected before the task is touched.
  long bpp = strtol(AArg, &end, 10);
  if (end == AArg || *end || errno == ERANGE || bpp < INT_MIN || bpp > INT_MAX) {
    ff::av_log(nullptr, AV_LOG_ERROR, "'%s' is not a valid integer value\n", AArg);
    return AVERROR(EINVAL);
  }
  // A value the task refuses arrives as an exception. It is logged and turned into EINVAL, so no
  // exception leaves the option parser.
  try {
    TaskOf(AOptCtx).SetVideoHookBitsPixel(int(bpp));
  } catch (const std::exception &e) {
    ff::av_log(nullptr, AV_LOG_ERROR, "%s\n", e.what());
    return AVERROR(EINVAL);
  }
  return 0;
}

// Warns and returns 0, so parsing goes on as if the option were absent.
int OptDeprecatedNoEffect(void *, const char *AOpt, const char *) {
  ff::av_log(nullptr, AV_LOG_WARNING, "Option -%s is deprecated and has no effect\n", AOpt);
  return 0;
}

// ---- The table ----

const char *const AltCodec[] = {"c", "acodec", "vcodec", "scodec", "dcodec", nullptr};
// Null-terminated lists of the alias names of a canonical entry. MatchLast walks them to name
// every spelling in its warning.
const char *const AltPre[] = {"apre", "vpre", "spre", nullptr};
const char *const AltFrames[] = {"aframes", "vframes", "dframes", nullptr};
const char *const AltTag[] = {"atag", "vtag", "stag", nullptr};
const char *const AltQScale[] = {"q", nullptr};
const char *const AltFilter[] = {"af", "vf", nullptr};
const char *const AltChannelLayout[] = {"ch_layout", nullptr};

// Each helper fills one member of a union by designated initializer. Off is a field offset into
// TOptionsContext, Dst a pointer to a task field, and Func a handler.
TOptionDest Off(size_t AOffset) { return {.off = AOffset}; }
TOptionDest Dst(void *APtr) { return {.dst_ptr = APtr}; }
TOptionDest Func(TOptionFunc AFunc) { return {.func_arg = AFunc}; }
// Canon is used by an alias entry to name its canonical option. Alt is used by a canonical entry
// to list its aliases. None leaves the name union empty.
TOptionNames Canon(const char *AName) { return {.name_canon = AName}; }
TOptionNames Alt(const char *const *ANames) { return {.names_alt = ANames}; }
TOptionNames None() { return {.name_canon = nullptr}; }

} // namespace

// The OPT_IN_CONTEXT entries address the context's fields with offsetof.
static_assert(std::is_standard_layout_v<TOptionsContext>);

// Help shows an argument name of "" as " <>" and leaves out a missing one (nullptr).
TEngineOptions::TEngineOptions() {
  // Registers the task when it is created, and the destructor removes it again, so the
  // registration lasts exactly as long as the object.
  ProcessSettingsAddTask(this);
  // The common options come first and the engine entries follow. A lookup by name therefore meets
  // a common option before an engine option of the same name.
  FOptionDef.assign(CommonOptions, CommonOptions + CommonOptionCount);
  // The Dst entries hold addresses of this object's own fields, so the table is valid only for
  // this instance and would still point at the original if the object were copied.
  const TOptionDef engine[] = {
      {"f", OPT_TYPE_STRING, OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, format)),
       "force container format (auto-detected otherwise)", "fmt", None()},
      {"y", OPT_TYPE_BOOL, 0, Dst(&Ffile_overwrite), "overwrite output files", nullptr, None()},
      {"n", OPT_TYPE_BOOL, 0, Dst(&Fno_file_overwrite), "never overwrite output files", nullptr, None()},
      {"ignore_unknown", OPT_TYPE_BOOL, OPT_ADVANCED,
       Dst(&Fignore_unknown_streams), "Ignore unknown stream types", nullptr,
       None()},
      {"copy_unknown", OPT_TYPE_BOOL, OPT_ADVANCED, Dst(&Fcopy_unknown_streams), "Copy unknown stream types", nullptr,
       None()},
      {"recast_media", OPT_TYPE_BOOL, OPT_ADVANCED, Dst(&Frecast_media),
       "allow recasting stream type in order to force a decoder of different media type", nullptr, None()},
      {"c", OPT_TYPE_STRING,
       OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_INPUT_FILE | OPT_OUTPUT_FILE |
           OPT_IS_ALIAS | OPT_DECODER_GROUP,
       Off(offsetof(TOptionsContext, codec_names)),
       "select encoder/decoder ('copy' to copy stream without reencoding) (alias of -codec)", "codec", Canon("codec")},
      {"codec", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_INPUT_FILE |
           OPT_OUTPUT_FILE | OPT_HAS_ALIASES | OPT_DECODER_GROUP,
       Off(offsetof(TOptionsContext, codec_names)),
       "alias for -c (select encoder/decoder) (also -c, -acodec, -vcodec, -scodec, -dcodec)", "codec", Alt(AltCodec)},
      {"pre", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE |
           OPT_HAS_ALIASES,
       Off(offsetof(TOptionsContext, presets)),
       "preset name (also -apre, -vpre, -spre)", "preset", Alt(AltPre)},
      {"map", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED | OPT_PER_FILE | OPT_OUTPUT_FILE,
       Func(OptMap), "set input stream mapping",
       "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]", None()},
      {"map_metadata", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, metadata_map)),
       "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]", None()},
      {"map_chapters", OPT_TYPE_INT, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, chapters_input_file)),
       "set chapters mapping", "input_file_index", None()},
      {"t", OPT_TYPE_TIME, OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, recording_time)),
       "stop transcoding after specified duration", "duration", None()},
      {"to", OPT_TYPE_TIME, OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, stop_time)),
       "stop transcoding after specified time is reached", "time_stop", None()},
      {"fs", OPT_TYPE_INT64, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, limit_filesize)), "set the limit file size in bytes",
       "limit_size", None()},
      {"ss", OPT_TYPE_TIME, OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, start_time)), "start transcoding at specified time",
       "time_off", None()},
      {"sseof", OPT_TYPE_TIME, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, start_time_eof)),
       "set the start time offset relative to EOF", "time_off", None()},
      {"seek_timestamp", OPT_TYPE_INT, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, seek_timestamp)),
       "enable/disable seeking by timestamp with -ss", nullptr, None()},
      {"accurate_seek", OPT_TYPE_BOOL, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, accurate_seek)),
       "enable/disable accurate seeking with -ss", nullptr, None()},
      {"isync", OPT_TYPE_INT, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, input_sync_ref)),
       "Indicate the input index for sync reference", "sync ref", None()},
      {"itsoffset", OPT_TYPE_TIME, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, input_ts_offset)), "set the input ts offset",
       "time_off", None()},
      {"itsscale", OPT_TYPE_DOUBLE,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, ts_scale)), "set the input ts scale", "scale",
       None()},
      {"timestamp", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED | OPT_PER_FILE | OPT_OUTPUT_FILE,
       Func(OptRecordingTimestamp),
       "set the recording timestamp ('now' to set the current time)", "time", None()},
      {"metadata", OPT_TYPE_STRING, OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, metadata)), "add metadata", "key=value",
       None()},
      {"program", OPT_TYPE_STRING, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, program)),
       "add program with specified streams", "title=string:st=number...", None()},
      {"stream_group", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, stream_groups)),
       "add stream group with specified streams and group type-specific arguments", "id=number:st=number...", None()},
      {"dframes", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED | OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptDataFrames),
       "set the number of data frames to output (alias of -frames)", "number", Canon("frames")},
      {"progress", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED,
       Func(OptProgress), "write program-readable progress information", "url",
       None()},
      {"dump", OPT_TYPE_BOOL, OPT_ADVANCED, Dst(&Fdo_pkt_dump), "dump each input packet", nullptr, None()},
      {"hex", OPT_TYPE_BOOL, OPT_ADVANCED, Dst(&Fdo_hex_dump), "when dumping packets, also dump the payload", nullptr,
       None()},
      {"re", OPT_TYPE_BOOL, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, rate_emu)),
       "read input at native frame rate; equivalent to -readrate 1", "", None()},
      {"readrate", OPT_TYPE_FLOAT, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, readrate)), "read input at specified rate",
       "speed", None()},
      {"readrate_initial_burst", OPT_TYPE_DOUBLE, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, readrate_initial_burst)),
       "The initial amount of input to burst read before imposing any readrate", "seconds", None()},
      {"target", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED | OPT_PER_FILE | OPT_OUTPUT_FILE, Func(OptTarget),
       "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional prefixes \"pal-\", "
       "\"ntsc-\" or \"film-\")",
       "type", None()},
      {"frame_drop_threshold", OPT_TYPE_FLOAT, OPT_ADVANCED, Dst(&Fframe_drop_threshold), "frame drop threshold", "",
       None()},
      {"copyts", OPT_TYPE_BOOL, OPT_ADVANCED, Dst(&Fcopy_ts), "copy timestamps", nullptr, None()},
      {"start_at_zero", OPT_TYPE_BOOL, OPT_ADVANCED, Dst(&Fstart_at_zero),
       "shift input timestamps to start at 0 when using copyts", nullptr, None()},
      {"copytb", OPT_TYPE_INT, OPT_ADVANCED, Dst(&Fcopy_tb), "copy input stream time base when stream copying", "mode",
       None()},
      {"shortest", OPT_TYPE_BOOL, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, shortest)),
       "finish encoding within shortest input", nullptr, None()},
      {"shortest_buf_duration", OPT_TYPE_FLOAT, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, shortest_buf_duration)),
       "maximum buffering duration (in seconds) for the -shortest option", nullptr, None()},
      {"bitexact", OPT_TYPE_BOOL, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, bitexact)), "bitexact mode", nullptr, None()},
      {"dts_delta_threshold", OPT_TYPE_FLOAT, OPT_ADVANCED, Dst(&Fdts_delta_threshold),
       "timestamp discontinuity delta threshold", "threshold", None()},
      {"dts_error_threshold", OPT_TYPE_FLOAT, OPT_ADVANCED,
       Dst(&Fdts_error_threshold), "timestamp error delta threshold",
       "threshold", None()},
      {"xerror", OPT_TYPE_BOOL, OPT_ADVANCED, Dst(&Fexit_on_error), "exit on error", "error", None()},
      {"abort_on", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED,
       Func(OptAbortOn), "abort on the specified condition flags", "flags", None()},
      {"copyinkf", OPT_TYPE_BOOL,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, copy_initial_nonkeyframes)),
       "copy initial non-keyframes", nullptr, None()},
      {"copypriorss", OPT_TYPE_INT,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, copy_prior_start)),
       "copy or discard frames before start time", nullptr, None()},
      {"frames", OPT_TYPE_INT64,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE |
           OPT_HAS_ALIASES,
       Off(offsetof(TOptionsContext, max_frames)),
       "set the number of frames to output (also -aframes, -vframes, -dframes)", "number", Alt(AltFrames)},
      {"tag", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_INPUT_FILE |
           OPT_OUTPUT_FILE | OPT_HAS_ALIASES,
       Off(offsetof(TOptionsContext, codec_tags)),
       "force codec tag/fourcc (also -atag, -vtag, -stag)", "fourcc/tag", Alt(AltTag)},
      {"q", OPT_TYPE_DOUBLE,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE |
           OPT_IS_ALIAS,
       Off(offsetof(TOptionsContext, qscale)),
       "use fixed quality scale (VBR) (alias of -qscale)", "q", Canon("qscale")},
      {"qscale", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED | OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_HAS_ALIASES,
       Func(OptQScale), "use fixed quality scale (VBR) (also -q)", "q",
       Alt(AltQScale)},
      {"profile", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED | OPT_PER_FILE | OPT_OUTPUT_FILE,
       Func(OptProfile), "set profile", "profile", None()},
      {"filter", OPT_TYPE_STRING,
       OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE | OPT_HAS_ALIASES,
       Off(offsetof(TOptionsContext, filters)),
       "apply specified filters to audio/video (also -af, -vf)", "filter_graph", Alt(AltFilter)},
      {"filter_threads", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED,
       Func(OptFilterThreads), "number of non-complex filter threads", nullptr,
       None()},
      {"filter_script", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, filter_scripts)),
       "deprecated, use -/filter", "filename", None()},
      {"reinit_filter", OPT_TYPE_INT,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, reinit_filters)),
       "reinit filtergraph on input parameter changes", "", None()},
      {"filter_complex", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED,
       Func(OptFilterComplex), "create a complex filtergraph",
       "graph_description", None()},
      {"filter_complex_threads", OPT_TYPE_INT, OPT_ADVANCED, Dst(&Ffilter_complex_nbthreads),
       "number of threads for -filter_complex", nullptr, None()},
      {"lavfi", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED,
       Func(OptFilterComplex), "create a complex filtergraph", "graph_description",
       None()},
      {"filter_complex_script", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED, Func(OptFilterComplexScript),
       "deprecated, use -/filter_complex instead", "filename", None()},
      {"auto_conversion_filters", OPT_TYPE_BOOL, OPT_ADVANCED, Dst(&Fauto_conversion_filters),
       "enable automatic conversion filters globally", nullptr, None()},
      {"stats", OPT_TYPE_BOOL, 0, Dst(&Fprint_stats), "print progress report during encoding", nullptr, None()},
      {"stats_period", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED, Func(OptStatsPeriod),
       "set the period at which ffmpeg updates stats and -progress output", "time", None()},
      {"attach", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED | OPT_PER_FILE | OPT_OUTPUT_FILE,
       Func(OptAttach), "add an attachment to the output file", "filename", None()},
      {"dump_attachment", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, dump_attachment)),
       "extract an attachment into a file", "filename", None()},
      {"stream_loop", OPT_TYPE_INT, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, loop)),
       "set number of times input stream shall be looped", "loop count", None()},
      {"debug_ts", OPT_TYPE_BOOL, OPT_ADVANCED, Dst(&Fdebug_ts), "print timestamp debugging info", nullptr, None()},
      {"max_error_rate", OPT_TYPE_FLOAT, OPT_ADVANCED, Dst(&Fmax_error_rate),
       "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which ffmpeg returns an error instead of "
       "success.",
       "maximum error rate", None()},
      {"discard", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, discard)), "discard", "", None()},
      {"disposition", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, disposition)), "disposition", "",
       None()},
      {"thread_queue_size", OPT_TYPE_INT,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, thread_queue_size)),
       "set the maximum number of queued packets from the demuxer", nullptr, None()},
      {"find_stream_info", OPT_TYPE_BOOL, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, find_stream_info)),
       "read and decode the streams to fill missing information with heuristics", nullptr, None()},
      {"bits_per_raw_sample", OPT_TYPE_INT,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, bits_per_raw_sample)),
       "set the number of bits per raw sample", "number", None()},
      {"stats_enc_pre", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, enc_stats_pre)),
       "write encoding stats before encoding", nullptr, None()},
      {"stats_enc_post", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, enc_stats_post)),
       "write encoding stats after encoding", nullptr, None()},
      {"stats_mux_pre", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, mux_stats)),
       "write packets stats before muxing", nullptr, None()},
      {"stats_enc_pre_fmt", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, enc_stats_pre_fmt)),
       "format of the stats written with -stats_enc_pre", nullptr, None()},
      {"stats_enc_post_fmt", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, enc_stats_post_fmt)),
       "format of the stats written with -stats_enc_post", nullptr, None()},
      {"stats_mux_pre_fmt", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, mux_stats_fmt)),
       "format of the stats written with -stats_mux_pre", nullptr, None()},
      {"vframes", OPT_TYPE_FUNC,
       OPT_TAKES_ARG | OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptVideoFrames),
       "set the number of video frames to output (alias of -frames)", "number", Canon("frames")},
      {"r", OPT_TYPE_STRING,
       OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_INPUT_FILE |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, frame_rates)),
       "override input framerate/convert to given output framerate (Hz value, fraction or abbreviation)", "rate",
       None()},
      {"fpsmax", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, max_frame_rates)),
       "set max frame rate (Hz value, fraction or abbreviation)", "rate", None()},
      {"s", OPT_TYPE_STRING,
       OPT_FOR_VIDEO | OPT_FOR_SUBTITLE | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, frame_sizes)),
       "set frame size (WxH or abbreviation)", "size", None()},
      {"aspect", OPT_TYPE_STRING,
       OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, frame_aspect_ratios)),
       "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect", None()},
      {"pix_fmt", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, frame_pix_fmts)), "set pixel format", "format",
       None()},
      {"display_rotation", OPT_TYPE_DOUBLE,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, display_rotations)),
       "set pure counter-clockwise rotation in degrees for stream(s)", "angle", None()},
      {"display_hflip", OPT_TYPE_BOOL,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, display_hflips)),
       "set display horizontal flip for stream(s) (overrides any display rotation if it is not set)", nullptr, None()},
      {"display_vflip", OPT_TYPE_BOOL,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, display_vflips)),
       "set display vertical flip for stream(s) (overrides any display rotation if it is not set)", nullptr, None()},
      {"vn", OPT_TYPE_BOOL, OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, video_disable)), "disable video", nullptr, None()},
      {"rc_override", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, rc_overrides)),
       "rate control override for specific intervals", "override", None()},
      {"vcodec", OPT_TYPE_FUNC,
       OPT_TAKES_ARG | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_INPUT_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptVideoCodec),
       "alias for -c:v (select encoder/decoder for video streams) (alias of -codec)", "codec", Canon("codec")},
      {"timecode", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_OUTPUT_FILE,
       Func(OptTimecode), "set initial TimeCode value.", "hh:mm:ss[:;.]ff", None()},
      {"pass", OPT_TYPE_INT,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, passes)), "select the pass number (1 to 3)", "n",
       None()},
      {"passlogfile", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, passlogfiles)),
       "select two pass log file name prefix", "prefix", None()},
      {"vstats", OPT_TYPE_FUNC, OPT_ADVANCED | OPT_FOR_VIDEO,
       Func(OptVStats), "dump video coding statistics to file", nullptr, None()},
      {"vstats_file", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED | OPT_FOR_VIDEO,
       Func(OptVStatsFile), "dump video coding statistics to file", "file",
       None()},
      {"vstats_version", OPT_TYPE_INT, OPT_ADVANCED | OPT_FOR_VIDEO,
       Dst(&Fvstats_version), "Version of the vstats format to use.", nullptr,
       None()},
      {"vf", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptVideoFilters),
       "alias for -filter:v (apply filters to video streams) (alias of -filter)", "filter_graph", Canon("filter")},
      {"intra_matrix", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, intra_matrices)),
       "specify intra matrix coeffs", "matrix", None()},
      {"inter_matrix", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, inter_matrices)),
       "specify inter matrix coeffs", "matrix", None()},
      {"chroma_intra_matrix", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, chroma_intra_matrices)),
       "specify intra matrix coeffs", "matrix", None()},
      {"vtag", OPT_TYPE_FUNC,
       OPT_TAKES_ARG | OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_INPUT_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptTagAlias), "force video tag/fourcc (alias of -tag)", "fourcc/tag",
       Canon("tag")},
      {"fps_mode", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, fps_mode)),
       "set framerate mode for matching video streams; overrides vsync", nullptr, None()},
      {"force_fps", OPT_TYPE_BOOL,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, force_fps)),
       "force the selected framerate, disable the best supported framerate selection", nullptr, None()},
      {"streamid", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_OUTPUT_FILE,
       Func(OptStreamId), "set the value of an outfile streamid",
       "streamIndex:value", None()},
      {"force_key_frames", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, forced_key_frames)),
       "force key frames at specified timestamps", "timestamps", None()},
      {"b", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_OUTPUT_FILE,
       Func(OptBitrate), "video bitrate (please use -b:v)", "bitrate", None()},
      {"hwaccel", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, hwaccels)), "use HW accelerated decoding",
       "hwaccel name", None()},
      {"hwaccel_device", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, hwaccel_devices)),
       "select a device for HW acceleration", "devicename", None()},
      {"hwaccel_output_format", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, hwaccel_output_formats)),
       "select output format used with HW accelerated decoding", "format", None()},
      {"hwaccels", OPT_TYPE_FUNC, OPT_EXIT_AFTER | OPT_ADVANCED,
       Func(ShowHWAccels), "show available HW acceleration methods", nullptr,
       None()},
      {"autorotate", OPT_TYPE_BOOL,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, autorotate)),
       "automatically insert correct rotate filters", nullptr, None()},
      {"autoscale", OPT_TYPE_BOOL,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, autoscale)),
       "automatically insert a scale filter at the end of the filter graph", nullptr, None()},
      {"apply_cropping", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, apply_cropping)),
       "select the cropping to apply", nullptr, None()},
      {"fix_sub_duration_heartbeat", OPT_TYPE_BOOL,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, fix_sub_duration_heartbeat)),
       "set this video output stream to be a heartbeat stream for fix_sub_duration, according to which subtitles "
       "should be split at random access points",
       nullptr, None()},
      {"aframes", OPT_TYPE_FUNC,
       OPT_TAKES_ARG | OPT_ADVANCED | OPT_FOR_AUDIO | OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptAudioFrames),
       "set the number of audio frames to output (alias of -frames)", "number", Canon("frames")},
      {"aq", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_FOR_AUDIO | OPT_PER_FILE | OPT_OUTPUT_FILE,
       Func(OptAudioQuality), "set audio quality (codec-specific)", "quality", None()},
      {"ar", OPT_TYPE_INT,
       OPT_FOR_AUDIO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_INPUT_FILE |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, audio_sample_rate)), "set audio sampling rate (in Hz)",
       "rate", None()},
      {"ac", OPT_TYPE_INT,
       OPT_FOR_AUDIO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_INPUT_FILE |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, audio_channels)), "set number of audio channels",
       "channels", None()},
      {"an", OPT_TYPE_BOOL, OPT_FOR_AUDIO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, audio_disable)), "disable audio", nullptr, None()},
      {"acodec", OPT_TYPE_FUNC,
       OPT_TAKES_ARG | OPT_FOR_AUDIO | OPT_PER_FILE | OPT_INPUT_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptAudioCodec),
       "alias for -c:a (select encoder/decoder for audio streams) (alias of -codec)", "codec", Canon("codec")},
      {"ab", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_FOR_AUDIO | OPT_PER_FILE | OPT_OUTPUT_FILE,
       Func(OptBitrate), "alias for -b:a (select bitrate for audio streams)", "bitrate",
       None()},
      {"apad", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_AUDIO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, apad)), "audio pad", "", None()},
      {"atag", OPT_TYPE_FUNC,
       OPT_TAKES_ARG | OPT_ADVANCED | OPT_FOR_AUDIO | OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptTagAlias), "force audio tag/fourcc (alias of -tag)", "fourcc/tag",
       Canon("tag")},
      {"sample_fmt", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_AUDIO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, sample_fmts)), "set sample format",
       "format", None()},
      {"channel_layout", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_AUDIO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE | OPT_OUTPUT_FILE | OPT_HAS_ALIASES,
       Off(offsetof(TOptionsContext, audio_ch_layouts)),
       "set channel layout (also -ch_layout)", "layout", Alt(AltChannelLayout)},
      {"ch_layout", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_AUDIO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Off(offsetof(TOptionsContext, audio_ch_layouts)),
       "set channel layout (alias of -channel_layout)", "layout", Canon("channel_layout")},
      {"af", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_FOR_AUDIO | OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptAudioFilters),
       "alias for -filter:a (apply filters to audio streams) (alias of -filter)", "filter_graph", Canon("filter")},
      {"guess_layout_max", OPT_TYPE_INT,
       OPT_ADVANCED | OPT_FOR_AUDIO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, guess_layout_max)),
       "set the maximum number of channels to try to guess the channel layout", nullptr, None()},
      {"sn", OPT_TYPE_BOOL, OPT_FOR_SUBTITLE | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, subtitle_disable)), "disable subtitle", nullptr,
       None()},
      {"scodec", OPT_TYPE_FUNC,
       OPT_TAKES_ARG | OPT_FOR_SUBTITLE | OPT_PER_FILE | OPT_INPUT_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptSubtitleCodec),
       "alias for -c:s (select encoder/decoder for subtitle streams) (alias of -codec)", "codec", Canon("codec")},
      {"stag", OPT_TYPE_FUNC,
       OPT_TAKES_ARG | OPT_ADVANCED | OPT_FOR_SUBTITLE | OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptTagAlias), "force subtitle tag/fourcc (alias of -tag)", "fourcc/tag",
       Canon("tag")},
      {"fix_sub_duration", OPT_TYPE_BOOL,
       OPT_ADVANCED | OPT_FOR_SUBTITLE | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, fix_sub_duration)),
       "fix subtitles duration", nullptr, None()},
      {"canvas_size", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_FOR_SUBTITLE | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE,
       Off(offsetof(TOptionsContext, canvas_sizes)),
       "set canvas size (WxH or abbreviation)", "size", None()},
      {"muxdelay", OPT_TYPE_FLOAT, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, mux_max_delay)),
       "set the maximum demux-decode delay", "seconds", None()},
      {"muxpreload", OPT_TYPE_FLOAT, OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, mux_preload)),
       "set the initial demux-decode delay", "seconds", None()},
      {"sdp_file", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED | OPT_OUTPUT_FILE,
       Func(OptSdpFile), "specify a file in which to print sdp information", "file",
       None()},
      {"time_base", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, time_bases)),
       "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)", "ratio", None()},
      {"enc_time_base", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, enc_time_bases)),
       "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). two special values are "
       "defined - 0 = use frame rate (video) or sample rate (audio),-1 = match source time base",
       "ratio", None()},
      {"bsf", OPT_TYPE_STRING,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_INPUT_FILE |
           OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, bitstream_filters)),
       "A comma-separated list of bitstream filters", "bitstream_filters", None()},
      {"apre", OPT_TYPE_FUNC,
       OPT_TAKES_ARG | OPT_ADVANCED | OPT_FOR_AUDIO | OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptPreset), "set the audio options to the indicated preset (alias of -pre)",
       "preset", Canon("pre")},
      {"vpre", OPT_TYPE_FUNC,
       OPT_TAKES_ARG | OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptPreset), "set the video options to the indicated preset (alias of -pre)",
       "preset", Canon("pre")},
      {"spre", OPT_TYPE_FUNC,
       OPT_TAKES_ARG | OPT_ADVANCED | OPT_FOR_SUBTITLE | OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptPreset),
       "set the subtitle options to the indicated preset (alias of -pre)", "preset", Canon("pre")},
      {"fpre", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED | OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptPreset), "set options from indicated preset file (alias of -pre)",
       "filename", Canon("pre")},
      {"max_muxing_queue_size", OPT_TYPE_INT,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, max_muxing_queue_size)),
       "maximum number of packets that can be buffered while waiting for all streams to initialize", "packets", None()},
      {"muxing_queue_data_threshold", OPT_TYPE_INT,
       OPT_ADVANCED | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, muxing_queue_data_threshold)),
       "set the threshold after which max_muxing_queue_size is taken into account", "bytes", None()},
      {"dcodec", OPT_TYPE_FUNC,
       OPT_TAKES_ARG | OPT_ADVANCED | OPT_FOR_DATA | OPT_PER_FILE | OPT_INPUT_FILE | OPT_OUTPUT_FILE | OPT_IS_ALIAS,
       Func(OptDataCodec),
       "alias for -c:d (select encoder/decoder for data streams) (alias of -codec)", "codec", Canon("codec")},
      {"dn", OPT_TYPE_BOOL, OPT_FOR_DATA | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, data_disable)), "disable data", nullptr, None()},
      {"qsv_device", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED, Func(OptQSVDevice),
       "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)", "device", None()},
      {"init_hw_device", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED,
       Func(OptInitHWDevice), "initialise hardware device", "args", None()},
      {"filter_hw_device", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED,
       Func(OptFilterHWDevice), "set hardware device used when filtering",
       "device", None()},
      {"adrift_threshold", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED,
       Func(OptDeprecatedNoEffect), "deprecated, does nothing", "threshold",
       None()},
      {"top", OPT_TYPE_INT,
       OPT_ADVANCED | OPT_FOR_VIDEO | OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM |
           OPT_INPUT_FILE | OPT_OUTPUT_FILE,
       Off(offsetof(TOptionsContext, top_field_first)),
       "deprecated, use the setfield video filter", "", None()},
      {"qphist", OPT_TYPE_FUNC, OPT_ADVANCED | OPT_FOR_VIDEO,
       Func(OptDeprecatedNoEffect), "deprecated, does nothing", nullptr, None()},
      {"vsync", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED,
       Func(OptVsync), "set video sync method globally; deprecated, use -fps_mode",
       "", None()},
      {"VideoHookBitsPixel", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED | OPT_FOR_VIDEO, Func(OptVideoHookBitsPixel),
       "specifies the number of adjacent color bits on each plane needed to define a pixel. one of (8, 15[555, "
       "BI_RGB], 16[565, BI_BITFIELDS], 24, 32), default to 32",
       "bpp", None()},
  };
  FOptionDef.insert(FOptionDef.end(), std::begin(engine), std::end(engine));
  // An empty entry ends the table for every walk that stops at a null name.
  FOptionDef.push_back(TOptionDef{});
}

TEngineOptions::~TEngineOptions() { ProcessSettingsRemoveTask(this); }

// Each context links the pass-through option store to the task and to the engine's help handler.
TOptionsContext::TOptionsContext(TEngineOptions &ATask) : def(&ATask, EngineShowHelp), task(&ATask) {}

void EngineShowHelp(void *AOptCtx, const char *AOpt, const char *) {
  // Help is built from this task's table, so it includes the engine options as well as the common
  // ones.
  ShowHelpDefault(TaskOf(AOptCtx).OptionDef(), AOpt);
}

// ---- Top-level parse ----

namespace {

// Applies one file or decoder group and hands its context to the stage that opens it.
int OpenGroups(TEngineOptions &ATask, TParseContext &AOctx, int AGroupIdx, const char *AKind,
               int (TEngineOptions::*AOpen)(TOptionsContext &, const char *)) {
  // Runs over every group of one kind, in command-line order, and stops at the first group that
  // fails to parse or to open. Files opened before that stay with the task.
  for (TOptionGroup &g : AOctx.groups[size_t(AGroupIdx)].groups) {
    // A fresh context for each group, so per-file options such as maps or -t never carry over to
    // the next file.
    TOptionsContext o(ATask);
    o.g = &g;
    ff::av_log(nullptr, AV_LOG_DEBUG, "Opening an %s file: %s.\n", AKind, g.arg.c_str());
    int ret = ParseOptionGroup(&o, g, ATask.OptionDef());
    if (ret < 0) {
      ff::av_log(nullptr, AV_LOG_ERROR, "Error parsing options for %s file %s.\n", AKind, g.arg.c_str());
      return ret;
    }
    // Calls the opening method chosen by the caller, passing the filled context and the group's
    // file name or argument.
    ret = (ATask.*AOpen)(o, g.arg.c_str());
    if (ret < 0) {
      ff::av_log(nullptr, AV_LOG_ERROR, "Error opening %s file %s.\n", AKind, g.arg.c_str());
      return ret;
    }
    ff::av_log(nullptr, AV_LOG_DEBUG, "Successfully opened the file.\n");
  }
  return 0;
}

// AStage names the current step before it starts, so the caller can report which step failed.
int ParseSteps(TEngineOptions &ATask, int AArgc, char **AArgv, const char *&AStage) {
  TParseContext octx;
  int ret;
  {
    // This context lives only for the split, and the global options get a new one of their own.
    TOptionsContext o(ATask);
    AStage = "splitting the argument list";
    ret = SplitCommandLine(&o.def, octx, AArgc, AArgv, ATask.OptionDef(), GroupKinds, 3);
    if (ret < 0)
      return ret;
  }
  {
    TOptionsContext o(ATask);
    // Global options are parsed with the global group as their group, so handlers that write group
    // dictionaries have one to write to.
    o.g = &octx.global_opts;
    AStage = "parsing global options";
    ret = ParseOptionGroup(&o, octx.global_opts, ATask.OptionDef());
    if (ret < 0)
      return ret;
  }
  // Inputs are opened first because output groups depend on them: -map checks input indices and
  // streams, -target inspects input frame rates, and the overwrite check compares outputs with
  // inputs.
  AStage = "opening input files";
  if ((ret = OpenGroups(ATask, octx, GROUP_INFILE, "input", &TEngineOptions::OpenInputFile)) < 0)
    return ret;
  AStage = "opening output files";
  if ((ret = OpenGroups(ATask, octx, GROUP_OUTFILE, "output", &TEngineOptions::OpenOutputFile)) < 0)
    return ret;
  AStage = "creating loopback decoders";
  if ((ret = OpenGroups(ATask, octx, GROUP_DECODER, "decoder", &TEngineOptions::CreateLoopbackDecoder)) < 0)
    return ret;
  // Filter graphs are bound only once all files and loopback decoders exist, so every graph input
  // and output can be connected.
  AStage = "binding filtergraph inputs/outputs";
  if ((ret = ATask.BindFilterGraphs()) < 0)
    return ret;
  // Start times are corrected before the sync offsets are applied, and the result of the offsets
  // is the result of the whole parse.
  ATask.CorrectInputStartTimes();
  return ATask.ApplySyncOffsets();
}

} // namespace

int ParseEngineCommandLine(TEngineOptions &ATask, int AArgc, char **AArgv) {
  // The table is checked before any argument is read.
  CheckOptions(ATask.OptionDef());
  const char *stage = "";
  int ret = ParseSteps(ATask, AArgc, AArgv, stage);
  // AVERROR_EXIT is returned without the fatal message. Every other failure is reported together
  // with the step in which it happened.
  if (ret < 0 && ret != AVERROR_EXIT)
    ff::av_log(nullptr, AV_LOG_FATAL, "Error %s: %s\n", stage, ErrorText(ret).c_str());
  return ret;
}

// ---- Option values per type and per stream ----

const char *OptMatchPerType(const TSpecifierOptList &AList, char AMediaType) {
  // Only string-valued lists may be asked. An empty list is allowed for any type.
  ENGINE_ASSERT(AList.opt.empty() || AList.type_ == OPT_TYPE_STRING);
  // Returns the first entry whose specifier is exactly the one type letter. With "-c:v a -c:v:0
  // b", a lookup for 'v' gives "a", and "v:0" never matches.
  for (const TSpecifierOpt &so : AList.opt)
    if (so.specifier.size() == 1 && so.specifier[0] == AMediaType)
      return so.str.c_str();
  return nullptr;
}

namespace {

// The last entry of AList matching the stream, or null; warns when several match.
const TSpecifierOpt *MatchLast(void *ALogCtx, const TSpecifierOptList &AList, AVFormatContext *AS, AVStream *ASt) {
  // Every entry is tested against the stream and the last match wins. With "-c:v x -c y", both
  // match a video stream and "y" is used.
  const TSpecifierOpt *last = nullptr;
  int matches = 0;
  for (const TSpecifierOpt &so : AList.opt)
    if (MatchStreamSpecifier(so.stream_spec, AS, ASt, ALogCtx) > 0) {
      last = &so;
      matches++;
    }
  // The warning is given only when more than one entry matched and the list knows its canonical
  // option. It names all spellings, such as "-codec/-c/-acodec/-vcodec/-scodec/-dcodec".
  if (matches > 1 && AList.opt_canon) {
    const TOptionDef *canon = AList.opt_canon;
    std::string names = std::string("-") + canon->name;
    if (canon->flags & OPT_HAS_ALIASES)
      for (const char *const *alt = canon->u1.names_alt; *alt; alt++)
        names += std::string("/-") + *alt;
    std::string value;
    // The value is printed according to the list's type. Any type not listed is printed as a
    // double.
    switch (AList.type_) {
    case OPT_TYPE_STRING:
      value = last->str;
      break;
    case OPT_TYPE_INT:
      value = FormatText("%d", last->u.i);
      break;
    case OPT_TYPE_INT64:
      value = FormatText("%" PRId64, last->u.i64);
      break;
    case OPT_TYPE_FLOAT:
      value = FormatText("%f", double(last->u.f));
      break;
    default:
      value = FormatText("%f", last->u.dbl);
      break;
    }
    // The colon is printed only when the chosen entry had a specifier, so the message shows
    // "-codec:v x" or "-codec x".
    bool withSpecifier = !last->specifier.empty();
    ff::av_log(ALogCtx, AV_LOG_WARNING,
               "Multiple %s options specified for stream %d, only the last option '-%s%s%s %s' will be used.\n",
               names.c_str(), ASt->index, canon->name, withSpecifier ? ":" : "", last->specifier.c_str(), value.c_str());
  }
  return last;
}

} // namespace

// When no entry matches, AOut is left as it was, so the caller's default stays in effect. Each
// overload reads the union member matching its type.
void MatchPerStream(void *ALogCtx, const TSpecifierOptList &AList, AVFormatContext *AS, AVStream *ASt,
                    const char *&AOut) {
  if (const TSpecifierOpt *so = MatchLast(ALogCtx, AList, AS, ASt))
    AOut = so->str.c_str();
}

void MatchPerStream(void *ALogCtx, const TSpecifierOptList &AList, AVFormatContext *AS, AVStream *ASt, int32_t &AOut) {
  if (const TSpecifierOpt *so = MatchLast(ALogCtx, AList, AS, ASt))
    AOut = so->u.i;
}

void MatchPerStream(void *ALogCtx, const TSpecifierOptList &AList, AVFormatContext *AS, AVStream *ASt, int64_t &AOut) {
  if (const TSpecifierOpt *so = MatchLast(ALogCtx, AList, AS, ASt))
    AOut = so->u.i64;
}

void MatchPerStream(void *ALogCtx, const TSpecifierOptList &AList, AVFormatContext *AS, AVStream *ASt, double &AOut) {
  if (const TSpecifierOpt *so = MatchLast(ALogCtx, AList, AS, ASt))
    AOut = so->u.dbl;
}

// ---- Helpers shared with file opening ----

int FindCodecByName(const TEngineOptions &ATask, void *ALogCtx, const char *AName, AVMediaType AType, bool AEncoder,
                    const AVCodec *&ACodec) {
  // Looks first for an encoder or decoder with that exact name.
  const char *kind = AEncoder ? "encoder" : "decoder";
  const AVCodec *codec = AEncoder ? ff::avcodec_find_encoder_by_name(AName) : ff::avcodec_find_decoder_by_name(AName);
  // Falls back to the codec descriptor of that name, such as a codec id name, and takes the
  // default encoder or decoder for its id. This is logged at verbose level.
  if (!codec)
    if (const AVCodecDescriptor *desc = ff::avcodec_descriptor_get_by_name(AName)) {
      codec = AEncoder ? ff::avcodec_find_encoder(desc->id) : ff::avcodec_find_decoder(desc->id);
      if (codec)
        ff::av_log(ALogCtx, AV_LOG_VERBOSE, "Matched %s '%s' for codec '%s'.\n", kind, codec->name, desc->name);
    }
  if (!codec) {
    ff::av_log(ALogCtx, AV_LOG_FATAL, "Unknown %s '%s'\n", kind, AName);
    return AEncoder ? AVERROR_ENCODER_NOT_FOUND : AVERROR_DECODER_NOT_FOUND;
  }
  // A codec of another media type is rejected unless -recast_media was given.
  if (codec->type != AType && !ATask.Frecast_media) {
    ff::av_log(ALogCtx, AV_LOG_FATAL, "Invalid %s type '%s'\n", kind, AName);
    return AVERROR(EINVAL);
  }
  ACodec = codec;
  return 0;
}

const char *FileUrlPath(const char *AUrl) {
  // Only for the file protocol: "file:a.mp4" gives "a.mp4", "a.mp4" gives itself, and any other
  // protocol gives null.
  const char *proto = ff::avio_find_protocol_name(AUrl);
  if (!proto || strcmp(proto, "file"))
    return nullptr;
  return strncmp(AUrl, "file:", 5) ? AUrl : AUrl + 5;
}

namespace {
// The overwrite question is shared by every task and guarded by this lock.
TMutex GOverwriteQuestionLock;
TOverwriteQuestion GOverwriteQuestion GUARDED_BY(GOverwriteQuestionLock);
} // namespace

// Replaces the question for all later checks.
void SetOverwriteQuestion(TOverwriteQuestion AQuestion) {
  TLock lock(GOverwriteQuestionLock);
  GOverwriteQuestion = std::move(AQuestion);
}

// Returns 0 when writing may go on, EINVAL for -y together with -n, and EEXIST when an existing
// file may not be overwritten.
int CheckOverwrite(bool AYes, bool ANo, const char *AUrl, bool AOverwriteUnasked) {
  if (AYes && ANo) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Error, both -y and -n supplied. Exiting.\n");
    return AVERROR(EINVAL);
  }
  // Only existing local files need a decision. avio_check with no access flags gives 0 for an
  // existing resource and a negative error otherwise, so any nonzero result lets the output
  // through.
  if (AYes || !FileUrlPath(AUrl) || ff::avio_check(AUrl, 0) != 0)
    return 0;
  TOverwriteQuestion question;
  if (!ANo) {
    TLock lock(GOverwriteQuestionLock);
    // The question is copied under the lock and asked after the lock is released, so a slow answer
    // never blocks another task from setting or reading it.
    question = GOverwriteQuestion;
  }
  if (!ANo && question) {
    // A yes lets the file be overwritten. A no refuses with EEXIST.
    if (question(AUrl))
      return 0;
    ff::av_log(nullptr, AV_LOG_FATAL, "Not overwriting - exiting\n");
    return AVERROR(EEXIST);
  }
  // Without a question, the caller's AOverwriteUnasked decides whether an existing file is
  // overwritten silently. -n always ends with the "already exists" refusal.
  if (!ANo && AOverwriteUnasked)
    return 0;
  ff::av_log(nullptr, AV_LOG_FATAL, "File '%s' already exists. Exiting.\n", AUrl);
  return AVERROR(EEXIST);
}

// Checks overwrite rules and refuses an output that is also one of the task's input files.
int CheckOutputOverwrite(const TEngineOptions &ATask, const char *AUrl, bool AOverwriteUnasked) {
  // -n refuses before the input check; the question comes after it, never about an input
  if (ATask.Fno_file_overwrite || !FileUrlPath(AUrl)) {
    // With -n, an existing output is refused here, before the input comparison. A non-file URL is
    // judged and returned here, because it has no path to compare.
    const int ret = CheckOverwrite(ATask.Ffile_overwrite, ATask.Fno_file_overwrite, AUrl, AOverwriteUnasked);
    if (ret < 0 || !FileUrlPath(AUrl))
      return ret;
  }
  // The same file may hide behind another name ("./a", a symbolic or a hard link).
  struct stat outStat;
  // If the output does not exist yet, inputs are compared by URL text only.
  const bool outExists = stat(FileUrlPath(AUrl), &outStat) == 0;
  for (int i = 0; i < ATask.InputFileCount(); i++) {
    const AVFormatContext *ic = ATask.InputFileContext(i);
    // Inputs with no file behind them (an AVFMT_NOFILE format) and inputs without a URL are never
    // compared.
    if ((ic->iformat && (ic->iformat->flags & AVFMT_NOFILE)) || !ic->url)
      continue;
    // Equal URL text counts as the same file. Otherwise both paths are resolved with stat, and the
    // same device and inode pair proves they are the same file.
    bool same = !strcmp(ic->url, AUrl);
    if (!same && outExists) {
      const char *inPath = FileUrlPath(ic->url);
      struct stat inStat;
      same = inPath && stat(inPath, &inStat) == 0 && inStat.st_dev == outStat.st_dev && inStat.st_ino == outStat.st_ino;
    }
    if (!same)
      continue;
    ff::av_log(nullptr, AV_LOG_FATAL, "Output %s same as Input #%d - exiting\n", AUrl, i);
    ff::av_log(nullptr, AV_LOG_WARNING, "Cannot edit existing files in-place.\n");
    return AVERROR(EINVAL);
  }
  // With -n the existence check has already passed, so only the remaining cases reach the question
  // or the refusal.
  return ATask.Fno_file_overwrite ? 0 : CheckOverwrite(ATask.Ffile_overwrite, false, AUrl, AOverwriteUnasked);
}

// Turns a frame-rate mode word into AValue. The per-stream form accepts the four words or "auto".
// The global -vsync form also accepts a number.
int ParseFrameRateMode(TEngineOptions &ATask, const char *AArg, int32_t &AValue, int AFileIndex, int AStreamIndex,
                       bool AGlobal) {
  static const struct {
    const char *Word;
    TVideoSyncMethod Method;
  } words[] = {{"cfr", VSYNC_CFR}, {"vfr", VSYNC_VFR}, {"passthrough", VSYNC_PASSTHROUGH}, {"drop", VSYNC_DROP}};
  bool known = false;
  // Words are compared without regard to case, so "CFR" and "cfr" both give VSYNC_CFR.
  for (const auto &w : words)
    if (!strcasecmp(AArg, w.Word)) {
      AValue = w.Method;
      known = true;
    }
  // A per-stream value other than the four words or "auto" fails, and the message names the file
  // and stream index.
  if (!known && !AGlobal) {
    if (strcasecmp(AArg, "auto")) {
      FFLogWorker().Log(
          &ATask, llFatal,
          FormatText("Invalid value %s specified for fps_mode of #%d:%d.", AArg, AFileIndex, AStreamIndex));
      return AVERROR(EINVAL);
    }
    AValue = VSYNC_AUTO;
  }
  // In the global form an unknown word leaves AValue as it was. Only when that value is VSYNC_AUTO
  // is the argument read as an integer from VSYNC_AUTO to VSYNC_VFR, stored in the task and warned
  // about.
  if (AGlobal && AValue == VSYNC_AUTO) {
    double num;
    int ret = ParseNumber("vsync", AArg, ntInt, VSYNC_AUTO, VSYNC_VFR, num);
    if (ret < 0)
      return ret;
    ATask.Fvideo_sync_method = int32_t(num);
    FFLogWorker().Log(&ATask, llWarning,
                      "Passing a number to -vsync is deprecated, use a string argument as described in the manual.");
  }
  return 0;
}
