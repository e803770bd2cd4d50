/*
 * Builds one output file from its group's parsed options. OpenOutputFile creates a TMuxer, and
 * OpenOutput fills it in a fixed order: recording window, format context, scheduler mux node,
 * streams, file-name and overwrite checks, metadata, programs, dispositions, forced keyframes,
 * sync queues, and finally the stream-copy parameters. The muxer joins the task's output files
 * only when every step succeeds. Streams come first from unlabeled complex-graph outputs, then
 * from explicit maps or automatic selection, then from attachments, and each passes through
 * AddOutputStream, which chooses encoder or copy, applies the per-stream options and connects
 * scheduler nodes. A TMuxOpen carries what these steps share: the codec options some stream took,
 * the options of each copied stream, and the media types already taken by unlabeled graph outputs.
 */
#include "FFmpegMuxInit.h"

#include "FFmpeg.h"
#include "FFmpegDemux.h"
#include "FFmpegEnc.h"
#include "FFmpegFilter.h"
#include "FFmpegMux.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// AVClass item-name callback: ACtx is the object passed to av_log, which here is always created as
// a TMuxer, so the downcast reaches its log_name.
const char *MuxerItemName(void *ACtx) {
  return static_cast<TMuxer *>(static_cast<TOutputFile *>(ACtx))->log_name.c_str();
}
const char *MuxStreamItemName(void *ACtx) {
  return static_cast<TMuxStream *>(static_cast<TOutputStream *>(ACtx))->log_name.c_str();
}
// Assigned to class_ in OpenOutputFile and AddOutputStream, so log lines with a muxer or stream as
// context carry its log_name.
const AVClass GMuxerClass = MakeAVClass("OutputFile", MuxerItemName, nullptr);
const AVClass GMuxStreamClass = MakeAVClass("OutputStream", MuxStreamItemName, nullptr);

// Prefix of the two-pass log files when -passlogfile is not given.
const char *const DefaultPassLogPrefix = "ffmpeg2pass";
// Line format of the statistics files when none is given.
const char *const DefaultStatsFormat = "{fidx} {sidx} {n} {t}";

// The parse state of one output opening.
struct TMuxOpen {
  TCustomFFmpeg &task;
  TOptionsContext &o;
  TMuxer &mux;
  TAVDict codec_opts_used;      // codec options some stream took
  // Indexed by output stream index; sized after CreateStreams, filled only for copied streams that
  // have an input, and consumed by StreamCopyInit.
  std::vector<TAVDict> enc_opts; // per output stream: the codec options that apply to it (stream copy)
  unsigned auto_taken = 0;       // bit 1 << type: unlabeled graph outputs took that type
};

char MediaTypeChar(AVMediaType AType) {
  const char *name = ff::av_get_media_type_string(AType);
  return name ? name[0] : '?';
}

const char *MediaTypeText(AVMediaType AType) {
  const char *name = ff::av_get_media_type_string(AType);
  return name ? name : "unknown";
}

// The output's -ss in microseconds, or 0 when none was given (AV_NOPTS_VALUE).
int64_t OutputStart(const TOutputFile &AFile) { return AFile.start_time == AV_NOPTS_VALUE ? 0 : AFile.start_time; }

bool IsAudioOrVideo(AVMediaType AType) { return AType == AVMEDIA_TYPE_VIDEO || AType == AVMEDIA_TYPE_AUDIO; }

// Codec options of the group that apply to a copied stream (recorded as used).
int StreamCodecOptions(TMuxOpen &AOpen, TMuxStream &AMs, TAVDict &AOpts) {
  // A copied stream has no encoder, so the options are filtered by the input's codec id; without
  // an input the id is AV_CODEC_ID_NONE.
  const AVCodecID id = AMs.ist ? AMs.ist->st->codecpar->codec_id : AV_CODEC_ID_NONE;
  return FilterCodecOptions(AOpen.o.g->codec_opts.get(), id, AOpen.mux.ctx, AMs.st, nullptr, AOpts,
                            &AOpen.codec_opts_used);
}

// ---- Adding a stream ----

// Encoder choice: ACodec stays none for stream copy.
int ChooseEncoder(TMuxOpen &AOpen, TMuxStream &AMs, const AVCodec *&ACodec) {
  AVFormatContext *fc = AOpen.mux.ctx;
  const char *name = nullptr;
  // The -codec value that matches this stream, if any; name stays null when nothing matches.
  MatchPerStream(&AMs, AOpen.o.codec_names, fc, AMs.st, name);
  ACodec = nullptr;
  switch (AMs.type_) {
  case AVMEDIA_TYPE_VIDEO:
  case AVMEDIA_TYPE_AUDIO:
  case AVMEDIA_TYPE_SUBTITLE: {
    // "copy" returns success with ACodec still null, which every later step reads as stream copy.
    if (name && !strcmp(name, "copy"))
      return 0;
    int ret = 0;
    if (name)
      ret = FindCodecByName(AOpen.task, &AMs, name, AMs.type_, true, ACodec);
    else {
      // Without -codec, the output format's default codec for this type (it may depend on the file
      // name) is looked up; a missing encoder is fatal, not a fallback to copy.
      const AVCodecID id = ff::av_guess_codec(fc->oformat, nullptr, fc->url, nullptr, AMs.type_);
      ACodec = ff::avcodec_find_encoder(id);
      if (!ACodec) {
        ff::av_log(&AMs, AV_LOG_FATAL,
                   "Automatic encoder selection failed Default encoder for format %s (codec %s) is probably "
                   "disabled. Please choose an encoder manually.\n",
                   fc->oformat->name, ff::avcodec_get_name(id));
        ret = AVERROR_ENCODER_NOT_FOUND;
      }
    }
    if (ret < 0)
      ff::av_log(&AMs, AV_LOG_ERROR, "Error selecting an encoder\n");
    return ret;
  }
  // Data and attachment streams can only be copied; naming any real encoder fails with ENOSYS.
  case AVMEDIA_TYPE_DATA:
  case AVMEDIA_TYPE_ATTACHMENT:
    if (name && strcmp(name, "copy")) {
      ff::av_log(&AMs, AV_LOG_FATAL, "Encoder '%s' specified, but only '-codec copy' supported for %s streams\n",
                 name, ff::av_get_media_type_string(AMs.type_));
      ff::av_log(&AMs, AV_LOG_ERROR, "Error selecting an encoder\n");
      return AVERROR(ENOSYS);
    }
    return 0;
  default:
    // Any other type is copied; whether such a stream may be mapped at all is decided in
    // MapExplicitly.
    return 0; // -copy_unknown
  }
}

// Adds the "key=value" lines of avpreset APreset (for encoder ACodecName) to AOpts,
// keeping what is there.
int ReadAvPreset(TMuxStream &AMs, const char *APreset, const char *ACodecName, TAVDict &AOpts) {
  std::string fileName;
  TAVIOPtr io = GetAvPresetFile(fileName, APreset, ACodecName);
  if (!io) {
    ff::av_log(&AMs, AV_LOG_FATAL, "Preset %s specified, but could not be opened.\n", APreset);
    return AVERROR(ENOENT);
  }
  std::string line;
  for (;;) {
    // a line ends at a line feed, a NUL byte or the end of the file (avio_r8 answers 0)
    const int c = ff::avio_r8(io.get());
    // Bytes gather into line until a line end; the line is handled before the end-of-file test
    // below, so a last line without a line feed still counts.
    if (c && c != '\n') {
      line += char(c);
      continue;
    }
    // Strips the carriage return of CRLF preset files.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    // Empty lines and lines starting with '#' are skipped.
    if (!line.empty() && line[0] != '#') {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) {
        ff::av_log(&AMs, AV_LOG_FATAL, "Invalid line found in the preset file.\n");
        return AVERROR(EINVAL);
      }
      // The key is the text before the first '=', the value everything after it.
      // AV_DICT_DONT_OVERWRITE lets options already in AOpts win: with "b=2M" given on the command
      // line, a preset line "b=1M" changes nothing.
      int ret = ff::av_dict_set(AOpts.addr(), line.substr(0, eq).c_str(), line.c_str() + eq + 1,
                                AV_DICT_DONT_OVERWRITE);
      if (ret < 0)
        return ret;
    }
    line.clear();
    // A 0 byte before the end of the file only ends the current line and reading goes on.
    if (!c && ff::avio_feof(io.get()))
      return 0;
  }
}

// -stats_enc_pre, -stats_enc_post and -stats_mux_pre of an encoded audio or video stream.
int StatsFiles(TMuxOpen &AOpen, TMuxStream &AMs) {
  TOptionsContext &o = AOpen.o;
  AVFormatContext *fc = AOpen.mux.ctx;
  // One row per statistics kind; pre is true only for -stats_enc_pre and is passed through to
  // EncStatsInit.
  const struct {
    const TSpecifierOptList &files, &formats;
    TEncStats &stats;
    bool pre;
  } kinds[] = {
      {o.enc_stats_pre, o.enc_stats_pre_fmt, AMs.enc_stats_pre, true},
      {o.enc_stats_post, o.enc_stats_post_fmt, AMs.enc_stats_post, false},
      {o.mux_stats, o.mux_stats_fmt, AMs.stats, false},
  };
  for (const auto &k : kinds) {
    // A kind without a matching file name is skipped; without a matching format the line format is
    // DefaultStatsFormat.
    const char *file = nullptr, *format = DefaultStatsFormat;
    MatchPerStream(&AMs, k.files, fc, AMs.st, file);
    if (!file)
      continue;
    MatchPerStream(&AMs, k.formats, fc, AMs.st, format);
    int ret = EncStatsInit(AMs, k.stats, k.pre, file, format);
    if (ret < 0)
      return ret;
  }
  return 0;
}

// The settings every encoder takes: its options (the group's codec options for this
// stream, then the -pre preset), the statistics files, the encoder time base and the
// thread count.
int EncoderOptions(TMuxOpen &AOpen, TMuxStream &AMs) {
  TOptionsContext &o = AOpen.o;
  AVFormatContext *fc = AOpen.mux.ctx;
  AVCodecContext *enc = AMs.enc_ctx.get();
  TAVDict opts;
  // The group's codec options that this encoder knows, for this stream; each one taken is recorded
  // in codec_opts_used so step 4 of OpenOutput can report the rest.
  int ret = FilterCodecOptions(o.g->codec_opts.get(), enc->codec_id, fc, AMs.st, enc->codec, opts,
                               &AOpen.codec_opts_used);
  if (ret < 0)
    return ret;

  const char *preset = nullptr;
  MatchPerStream(&AMs, o.presets, fc, AMs.st, preset);
  // -autoscale is read for every encoded stream; only FilterOptions uses it.
  MatchPerStream(&AMs, o.autoscale, fc, AMs.st, AMs.autoscale);
  // The preset is read after the command-line options, and since ReadAvPreset never overwrites,
  // command-line values win over the preset.
  if (preset && (ret = ReadAvPreset(AMs, preset, enc->codec->name, opts)) < 0)
    return ret;

  // Statistics files exist only for audio and video encoders.
  if (IsAudioOrVideo(AMs.type_) && (ret = StatsFiles(AOpen, AMs)) < 0)
    return ret;

  const char *timeBase = nullptr;
  MatchPerStream(&AMs, o.enc_time_bases, fc, AMs.st, timeBase);
  // "demux" and "filter" become the markers {-1,0} and {-2,0} that enc_time_base documents; any
  // other text must be a ratio.
  if (timeBase && AMs.type_ == AVMEDIA_TYPE_SUBTITLE)
    ff::av_log(&AMs, AV_LOG_WARNING, "-enc_time_base not supported for subtitles, ignoring\n");
  else if (timeBase && !strcmp(timeBase, "demux"))
    AMs.enc_time_base = AVRational{-1, 0};
  else if (timeBase && !strcmp(timeBase, "filter"))
    AMs.enc_time_base = AVRational{-2, 0};
  else if (timeBase) {
    AVRational q;
    // A zero denominator such as "1/0" is rejected. A negative numerator, for example "-1" parsing
    // to -1/1, is taken as the old spelling of "demux".
    ret = ff::av_parse_ratio(&q, timeBase, INT_MAX, 0, nullptr);
    if (ret < 0 || q.den <= 0) {
      ff::av_log(&AMs, AV_LOG_FATAL, "Invalid time base: %s\n", timeBase);
      return ret < 0 ? ret : AVERROR(EINVAL);
    }
    if (q.num < 0) {
      ff::av_log(&AMs, AV_LOG_WARNING, "-enc_time_base -1 is deprecated, use -enc_time_base demux\n");
      q = AVRational{-1, 0};
    }
    AMs.enc_time_base = q;
  }

  // The thread count is copied out first, because av_opt_set_dict2 removes every entry it applies
  // from opts.
  if (const AVDictionaryEntry *e = ff::av_dict_get(opts.get(), "threads", nullptr, 0))
    AMs.threads = e->value;
  // Afterwards opts holds only the options the encoder did not know, and CheckAVOptionsUsed
  // decides whether they are an error.
  ret = ff::av_opt_set_dict2(enc, opts.addr(), AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    ff::av_log(&AMs, AV_LOG_ERROR, "Error applying encoder options: %s\n", AVErrorText(ret).c_str());
    return ret;
  }
  if ((ret = CheckAVOptionsUsed(opts.get())) < 0)
    return ret;
  // Bit-exact output comes either from -bitexact or from an encoder flag set through the options
  // just applied.
  AMs.bitexact = o.bitexact || (enc->flags & AV_CODEC_FLAG_BITEXACT);
  return 0;
}

// AMessage is a format string with one %s that receives AText.
int ParseRate(TMuxStream &AMs, const char *AText, AVRational &ARate, const char *AMessage) {
  if (ff::av_parse_video_rate(&ARate, AText) < 0) {
    ff::av_log(&AMs, AV_LOG_FATAL, AMessage, AText);
    return AVERROR(EINVAL);
  }
  return 0;
}

int ParseFrameSize(TMuxStream &AMs, const char *AText, int &AWidth, int &AHeight) {
  if (ff::av_parse_video_size(&AWidth, &AHeight, AText) < 0) {
    ff::av_log(&AMs, AV_LOG_FATAL, "Invalid frame size: %s.\n", AText);
    return AVERROR(EINVAL);
  }
  return 0;
}

// The encoder's supported list of AConfig (none: anything goes).
const void *SupportedConfig(const AVCodecContext *AEnc, AVCodecConfig AConfig) {
  const void *list = nullptr;
  return ff::avcodec_get_supported_config(AEnc, nullptr, AConfig, 0, &list, nullptr) < 0 ? nullptr : list;
}

bool PixFmtInList(const AVPixelFormat *AList, AVPixelFormat AFormat) {
  for (; *AList != AV_PIX_FMT_NONE; AList++)
    if (*AList == AFormat)
      return true;
  return false;
}

// -pix_fmt: a format name; a name whose native byte order the encoder lacks is tried in
// the other byte order.
int ParsePixFmt(TMuxStream &AMs, const char *AName, AVPixelFormat &AFormat) {
  // AFormat is set even if the encoder does not list it: CheckPixFmt later replaces an unsupported
  // format.
  AFormat = ff::av_get_pix_fmt(AName);
  if (AFormat == AV_PIX_FMT_NONE) {
    ff::av_log(&AMs, AV_LOG_FATAL, "Unknown pixel format requested: %s.\n", AName);
    return AVERROR(EINVAL);
  }
  const auto *supported =
      static_cast<const AVPixelFormat *>(SupportedConfig(AMs.enc_ctx.get(), AV_CODEC_CONFIG_PIX_FORMAT));
  if (!supported || PixFmtInList(supported, AFormat))
    return 0;
  // Example: "rgb48" resolves to the native-endian name, say "rgb48le". If the encoder lacks that
  // format, other becomes "rgb48" plus 'b' plus 'e' = "rgb48be", which is used if the encoder
  // lists it. Names already spelled with a suffix are not retried.
  const std::string canonical = ff::av_get_pix_fmt_name(AFormat);
  const size_t len = canonical.size();
  if (canonical != AName && len > 2 && (canonical.compare(len - 2, 2, "le") == 0 || canonical.compare(len - 2, 2, "be") == 0)) {
    const std::string other = FormatText("%s%ce", AName, canonical[len - 2] == 'l' ? 'b' : 'l');
    const AVPixelFormat otherFormat = ff::av_get_pix_fmt(other.c_str());
    if (otherFormat != AV_PIX_FMT_NONE && PixFmtInList(supported, otherFormat)) {
      ff::av_log(&AMs, AV_LOG_VERBOSE, "Mapping pixel format %s.%s\n", AName, other.c_str());
      AFormat = otherFormat;
    }
  }
  return 0;
}

// A pixel format the encoder does not take is replaced by the closest one it does.
void CheckPixFmt(TMuxStream &AMs) {
  AVCodecContext *enc = AMs.enc_ctx.get();
  const auto *supported = static_cast<const AVPixelFormat *>(SupportedConfig(enc, AV_CODEC_CONFIG_PIX_FORMAT));
  if (enc->pix_fmt == AV_PIX_FMT_NONE || !supported || PixFmtInList(supported, enc->pix_fmt))
    return;
  const AVPixFmtDescriptor *desc = ff::av_pix_fmt_desc_get(enc->pix_fmt);
  // An even component count is taken as having alpha (gray with alpha has 2, RGBA 4), which steers
  // the choice below.
  const int hasAlpha = desc ? desc->nb_components % 2 == 0 : 0;
  AVPixelFormat best = AV_PIX_FMT_NONE;
  // Starting from AV_PIX_FMT_NONE, each step keeps the better of two candidates, so the fold ends
  // on the best format of the whole list.
  for (const AVPixelFormat *p = supported; *p != AV_PIX_FMT_NONE; p++)
    best = ff::av_find_best_pix_fmt_of_2(best, *p, enc->pix_fmt, hasAlpha, nullptr);
  ff::av_log(&AMs, AV_LOG_WARNING, "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
             ff::av_get_pix_fmt_name(enc->pix_fmt), enc->codec->name, ff::av_get_pix_fmt_name(best));
  enc->pix_fmt = best;
}

// -intra_matrix and the like: 64 comma-separated coefficients into a matrix the codec
// context owns.
int ParseMatrix(TMuxStream &AMs, const char *AText, uint16_t *&AMatrix) {
  auto *m = static_cast<uint16_t *>(ff::av_mallocz(sizeof(uint16_t) * 64));
  if (!m)
    return AVERROR(ENOMEM);
  // The codec context's old matrix is freed and replaced before parsing begins.
  ff::av_freep(&AMatrix);
  AMatrix = m;
  const char *p = AText;
  for (int i = 0;; i++) {
    // atoi stops at the comma; after the 64th coefficient any remaining text is ignored.
    m[i] = uint16_t(atoi(p));
    if (i == 63)
      return 0;
    // Fewer than 63 commas fails, and the error names the index of the last coefficient read.
    p = strchr(p, ',');
    if (!p) {
      ff::av_log(&AMs, AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d", AText, i);
      return AVERROR(EINVAL);
    }
    p++;
  }
}

// -rc_override: "start,end,q" triples separated by '/'; a q of 0 or below is a quality
// factor in percent.
int ParseRcOverride(TMuxStream &AMs, const char *AText) {
  AVCodecContext *enc = AMs.enc_ctx.get();
  std::vector<RcOverride> items;
  // Each pass reads one triple at p, then moves past the next '/'; the loop ends when no '/'
  // follows. Example: "0,99,-50/100,199,20" gives two entries.
  for (const char *p = AText; p;) {
    int start, end, q;
    if (sscanf(p, "%d,%d,%d", &start, &end, &q) != 3) {
      ff::av_log(&AMs, AV_LOG_FATAL, "error parsing rc_override\n");
      return AVERROR(EINVAL);
    }
    RcOverride r{};
    r.start_frame = start;
    r.end_frame = end;
    // A q of 20 gives qscale 20 with quality factor 1.0; a q of -50 gives qscale 0 with quality
    // factor 0.5.
    r.qscale = q > 0 ? q : 0;
    r.quality_factor = q > 0 ? 1.0f : -q / 100.0f;
    items.push_back(r);
    p = strchr(p, '/');
    if (p)
      p++;
  }
  // The array comes from av_malloc_array, so the codec context can free it like any rc_override
  // list of its own.
  auto *list = static_cast<RcOverride *>(ff::av_malloc_array(items.size(), sizeof(RcOverride)));
  if (!list)
    return AVERROR(ENOMEM);
  std::copy(items.begin(), items.end(), list);
  ff::av_freep(&enc->rc_override);
  enc->rc_override = list;
  enc->rc_override_count = int(items.size());
  return 0;
}

// -pass and -passlogfile: the two-pass log of this stream, named after the stream's
// index over all output files. The pass-1 log stays open in the stream until the
// output is released.
int TwoPassSetup(TMuxOpen &AOpen, TMuxStream &AMs) {
  TOptionsContext &o = AOpen.o;
  AVFormatContext *fc = AOpen.mux.ctx;
  AVCodecContext *enc = AMs.enc_ctx.get();
  int32_t pass = 0;
  const char *prefix = nullptr;
  MatchPerStream(&AMs, o.passes, fc, AMs.st, pass);
  MatchPerStream(&AMs, o.passlogfiles, fc, AMs.st, prefix);
  if (prefix)
    AMs.logfile_prefix = prefix;
  // Without -pass only the log prefix is kept.
  if (!pass)
    return 0;
  // Pass 1 sets PASS1, pass 2 sets PASS2, and pass 3 sets both.
  if (pass & 1)
    enc->flags |= AV_CODEC_FLAG_PASS1;
  if (pass & 2)
    enc->flags |= AV_CODEC_FLAG_PASS2;

  // The index counts the streams of the output files already added (this file joins Foutput_files
  // only after OpenOutput succeeds). Example: earlier files with 2 and 3 streams, stream 1 here:
  // 1+2+3 = 6, giving "ffmpeg2pass-6.log".
  size_t globalIndex = size_t(AMs.index);
  for (const TOutputFilePtr &of : AOpen.task.Foutput_files)
    globalIndex += of->streams.size();
  const std::string logName =
      FormatText("%s-%zu.log", AMs.logfile_prefix.empty() ? DefaultPassLogPrefix : AMs.logfile_prefix.c_str(),
                 globalIndex);
  if (!strcmp(enc->codec->name, "libx264") || !strcmp(enc->codec->name, "libvvenc")) {
    // these encoders keep their own statistics file; a "stats" value of the user wins
    if (ff::av_opt_is_set_to_default_by_name(enc, "stats", AV_OPT_SEARCH_CHILDREN) > 0)
      return ff::av_opt_set(enc, "stats", logName.c_str(), AV_OPT_SEARCH_CHILDREN);
    return 0;
  }
  // The whole log goes into stats_in; a missing log is fatal. Under -pass 3 the log is read here
  // before the pass-1 branch below truncates the same file.
  if (enc->flags & AV_CODEC_FLAG_PASS2) {
    TOptString log = ReadFileToString(logName.c_str());
    if (!log) {
      ff::av_log(&AMs, AV_LOG_FATAL, "Error reading log file '%s' for pass-2 encoding\n", logName.c_str());
      return AVERROR(EIO);
    }
    ff::av_freep(&enc->stats_in);
    enc->stats_in = ff::av_strdup(log->c_str());
    if (!enc->stats_in)
      return AVERROR(ENOMEM);
  }
  // "wb" truncates the log; the FILE moves to logfile2pass, which the stream's release closes.
  if (enc->flags & AV_CODEC_FLAG_PASS1) {
    TFilePtr f = FOpenUTF8(logName.c_str(), "wb");
    if (!f) {
      const int err = AVERROR(errno);
      ff::av_log(&AMs, AV_LOG_FATAL, "Cannot write log file '%s' for pass-1 encoding\n", logName.c_str());
      return err;
    }
    AMs.logfile2pass = f.release();
  }
  return 0;
}

// -fps_mode, resolved for the muxer when automatic.
int FrameRateMode(TMuxOpen &AOpen, TMuxStream &AMs) {
  TCustomFFmpeg &task = AOpen.task;
  AVFormatContext *fc = AOpen.mux.ctx;
  // Starts from the task-wide -vsync value; a per-stream -fps_mode overrides it.
  AMs.vsync_method = task.Fvideo_sync_method;
  const char *mode = nullptr;
  MatchPerStream(&AMs, AOpen.o.fps_mode, fc, AMs.st, mode);
  int ret = 0;
  if (mode && (ret = ParseFrameRateMode(task, mode, AMs.vsync_method, AOpen.mux.index, AMs.index, false)) < 0)
    return ret;
  int32_t &vsync = AMs.vsync_method;
  // -r or -fpsmax needs a constant-rate mode (or auto, which becomes one below).
  if ((AMs.frame_rate.num || AMs.max_frame_rate.num) &&
      !(vsync == VSYNC_AUTO || vsync == VSYNC_CFR || vsync == VSYNC_VSCFR)) {
    ff::av_log(&AMs, AV_LOG_FATAL,
               "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is contradictory.\n");
    return AVERROR(EINVAL);
  }
  if (vsync == VSYNC_AUTO) {
    const int flags = fc->oformat->flags;
    // Example: -r 25 gives CFR; if the input file has a single stream and no -itsoffset, the check
    // below turns it into VSCFR.
    if (AMs.frame_rate.num || AMs.max_frame_rate.num)
      vsync = VSYNC_CFR; // an output rate is kept by duplicating and dropping frames
    else if (!strcmp(fc->oformat->name, "avi"))
      vsync = VSYNC_VFR;
    else if (flags & AVFMT_VARIABLE_FPS)
      vsync = flags & AVFMT_NOTIMESTAMPS ? VSYNC_PASSTHROUGH : VSYNC_VFR;
    else
      vsync = VSYNC_CFR;
    // Constant rate without duplicating frames ahead of the first one: for an input of
    // a single stream that is not shifted, and whenever timestamps are copied.
    if (vsync == VSYNC_CFR && AMs.ist && AMs.ist->file_->streams.size() == 1 && AMs.ist->file_->input_ts_offset == 0)
      vsync = VSYNC_VSCFR;
    // -copyts always keeps constant rate without duplicating frames ahead of the first one.
    if (vsync == VSYNC_CFR && task.Fcopy_ts)
      vsync = VSYNC_VSCFR;
  }
  // The drop mode is passed on as a flag so the encoder path can clear timestamps.
  AMs.ts_drop = vsync == VSYNC_DROP;
  return 0;
}

int VideoSettings(TMuxOpen &AOpen, TMuxStream &AMs) {
  TOptionsContext &o = AOpen.o;
  AVFormatContext *fc = AOpen.mux.ctx;
  const char *rate = nullptr, *maxRate = nullptr, *aspect = nullptr;
  // Rate and aspect are read for copied video too, because StreamCopyInit uses them.
  MatchPerStream(&AMs, o.frame_rates, fc, AMs.st, rate);
  MatchPerStream(&AMs, o.max_frame_rates, fc, AMs.st, maxRate);
  MatchPerStream(&AMs, o.frame_aspect_ratios, fc, AMs.st, aspect);
  int ret = 0;
  if (rate && (ret = ParseRate(AMs, rate, AMs.frame_rate, "Invalid framerate value: %s\n")) < 0)
    return ret;
  if (maxRate && (ret = ParseRate(AMs, maxRate, AMs.max_frame_rate, "Invalid maximum framerate value: %s\n")) < 0)
    return ret;
  // -r and -fpsmax exclude each other on the same stream.
  if (AMs.frame_rate.num && AMs.max_frame_rate.num) {
    ff::av_log(&AMs, AV_LOG_FATAL, "Only one of -fpsmax and -r can be set for a stream.\n");
    return AVERROR(EINVAL);
  }
  if (aspect) {
    AVRational q;
    // Both parts must be positive and at most 255 in the reduced ratio; "16:9" and "1.7777" are
    // both accepted.
    if (ff::av_parse_ratio(&q, aspect, 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
      ff::av_log(&AMs, AV_LOG_FATAL, "Invalid aspect ratio: %s\n", aspect);
      return AVERROR(EINVAL);
    }
    AMs.frame_aspect_ratio = q;
  }
  MatchPerStream(&AMs, o.force_fps, fc, AMs.st, AMs.force_fps);

  AVCodecContext *enc = AMs.enc_ctx.get();
  // The rest applies only to encoded video.
  if (!enc)
    return 0;
  const char *size = nullptr, *pixFmt = nullptr;
  MatchPerStream(&AMs, o.frame_sizes, fc, AMs.st, size);
  if (size && (ret = ParseFrameSize(AMs, size, enc->width, enc->height)) < 0)
    return ret;
  MatchPerStream(&AMs, o.frame_pix_fmts, fc, AMs.st, pixFmt);
  // A leading '+' asks the graph not to convert the pixel format; "+" alone keeps the encoder's
  // own format.
  if (pixFmt && *pixFmt == '+') {
    AMs.keep_pix_fmt = true;
    if (!*++pixFmt)
      pixFmt = nullptr;
  }
  if (pixFmt && (ret = ParsePixFmt(AMs, pixFmt, enc->pix_fmt)) < 0)
    return ret;
  // Runs even without -pix_fmt, replacing an unsupported format that came from elsewhere;
  // AV_PIX_FMT_NONE is left alone.
  CheckPixFmt(AMs);

  // Each row binds by reference to the codec context's own matrix pointer, so ParseMatrix replaces
  // it in place.
  const struct {
    const TSpecifierOptList &list;
    uint16_t *&matrix;
  } matrices[] = {
      {o.intra_matrices, enc->intra_matrix},
      {o.inter_matrices, enc->inter_matrix},
      {o.chroma_intra_matrices, enc->chroma_intra_matrix},
  };
  for (const auto &m : matrices) {
    const char *text = nullptr;
    MatchPerStream(&AMs, m.list, fc, AMs.st, text);
    if (text && (ret = ParseMatrix(AMs, text, m.matrix)) < 0)
      return ret;
  }
  const char *rcOverride = nullptr;
  MatchPerStream(&AMs, o.rc_overrides, fc, AMs.st, rcOverride);
  if (rcOverride && (ret = ParseRcOverride(AMs, rcOverride)) < 0)
    return ret;
  // Two-pass setup needs the encoder's codec name and flags, which are final only once the options
  // above have been applied.
  if ((ret = TwoPassSetup(AOpen, AMs)) < 0)
    return ret;
  MatchPerStream(&AMs, o.top_field_first, fc, AMs.st, AMs.top_field_first);
  // top_field_first stays negative unless -top was given.
  if (AMs.top_field_first >= 0)
    ff::av_log(&AMs, AV_LOG_WARNING, "-top is deprecated, use the setfield filter instead\n");
  // Runs last, because FrameRateMode reads the frame_rate and max_frame_rate parsed above.
  return FrameRateMode(AOpen, AMs);
}

int AudioSettings(TMuxOpen &AOpen, TMuxStream &AMs) {
  AVCodecContext *enc = AMs.enc_ctx.get();
  if (!enc)
    return 0;
  TOptionsContext &o = AOpen.o;
  AVFormatContext *fc = AOpen.mux.ctx;
  int32_t channels = 0;
  // -ac gives only a channel count with unspecified order; a -channel_layout read afterwards
  // replaces it.
  MatchPerStream(&AMs, o.audio_channels, fc, AMs.st, channels);
  if (channels) {
    ff::av_channel_layout_uninit(&enc->ch_layout);
    enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    enc->ch_layout.nb_channels = channels;
  }
  const char *layout = nullptr, *sampleFmt = nullptr, *apad = nullptr;
  MatchPerStream(&AMs, o.audio_ch_layouts, fc, AMs.st, layout);
  if (layout) {
    ff::av_channel_layout_uninit(&enc->ch_layout);
    if (ff::av_channel_layout_from_string(&enc->ch_layout, layout) < 0) {
      ff::av_log(&AMs, AV_LOG_FATAL, "Unknown channel layout: %s\n", layout);
      return AVERROR(EINVAL);
    }
  }
  MatchPerStream(&AMs, o.sample_fmts, fc, AMs.st, sampleFmt);
  // The assignment stores AV_SAMPLE_FMT_NONE for an unknown name, and the stream open then fails.
  if (sampleFmt && (enc->sample_fmt = ff::av_get_sample_fmt(sampleFmt)) == AV_SAMPLE_FMT_NONE) {
    ff::av_log(&AMs, AV_LOG_FATAL, "Invalid sample format '%s'\n", sampleFmt);
    return AVERROR(EINVAL);
  }
  // The sample rate goes straight into the encoder context; with no match it stays as is.
  MatchPerStream(&AMs, o.audio_sample_rate, fc, AMs.st, enc->sample_rate);
  // The -apad arguments are only stored here; AudioPadding decides later whether they are used.
  MatchPerStream(&AMs, o.apad, fc, AMs.st, apad);
  if (apad)
    AMs.apad = apad;
  return 0;
}

int SubtitleSettings(TMuxOpen &AOpen, TMuxStream &AMs) {
  AVCodecContext *enc = AMs.enc_ctx.get();
  if (!enc)
    return 0;
  const char *size = nullptr;
  MatchPerStream(&AMs, AOpen.o.frame_sizes, AOpen.mux.ctx, AMs.st, size);
  int ret = 0;
  if (size && (ret = ParseFrameSize(AMs, size, enc->width, enc->height)) < 0)
    return ret;
  // Text and bitmap subtitles cannot be converted into each other. When either side has no
  // descriptor or neither kind flag, the pair passes.
  const int kinds = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
  const AVCodecDescriptor *in = AMs.ist ? ff::avcodec_descriptor_get(AMs.ist->st->codecpar->codec_id) : nullptr;
  const AVCodecDescriptor *out = ff::avcodec_descriptor_get(enc->codec_id);
  const int inKind = in ? in->props & kinds : 0, outKind = out ? out->props & kinds : 0;
  if (inKind && outKind && inKind != outKind) {
    ff::av_log(&AMs, AV_LOG_ERROR, "Subtitle encoding currently only possible from text to text or bitmap to bitmap\n");
    return AVERROR(EINVAL);
  }
  return 0;
}

// Per-stream options of step 5 of adding a stream.
int StreamOptions(TMuxOpen &AOpen, TMuxStream &AMs) {
  TOptionsContext &o = AOpen.o;
  AVFormatContext *fc = AOpen.mux.ctx;
  AVCodecContext *enc = AMs.enc_ctx.get();
  const char *timeBase = nullptr;
  MatchPerStream(&AMs, o.time_bases, fc, AMs.st, timeBase);
  // -time_base sets the output stream's time base ahead of the header; both parts must be
  // positive.
  if (timeBase) {
    AVRational q;
    if (ff::av_parse_ratio(&q, timeBase, INT_MAX, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
      ff::av_log(&AMs, AV_LOG_FATAL, "Invalid time base: %s\n", timeBase);
      return AVERROR(EINVAL);
    }
    AMs.st->time_base = q;
  }

  MatchPerStream(&AMs, o.max_frames, fc, AMs.st, AMs.max_frames);
  // The warning fires when a -frames without specifier reaches a non-video stream.
  if (AMs.type_ != AVMEDIA_TYPE_VIDEO)
    for (const TSpecifierOpt &so : o.max_frames.opt)
      if (so.specifier.empty()) {
        ff::av_log(&AMs, AV_LOG_WARNING, "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
        break;
      }
  MatchPerStream(&AMs, o.copy_prior_start, fc, AMs.st, AMs.copy_prior_start);

  const char *bsfs = nullptr;
  MatchPerStream(&AMs, o.bitstream_filters, fc, AMs.st, bsfs);
  // An empty -bsf value means no filter chain; otherwise the whole comma-separated chain becomes
  // one context.
  if (bsfs && *bsfs) {
    AVBSFContext *bsf = nullptr;
    int ret = ff::av_bsf_list_parse_str(bsfs, &bsf);
    if (ret < 0) {
      ff::av_log(&AMs, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", bsfs,
                 AVErrorText(ret).c_str());
      return ret;
    }
    AMs.bsf_ctx.reset(bsf);
    // bsf_pkt is the working packet that the muxer thread uses with the chain.
    AMs.bsf_pkt.reset(ff::av_packet_alloc());
    if (!AMs.bsf_pkt)
      return AVERROR(ENOMEM);
  }

  const char *tag = nullptr;
  MatchPerStream(&AMs, o.codec_tags, fc, AMs.st, tag);
  if (tag) {
    char *end = nullptr;
    // A number in any base strtol accepts (such as "0x31637661") is used as the tag directly.
    uint32_t value = uint32_t(strtol(tag, &end, 0));
    // Otherwise up to four bytes of the text are packed little-endian: "avc1" gives 'a' | 'v'<<8 |
    // 'c'<<16 | '1'<<24, and shorter text leaves the high bytes zero.
    if (*end) {
      uint8_t buf[4] = {0, 0, 0, 0};
      memcpy(buf, tag, std::min(sizeof(buf), strlen(tag))); // NOLINT(bugprone-not-null-terminated-result): a four-character code
      value = uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16 | uint32_t(buf[3]) << 24;
    }
    // Stored in par_in and, for encoded streams, in the encoder; codec_tag_user makes
    // StreamCopyInit keep it.
    AMs.par_in->codec_tag = value;
    AMs.codec_tag_user = true;
    if (enc)
      enc->codec_tag = value;
  }

  double qscale = -1;
  MatchPerStream(&AMs, o.qscale, fc, AMs.st, qscale);
  // -q sets fixed-quality mode: -q 2 gives global_quality 2 * FF_QP2LAMBDA. A negative value (the
  // default -1) leaves the encoder as it was.
  if (enc && qscale >= 0) {
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = int(FF_QP2LAMBDA * qscale);
  }

  MatchPerStream(&AMs, o.max_muxing_queue_size, fc, AMs.st, AMs.max_muxing_queue_size);
  MatchPerStream(&AMs, o.muxing_queue_data_threshold, fc, AMs.st, AMs.muxing_queue_data_threshold);
  // Attachments have no scheduler stream, so only streams with sch_idx >= 0 get queue limits; a
  // negative data threshold is passed as 0.
  if (AMs.sch_idx >= 0)
    SchMuxStreamBuffering(AOpen.task.Fsch, unsigned(AOpen.mux.sch_idx), unsigned(AMs.sch_idx),
                          size_t(std::max(AMs.muxing_queue_data_threshold, 0)), AMs.max_muxing_queue_size);
  MatchPerStream(&AMs, o.bits_per_raw_sample, fc, AMs.st, AMs.bits_per_raw_sample);
  MatchPerStream(&AMs, o.fix_sub_duration_heartbeat, fc, AMs.st, AMs.fix_sub_duration_heartbeat);
  // Formats with global headers need the encoder to put codec headers into extradata.
  if (enc && (fc->oformat->flags & AVFMT_GLOBALHEADER))
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // -copyinkf is read for every stream, though only the copy path of the muxer uses it.
  MatchPerStream(&AMs, o.copy_initial_nonkeyframes, fc, AMs.st, AMs.copy_initial_nonkeyframes);
  return 0;
}

// The filter description of an encoded audio or video stream fed by an input stream
// (-filter, -filter_script, else a pass-through); refuses filtering of copied streams
// and of streams fed by a complex filter graph.
int FilterDescription(TMuxOpen &AOpen, TMuxStream &AMs, bool AComplex, std::string &ADesc) {
  const char *filter = nullptr, *script = nullptr;
  MatchPerStream(&AMs, AOpen.o.filters, AOpen.mux.ctx, AMs.st, filter);
  MatchPerStream(&AMs, AOpen.o.filter_scripts, AOpen.mux.ctx, AMs.st, script);
  // -filter and -filter_script exclude each other.
  if (filter && script) {
    ff::av_log(&AMs, AV_LOG_ERROR, "Both -filter and -filter_script set\n");
    return AVERROR(EINVAL);
  }
  const char *kind = filter ? "Filtergraph" : "Filtergraph script";
  const char *given = filter ? filter : script;
  // kind and given name whichever of the two options was used, for the messages below.
  if (given && !AMs.enc_ctx) {
    ff::av_log(&AMs, AV_LOG_ERROR,
               "%s '%s' was specified, but codec copy was selected. Filtering and streamcopy cannot be used "
               "together.\n",
               kind, given);
    return AVERROR(EINVAL);
  }
  if (given && AComplex) {
    ff::av_log(&AMs, AV_LOG_ERROR,
               "%s '%s' was specified for a stream fed from a complex filtergraph. Simple and complex filtering "
               "cannot be used together for the same stream.\n",
               kind, given);
    return AVERROR(EINVAL);
  }
  // A script replaces the description with the file's whole text, and a failed read fails the
  // stream. Without either option the description is the pass-through "null" or "anull".
  // CopiedStreamBind ignores the text and relies on this function only for its refusals.
  if (script) {
    TOptString text = ReadFileToString(script);
    if (!text)
      return AVERROR(EINVAL);
    ADesc = *text;
  } else
    ADesc = filter ? filter : AMs.type_ == AVMEDIA_TYPE_VIDEO ? "null" : "anull";
  return 0;
}

// What the graph output feeding the encoder of AMs has to deliver.
void FilterOptions(TMuxOpen &AOpen, TMuxStream &AMs, const TViewSpecifier &AVs, TOutputFilterOptions &AOpts) {
  TMuxer &mux = AOpen.mux;
  const AVCodecContext *enc = AMs.enc_ctx.get();
  // The graph output is named after the stream, e.g. "#0:1".
  AOpts.name = FormatText("#%d:%d", mux.index, AMs.index);
  AOpts.enc = enc->codec;
  AOpts.width = enc->width;
  AOpts.height = enc->height;
  AOpts.color_space = enc->colorspace;
  AOpts.color_range = enc->color_range;
  AOpts.vsync_method = AMs.vsync_method;
  AOpts.sample_rate = enc->sample_rate;
  AOpts.ch_layout = enc->ch_layout;
  AOpts.sws_opts = AOpen.o.g->sws_dict.get();
  AOpts.swr_opts = AOpen.o.g->swr_opts.get();
  AOpts.nb_threads = AMs.threads; // empty: the graph takes the task's share when it is built
  // ts_offset uses the output's -ss or 0, while trim_start_us gets the raw start_time, which stays
  // AV_NOPTS_VALUE when no -ss was given.
  AOpts.ts_offset = OutputStart(mux);
  AOpts.output_tb = AMs.enc_time_base;
  AOpts.trim_start_us = mux.start_time;
  AOpts.trim_duration_us = mux.recording_time;
  AOpts.vs = AVs;
  // OUTPUT_AUDIO_24BIT marks codecs whose samples are exactly 24 bits.
  AOpts.flags = (AMs.keep_pix_fmt ? OUTPUT_DISABLE_CONVERT : 0) | (AMs.autoscale ? OUTPUT_AUTOSCALE : 0) |
                (ff::av_get_exact_bits_per_sample(enc->codec_id) == 24 ? OUTPUT_AUDIO_24BIT : 0);
  if (AMs.type_ == AVMEDIA_TYPE_VIDEO) {
    AOpts.format = enc->pix_fmt;
    // With keep_pix_fmt the encoder's format list is not passed, so the graph is not told what the
    // encoder accepts.
    if (!AMs.keep_pix_fmt)
      AOpts.formats = static_cast<const int *>(SupportedConfig(enc, AV_CODEC_CONFIG_PIX_FORMAT));
    // With -force_fps the encoder's supported frame rates are not passed to the graph.
    if (!AMs.force_fps)
      AOpts.frame_rates = static_cast<const AVRational *>(SupportedConfig(enc, AV_CODEC_CONFIG_FRAME_RATE));
    AOpts.color_spaces = static_cast<const int *>(SupportedConfig(enc, AV_CODEC_CONFIG_COLOR_SPACE));
    AOpts.color_ranges = static_cast<const int *>(SupportedConfig(enc, AV_CODEC_CONFIG_COLOR_RANGE));
  } else {
    AOpts.format = enc->sample_fmt;
    AOpts.formats = static_cast<const int *>(SupportedConfig(enc, AV_CODEC_CONFIG_SAMPLE_FORMAT));
    AOpts.sample_rates = static_cast<const int *>(SupportedConfig(enc, AV_CODEC_CONFIG_SAMPLE_RATE));
    AOpts.ch_layouts = static_cast<const AVChannelLayout *>(SupportedConfig(enc, AV_CODEC_CONFIG_CHANNEL_LAYOUT));
  }
}

// An encoded stream: its encoder node feeds the muxer; audio and video are fed by a
// filter graph (the stream's simple graph, or AOfp of a complex graph), subtitles
// straight by their input stream's decoder.
int EncodedStreamBind(TMuxOpen &AOpen, TMuxStream &AMs, TOutputFilter *AOfp, const TViewSpecifier &AVs) {
  TCustomFFmpeg &task = AOpen.task;
  Scheduler *sch = task.Fsch;
  // EncoderAlloc creates the encoder and its scheduler node; enc->sch_idx names that node.
  int ret = EncoderAlloc(task, sch, AMs);
  if (ret < 0)
    return ret;
  const unsigned encIdx = AMs.enc->sch_idx;
  // Every encoder has one output, which feeds this stream of the muxer node.
  ret = SchConnect(sch, SchNode{SCH_NODE_ENC, encIdx, 0},
                   SchNode{SCH_NODE_MUX, uint32_t(AOpen.mux.sch_idx), uint32_t(AMs.sch_idx)});
  if (ret < 0)
    return ret;
  // Encoded subtitles have no filter graph: the node that InputStreamUse returns for the input
  // stream feeds the encoder directly, and its index is kept for SubtitleHeartbeats.
  if (!IsAudioOrVideo(AMs.type_)) {
    ENGINE_ASSERT(AMs.ist);
    SchNode src;
    ret = InputStreamUse(*AMs.ist, true, src);
    if (ret >= 0) {
      AMs.sch_idx_src = int32_t(src.index);
      ret = SchConnect(sch, src, SchNode{SCH_NODE_ENC, encIdx, 0});
    }
    if (ret < 0)
      ff::av_log(&AMs, AV_LOG_ERROR, "Error binding an input stream\n");
    return ret;
  }
  std::string desc;
  if ((ret = FilterDescription(AOpen, AMs, AOfp != nullptr, desc)) < 0)
    return ret;
  TOutputFilterOptions opts;
  FilterOptions(AOpen, AMs, AVs, opts);
  // A complex-graph output is bound to this encoder, using the same options a simple graph would
  // get.
  if (AOfp) {
    AMs.filter = AOfp;
    return BindOutputToStream(*AOfp, AMs, encIdx, opts);
  }
  ENGINE_ASSERT(AMs.ist);
  // The simple graph's first output becomes the stream's filter unless binding already set one;
  // AudioPadding reads it later.
  ret = SimpleFilterGraphInit(*AMs.ist, AMs, desc, sch, encIdx, opts);
  if (ret >= 0 && !AMs.filter && AMs.fg_simple && !AMs.fg_simple->outputs.empty())
    AMs.filter = AMs.fg_simple->outputs[0];
  return ret;
}

// A copied stream reads the packets of its input stream.
int CopiedStreamBind(TMuxOpen &AOpen, TMuxStream &AMs) {
  int ret = 0;
  std::string unused;
  // For copied audio and video the description is built only so that -filter combined with copy is
  // refused.
  if (IsAudioOrVideo(AMs.type_) && (ret = FilterDescription(AOpen, AMs, false, unused)) < 0)
    return ret;
  // A copied stream without an input stream is an attachment, which has no scheduler stream to
  // connect.
  if (!AMs.ist)
    return 0;
  SchNode src;
  ret = InputStreamUse(*AMs.ist, false, src);
  if (ret >= 0)
    ret = SchConnect(AOpen.task.Fsch, src,
                     SchNode{SCH_NODE_MUX, uint32_t(AOpen.mux.sch_idx), uint32_t(AMs.sch_idx)});
  if (ret < 0)
    ff::av_log(&AMs, AV_LOG_ERROR, "Error binding an input stream\n");
  return ret;
}

// Creates one output stream of AType from AIst (an input stream), AOfp (an output of a
// complex filter graph) or neither (an attachment). AVs: the view the map asked for.
int AddOutputStream(TMuxOpen &AOpen, AVMediaType AType, TInputStream *AIst, TOutputFilter *AOfp,
                    const TViewSpecifier &AVs, TMuxStream **AOut = nullptr) {
  TMuxer &mux = AOpen.mux;
  // ms.index is this stream's index in the format context; -streamid, enc_opts and the two-pass
  // log name all key on it.
  AVStream *st = ff::avformat_new_stream(mux.ctx, nullptr);
  if (!st)
    return AVERROR(ENOMEM);
  st->codecpar->codec_type = AType;
  // The TMuxStream is owned by mux_streams; streams holds the same pointer as a TOutputStream.
  mux.mux_streams.push_back(std::make_unique<TMuxStream>());
  TMuxStream &ms = *mux.mux_streams.back();
  mux.streams.push_back(&ms);
  ms.class_ = &GMuxStreamClass;
  ms.type_ = AType;
  ms.file_ = &mux;
  ms.index = st->index;
  ms.st = st;
  ms.ist = AIst;
  // Example log name: "vost#0:1"; the encoder name or "/copy" is appended once the choice is made.
  ms.log_name = FormatText("%cost#%d:%d", MediaTypeChar(AType), mux.index, ms.index);
  ms.par_in_owner.reset(ff::avcodec_parameters_alloc());
  ms.par_in = ms.par_in_owner.get();
  if (!ms.par_in)
    return AVERROR(ENOMEM);
  ms.par_in->codec_type = AType;
  // Attachments are written with the header and never pass through the scheduler, so they get no
  // scheduler stream; sch_streams grows to cover the new index.
  if (AType != AVMEDIA_TYPE_ATTACHMENT) {
    int idx = SchAddMuxStream(AOpen.task.Fsch, unsigned(mux.sch_idx));
    if (idx < 0)
      return idx;
    ms.sch_idx = idx;
    mux.sch_streams.resize(size_t(idx) + 1);
    mux.sch_streams[size_t(idx)] = &ms;
  }

  // -streamid is keyed by the decimal output stream index. The value may be in any base strtol
  // reads, must be the whole text and must fit an int; an empty value is rejected.
  if (const AVDictionaryEntry *e = ff::av_dict_get(AOpen.o.streamid.get(), std::to_string(ms.index).c_str(), nullptr, 0)) {
    char *end = nullptr;
    long long id = strtoll(e->value, &end, 0);
    if (!*e->value || *end || id < INT_MIN || id > INT_MAX) {
      ff::av_log(&ms, AV_LOG_FATAL, "Invalid stream id: %s\n", e->value);
      return AVERROR(EINVAL);
    }
    st->id = int(id);
  }

  const AVCodec *codec = nullptr;
  int ret = ChooseEncoder(AOpen, ms, codec);
  if (ret < 0)
    return ret;
  // A non-null codec means encoding; the context is allocated for that codec before any option is
  // applied to it.
  if (codec) {
    ms.enc_ctx.reset(ff::avcodec_alloc_context3(codec));
    if (!ms.enc_ctx)
      return AVERROR(ENOMEM);
    ms.log_name += std::string("/") + codec->name;
  } else {
    // A complex-graph output carries decoded frames, so a stream fed by one cannot be a copy.
    if (AOfp) {
      ff::av_log(&ms, AV_LOG_ERROR,
                 "Streamcopy requested for output stream fed from a complex filtergraph. Filtering and streamcopy "
                 "cannot be used together.\n");
      return AVERROR(EINVAL);
    }
    ms.log_name += "/copy";
  }
  if (AIst)
    ff::av_log(&ms, AV_LOG_VERBOSE, "Created %s stream from input stream %d:%d\n", MediaTypeText(AType),
               AIst->file_->index, AIst->index);
  else if (AOfp)
    ff::av_log(&ms, AV_LOG_VERBOSE, "Created %s stream from complex filtergraph %d:[%s]\n", MediaTypeText(AType),
               AOfp->graph->index, AOfp->name.c_str());
  else
    ff::av_log(&ms, AV_LOG_VERBOSE, "Created %s stream from attached file\n", MediaTypeText(AType));

  // Encoder options come first, then the common options, then the type settings. Binding comes
  // last because FilterOptions reads the dimensions, formats, vsync mode and flags that these
  // steps set.
  if (codec && (ret = EncoderOptions(AOpen, ms)) < 0)
    return ret;
  if ((ret = StreamOptions(AOpen, ms)) < 0)
    return ret;
  switch (AType) {
  case AVMEDIA_TYPE_VIDEO:
    ret = VideoSettings(AOpen, ms);
    break;
  case AVMEDIA_TYPE_AUDIO:
    ret = AudioSettings(AOpen, ms);
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    ret = SubtitleSettings(AOpen, ms);
    break;
  default:
    break;
  }
  if (ret < 0)
    return ret;
  ret = codec ? EncodedStreamBind(AOpen, ms, AOfp, AVs) : CopiedStreamBind(AOpen, ms);
  if (ret < 0)
    return ret;
  // The input stream learns about this output only once the stream has been set up completely.
  if (AIst)
    AIst->outputs.push_back(&ms);
  if (AOut)
    *AOut = &ms;
  return 0;
}

// ---- Choosing the streams ----

bool TypeDisabled(const TOptionsContext &o, AVMediaType AType) {
  // -vn, -an, -sn and -dn; attachments and unknown types are never disabled this way.
  switch (AType) {
  case AVMEDIA_TYPE_VIDEO:
    return o.video_disable;
  case AVMEDIA_TYPE_AUDIO:
    return o.audio_disable;
  case AVMEDIA_TYPE_SUBTITLE:
    return o.subtitle_disable;
  case AVMEDIA_TYPE_DATA:
    return o.data_disable;
  default:
    return false;
  }
}

bool Discarded(const TInputStream &AIst) { return AIst.user_set_discard == AVDISCARD_ALL; }

// The best video (channel count for audio) stream over all inputs, or none.
TInputStream *BestStream(TCustomFFmpeg &ATask, AVMediaType AType, bool APictureMode) {
  TInputStream *best = nullptr;
  int64_t bestScore = 0;
  for (TInputFilePtr &f : ATask.Finput_files) {
    TInputStream *fileBest = nullptr;
    int64_t fileBestScore = 0;
    bool fileBestBonus = false;
    for (TInputStream *ist : f->streams) {
      const AVStream *st = ist->st;
      // Streams discarded by the user and streams of other types are never candidates.
      if (Discarded(*ist) || st->codecpar->codec_type != AType)
        continue;
      const bool pic = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
      const bool bonus = st->disposition & AV_DISPOSITION_DEFAULT;
      // Video scores by pixel count and audio by channel count. A stream with
      // AVSTREAM_EVENT_FLAG_NEW_PACKETS gets 100000000 more, and a default-disposition stream
      // 5000000 more.
      int64_t score = AType == AVMEDIA_TYPE_VIDEO ? int64_t(st->codecpar->width) * st->codecpar->height
                                                  : int64_t(st->codecpar->ch_layout.nb_channels);
      score += (st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS ? 100000000 : 0) + (bonus ? 5000000 : 0);
      bool withBonus = bonus;
      // In picture mode only attached pictures count. Otherwise an attached picture scores 1, so
      // any real video wins, but a file holding only a cover still yields it.
      if (AType == AVMEDIA_TYPE_VIDEO) {
        if (APictureMode && !pic)
          continue;
        if (!APictureMode && pic) {
          score = 1;
          withBonus = false;
        }
      }
      // The strict comparison keeps the earlier stream on ties; a score of 0 (such as audio with
      // no channels) is never chosen.
      if (score > fileBestScore) {
        fileBestScore = score;
        fileBest = ist;
        fileBestBonus = withBonus;
      }
    }
    if (!fileBest)
      continue;
    // The default bonus only decides within a file. Example: a 1920x1080 default stream scores
    // 7073600 inside its file but competes across files with 2073600.
    if (fileBestBonus)
      fileBestScore -= 5000000;
    // Across files the strict comparison keeps the earlier file on ties.
    if (fileBestScore > bestScore) {
      bestScore = fileBestScore;
      best = fileBest;
    }
  }
  return best;
}

int MapAutomatically(TMuxOpen &AOpen) {
  TCustomFFmpeg &task = AOpen.task;
  TOptionsContext &o = AOpen.o;
  AVFormatContext *fc = AOpen.mux.ctx;
  ff::av_log(&AOpen.mux, AV_LOG_VERBOSE, "No explicit maps, mapping streams automatically...\n");
  int ret = 0;
  // A type is mapped automatically only if not disabled and no unlabeled graph output already took
  // it.
  auto wanted = [&](AVMediaType AType) { return !TypeDisabled(o, AType) && !(AOpen.auto_taken & (1u << AType)); };
  // Video is mapped only when the format has a default video codec.
  if (wanted(AVMEDIA_TYPE_VIDEO) &&
      ff::av_guess_codec(fc->oformat, nullptr, fc->url, nullptr, AVMEDIA_TYPE_VIDEO) != AV_CODEC_ID_NONE) {
    // When avformat_query_codec answers the APIC tag for the format's default video codec, only
    // attached pictures are candidates.
    const bool picMode = ff::avformat_query_codec(fc->oformat, fc->oformat->video_codec, 0) ==
                         int(MKTAG('A', 'P', 'I', 'C'));
    if (TInputStream *ist = BestStream(task, AVMEDIA_TYPE_VIDEO, picMode))
      if ((ret = AddOutputStream(AOpen, AVMEDIA_TYPE_VIDEO, ist, nullptr, {})) < 0)
        return ret;
  }
  if (wanted(AVMEDIA_TYPE_AUDIO) &&
      ff::av_guess_codec(fc->oformat, nullptr, fc->url, nullptr, AVMEDIA_TYPE_AUDIO) != AV_CODEC_ID_NONE)
    if (TInputStream *ist = BestStream(task, AVMEDIA_TYPE_AUDIO, false))
      if ((ret = AddOutputStream(AOpen, AVMEDIA_TYPE_AUDIO, ist, nullptr, {})) < 0)
        return ret;
  if (wanted(AVMEDIA_TYPE_SUBTITLE)) {
    const char *subCodec = OptMatchPerType(o.codec_names, 's');
    const AVCodec *enc = ff::avcodec_find_encoder(fc->oformat->subtitle_codec);
    // Subtitles need an encoder for the format's subtitle codec or a -codec:s value.
    if (enc || subCodec) {
      const AVCodecDescriptor *outDesc = enc ? ff::avcodec_descriptor_get(enc->id) : nullptr;
      const int kinds = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
      const int outKind = outDesc ? outDesc->props & kinds : 0;
      for (TInputStream *ist = task.NextInputStream(nullptr); ist; ist = task.NextInputStream(ist)) {
        if (Discarded(*ist) || ist->st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
          continue;
        const AVCodecDescriptor *inDesc = ff::avcodec_descriptor_get(ist->st->codecpar->codec_id);
        const int inKind = inDesc ? inDesc->props & kinds : 0;
        // The first subtitle stream over all inputs that qualifies is taken. With -codec:s any
        // stream qualifies; otherwise the kinds must overlap, or be unknown on either side.
        if (subCodec || !inKind || !outKind || (inKind & outKind)) {
          if ((ret = AddOutputStream(AOpen, AVMEDIA_TYPE_SUBTITLE, ist, nullptr, {})) < 0)
            return ret;
          break;
        }
      }
    }
  }
  const AVCodecID dataCodec = ff::av_guess_codec(fc->oformat, nullptr, fc->url, nullptr, AVMEDIA_TYPE_DATA);
  // Data streams have no best-of selection: every input data stream with the format's default data
  // codec id is mapped.
  if (wanted(AVMEDIA_TYPE_DATA) && dataCodec != AV_CODEC_ID_NONE)
    for (TInputStream *ist = task.NextInputStream(nullptr); ist; ist = task.NextInputStream(ist))
      if (!Discarded(*ist) && ist->st->codecpar->codec_type == AVMEDIA_TYPE_DATA &&
          ist->st->codecpar->codec_id == dataCodec)
        if ((ret = AddOutputStream(AOpen, AVMEDIA_TYPE_DATA, ist, nullptr, {})) < 0)
          return ret;
  return 0;
}

// The unbound output of a complex filter graph labelled ALabel, or none.
TOutputFilter *FreeGraphOutput(TCustomFFmpeg &ATask, const std::string &ALabel) {
  // The first unbound output with this label, in graph order and then output order.
  for (TFilterGraphPtr &fg : ATask.Ffiltergraphs)
    for (TOutputFilter *ofp : fg->outputs)
      if (!ofp->bound && ofp->linklabel == ALabel)
        return ofp;
  return nullptr;
}

int MapExplicitly(TMuxOpen &AOpen) {
  TCustomFFmpeg &task = AOpen.task;
  ff::av_log(&AOpen.mux, AV_LOG_VERBOSE, "Adding streams from explicit maps...\n");
  for (const TStreamMap &map : AOpen.o.stream_maps) {
    // Negative maps (-map -...) are only markers here and create no stream.
    if (map.disabled)
      continue;
    if (map.linklabel) {
      TOutputFilter *ofp = FreeGraphOutput(task, *map.linklabel);
      if (!ofp) {
        ff::av_log(&AOpen.mux, AV_LOG_FATAL,
                   "Output with label '%s' does not exist in any defined filter graph, or was already used "
                   "elsewhere.\n",
                   map.linklabel->c_str());
        return AVERROR(EINVAL);
      }
      ff::av_log(&AOpen.mux, AV_LOG_VERBOSE,
                 "Creating output stream from an explicitly mapped complex filtergraph %d, output [%s]\n",
                 ofp->graph->index, map.linklabel->c_str());
      int ret = AddOutputStream(AOpen, ofp->type_, nullptr, ofp, map.vs);
      if (ret < 0)
        return ret;
      continue;
    }
    // Mapped input streams are looked up by file and stream index, with range checks.
    TInputStream *ist = task.Finput_files.at(size_t(map.file_index))->streams.at(size_t(map.stream_index));
    if (Discarded(*ist)) {
      ff::av_log(&AOpen.mux, AV_LOG_FATAL, "Stream #%d:%d is disabled and cannot be mapped.\n", map.file_index,
                 map.stream_index);
      return AVERROR(EINVAL);
    }
    const AVMediaType type = ist->st->codecpar->codec_type;
    // A stream of a type disabled by -vn and the like is skipped silently.
    if (TypeDisabled(AOpen.o, type))
      continue;
    if (map.vs.type != VIEW_SPECIFIER_TYPE_NONE && type != AVMEDIA_TYPE_VIDEO) {
      ff::av_log(&AOpen.mux, AV_LOG_ERROR, "View specifier given for mapping a %s input stream\n",
                 ff::av_get_media_type_string(type) ? ff::av_get_media_type_string(type) : "unknown");
      return AVERROR(EINVAL);
    }
    // Types outside video..attachment: -ignore_unknown skips them with a warning and takes
    // precedence over -copy_unknown; -copy_unknown lets them through as copies; without either the
    // map is fatal.
    if (type < AVMEDIA_TYPE_VIDEO || type > AVMEDIA_TYPE_ATTACHMENT) {
      if (task.Fignore_unknown_streams) {
        ff::av_log(&AOpen.mux, AV_LOG_WARNING, "Cannot map stream #%d:%d - unsupported type.\n", map.file_index,
                   map.stream_index);
        continue;
      }
      if (!task.Fcopy_unknown_streams) {
        ff::av_log(&AOpen.mux, AV_LOG_FATAL,
                   "Cannot map stream #%d:%d - unsupported type.\nIf you want unsupported types ignored instead of "
                   "failing, please use the -ignore_unknown option\nIf you want them copied, please use "
                   "-copy_unknown\n",
                   map.file_index, map.stream_index);
        return AVERROR(EINVAL);
      }
    }
    int ret = AddOutputStream(AOpen, type, ist, nullptr, map.vs);
    if (ret < 0)
      return ret;
  }
  return 0;
}

int AddAttachments(TMuxOpen &AOpen) {
  for (const std::string &name : AOpen.o.attachments) {
    TMuxer &mux = AOpen.mux;
    AVIOContext *pb = nullptr;
    // Each -attach file is read whole into memory and becomes the extradata of an attachment
    // stream.
    int ret = ff::avio_open2(&pb, name.c_str(), AVIO_FLAG_READ, nullptr, nullptr);
    if (ret < 0) {
      ff::av_log(&mux, AV_LOG_FATAL, "Could not open attachment file %s.\n", name.c_str());
      return ret;
    }
    TAVIOPtr io(pb);
    const int64_t len = ff::avio_size(pb);
    // An unknown size fails with that error; a zero-length file fails with AVERROR_INVALIDDATA.
    if (len <= 0) {
      ff::av_log(&mux, AV_LOG_FATAL, "Could not get size of the attachment %s.\n", name.c_str());
      return len ? int(len) : AVERROR_INVALIDDATA;
    }
    // The limit keeps len plus the padding within an int, the type of extradata_size.
    if (len > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
      ff::av_log(&mux, AV_LOG_FATAL, "Attachment %s too large.\n", name.c_str());
      return AVERROR(ERANGE);
    }
    // av_mallocz zeroes the padding behind the data.
    TAVMem<uint8_t> data(static_cast<uint8_t *>(ff::av_mallocz(size_t(len) + AV_INPUT_BUFFER_PADDING_SIZE)));
    if (!data)
      return AVERROR(ENOMEM);
    ret = ff::avio_read(pb, data.get(), int(len));
    if (ret < 0) {
      ff::av_log(&mux, AV_LOG_FATAL, "Error reading attachment file %s: %s\n", name.c_str(), AVErrorText(ret).c_str());
      return ret;
    }
    // A short read is an error, so extradata_size always matches the bytes read.
    if (ret != len) {
      ff::av_log(&mux, AV_LOG_FATAL, "Could not read all %" PRId64 " bytes for attachment file %s\n", len,
                 name.c_str());
      return AVERROR(EIO);
    }
    ff::av_log(&mux, AV_LOG_VERBOSE, "Creating attachment stream from file %s\n", name.c_str());
    TMuxStream *ms = nullptr;
    if ((ret = AddOutputStream(AOpen, AVMEDIA_TYPE_ATTACHMENT, nullptr, nullptr, {}, &ms)) < 0)
      return ret;
    ms->attachment_filename = name;
    // The buffer's ownership moves to par_in, which frees it with the parameters.
    ms->par_in->extradata = data.release();
    ms->par_in->extradata_size = int(len);
    // Only the text after the last '/' is kept: "fonts/a.ttf" gives "a.ttf".
    const size_t slash = name.find_last_of('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    ret = ff::av_dict_set(&ms->st->metadata, "filename", base.c_str(), AV_DICT_DONT_OVERWRITE);
    if (ret < 0)
      return ret;
  }
  return 0;
}

// Every output of a complex filter graph without a label that is not bound yet gets a
// stream of its type, which automatic mapping then leaves alone.
int MapUnlabeledGraphOutputs(TMuxOpen &AOpen) {
  for (TFilterGraphPtr &fg : AOpen.task.Ffiltergraphs)
    for (TOutputFilter *ofp : fg->outputs) {
      // Labelled outputs wait for an explicit map; bound ones already feed a stream.
      if (!ofp->linklabel.empty() || ofp->bound)
        continue;
      // Example: an unlabeled video output sets the bit 1 << AVMEDIA_TYPE_VIDEO, and
      // MapAutomatically then maps no input video.
      AOpen.auto_taken |= 1u << ofp->type_;
      // The "overrides" remark is added only when there are no explicit maps, since only then does
      // automatic mapping run.
      ff::av_log(&AOpen.mux, AV_LOG_VERBOSE, "Creating output stream from unlabeled output of complex filtergraph %d.%s\n",
                 fg->index,
                 AOpen.o.stream_maps.empty()
                     ? FormatText(" This overrides automatic %s mapping.", MediaTypeText(ofp->type_)).c_str()
                     : "");
      int ret = AddOutputStream(AOpen, ofp->type_, nullptr, ofp, {});
      if (ret < 0)
        return ret;
    }
  return 0;
}

// -fix_sub_duration_heartbeat: the stream's key packets drive the decoders of the file's
// encoded subtitle streams whose inputs fix subtitle durations.
int SubtitleHeartbeats(TMuxOpen &AOpen) {
  TMuxer &mux = AOpen.mux;
  for (auto &src : mux.mux_streams) {
    // Only streams with -fix_sub_duration_heartbeat that pass through the scheduler act as
    // sources.
    if (!src->fix_sub_duration_heartbeat || src->sch_idx < 0)
      continue;
    for (auto &sub : mux.mux_streams) {
      // Targets are encoded subtitle streams whose input fixes subtitle durations and that have a
      // source node recorded by EncodedStreamBind.
      if (sub->type_ != AVMEDIA_TYPE_SUBTITLE || !sub->enc_ctx || !sub->ist || !sub->ist->fix_sub_duration ||
          sub->sch_idx_src < 0)
        continue;
      // One heartbeat link per pair: one source and two qualifying subtitle streams give two
      // links.
      int ret = SchAddSubHeartbeat(AOpen.task.Fsch, unsigned(mux.sch_idx), unsigned(src->sch_idx),
                                   unsigned(sub->sch_idx_src));
      if (ret < 0)
        return ret;
    }
  }
  return 0;
}

// -apad takes effect with -shortest when the file has video: the audio graph pads.
void AudioPadding(TMuxOpen &AOpen) {
  TMuxer &mux = AOpen.mux;
  // -apad is used only with -shortest and only when the file has a video stream.
  if (!AOpen.o.shortest)
    return;
  const bool video = std::any_of(mux.mux_streams.begin(), mux.mux_streams.end(),
                                 [](const auto &ms) { return ms->type_ == AVMEDIA_TYPE_VIDEO; });
  if (!video)
    return;
  // The arguments go to the audio stream's graph output; copied audio has no filter and is left
  // alone.
  for (auto &ms : mux.mux_streams)
    if (ms->type_ == AVMEDIA_TYPE_AUDIO && !ms->apad.empty() && ms->filter)
      ms->filter->apad = ms->apad;
}

int CreateStreams(TMuxOpen &AOpen) {
  // Unlabeled graph outputs come first so that auto_taken is set before automatic mapping runs.
  int ret = MapUnlabeledGraphOutputs(AOpen);
  if (ret >= 0)
    ret = AOpen.o.stream_maps.empty() ? MapAutomatically(AOpen) : MapExplicitly(AOpen);
  // Attachments follow the mapped streams, and heartbeats need every stream to exist.
  if (ret >= 0)
    ret = AddAttachments(AOpen);
  if (ret >= 0)
    ret = SubtitleHeartbeats(AOpen);
  if (ret < 0)
    return ret;
  AudioPadding(AOpen);
  AVFormatContext *fc = AOpen.mux.ctx;
  // An output without streams fails unless the format is marked as taking none; the format dump
  // comes first to show what was built.
  if (!fc->nb_streams && !(fc->oformat->flags & AVFMT_NOSTREAMS)) {
    ff::av_dump_format(fc, AOpen.mux.index, fc->url, 1);
    ff::av_log(&AOpen.mux, AV_LOG_ERROR, "Output file does not contain any stream\n");
    return AVERROR(EINVAL);
  }
  return 0;
}

// ---- Metadata, chapters, programs, dispositions ----

// Reads a metadata specifier ("g", "s[:stream]", "c:n", "p:n"; empty = global).
int ParseMetaSpec(void *ALogCtx, const char *ASpec, char &AType, int &AIndex, const char *&AStreamSpec) {
  // Defaults describe the global dictionary, which is also what an empty specifier means.
  AType = 'g';
  AIndex = 0;
  AStreamSpec = "";
  if (!*ASpec)
    return 0;
  AType = *ASpec;
  switch (AType) {
  case 'g':
    // Examples: "g" and "" are global, "s:a:0" gives stream specifier "a:0", "s" alone matches
    // every stream, "c:2" is chapter 2, "p" alone is program 0, and "gx" or "c:x" is invalid.
    if (ASpec[1])
      break;
    return 0;
  case 's':
    if (ASpec[1] && ASpec[1] != ':')
      break;
    AStreamSpec = ASpec[1] ? ASpec + 2 : "";
    return 0;
  case 'c':
  case 'p':
    // The index must be a whole number in any base strtol reads; trailing text makes the specifier
    // invalid.
    if (ASpec[1] == ':') {
      char *end = nullptr;
      AIndex = int(strtol(ASpec + 2, &end, 0));
      if (end != ASpec + 2 && !*end)
        return 0;
    } else if (!ASpec[1])
      return 0;
    break;
  default:
    ff::av_log(ALogCtx, AV_LOG_FATAL, "Invalid metadata type %s.\n", ASpec);
    return AVERROR(EINVAL);
  }
  ff::av_log(ALogCtx, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", ASpec);
  return AVERROR(EINVAL);
}

struct TMetaFlags {
  bool global = false, streams = false, chapters = false;
};

// The dictionary of AType/AIndex in AFc, or none with the error.
int MetaTarget(void *ALogCtx, AVFormatContext *AFc, char AType, int AIndex, AVDictionary **&ADict) {
  // Callers handle 's' themselves before calling here.
  switch (AType) {
  case 'g':
    ADict = &AFc->metadata;
    return 0;
  case 'c':
    if (AIndex < 0 || unsigned(AIndex) >= AFc->nb_chapters)
      break;
    ADict = &AFc->chapters[AIndex]->metadata;
    return 0;
  case 'p':
    if (AIndex < 0 || unsigned(AIndex) >= AFc->nb_programs)
      break;
    ADict = &AFc->programs[AIndex]->metadata;
    return 0;
  }
  ff::av_log(ALogCtx, AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n",
             AType == 'c' ? "chapter" : "program", AIndex);
  return AVERROR(EINVAL);
}

int MapMetadata(TMuxOpen &AOpen, const TSpecifierOpt &AMap, TMetaFlags &AFlags) {
  TMuxer &mux = AOpen.mux;
  char *end = nullptr;
  // AMap.str holds the input side: a file index and an optional ":spec", e.g. "0:s:a".
  // AMap.specifier holds the output side, taken from -map_metadata:spec.
  const int inFile = int(strtol(AMap.str.c_str(), &end, 0));
  const char *inSpec = *end == ':' ? end + 1 : end;
  char outType, inType;
  int outIndex, inIndex;
  const char *outStreams, *inStreams;
  int ret = ParseMetaSpec(&mux, AMap.specifier.c_str(), outType, outIndex, outStreams);
  if (ret >= 0)
    ret = ParseMetaSpec(&mux, inSpec, inType, inIndex, inStreams);
  if (ret < 0)
    return ret;
  // Each output type named by a map turns off the automatic copy of that type in MetadataSetup.
  AFlags.global |= outType == 'g';
  AFlags.streams |= outType == 's';
  AFlags.chapters |= outType == 'c';
  // A map from no input turns the global copy off too, and without an output specifier
  // every automatic copy.
  if (inFile < 0) {
    AFlags.global = true;
    AFlags.streams |= AMap.specifier.empty();
    AFlags.chapters |= AMap.specifier.empty();
    return 0;
  }
  // Only non-negative input indexes reach here; they must name an existing input.
  if (size_t(inFile) >= AOpen.task.Finput_files.size()) {
    ff::av_log(&mux, AV_LOG_FATAL, "Invalid input file index %d while processing metadata maps\n", inFile);
    return AVERROR(EINVAL);
  }
  AVFormatContext *ic = AOpen.task.Finput_files[size_t(inFile)]->ctx;
  AVDictionary **in = nullptr;
  // Only the first input stream that matches is the source; matching none is fatal.
  if (inType == 's') {
    for (unsigned i = 0; i < ic->nb_streams && !in; i++) {
      ret = CheckStreamSpecifier(ic, ic->streams[i], inStreams);
      if (ret < 0)
        return ret;
      if (ret)
        in = &ic->streams[i]->metadata;
    }
    if (!in) {
      ff::av_log(&mux, AV_LOG_FATAL, "Stream specifier %s does not match any streams.\n", inStreams);
      return AVERROR(EINVAL);
    }
  } else if ((ret = MetaTarget(&mux, ic, inType, inIndex, in)) < 0)
    return ret;
  if (outType != 's') {
    AVDictionary **out = nullptr;
    if ((ret = MetaTarget(&mux, mux.ctx, outType, outIndex, out)) < 0)
      return ret;
    // AV_DICT_DONT_OVERWRITE lets the earlier map win when two maps set the same key.
    return ff::av_dict_copy(out, *in, AV_DICT_DONT_OVERWRITE);
  }
  // Every output stream that matches receives a copy; matching none is not an error here.
  for (unsigned i = 0; i < mux.ctx->nb_streams; i++) {
    ret = CheckStreamSpecifier(mux.ctx, mux.ctx->streams[i], outStreams);
    if (ret > 0)
      ret = ff::av_dict_copy(&mux.ctx->streams[i]->metadata, *in, AV_DICT_DONT_OVERWRITE);
    if (ret < 0)
      return ret;
  }
  return 0;
}

int CopyChapters(TMuxer &AMux, const TInputFile &AIn, bool ACopyMetadata) {
  AVFormatContext *is = AIn.ctx, *os = AMux.ctx;
  for (unsigned i = 0; i < is->nb_chapters; i++) {
    const AVChapter *in = is->chapters[i];
    // The shift is the output start minus the input's timestamp offset, in the chapter's time
    // base. Example: -ss 10 s, offset 0, chapter time base 1/1000 gives off 10000, and a chapter
    // from 5000 to 15000 becomes 0 to 5000.
    const int64_t off = ff::av_rescale_q(OutputStart(AMux) - AIn.ts_offset, AV_TIME_BASE_Q, in->time_base);
    // A limit of INT64_MAX stays unlimited instead of being rescaled.
    const int64_t rt = AMux.recording_time == INT64_MAX
                           ? INT64_MAX
                           : ff::av_rescale_q(AMux.recording_time, AV_TIME_BASE_Q, in->time_base);
    // Chapters that end before the output start are dropped.
    if (in->end < off)
      continue;
    // The loop stops at the first chapter that starts after the recording window.
    if (rt != INT64_MAX && in->start > rt + off)
      break;
    AVChapter *out = static_cast<AVChapter *>(ff::av_mallocz(sizeof(AVChapter)));
    if (!out)
      return AVERROR(ENOMEM);
    out->id = in->id;
    out->time_base = in->time_base;
    // The start is clamped to 0 and the end to the window, so a chapter that straddles the cut is
    // shortened.
    out->start = std::max<int64_t>(0, in->start - off);
    out->end = std::min(rt, in->end - off);
    // Chapter metadata is copied unless a metadata map handles chapters by hand.
    int ret = ACopyMetadata ? ff::av_dict_copy(&out->metadata, in->metadata, 0) : 0;
    if (ret >= 0)
      ret = ff::av_dynarray_add_nofree(&os->chapters, reinterpret_cast<int *>(&os->nb_chapters), out);
    // On failure the chapter not yet stored is freed here.
    if (ret < 0) {
      ff::av_dict_free(&out->metadata);
      ff::av_free(out);
      return ret;
    }
  }
  return 0;
}

// -map_chapters (before the metadata maps, which may name chapters).
int MapChapters(TMuxOpen &AOpen, bool AChapterMetaManual) {
  TCustomFFmpeg &task = AOpen.task;
  int in = AOpen.o.chapters_input_file;
  // INT_MAX means -map_chapters was not given; other indexes must name an input, and a negative
  // one disables chapters.
  if (in >= int(task.Finput_files.size()) && in != INT_MAX) {
    ff::av_log(&AOpen.mux, AV_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n", in);
    return AVERROR(EINVAL);
  }
  // Without -map_chapters the first input that has chapters supplies them.
  if (in == INT_MAX) {
    in = -1;
    for (size_t i = 0; i < task.Finput_files.size(); i++)
      if (task.Finput_files[i]->ctx->nb_chapters) {
        in = int(i);
        break;
      }
  }
  return in >= 0 ? CopyChapters(AOpen.mux, *task.Finput_files[size_t(in)], !AChapterMetaManual) : 0;
}

int MetadataSetup(TMuxOpen &AOpen) {
  TCustomFFmpeg &task = AOpen.task;
  TMuxer &mux = AOpen.mux;
  AVFormatContext *fc = mux.ctx;
  // chapters first: chapter metadata maps and -metadata:c refer to them
  bool chapterMetaManual = false;
  for (const TSpecifierOpt &map : AOpen.o.metadata_map.opt)
    chapterMetaManual |= map.specifier.empty() ? strtol(map.str.c_str(), nullptr, 0) < 0 : map.specifier[0] == 'c';
  int ret = MapChapters(AOpen, chapterMetaManual);
  if (ret < 0)
    return ret;
  TMetaFlags flags;
  for (const TSpecifierOpt &map : AOpen.o.metadata_map.opt)
    if ((ret = MapMetadata(AOpen, map, flags)) < 0)
      return ret;
  // Without a global map, the first input's global metadata is copied; keys already set are kept.
  if (!flags.global && !task.Finput_files.empty()) {
    ret = ff::av_dict_copy(&fc->metadata, task.Finput_files[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
    if (ret < 0)
      return ret;
    // A -t limit makes the input's duration wrong for the output, so that tag is dropped.
    if (mux.recording_time != INT64_MAX)
      ff::av_dict_set(&fc->metadata, "duration", nullptr, 0);
    for (const char *key : {"creation_time", "company_name", "product_name", "product_version"})
      ff::av_dict_set(&fc->metadata, key, nullptr, 0);
  }
  // Without any map to streams, each output stream fed by an input stream inherits that stream's
  // metadata.
  if (!flags.streams)
    for (TOutputStream *ost : mux.streams) {
      if (!ost->ist)
        continue;
      if ((ret = ff::av_dict_copy(&ost->st->metadata, ost->ist->st->metadata, AV_DICT_DONT_OVERWRITE)) < 0)
        return ret;
      // the encoder names itself when it opens
      if (ost->enc_ctx)
        ff::av_dict_set(&ost->st->metadata, "encoder", nullptr, 0);
    }
  return 0;
}

int ProgramsSetup(TMuxOpen &AOpen) {
  AVFormatContext *fc = AOpen.mux.ctx;
  int n = 0;
  // Each -program is a ':'-separated list of key=value pairs, e.g.
  // "program_num=5:title=News:st=0:st=1".
  for (const TSpecifierOpt &so : AOpen.o.program.opt) {
    n++;
    // key=value pairs separated by ':'
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t pos = 0;
    const std::string &program = so.str;
    // An empty item, as after a trailing ':', has no '=' and fails the whole specification.
    while (pos <= program.size()) {
      size_t colon = program.find(':', pos);
      std::string item = program.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      size_t eq = item.find('=');
      if (eq == std::string::npos) {
        ff::av_log(&AOpen.mux, AV_LOG_FATAL, "Error parsing program specification %s\n", program.c_str());
        return AVERROR(EINVAL);
      }
      pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
      if (colon == std::string::npos)
        break;
      pos = colon + 1;
    }
    // Without program_num, programs are numbered by their position among the -program options,
    // starting at 1.
    int num = n;
    for (auto &[key, value] : pairs)
      if (key == "program_num")
        num = int(strtol(value.c_str(), nullptr, 0));
    AVProgram *p = ff::av_new_program(fc, num);
    if (!p)
      return AVERROR(ENOMEM);
    for (auto &[key, value] : pairs) {
      if (key == "title") {
        int ret = ff::av_dict_set(&p->metadata, "title", value.c_str(), 0);
        if (ret < 0)
          return ret;
      } else if (key == "st") {
        char *end = nullptr;
        long st = strtol(value.c_str(), &end, 0);
        // st takes an output stream index (not a stream specifier) and must name an existing
        // output stream.
        if (*end || st < 0 || unsigned(st) >= fc->nb_streams) {
          ff::av_log(&AOpen.mux, AV_LOG_FATAL, "Error parsing program specification %s\n", program.c_str());
          return AVERROR(EINVAL);
        }
        ff::av_program_add_stream_index(fc, p->id, unsigned(st));
      } else if (key != "program_num") {
        ff::av_log(&AOpen.mux, AV_LOG_FATAL, "Unknown program key %s.\n", key.c_str());
        return AVERROR(EINVAL);
      }
    }
  }
  return 0;
}

// -metadata[:specifier] key=value
int UserMetadata(TMuxOpen &AOpen) {
  TMuxer &mux = AOpen.mux;
  AVFormatContext *fc = mux.ctx;
  for (const TSpecifierOpt &so : AOpen.o.metadata.opt) {
    const size_t eq = so.str.find('=');
    if (eq == std::string::npos) {
      ff::av_log(&mux, AV_LOG_FATAL, "No '=' character in metadata string %s.\n", so.str.c_str());
      return AVERROR(EINVAL);
    }
    const std::string key = so.str.substr(0, eq);
    const std::string value = so.str.substr(eq + 1);
    // An empty value deletes the key: "-metadata title=" removes the title.
    const char *val = value.empty() ? nullptr : value.c_str();
    char type;
    int index;
    const char *streams;
    int ret = ParseMetaSpec(&mux, so.specifier.c_str(), type, index, streams);
    if (ret < 0)
      return ret;
    // A stream specifier sets the key on every output stream it matches and is fatal when it
    // matches none.
    if (type == 's') {
      bool matched = false;
      for (unsigned i = 0; i < fc->nb_streams; i++) {
        ret = CheckStreamSpecifier(fc, fc->streams[i], streams);
        if (ret < 0)
          return ret;
        if (ret) {
          matched = true;
          if ((ret = ff::av_dict_set(&fc->streams[i]->metadata, key.c_str(), val, 0)) < 0)
            return ret;
        }
      }
      if (!matched) {
        ff::av_log(&mux, AV_LOG_FATAL, "Stream specifier %s does not match any streams.\n", streams);
        return AVERROR(EINVAL);
      }
      continue;
    }
    AVDictionary **dict = nullptr;
    // Chapter and program indexes are checked here with their own message before MetaTarget is
    // asked.
    if (type == 'c' && (index < 0 || unsigned(index) >= fc->nb_chapters)) {
      ff::av_log(&mux, AV_LOG_FATAL, "Invalid chapter index %d in metadata specifier.\n", index);
      return AVERROR(EINVAL);
    }
    if (type == 'p' && (index < 0 || unsigned(index) >= fc->nb_programs)) {
      ff::av_log(&mux, AV_LOG_FATAL, "Invalid program index %d in metadata specifier.\n", index);
      return AVERROR(EINVAL);
    }
    if ((ret = MetaTarget(&mux, fc, type, index, dict)) < 0 ||
        (ret = ff::av_dict_set(dict, key.c_str(), val, 0)) < 0)
      return ret;
  }
  return 0;
}

int DispositionsSetup(TMuxOpen &AOpen) {
  TMuxer &mux = AOpen.mux;
  AVFormatContext *fc = mux.ctx;
  std::vector<const char *> values(mux.streams.size(), nullptr);
  bool manual = false;
  for (size_t i = 0; i < mux.streams.size(); i++) {
    TOutputStream *ost = mux.streams[i];
    // Dispositions start from the input stream's; graph outputs and attachments start from none.
    ost->st->disposition = ost->ist ? ost->ist->st->disposition : 0;
    MatchPerStream(ost, AOpen.o.disposition, fc, ost->st, values[i]);
    manual |= values[i] != nullptr;
  }
  // Any -disposition turns off the automatic default choice below, and only streams with a value
  // are changed, parsed through the stream's "disposition" option.
  if (manual) {
    for (size_t i = 0; i < mux.streams.size(); i++)
      if (values[i] && ff::av_opt_set(mux.streams[i]->st, "disposition", values[i], 0) < 0) {
        ff::av_log(&mux, AV_LOG_FATAL, "Error setting output stream dispositions\n");
        return AVERROR(EINVAL);
      }
    return 0;
  }
  // Several streams of a type and none is "default": the first one that is not an
  // attached picture becomes it.
  for (int type = 0; type < AVMEDIA_TYPE_NB; type++) {
    int count = 0;
    bool haveDefault = false;
    for (TOutputStream *ost : mux.streams)
      if (ost->type_ == type) {
        count++;
        haveDefault |= ost->st->disposition & AV_DISPOSITION_DEFAULT;
      }
    // A type with a single stream, or one that already has a default, is left alone.
    if (count <= 1 || haveDefault)
      continue;
    for (TOutputStream *ost : mux.streams)
      if (ost->type_ == type && !(ost->st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        ost->st->disposition |= AV_DISPOSITION_DEFAULT;
        break;
      }
  }
  return 0;
}

// Forced keyframe times (-force_key_frames) of an encoded video stream: a sorted list
// of times, where "chapters[offset]" stands for every chapter start plus the offset.
int ParseForcedKeyframeTimes(TMuxer &AMux, TMuxStream &AMs, const char *AText) {
  std::vector<int64_t> &pts = AMs.kf.pts;
  const std::string text = AText;
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    const std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    int64_t t = 0;
    // "chapters" stands for every output chapter start; av_parse_time in duration mode accepts a
    // signed offset, so "chapters-0.1" gives each start minus 100000 µs.
    if (item.compare(0, 8, "chapters") == 0) {
      if (item.size() > 8 && ff::av_parse_time(&t, item.c_str() + 8, 1) < 0) {
        ff::av_log(&AMs, AV_LOG_ERROR, "Invalid chapter time offset: %s\n", item.c_str() + 8);
        return AVERROR(EINVAL);
      }
      for (unsigned i = 0; i < AMux.ctx->nb_chapters; i++) {
        const AVChapter *c = AMux.ctx->chapters[i];
        pts.push_back(ff::av_rescale_q(c->start, c->time_base, AV_TIME_BASE_Q) + t);
      }
    } else {
      // Plain items are times in microseconds. Example: "10,chapters,5" with one chapter at 7 s
      // gives 5000000, 7000000, 10000000 after sorting.
      if (ff::av_parse_time(&t, item.c_str(), 1) < 0) {
        ff::av_log(&AMs, AV_LOG_ERROR, "Invalid keyframe time: %s\n", item.c_str());
        return AVERROR(EINVAL);
      }
      pts.push_back(t);
    }
    if (comma == std::string::npos)
      break;
    pos = comma + 1;
  }
  // Chapter-derived and plain times are merged into one ascending list.
  std::sort(pts.begin(), pts.end());
  return 0;
}

// -force_key_frames of every encoded video stream (after the chapters are known).
int ForcedKeyframesSetup(TMuxOpen &AOpen) {
  // The names line up with the indexes of expr_const_values.
  static const char *const constNames[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};
  TMuxer &mux = AOpen.mux;
  for (auto &ms : mux.mux_streams) {
    const char *value = nullptr;
    MatchPerStream(ms.get(), AOpen.o.forced_key_frames, mux.ctx, ms->st, value);
    // Only encoded video takes -force_key_frames; other streams ignore a matching value.
    if (ms->type_ != AVMEDIA_TYPE_VIDEO || !ms->enc_ctx || !value)
      continue;
    TKeyframeForceCtx &kf = ms->kf;
    // "expr:" followed by an expression over the constants above.
    if (!strncmp(value, "expr:", 5)) {
      AVExpr *expr = nullptr;
      int ret = ff::av_expr_parse(&expr, value + 5, constNames, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
      if (ret < 0) {
        ff::av_log(ms.get(), AV_LOG_ERROR, "Invalid force_key_frames expression \"%s\"\n", value + 5);
        return ret;
      }
      kf.pexpr.reset(expr);
      // n, n_forced, prev_forced_n, prev_forced_t, t
      kf.expr_const_values[0] = 0;
      kf.expr_const_values[1] = 0;
      kf.expr_const_values[2] = NAN;
      kf.expr_const_values[3] = NAN;
    } else if (!strcmp(value, "source"))
      kf.type_ = KF_FORCE_SOURCE;
    else if (!strcmp(value, "source_no_drop")) {
      ff::av_log(ms.get(), AV_LOG_WARNING,
                 "The 'source_no_drop' value for -force_key_frames is deprecated, use just 'source'\n");
      kf.type_ = KF_FORCE_SOURCE;
    } else if (int ret = ParseForcedKeyframeTimes(mux, *ms, value); ret < 0)
      return ret;
  }
  return 0;
}

// The sync queues for -shortest and frame limits: encoded audio and video streams meet
// in a frame queue ahead of their encoders (which also cuts audio for encoders that
// need frames of one size); when other streams are muxed too, every stream also passes
// the muxer's packet queue.
int SyncQueuesSetup(TMuxOpen &AOpen) {
  TMuxer &mux = AOpen.mux;
  const bool shortest = AOpen.o.shortest;
  // Attachments are not interleaved and are left out of every count.
  int interleaved = 0, avEncoded = 0, fixedFrameSize = 0;
  bool limited = false, avEncodedLimited = false;
  auto isAvEncoded = [](const TMuxStream &AMs) { return AMs.enc_ctx && IsAudioOrVideo(AMs.type_); };
  for (auto &ms : mux.mux_streams) {
    if (ms->type_ == AVMEDIA_TYPE_ATTACHMENT)
      continue;
    interleaved++;
    avEncoded += isAvEncoded(*ms);
    // Audio encoders without variable frame size need the frame queue to cut frames to one size.
    fixedFrameSize += ms->enc_ctx && ms->type_ == AVMEDIA_TYPE_AUDIO &&
                      !(ms->enc_ctx->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
    limited |= ms->max_frames < INT64_MAX;
    avEncodedLimited |= ms->max_frames < INT64_MAX && isAvEncoded(*ms);
  }
  // Nothing is needed unless -shortest applies to two or more streams, some stream has a frame
  // limit, or an audio encoder needs fixed-size frames.
  if (!((interleaved > 1 && shortest) || (interleaved > 0 && limited) || fixedFrameSize))
    return 0;
  // The buffer duration is given in seconds: 10 gives 10000000 µs.
  const int64_t buf = int64_t(double(AOpen.o.shortest_buf_duration) * AV_TIME_BASE);
  Scheduler *sch = AOpen.task.Fsch;

  // The encoder-side queue is created when -shortest applies to two or more encoded audio/video
  // streams, when one of them has a frame limit, or for fixed frame sizes. Each encoded
  // audio/video stream joins it, limiting the others when -shortest or -frames applies to it.
  if ((shortest && avEncoded > 1) || avEncodedLimited || fixedFrameSize) {
    const int sq = SchAddEncSyncQueue(sch, buf, &mux);
    if (sq < 0)
      return sq;
    for (auto &ms : mux.mux_streams) {
      if (!isAvEncoded(*ms))
        continue;
      int ret = SchEncSyncQueueAddEnc(sch, unsigned(sq), ms->enc->sch_idx, shortest || ms->max_frames < INT64_MAX,
                                      ms->max_frames);
      if (ret < 0)
        return ret;
    }
  }

  // The packet queue exists only when some stream is not encoded audio or video. Example: encoded
  // video plus copied audio under -shortest gives interleaved 2 and avEncoded 1, so both streams
  // join the muxer's queue.
  if (interleaved <= avEncoded)
    return 0;
  mux.sq_mux.reset(SyncQueueAlloc(SQ_PACKETS, buf, &mux));
  mux.sq_pkt.reset(ff::av_packet_alloc());
  if (!mux.sq_mux || !mux.sq_pkt)
    return AVERROR(ENOMEM);
  for (auto &ms : mux.mux_streams) {
    if (ms->type_ == AVMEDIA_TYPE_ATTACHMENT)
      continue;
    // Every interleaved stream joins in stream order, which makes sq_streams map each queue index
    // back to its stream.
    int idx = SyncQueueAddStream(mux.sq_mux.get(), shortest || ms->max_frames < INT64_MAX);
    if (idx < 0)
      return idx;
    ms->sq_idx_mux = idx;
    mux.sq_streams.resize(size_t(idx) + 1);
    mux.sq_streams[size_t(idx)] = ms.get();
    // A frame limit is also enforced by the queue itself.
    if (ms->max_frames < INT64_MAX)
      SyncQueueLimitFrames(mux.sq_mux.get(), unsigned(idx), uint64_t(ms->max_frames));
  }
  return 0;
}

// ---- Stream copy ----

int StreamCopyInit(TMuxOpen &AOpen, TMuxStream &AMs) {
  TCustomFFmpeg &task = AOpen.task;
  TMuxer &mux = AOpen.mux;
  AVCodecParameters *par = AMs.par_in;
  TInputStream *ist = AMs.ist;
  // An attachment's parameters were filled when its file was read.
  if (!ist) // attachment: its parameters are complete
    return ff::avcodec_parameters_copy(AMs.st->codecpar, par);

  // The tag is saved because avcodec_parameters_from_context overwrites par.
  const uint32_t userTag = par->codec_tag;
  TCodecContextPtr cc(ff::avcodec_alloc_context3(nullptr));
  if (!cc)
    return AVERROR(ENOMEM);
  // The input stream's own parameters are used when present, otherwise the container's. The copy
  // options of this stream are applied through a scratch codec context, so par picks them up.
  int ret = ff::avcodec_parameters_to_context(cc.get(), ist->par ? ist->par : ist->st->codecpar);
  if (ret >= 0)
    ret = ff::av_opt_set_dict(cc.get(), AOpen.enc_opts[size_t(AMs.index)].addr());
  if (ret < 0) {
    ff::av_log(&AMs, AV_LOG_FATAL, "Error setting up codec context options.\n");
    return ret;
  }
  if ((ret = ff::avcodec_parameters_from_context(par, cc.get())) < 0) {
    ff::av_log(&AMs, AV_LOG_FATAL, "Error getting reference codec parameters.\n");
    return ret;
  }

  const AVOutputFormat *ofmt = mux.ctx->oformat;
  // A -tag value is always kept.
  if (AMs.codec_tag_user)
    par->codec_tag = userTag;
  else {
    unsigned tag = 0;
    // Otherwise the input's tag is cleared, leaving the choice to the muxer, only when the format
    // has a tag table, the tag maps to a different codec there, and the table has a tag for this
    // codec.
    if (!(!ofmt->codec_tag || ff::av_codec_get_id(ofmt->codec_tag, par->codec_tag) == par->codec_id ||
          !ff::av_codec_get_tag2(ofmt->codec_tag, par->codec_id, &tag)))
      par->codec_tag = 0;
  }

  // The rate comes from -r, then the input's frame rate, then the input stream's average rate.
  AVRational fr = AMs.frame_rate;
  if (!fr.num)
    fr = ist->framerate;
  AMs.st->avg_frame_rate = fr.num ? fr : ist->st->avg_frame_rate;
  // Without -time_base the time base is the inverse of that rate (-r 25 gives 1/25), or else the
  // input stream's.
  if (AMs.st->time_base.num <= 0 || AMs.st->time_base.den <= 0)
    AMs.st->time_base = fr.num ? av_inv_q(fr) : ist->st->time_base;

  // Unless -copypriorss 1 is given, copying starts at the output's -ss; under -copyts it starts no
  // earlier than the input's start plus its offset.
  if (AMs.copy_prior_start != 1) {
    AMs.ts_copy_start = OutputStart(mux);
    if (task.Fcopy_ts && ist->file_->start_time != AV_NOPTS_VALUE)
      AMs.ts_copy_start = std::max(AMs.ts_copy_start, ist->file_->start_time + ist->file_->ts_offset);
  }

  const AVCodecParameters *src = ist->st->codecpar;
  // Side data types the input has and the parameters lack are copied; existing entries are kept.
  for (int i = 0; i < src->nb_coded_side_data; i++) {
    const AVPacketSideData *sd = &src->coded_side_data[i];
    if (ff::av_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data, sd->type))
      continue;
    AVPacketSideData *dst =
        ff::av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data, sd->type, sd->size, 0);
    if (!dst)
      return AVERROR(ENOMEM);
    memcpy(dst->data, sd->data, sd->size);
  }

  switch (par->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    // These MP3 block_align values and any AC3 value are cleared, so the output does not take the
    // input container's value.
    if ((par->block_align == 1 || par->block_align == 1152 || par->block_align == 576) &&
        par->codec_id == AV_CODEC_ID_MP3)
      par->block_align = 0;
    if (par->codec_id == AV_CODEC_ID_AC3)
      par->block_align = 0;
    break;
  case AVMEDIA_TYPE_VIDEO: {
    // -aspect gives the display ratio, and the sample ratio is that times height/width: 16:9 at
    // 1440x1080 gives 16*1080 / (9*1440) = 4:3.
    if (AMs.frame_aspect_ratio.num) {
      par->sample_aspect_ratio = ff::av_mul_q(AMs.frame_aspect_ratio, AVRational{par->height, par->width});
      ff::av_log(&AMs, AV_LOG_WARNING, "Overriding aspect ratio with stream copy may produce invalid files\n");
    } else if (ist->st->sample_aspect_ratio.num)
      par->sample_aspect_ratio = ist->st->sample_aspect_ratio;
    // The stream's aspect ratio and r_frame_rate are set next to the parameters.
    AMs.st->sample_aspect_ratio = par->sample_aspect_ratio;
    AMs.st->r_frame_rate = ist->st->r_frame_rate;
    break;
  }
  default:
    break;
  }
  // The output stream receives the finished parameters; par_in keeps its own copy.
  return ff::avcodec_parameters_copy(AMs.st->codecpar, par);
}

// The output may not be one of the task's inputs, nor an existing file under -n. Only
// the check runs here: the file is created (or truncated) when the task starts.
int CheckOutputFile(TMuxOpen &AOpen) {
  const AVFormatContext *fc = AOpen.mux.ctx;
  // Formats without a file of their own are not checked, except image2 with a file name that has
  // no number pattern, which writes a single file.
  if ((fc->oformat->flags & AVFMT_NOFILE) && (strcmp(fc->oformat->name, "image2") || ff::av_filename_number_test(fc->url)))
    return 0;
  return CheckOutputOverwrite(AOpen.task, fc->url);
}

int OpenOutput(TMuxOpen &AOpen, const char *AFilename) {
  TCustomFFmpeg &task = AOpen.task;
  TOptionsContext &o = AOpen.o;
  TMuxer &mux = AOpen.mux;

  // 1. recording window, size limit, muxer options
  if (o.stop_time != INT64_MAX && o.recording_time != INT64_MAX) {
    // With both -t and -to, -to is dropped.
    o.stop_time = INT64_MAX;
    ff::av_log(&mux, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
  }
  if (o.stop_time != INT64_MAX && o.recording_time == INT64_MAX) {
    const int64_t start = o.start_time == AV_NOPTS_VALUE ? 0 : o.start_time;
    if (o.stop_time <= start) {
      ff::av_log(&mux, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
      return AVERROR(EINVAL);
    }
    // -to becomes a duration measured from -ss: -ss 5 -to 20 gives 15 s.
    o.recording_time = o.stop_time - start;
  }
  mux.recording_time = o.recording_time;
  mux.start_time = o.start_time;
  // The task keeps the longest -t over its outputs.
  if (mux.recording_time != INT64_MAX && mux.recording_time > task.FOutputDuration)
    task.FOutputDuration = mux.recording_time;
  mux.limit_filesize = o.limit_filesize;
  // The group's format options are copied, so the muxer can consume its own dictionary.
  int ret = ff::av_dict_copy(mux.opts.addr(), o.g->format_opts.get(), 0);
  if (ret < 0)
    return ret;

  // 2. format
  AVFormatContext *fc = nullptr;
  // A custom muxer found by name is used directly; otherwise the library chooses by -f or, with
  // none, by the file name.
  const AVOutputFormat *custom = FindMuxer(OptCStr(o.format));
  ret = ff::avformat_alloc_output_context2(&fc, custom, custom ? nullptr : OptCStr(o.format), AFilename);
  if (!fc) {
    ff::av_log(&mux, AV_LOG_FATAL, "Error initializing the muxer for %s: %s\n", AFilename,
               AVErrorText(ret < 0 ? ret : AVERROR(ENOMEM)).c_str());
    return ret < 0 ? ret : AVERROR(ENOMEM);
  }
  mux.ctx = fc;
  if (custom)
    SetCustomFormatContextClass(fc);
  // Example: "out#0/mp4"; the name is cut to 31 characters.
  mux.log_name = (mux.log_name + "/" + fc->oformat->name).substr(0, 31);
  // A -t limit also becomes the format context's duration.
  if (mux.recording_time != INT64_MAX)
    fc->duration = mux.recording_time;
  fc->interrupt_callback = task.FWriteCallback;
  // -bitexact sets the format flag; without it, a user "fflags" containing bitexact still marks
  // the output bit-exact.
  if (o.bitexact) {
    fc->flags |= AVFMT_FLAG_BITEXACT;
    mux.bitexact = 1;
  } else if (const AVDictionaryEntry *e = ff::av_dict_get(mux.opts.get(), "fflags", nullptr, 0)) {
    int flags = 0;
    const AVOption *opt = ff::av_opt_find(fc, "fflags", nullptr, 0, 0);
    if (opt && ff::av_opt_eval_flags(fc, opt, e->value, &flags) >= 0 && (flags & AVFMT_FLAG_BITEXACT))
      mux.bitexact = 1;
  }

  // 3. muxer node
  ret = SchAddMux(task.Fsch, MuxerThread, MuxerInit, &mux, !strcmp(fc->oformat->name, "rtp"), o.thread_queue_size);
  // The scheduler index of the mux node; every stream added below registers under it, and rtp
  // outputs are flagged to the scheduler for the SDP.
  if (ret < 0)
    return ret;
  mux.sch_idx = ret;

  // 4. streams, unused codec options
  if ((ret = CreateStreams(AOpen)) < 0)
    return ret;
  AOpen.enc_opts.resize(mux.mux_streams.size());
  // Only copied streams with an input take codec options here; encoders took theirs in
  // EncoderOptions.
  for (auto &ms : mux.mux_streams)
    if (ms->ist && !ms->enc_ctx && (ret = StreamCodecOptions(AOpen, *ms, AOpen.enc_opts[size_t(ms->index)])) < 0)
      return ret;
  // Codec options that no stream of this file took are reported now.
  if ((ret = CheckCodecOptionsUsed(o.g->codec_opts.get(), AOpen.codec_opts_used.get(), &mux, false)) < 0)
    return ret;

  // 5. numbered file names
  if ((fc->oformat->flags & AVFMT_NEEDNUMBER) && !ff::av_filename_number_test(fc->url)) {
    // Formats that write numbered files need a pattern such as %d in the name.
    ff::av_log(&mux, AV_LOG_FATAL,
               "Output filename '%s' does not contain a numeric pattern like '%%d', which is required by output "
               "format '%s'.\n",
               fc->url, fc->oformat->name);
    return AVERROR(EINVAL);
  }

  // 6. the file: checked now, opened when the task starts (OfOpenFile)
  if ((ret = CheckOutputFile(AOpen)) < 0)
    return ret;

  // 7. preload and delay
  if (o.mux_preload != 0 &&
      (ret = ff::av_dict_set_int(mux.opts.addr(), "preload", int64_t(double(o.mux_preload) * AV_TIME_BASE), 0)) < 0)
    return ret;
  // -max_delay is given in seconds and stored in microseconds.
  fc->max_delay = int(double(o.mux_max_delay) * AV_TIME_BASE);

  // 8. metadata, programs, dispositions, sync queues
  if (o.stream_groups.nb_opt()) {
    // -stream_group is refused outright.
    ff::av_log(&mux, AV_LOG_FATAL, "Stream groups (-stream_group) are not available in this version of the engine.\n");
    return AVERROR(ENOSYS);
  }
  // Metadata first, because it copies the chapters that -metadata:c and chapter maps refer to;
  // programs before user metadata so that -metadata:p can name them.
  if ((ret = MetadataSetup(AOpen)) < 0 || (ret = ProgramsSetup(AOpen)) < 0 || (ret = UserMetadata(AOpen)) < 0)
    return ret;
  if ((ret = DispositionsSetup(AOpen)) < 0)
    return ret;
  // Forced keyframes come after the metadata step, because "chapters" times read the output's
  // chapters.
  if ((ret = ForcedKeyframesSetup(AOpen)) < 0) {
    ff::av_log(&mux, AV_LOG_FATAL, "Error processing forced keyframes\n");
    return ret;
  }
  // Sync queues come after every stream has been created and its -frames read.
  if ((ret = SyncQueuesSetup(AOpen)) < 0) {
    ff::av_log(&mux, AV_LOG_FATAL, "Error setting up output sync queues\n");
    return ret;
  }

  // 9. stream copy; a copied stream is then ready, an encoded one once its encoder opens
  for (auto &ms : mux.mux_streams) {
    // Encoded streams are readied later, when their encoder opens (OfStreamInit).
    if (ms->enc_ctx)
      continue;
    if ((ret = StreamCopyInit(AOpen, *ms)) < 0)
      return ret;
    // A copied stream is ready at once; once all streams are ready the header callback runs.
    if (ms->sch_idx >= 0 && (ret = SchMuxStreamReady(task.Fsch, unsigned(mux.sch_idx), unsigned(ms->sch_idx))) < 0)
      return ret;
  }
  return 0;
}

} // namespace

int OpenOutputFile(TCustomFFmpeg &ATask, TOptionsContext &o, const char *AFilename) {
  AFilename = StdStreamUrl(AFilename);
  auto created = std::make_unique<TMuxer>();
  TMuxer *raw = created.get();
  // The owner frees the muxer if opening fails, so a failed output never enters Foutput_files.
  TOutputFilePtr owner(created.release());
  raw->class_ = &GMuxerClass;
  raw->task = &ATask;
  // The index equals the number of outputs already added, which stays right because the file is
  // appended only on success.
  raw->index = int32_t(ATask.Foutput_files.size());
  raw->url = AFilename;
  raw->log_name = FormatText("out#%d", raw->index);
  TMuxOpen open{ATask, o, *raw, {}, {}, 0};
  int ret = OpenOutput(open, AFilename);
  if (ret < 0)
    return ret;
  // Only a fully set-up muxer joins the task's outputs.
  ATask.Foutput_files.push_back(std::move(owner));
  return 0;
}
