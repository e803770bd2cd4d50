/*
 * Wraps the libav demuxing, decoding, filtering and resampling libraries in two classes.
 * TCustomDecoder opens a file (or takes a borrowed format context), parses command-line style
 * options, and reports streams, programs and file details as values, as text or as JSON.
 * TRIRovider adds video and audio decoding and seeking. Packets from ReadPacket reach the video
 * decoder through SendVideoPacket and come back through ReceivePicture, through a filter graph
 * when filters or autorotation ask for one, and are copied into FPicture; audio packets go through
 * DecodeAudioPacket and ResampleAudio into an interleaved block described by FWaveInfo. The end
 * flags FEOFpkt and FEOF, FWaitKey and the picture times FPicture.PTS, FLastPTS and FDecodedPTS
 * are shared by the decode and seek paths, so a file must be loaded (or a handle set) and a stream
 * selected and its codec opened before decoding or seeking.
 */
#include "FFDecode.h"
#include "AVFilterStubs.h"
#include "CmdUtils.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "FFmpegHeader.h"
#include "OptCommon.h"
#include "SwResampleStubs.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/display.h>
#include <libavutil/time.h>
}

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>
#include <strings.h>

namespace {

// Microseconds: the base of the scaled times this code reports and of the times its seeks take.
constexpr AVRational MicroBase{1, 1000000};
// The largest ratio between an audio stream's rate and the rate asked for that is resampled
// (8 kHz to 192 kHz is 24).
constexpr int64_t MaxResampleRatio = 256;

// The library's log levels are eight apart, so dividing by 8 gives a step that is shifted by one
// into TLogLevel. Example: AV_LOG_ERROR (16) gives n = 2 and TLogLevel(3); AV_LOG_TRACE (56) gives
// n = 7, which falls to llTrace.
TLogLevel LogLevelOf(int ALevel) {
  int n = ALevel / 8;
  if (n < -1)
    return llQuiet;
  if (n < 7)
    return TLogLevel(n + 1);
  return llTrace;
}

// "%d.%.6d" seconds of a time in ATimeBase, "-" in front of negative times.
std::string StartText(int64_t ATime, AVRational ATimeBase) {
  // A time already in microseconds skips the rescale. Example: 1500 in 1/1000 becomes 1500000 us
  // and prints "1.500000"; -250000 us prints "-0.250000", because the sign is written apart and
  // the magnitude is split, so the fraction never comes out negative.
  int64_t us = (ATimeBase.num == 1 && ATimeBase.den == 1000000) ? ATime : ff::av_rescale_q(ATime, ATimeBase, MicroBase);
  int64_t a = us < 0 ? -us : us;
  return FormatText("%s%" PRId64 ".%.6" PRId64, us < 0 ? "-" : "", a / 1000000, a % 1000000);
}

std::string FpsText(double AValue, const char *AUnit) {
  int64_t v = std::llround(AValue * 100);
  if (v == 0)
    return FormatText("%1.4f %s", AValue, AUnit);
  if (v % 100)
    return FormatText("%3.2f %s", AValue, AUnit);
  if (v % 100000)
    return FormatText("%1.0f %s", AValue, AUnit);
  return FormatText("%1.0fk %s", AValue / 1000, AUnit);
}

// The disposition flags in the order they are printed. The text form appends Text as it is; the
// JSON form strips the leading " (" and the closing ")" to get a bare name.
const struct {
  int Flag;
  const char *Text;
} Dispositions[] = {
    {AV_DISPOSITION_DEFAULT, " (default)"},
    {AV_DISPOSITION_DUB, " (dub)"},
    {AV_DISPOSITION_ORIGINAL, " (original)"},
    {AV_DISPOSITION_COMMENT, " (comment)"},
    {AV_DISPOSITION_LYRICS, " (lyrics)"},
    {AV_DISPOSITION_KARAOKE, " (karaoke)"},
    {AV_DISPOSITION_FORCED, " (forced)"},
    {AV_DISPOSITION_HEARING_IMPAIRED, " (hearing impaired)"},
    {AV_DISPOSITION_VISUAL_IMPAIRED, " (visual impaired)"},
    {AV_DISPOSITION_CLEAN_EFFECTS, " (clean effects)"},
    {AV_DISPOSITION_ATTACHED_PIC, " (attached pic)"},
    {AV_DISPOSITION_TIMED_THUMBNAILS, " (timed thumbnails)"},
    {AV_DISPOSITION_CAPTIONS, " (captions)"},
    {AV_DISPOSITION_DESCRIPTIONS, " (descriptions)"},
    {AV_DISPOSITION_METADATA, " (metadata)"},
    {AV_DISPOSITION_DEPENDENT, " (dependent)"},
    {AV_DISPOSITION_STILL_IMAGE, " (still image)"},
    {AV_DISPOSITION_NON_DIEGETIC, " (non-diegetic)"},
    {AV_DISPOSITION_MULTILAYER, " (multilayer)"},
};

// Every set flag adds its text in table order, so two flags give two parenthesised words; flags
// missing from the table add nothing.
std::string DispositionText(int ADisposition) {
  std::string s;
  for (const auto &d : Dispositions)
    if (ADisposition & d.Flag)
      s += d.Text;
  return s;
}

// The stream's display matrix (its parameters' side data), or none.
const int32_t *StreamDisplayMatrix(const AVStream *ASt) {
  // The matrix is 3x3 int32 values, so a payload shorter than nine of them is treated as absent
  // and nothing past its end is read.
  const AVPacketSideData *sd = ff::av_packet_side_data_get(ASt->codecpar->coded_side_data,
                                                           ASt->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
  return sd && sd->size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t *>(sd->data) : nullptr;
}

// One line of a stream's side data, as the libraries' dump writes the common kinds.
std::string SideDataText(const AVPacketSideData &ASd) {
  // Kinds whose payload is only named give a fixed label; the few that are decoded check their
  // payload size first and fall back to the bare label when it is too short.
  switch (ASd.type) {
  case AV_PKT_DATA_PALETTE:
    return "palette";
  case AV_PKT_DATA_NEW_EXTRADATA:
    return "new extradata";
  case AV_PKT_DATA_PARAM_CHANGE:
    return "paramchange: ";
  case AV_PKT_DATA_H263_MB_INFO:
    return "H.263 macroblock info";
  case AV_PKT_DATA_REPLAYGAIN:
    return "replaygain: ";
  case AV_PKT_DATA_DISPLAYMATRIX:
    return FormatText("displaymatrix: rotation of %.2f degrees",
                      ASd.size >= 9 * sizeof(int32_t)
                          ? ff::av_display_rotation_get(reinterpret_cast<const int32_t *>(ASd.data))
                          : 0.0);
  case AV_PKT_DATA_STEREO3D:
    return "stereo3d: ";
  case AV_PKT_DATA_AUDIO_SERVICE_TYPE:
    return "audio service type: ";
  case AV_PKT_DATA_QUALITY_STATS:
    // The first four bytes are a little-endian quality value and the fifth a picture type, hence
    // the five-byte minimum.
    if (ASd.size >= 5)
      return FormatText("quality factor: %d, pict_type: %c", int(ASd.data[0] | ASd.data[1] << 8 | ASd.data[2] << 16 |
                                                                 ASd.data[3] << 24),
                        ff::av_get_picture_type_char(AVPictureType(ASd.data[4])));
    return "quality factor";
  case AV_PKT_DATA_CPB_PROPERTIES:
    if (ASd.size >= sizeof(AVCPBProperties)) {
      const auto *cpb = reinterpret_cast<const AVCPBProperties *>(ASd.data);
      return FormatText("cpb: bitrate max/min/avg: %" PRId64 "/%" PRId64 "/%" PRId64 " buffer size: %" PRId64
                        " vbv_delay: %" PRIu64,
                        cpb->max_bitrate, cpb->min_bitrate, cpb->avg_bitrate, cpb->buffer_size, cpb->vbv_delay);
    }
    return "cpb: ";
  case AV_PKT_DATA_MASTERING_DISPLAY_METADATA:
    return "Mastering Display Metadata";
  case AV_PKT_DATA_SPHERICAL:
    return "spherical: ";
  case AV_PKT_DATA_CONTENT_LIGHT_LEVEL:
    return "Content Light Level Metadata";
  case AV_PKT_DATA_ICC_PROFILE:
    return "ICC Profile";
  case AV_PKT_DATA_DOVI_CONF:
    return "DOVI configuration record: ";
  case AV_PKT_DATA_S12M_TIMECODE:
    return "SMPTE ST 12-1:2014: ";
  case AV_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT:
    return "Ambient Viewing Environment";
  case AV_PKT_DATA_FRAME_CROPPING:
    // Four little-endian 32-bit values (16 bytes) are printed in the order they are stored,
    // separated by slashes.
    if (ASd.size >= 16) {
      auto le32 = [&](int i) {
        return uint32_t(ASd.data[i]) | uint32_t(ASd.data[i + 1]) << 8 | uint32_t(ASd.data[i + 2]) << 16 |
               uint32_t(ASd.data[i + 3]) << 24;
      };
      return FormatText("Frame cropping: %" PRIu32 "/%" PRIu32 "/%" PRIu32 "/%" PRIu32, le32(0), le32(4), le32(8),
                        le32(12));
    }
    return "Frame cropping: ";
  default:
    // Any other kind is shown by its number and payload size so nothing is dropped silently.
    return FormatText("unknown side data type %d (%zu bytes)", int(ASd.type), ASd.size);
  }
}

// A line of text from a file as it may be shown: bytes that are not UTF-8 become U+FFFD,
// a tab a blank, and every other control character (C0, DEL, C1) "?", so that nothing a
// file says reaches a terminal as a command.
std::string DisplayText(const std::string &ALine) {
  // The text is made UTF-8 first, so a byte of 0x80 or more here is part of a valid multi-byte
  // sequence.
  const std::string utf8 = FromUTF8(ALine.c_str());
  std::string s;
  s.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == '\t')
      s += ' ';
    else if (c < 0x20 || c == 0x7F)
      s += '?';
    else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) < 0xA0) {
      s += '?'; // U+0080 ... U+009F
      i++;
    } else
      s += char(c);
  }
  return s;
}

// A JSON string of a text from a file: bytes that are not UTF-8 become U+FFFD, quotes,
// backslashes and control characters are escaped.
std::string JsonText(const char *AText) {
  // A null text is written as the empty JSON string "".
  const std::string utf8 = FromUTF8(AText ? AText : "");
  std::string s = "\"";
  for (const char ch : utf8) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\')
      (s += '\\') += char(c);
    else if (c == '\n')
      s += "\\n";
    else if (c < 0x20 || c == 0x7F)
      s += FormatText("\\u%04x", c);
    else
      s += char(c);
  }
  return s + "\"";
}

// A time in seconds with six decimals (as the text's "start:"), or null when unknown.
std::string JsonSeconds(int64_t ATime, AVRational ATimeBase) {
  // AV_NOPTS_VALUE marks an unknown time and becomes JSON null; any other time is written as a
  // bare number like "1.500000".
  return ATime == AV_NOPTS_VALUE ? "null" : StartText(ATime, ATimeBase);
}

// A rational as a quoted "num/den" string, so 1/90000 is written as "1/90000" and a zero
// denominator stays visible.
std::string JsonRational(AVRational AValue) { return FormatText("\"%d/%d\"", AValue.num, AValue.den); }

// Every tag of ADict, "language" included, as a JSON object.
std::string JsonMetadata(const AVDictionary *ADict, bool AUTF8) {
  // Keys always go through JsonText; values are read as UTF-8 or Latin-1 according to AUTF8 before
  // escaping. A null dictionary gives "{}".
  std::string s = "{";
  const AVDictionaryEntry *e = nullptr;
  while (ADict && (e = ff::av_dict_iterate(ADict, e))) {
    if (s.size() > 1)
      s += ", ";
    s += JsonText(e->key) + ": " + JsonText((AUTF8 ? FromUTF8(e->value) : FromLatin1(e->value)).c_str());
  }
  return s + "}";
}

} // namespace

// =========================================================================================
// TCustomDecoder

TCustomDecoder::TCustomDecoder() : TCustomDecoder(nullptr) {}

// Each deleter passes the address of its pointer because the library's free functions take a
// pointer to pointer and clear it.
void TFormatContextClose::operator()(AVFormatContext *AContext) const { ff::avformat_close_input(&AContext); }
void TFilterGraphClose::operator()(AVFilterGraph *AGraph) const { ff::avfilter_graph_free(&AGraph); }
void TSwrFree::operator()(SwrContext *AContext) const { ff::swr_free(&AContext); }

// Holds the option parsing state of one decoder. Table has room for two options and a zeroed
// terminator entry, which UninitOptions relies on to stop.
struct TCustomDecoder::TOptionState {
  explicit TOptionState(TCustomDecoder *AOwner) : Options(AOwner, ShowDecoderUsage) {}
  TDefaultOptions Options;
  TOptString ForceFormat;
  TOptionDef Table[3]{};
};

// The "f" option always exists; "autorotate" is added only when the caller gives a place to store
// it, otherwise entry 1 stays zero and ends the table.
TCustomDecoder::TCustomDecoder(int32_t *AAutorotate) : FOptionState(std::make_unique<TOptionState>(this)) {
  TOptionDef *table = FOptionState->Table;
  table[0] = TOptionDef{"f", OPT_TYPE_STRING, 0, {.dst_ptr = &FOptionState->ForceFormat}, "force format", "fmt", {}};
  if (AAutorotate)
    table[1] = TOptionDef{"autorotate", OPT_TYPE_BOOL, 0, {.dst_ptr = AAutorotate},
                          "automatically rotate video", "", {}};
  // With no file yet, this sets every count and index to -1.
  UpdateFileInfo();
}

// CloseFile calls into the libraries, so it runs only while they are still loaded.
TCustomDecoder::~TCustomDecoder() {
  if (FFLoader().Loaded(EngineLibraries))
    TCustomDecoder::CloseFile();
}

// On failure the loader's message is kept in FLastErrMsg for the caller.
bool TCustomDecoder::LoadAVLib(const std::string &APath) {
  TFFLoader &loader = FFLoader();
  loader.SetLibraryPath(APath);
  if (loader.Load(EngineLibraries))
    return true;
  FLastErrMsg = loader.LastErrMsg();
  return false;
}

// Reports whether the engine libraries are loaded, through the shared loader.
bool TCustomDecoder::AVLibLoaded() const { return FFLoader().Loaded(EngineLibraries); }

// The file is closed first, because closing it needs the libraries that are then unloaded.
void TCustomDecoder::UnloadAVLib() {
  CloseFile();
  FFLoader().Unload(EngineLibraries);
}

// The text is kept as the last error and logged at the library level translated by LogLevelOf.
void TCustomDecoder::ReportError(int ALevel, const std::string &AText) {
  FLastErrMsg = AText;
  FFLogWorker().Log(this, LogLevelOf(ALevel), AText);
}

void TCustomDecoder::ReportErrorFmt(int ALevel, const char *AFormat, ...) {
  va_list ap;
  va_start(ap, AFormat);
  std::string text = FormatTextV(AFormat, ap);
  va_end(ap);
  ReportError(ALevel, text);
}

// Every query that needs an open file goes through this; without one it logs a warning and returns
// false.
bool TCustomDecoder::CheckFile() {
  if (FFileHandle)
    return true;
  ReportError(AV_LOG_WARNING, "file not loaded.");
  return false;
}

// ---- Options ----

void TCustomDecoder::UninitOptions() {
  // Walks the table up to the entry with no name; only string options are reset, so a bool such as
  // autorotate keeps its last value.
  for (const TOptionDef *po = FOptionState->Table; po->name; po++)
    if (po->type_ == OPT_TYPE_STRING)
      static_cast<TOptString *>(po->u.dst_ptr)->reset();
  // Clearing def_opts drops the format and codec dictionaries collected by the previous parse.
  FOptionState->Options.def_opts = TCmdUtilsOpts{};
}

// Splits FCmdOptions into words, sets the log level from them, then parses all options into the
// table. Returns a negative code on failure.
int TCustomDecoder::ParseArguments() {
  TCommandArgs args;
  int ret = SplitCommandString(FCmdOptions, args);
  // The split words are kept even when splitting failed, so the caller can see what was parsed.
  FCmdLineBuf.assign(args.argv(), args.argv() + args.argc());
  if (ret < 0)
    return ret;
  {
    // A throwaway option set serves the log-level pass, so only its log settings have effect
    // before the real parse.
    TDefaultOptions early(this, ShowDecoderUsage);
    ret = ParseLogLevel(&early, args.argc(), args.argv(), FOptionState->Table);
  }
  if (ret < 0)
    return ret;
  // The log worker copies the library's flags and level; the level maps as in LogLevelOf and is
  // held to 0..8.
  FFLogWorker().SetLogFlags(ff::av_log_get_flags());
  FFLogWorker().SetLogLevel(TLogLevel(std::clamp(ff::av_log_get_level() / 8 + 1, 0, 8)));
  // Values from an earlier parse are cleared so they cannot leak into this one.
  UninitOptions();
  return ParseArgumentList(&FOptionState->Options, args.argc(), args.argv(), FOptionState->Table, nullptr);
}

// Returns true on success. An empty string only clears the stored options and succeeds without
// parsing anything.
bool TCustomDecoder::ParseOptions(const std::string &AOptions) {
  if (AOptions.empty()) {
    FCmdOptions.clear();
    return true;
  }
  FFLogWorker().Log(this, llInfo, "ParseOptions: " + AOptions);
  FCmdLineBuf.clear();
  FLastErrMsg.clear();
  // The previous option string is put back when parsing fails, so a bad string does not replace a
  // good one.
  const std::string previous = FCmdOptions;
  FCmdOptions = AOptions; // the text being split
  int ret;
  std::string text;
  try {
    ret = ParseArguments();
    if (ret < 0) {
      text = ErrorText(ret);
      FFLogWorker().Log(this, llError, text);
    }
  } catch (const FFmpegException &e) {
    ret = -1;
    text = e.what();
  } catch (const std::exception &e) {
    ret = -1;
    text = e.what();
    FFLogWorker().Log(this, llFatal, text);
  }
  // Repeated log lines held back during parsing are written out now.
  FFLogWorker().FlushRepeats();
  if (!text.empty())
    FLastErrMsg = FLastErrMsg.empty() ? text : FLastErrMsg + "\r\n" + text;
  if (ret < 0)
    FCmdOptions = previous;
  return ret >= 0;
}

// Writes the help text through the library's log, captured by THelpCapture.
void TCustomDecoder::ShowDecoderUsage(void *, const char *, const char *) {
  THelpCapture capture;
  auto out = [](const char *AText) { ff::av_log(nullptr, AV_LOG_INFO, "%s", AText); };
  out("Telvane - Corvanex\n");
  out("usage: RIRovider.LoadFile(input_file, [options])\n\n");
  // A TRIRovider passes the autorotate field to its base, so its table holds every option a
  // decoder can have.
  TRIRovider sample; // the table with every entry a decoder can have
  const TOptionDef *table = sample.FOptionState->Table;
  ShowHelpOptions(table, "Main options:", 0, OPT_ADVANCED);
  ShowHelpOptions(table, "Advanced options:", OPT_ADVANCED, 0);
  out("\n");
  // Lists the library's own decoding and filtering options after the table's.
  ShowHelpChildren(ff::avcodec_get_class(), AV_OPT_FLAG_DECODING_PARAM);
  ShowHelpChildren(ff::avformat_get_class(), AV_OPT_FLAG_DECODING_PARAM);
  ShowHelpChildren(ff::avfilter_get_class(), AV_OPT_FLAG_FILTERING_PARAM);
}

// ---- Opening ----

int TCustomDecoder::ReadInterrupt(void *AOpaque) {
  // Called by the library while it blocks; returning 1 aborts the operation.
  auto *self = static_cast<TCustomDecoder *>(AOpaque);
  const int64_t last = self->FLastRead;
  // INT64_MAX in FLastRead turns the timeout off, and a timeout of zero or less means none.
  // FReadTimeout is in milliseconds and the clock in microseconds: 5000 ms gives 5000000 us.
  if (last == INT64_MAX || self->FReadTimeout <= 0 ||
      ff::av_gettime_relative() - last <= int64_t(self->FReadTimeout) * 1000)
    return 0;
  // A FLastRead of 0 is always far in the past, so it aborts at once; it is logged as a cancel,
  // not a timeout.
  FFLogWorker().Log(self, llInfo, last == 0 ? "connecting/reading canceled" : "connecting/reading timeout");
  return 1;
}

// Closes any open file, parses AOptions, opens AFileName with an optional forced format, probes
// its streams and fills the file details. Returns false with FLastErrMsg set on any failure.
bool TCustomDecoder::LoadFile(const std::string &AFileName, const std::string &AOptions) {
  FFLoader().CheckLibAV(EngineLibraries);
  CloseFile();
  // A load that failed before the file was open leaves its options behind: every load
  // starts from none.
  UninitOptions();
  if (!ParseOptions(AOptions))
    return false;

  const AVInputFormat *format = nullptr;
  bool registered = false;
  // A demuxer registered through FindDemuxer is preferred over the library's one of the same name;
  // only such a demuxer gets the custom context class.
  if (FOptionState->ForceFormat) {
    format = FindDemuxer(FOptionState->ForceFormat->c_str());
    registered = format != nullptr;
    if (!format)
      format = ff::av_find_input_format(FOptionState->ForceFormat->c_str());
    if (!format) {
      ReportErrorFmt(AV_LOG_ERROR, "Unknown input format: %s", FOptionState->ForceFormat->c_str());
      CloseFile();
      return false;
    }
  }

  // The context is allocated here so the interrupt callback is in place before the open starts
  // reading.
  AVFormatContext *ctx = ff::avformat_alloc_context();
  if (!ctx) {
    ReportError(AV_LOG_ERROR, AFileName + ": " + ErrorText(AVERROR(ENOMEM)));
    return false;
  }
  if (registered)
    SetCustomFormatContextClass(ctx);
  ctx->interrupt_callback.callback = ReadInterrupt;
  ctx->interrupt_callback.opaque = this;
  // The handle is owned, so CloseFile will free it; FLastRead starts the timeout clock for the
  // open.
  FFileHandle = ctx;
  FOwnHandle = true;
  FLastRead = ff::av_gettime_relative();

  // On failure the library frees the context and clears the pointer through the address
  // given here, so the close below finds nothing left to free.
  int ret = ff::avformat_open_input(&FFileHandle, AFileName.c_str(), format,
                                    FOptionState->Options.def_opts.format_opts.addr());
  if (ret < 0) {
    FFileHandle = nullptr;
    CloseFile();
    ReportError(AV_LOG_ERROR, AFileName + ": " + ErrorText(ret));
    return false;
  }

  // The open removes the options the demuxer used from format_opts; whatever remains was not
  // recognised.
  const AVDictionaryEntry *e = nullptr;
  while ((e = ff::av_dict_iterate(FOptionState->Options.def_opts.format_opts.get(), e)))
    FFLogWorker().Log(this, llError, "Option %s not found, ignored.", e->key);

  // With non-blocking reads, av_read_frame can return EAGAIN, which ReadPacket reports as "no
  // data".
  FFileHandle->flags |= AVFMT_FLAG_NONBLOCK;

  // Lets the caller adjust the context before probing, on the main thread when
  // FTriggerEventInMainThread is set. The handle is copied into a local the lambda captures.
  if (FOnBeforeFindStreamInfo) {
    AVFormatContext *handle = FFileHandle;
    if (FTriggerEventInMainThread)
      CallInMainThread([&] { FOnBeforeFindStreamInfo(this, handle); });
    else
      FOnBeforeFindStreamInfo(this, handle);
  }

  // One codec option dictionary per stream, built from the codec options given.
  std::vector<TAVDict> streamOpts;
  ret = FindStreamInfoOptions(FFileHandle, FOptionState->Options.def_opts.codec_opts.get(), streamOpts);
  if (ret < 0) {
    CloseFile();
    ReportError(AV_LOG_ERROR, ErrorText(ret));
    return false;
  }
  // The C call takes an array of raw dictionaries, so ownership is released here and each one is
  // freed after the call whatever its result.
  std::vector<AVDictionary *> dicts;
  for (TAVDict &d : streamOpts)
    dicts.push_back(d.release());
  // Probing can read for a long time, so the timeout clock restarts just before it.
  FLastRead = ff::av_gettime_relative();
  ret = ff::avformat_find_stream_info(FFileHandle, dicts.empty() ? nullptr : dicts.data());
  for (AVDictionary *&d : dicts)
    ff::av_dict_free(&d);
  if (ret < 0) {
    CloseFile();
    ReportErrorFmt(AV_LOG_ERROR, "%s: could not find codec parameters", AFileName.c_str());
    return false;
  }

  // Probing may have hit the end or an error on the I/O context; both flags are cleared so reading
  // starts afresh.
  if (FFileHandle->pb) {
    FFileHandle->pb->eof_reached = 0;
    FFileHandle->pb->error = 0;
  }
  UpdateFileInfo();
  // The subclass is told the file is open, with the scaler flags from the options.
  FileOpened(GetSwsFlags(&FOptionState->Options));
  return true;
}

// Formats flagged AVFMT_NOFILE have no file, so their size is 0. Otherwise the I/O context's size
// is used, with a negative size read as 0, and the file system's size of the URL when that gives
// nothing.
int64_t TCustomDecoder::ComputeFileSize() const {
  int64_t size = 0;
  if (!(FFileHandle->iformat && (FFileHandle->iformat->flags & AVFMT_NOFILE))) {
    if (FFileHandle->pb)
      size = std::max<int64_t>(ff::avio_size(FFileHandle->pb), 0);
    if (size <= 0 && FFileHandle->url) {
      int64_t fs = ::FileSize(FFileHandle->url);
      if (fs > 0)
        size = fs;
    }
  }
  return size;
}

// Every count and first index is -1 without a file. With one, the counts start at 0 and each first
// index stays -1 until a stream of its type is seen.
void TCustomDecoder::UpdateFileInfo() {
  FFileSize = -1;
  FStreamCount = FProgramCount = FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = -1;
  FFirstAudioStreamIndex = FFirstVideoStreamIndex = FFirstSubtitleStreamIndex = -1;
  if (!FFileHandle)
    return;
  FFileSize = ComputeFileSize();
  FStreamCount = int(FFileHandle->nb_streams);
  FProgramCount = int(FFileHandle->nb_programs);
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = 0;
  for (int i = 0; i < FStreamCount; i++) {
    switch (FFileHandle->streams[i]->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      FVideoStreamCount++;
      if (FFirstVideoStreamIndex < 0)
        FFirstVideoStreamIndex = i;
      break;
    case AVMEDIA_TYPE_AUDIO:
      FAudioStreamCount++;
      if (FFirstAudioStreamIndex < 0)
        FFirstAudioStreamIndex = i;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      FSubtitleStreamCount++;
      if (FFirstSubtitleStreamIndex < 0)
        FFirstSubtitleStreamIndex = i;
      break;
    default:
      break;
    }
  }
}

// Only an owned handle is closed, together with its options; a borrowed one is just dropped.
void TCustomDecoder::CloseFile() {
  if (FFileHandle) {
    if (FOwnHandle) {
      ff::avformat_close_input(&FFileHandle);
      UninitOptions();
    }
    FFileHandle = nullptr;
    FOwnHandle = false;
  }
  UpdateFileInfo();
}

// The given context is borrowed: it is never closed here, and CheckOwnHandle refuses to seek it.
// Setting the current handle again does nothing.
void TCustomDecoder::SetFileHandle(AVFormatContext *AValue) {
  if (AValue == FFileHandle)
    return;
  FFLoader().CheckLibAV(EngineLibraries);
  CloseFile();
  FOwnHandle = false;
  FFileHandle = AValue;
  UpdateFileInfo();
}

// ---- Information ----

bool TCustomDecoder::IsStreamOfType(int AStreamIndex, AVMediaType AType) {
  // Index errors are reported, and the result is false both for a wrong type and for a bad index.
  if (!CheckFile())
    return false;
  if (AStreamIndex < 0 || AStreamIndex >= FStreamCount) {
    ReportErrorFmt(AV_LOG_ERROR, "stream index #%d is invalid.", AStreamIndex);
    return false;
  }
  return FFileHandle->streams[AStreamIndex]->codecpar->codec_type == AType;
}

bool TCustomDecoder::IsAudioStream(int AStreamIndex) { return IsStreamOfType(AStreamIndex, AVMEDIA_TYPE_AUDIO); }
bool TCustomDecoder::IsVideoStream(int AStreamIndex) { return IsStreamOfType(AStreamIndex, AVMEDIA_TYPE_VIDEO); }
bool TCustomDecoder::IsSubtitleStream(int AStreamIndex) {
  return IsStreamOfType(AStreamIndex, AVMEDIA_TYPE_SUBTITLE);
}

// With no file or a bad index, a program with id -1 and flags -1 is returned; otherwise the
// program's fields are returned by value.
TAVProgram TCustomDecoder::GetProgrames(int AIndex) {
  TAVProgram p{};
  p.id = -1;
  p.flags = -1;
  p.discard = AVDISCARD_NONE;
  if (!CheckFile())
    return p;
  if (FFileHandle->nb_programs == 0) {
    ReportError(AV_LOG_ERROR, "no program found.");
    return p;
  }
  if (AIndex < 0 || AIndex >= int(FFileHandle->nb_programs)) {
    ReportErrorFmt(AV_LOG_ERROR, "program index #%d is invalid.", AIndex);
    return p;
  }
  return *FFileHandle->programs[AIndex];
}

// A negative index picks the first stream of the type, or -1 with an error when there is none; a
// given index must exist and have that type.
int TCustomDecoder::CheckStreamIndex(int AIndex, AVMediaType AType) {
  const char *name = AType == AVMEDIA_TYPE_AUDIO ? "audio" : AType == AVMEDIA_TYPE_VIDEO ? "video" : "subtitle";
  if (!CheckFile())
    return -1;
  if (AIndex < 0) {
    AIndex = AType == AVMEDIA_TYPE_AUDIO   ? FFirstAudioStreamIndex
             : AType == AVMEDIA_TYPE_VIDEO ? FFirstVideoStreamIndex
                                           : FFirstSubtitleStreamIndex;
    if (AIndex < 0)
      ReportErrorFmt(AV_LOG_ERROR, "no %s stream.", name);
    return AIndex;
  }
  if (AIndex >= FStreamCount) {
    ReportErrorFmt(AV_LOG_ERROR, "stream index #%d is invalid.", AIndex);
    return -1;
  }
  if (FFileHandle->streams[AIndex]->codecpar->codec_type != AType) {
    ReportErrorFmt(AV_LOG_ERROR, "stream #%d is not %s stream.", AIndex, name);
    return -1;
  }
  return AIndex;
}

// Fills raw and microsecond times; the scaled ones are -1 when unknown.
void TCustomDecoder::FillStreamTimes(AVStream *ASt, int64_t &AStart, int64_t &AStartScaled, int64_t &ADuration,
                                     int64_t &ADurationScaled) {
  // A zero denominator would break the rescale, so it is set on the stream itself: 1/0 becomes 1/1
  // and 0/0 becomes 0/1.
  if (ASt->time_base.den == 0)
    ASt->time_base.den = ASt->time_base.num ? ASt->time_base.num : 1;
  AStart = ASt->start_time;
  ADuration = ASt->duration;
  AStartScaled = AStart == AV_NOPTS_VALUE ? -1 : ff::av_rescale_q(AStart, ASt->time_base, MicroBase);
  ADurationScaled = ADuration == AV_NOPTS_VALUE ? -1 : ff::av_rescale_q(ADuration, ASt->time_base, MicroBase);
}

TAudioStreamInfo TCustomDecoder::GetAudioStreamInfos(int AIndex) {
  TAudioStreamInfo r;
  int i = CheckStreamIndex(AIndex, AVMEDIA_TYPE_AUDIO);
  if (i < 0)
    return r;
  AVStream *st = FFileHandle->streams[i];
  r.Language = DictValue(st->metadata, "language", false);
  r.CodecName = CodecName(st->codecpar, false, FGetLongCodecName);
  FillStreamTimes(st, r.StartTime, r.StartTimeScaled, r.Duration, r.DurationScaled);
  // The bit rate is cut to 32 bits.
  r.BitRate = int32_t(st->codecpar->bit_rate);
  r.Channels = st->codecpar->ch_layout.nb_channels;
  r.SampleRate = st->codecpar->sample_rate;
  r.SampleFormat = AVSampleFormat(st->codecpar->format);
  return r;
}

TVideoStreamInfo TCustomDecoder::GetVideoStreamInfos(int AIndex) {
  TVideoStreamInfo r;
  int i = CheckStreamIndex(AIndex, AVMEDIA_TYPE_VIDEO);
  if (i < 0)
    return r;
  AVStream *st = FFileHandle->streams[i];
  const AVCodecParameters *par = st->codecpar;
  r.Language = DictValue(st->metadata, "language", false);
  r.CodecName = CodecName(par, false, FGetLongCodecName);
  FillStreamTimes(st, r.StartTime, r.StartTimeScaled, r.Duration, r.DurationScaled);
  r.BitRate = int32_t(par->bit_rate);
  r.Height = par->height;
  r.Width = par->width;
  // The stream's sample aspect ratio wins; the codec parameters' one is used when the stream has
  // none.
  r.SAR = st->sample_aspect_ratio.num ? st->sample_aspect_ratio : par->sample_aspect_ratio;
  r.SampleAspectRatio = r.SAR.den ? float(r.SAR.num) / float(r.SAR.den) : 0.0f;
  if (r.SAR.num) {
    // DAR reduces width*SAR.num : height*SAR.den with terms up to 2^20. Example: 720x576 with SAR
    // 16:15 gives 11520:8640, which reduces to 4:3.
    ff::av_reduce(&r.DAR.num, &r.DAR.den, int64_t(par->width) * r.SAR.num, int64_t(par->height) * r.SAR.den,
                  1 << 20);
    if (r.DAR.den)
      r.DisplayAspectRatio = float(r.DAR.num) / float(r.DAR.den);
  }
  r.PixFmt = AVPixelFormat(par->format);
  r.FrameRate = ff::av_guess_frame_rate(FFileHandle, st, nullptr);
  r.Rotation = GetRotation(StreamDisplayMatrix(st));
  return r;
}

TSubtitleStreamInfo TCustomDecoder::GetSubtitleStreamInfos(int AIndex) {
  TSubtitleStreamInfo r;
  int i = CheckStreamIndex(AIndex, AVMEDIA_TYPE_SUBTITLE);
  if (i < 0)
    return r;
  AVStream *st = FFileHandle->streams[i];
  r.Language = DictValue(st->metadata, "language", false);
  r.CodecName = CodecName(st->codecpar, false, FGetLongCodecName);
  // SubFormat is 0 for bitmap subtitles, 1 for text ones, -1 for others, and left as it is when
  // the codec has no descriptor.
  if (const AVCodecDescriptor *d = ff::avcodec_descriptor_get(st->codecpar->codec_id))
    r.SubFormat = (d->props & AV_CODEC_PROP_BITMAP_SUB) ? 0 : (d->props & AV_CODEC_PROP_TEXT_SUB) ? 1 : -1;
  return r;
}

// Each name query returns an empty string when no file is open or the name is missing.
std::string TCustomDecoder::FileName() {
  return CheckFile() && FFileHandle->url ? std::string(FFileHandle->url) : std::string();
}

std::string TCustomDecoder::FormatName() {
  return CheckFile() && FFileHandle->iformat ? FromUTF8(FFileHandle->iformat->name) : std::string();
}

std::string TCustomDecoder::FormatLongName() {
  return CheckFile() && FFileHandle->iformat ? FromUTF8(FFileHandle->iformat->long_name) : std::string();
}

// Tags are read from the file's metadata; FUTF8Metadata picks UTF-8 or Latin-1 for the text
// fields.
TFileStreamInfo TCustomDecoder::FileStreamInfo() {
  TFileStreamInfo r;
  if (!CheckFile())
    return r;
  r.StartTime = FFileHandle->start_time;
  r.Duration = FFileHandle->duration == AV_NOPTS_VALUE ? -1 : FFileHandle->duration;
  r.BitRate = int32_t(FFileHandle->bit_rate);
  const AVDictionary *m = FFileHandle->metadata;
  // Parses the leading decimal number of a tag: "3/12" gives 3, and an empty or non-numeric value
  // gives 0.
  auto number = [&](const char *AKey) {
    std::string v = DictValue(m, AKey, true);
    char *end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    return v.empty() || end == v.c_str() ? 0 : int32_t(n);
  };
  r.Year = number("year");
  r.Track = number("track");
  r.Title = DictValue(m, "title", FUTF8Metadata);
  r.Author = DictValue(m, "author", FUTF8Metadata);
  r.Copyright = DictValue(m, "copyright", FUTF8Metadata);
  r.Comment = DictValue(m, "comment", FUTF8Metadata);
  r.Album = DictValue(m, "album", FUTF8Metadata);
  r.Genre = DictValue(m, "genre", FUTF8Metadata);
  return r;
}

// ---- Information text ----

void TCustomDecoder::MetadataBlock(std::vector<std::string> &ALines, const std::string &AIndent,
                                   const AVDictionary *ADict) {
  // Nothing is printed for an empty dictionary or one holding only "language", since the stream
  // line shows the language already.
  if (!ADict || ff::av_dict_count(ADict) == 0)
    return;
  if (ff::av_dict_count(ADict) == 1 && ff::av_dict_get(ADict, "language", nullptr, 0))
    return;
  ALines.push_back(AIndent + "Metadata:");
  const AVDictionaryEntry *e = nullptr;
  while ((e = ff::av_dict_iterate(ADict, e))) {
    if (std::strcmp(e->key, "language") == 0)
      continue;
    // Keys are padded to 16 columns after the indent, so values line up.
    std::string line = FormatText("%s  %-16s: ", AIndent.c_str(), e->key);
    std::string value = FUTF8Metadata ? FromUTF8(e->value) : FromLatin1(e->value);
    // A multi-line value continues on new lines with an empty key column; CR becomes a blank and
    // backspace, vertical tab and form feed are dropped.
    for (char c : value) {
      if (c == '\r')
        line += ' ';
      else if (c == '\n') {
        ALines.push_back(line);
        line = FormatText("%s  %-16s: ", AIndent.c_str(), "");
      } else if (c != '\b' && c != '\v' && c != '\f')
        line += c;
    }
    ALines.push_back(line);
  }
}

// Writes one stream line and its metadata and side data; AInGroup indents it under a stream group.
void TCustomDecoder::DumpStream(std::vector<std::string> &ALines, int AIndex, bool AInGroup) {
  const std::string indent = AInGroup ? "    " : "";
  const std::string subIndent = AInGroup ? "        " : "      ";
  AVStream *st = FFileHandle->streams[AIndex];
  // The context's dump separator, when set, replaces ", " between the rate fields.
  const char *sep = FFileHandle->dump_separator ? reinterpret_cast<const char *>(FFileHandle->dump_separator) : ", ";
  const std::string codecText = StreamCodecText(AIndex);
  std::string line = FormatText("%s  Stream #%d", indent.c_str(), AIndex);
  // Demuxers flagged AVFMT_SHOW_IDS get the stream id in hexadecimal after the index.
  if (FFileHandle->iformat && (FFileHandle->iformat->flags & AVFMT_SHOW_IDS))
    line += FormatText("[0x%x]", st->id);
  std::string lang = DictValue(st->metadata, "language", false);
  if (!lang.empty())
    line += "(" + lang + ")";
  line += FormatText(", %d/%d: %s", st->time_base.num, st->time_base.den, codecText.c_str());
  // SAR and DAR are printed only when the stream's ratio differs from the codec's, since the codec
  // text shows the latter.
  if (st->sample_aspect_ratio.num &&
      av_cmp_q(st->sample_aspect_ratio, st->codecpar->sample_aspect_ratio) != 0) {
    AVRational dar;
    ff::av_reduce(&dar.num, &dar.den, int64_t(st->codecpar->width) * st->sample_aspect_ratio.num,
                  int64_t(st->codecpar->height) * st->sample_aspect_ratio.den, 1 << 20);
    line += FormatText(", SAR %d:%d DAR %d:%d", st->sample_aspect_ratio.num, st->sample_aspect_ratio.den, dar.num,
                       dar.den);
  }
  // Video streams show the average rate, the guessed real rate and the inverse of the time base,
  // each formatted by FpsText; a zero term skips that field.
  if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    if (st->avg_frame_rate.num && st->avg_frame_rate.den)
      line += sep + FpsText(av_q2d(st->avg_frame_rate), "fps");
    if (st->r_frame_rate.num && st->r_frame_rate.den)
      line += sep + FpsText(av_q2d(st->r_frame_rate), "tbr");
    if (st->time_base.num && st->time_base.den)
      line += sep + FpsText(1 / av_q2d(st->time_base), "tbn");
  }
  line += DispositionText(st->disposition);
  if (st->start_time != AV_NOPTS_VALUE)
    line += ", start: " + StartText(st->start_time, st->time_base);
  if (st->duration != AV_NOPTS_VALUE)
    line += ", duration: " + TimeText(st->duration, st->time_base);
  ALines.push_back(line);
  MetadataBlock(ALines, subIndent, st->metadata);
  // Each side data entry goes on its own line under a "Side data:" header.
  if (st->codecpar->nb_coded_side_data > 0) {
    ALines.push_back(subIndent + "Side data:");
    for (int i = 0; i < st->codecpar->nb_coded_side_data; i++)
      ALines.push_back(subIndent + "  " + SideDataText(st->codecpar->coded_side_data[i]));
  }
}

// Prints a stream group and each of its streams, and marks those streams in AShown so
// BuildFileInfo does not print them again.
void TCustomDecoder::DumpStreamGroup(std::vector<std::string> &ALines, int AIndex, std::vector<bool> &AShown) {
  const AVStreamGroup *g = FFileHandle->stream_groups[AIndex];
  std::string line = FormatText("  Stream group #%d", AIndex);
  if (FFileHandle->iformat && (FFileHandle->iformat->flags & AVFMT_SHOW_IDS))
    line += FormatText("[0x%" PRIx64 "]", uint64_t(g->id));
  line += ":";
  // The codec text of the group's first stream, read through a temporary codec context; empty when
  // the group has no streams or the context cannot be set.
  auto firstCodec = [&]() -> std::string {
    if (g->nb_streams == 0)
      return "";
    char text[256] = "";
    if (AVCodecContext *avctx = ff::avcodec_alloc_context3(nullptr)) {
      if (ff::avcodec_parameters_to_context(avctx, g->streams[0]->codecpar) >= 0)
        ff::avcodec_string(text, sizeof(text), avctx, 0);
      ff::avcodec_free_context(&avctx);
    }
    return std::string(" ") + text;
  };
  switch (g->type) {
  case AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT:
    line += " IAMF Audio Element:";
    break;
  case AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION:
    line += " IAMF Mix Presentation:";
    break;
  case AV_STREAM_GROUP_PARAMS_TILE_GRID:
    line += " Tile Grid:" + firstCodec();
    break;
  case AV_STREAM_GROUP_PARAMS_LCEVC:
    line += " LCEVC:" + firstCodec();
    break;
  default:
    break;
  }
  line += DispositionText(g->disposition);
  ALines.push_back(line);
  MetadataBlock(ALines, "    ", g->metadata);
  for (unsigned i = 0; i < g->nb_streams; i++) {
    int idx = g->streams[i]->index;
    DumpStream(ALines, idx, true);
    // The index is checked against AShown, since a group's stream index is not checked elsewhere
    // here.
    if (idx >= 0 && idx < int(AShown.size()))
      AShown[idx] = true;
  }
}

// Builds the text lines in this order: file details, duration line, chapters, programs with their
// streams, stream groups, then any stream not shown yet.
void TCustomDecoder::BuildFileInfo(std::vector<std::string> &ALines) {
  AVFormatContext *ic = FFileHandle;
  ALines.push_back(std::string("File Name: ") + (ic->url ? ic->url : ""));
  ALines.push_back("Format Name: " + FromUTF8(ic->iformat ? ic->iformat->name : nullptr));
  if (ic->iformat && ic->iformat->long_name)
    ALines.push_back("Format Long Name: " + FromUTF8(ic->iformat->long_name));
  ALines.push_back("File Size: " + SizeText(ComputeFileSize()));
  MetadataBlock(ALines, "", ic->metadata);

  // Format duration and start are in microseconds.
  std::string line = "Duration: " + TimeText(ic->duration);
  if (ic->start_time != AV_NOPTS_VALUE)
    line += ", start: " + StartText(ic->start_time, MicroBase);
  line += ", bitrate: ";
  // The bit rate is in kb/s by integer division: 1411200 b/s gives "1411 kb/s"; below 1 it is
  // "N/A".
  line += ic->bit_rate < 1 ? std::string("N/A") : FormatText("%" PRId64 " kb/s", ic->bit_rate / 1000);
  ALines.push_back(line);

  // Chapter times are shown in seconds with six decimals, scaled by each chapter's own time base.
  for (unsigned i = 0; i < ic->nb_chapters; i++) {
    const AVChapter *ch = ic->chapters[i];
    ALines.push_back(FormatText("Chapter #%u: start %.6f, end %.6f", i, ch->start * av_q2d(ch->time_base),
                                ch->end * av_q2d(ch->time_base)));
    MetadataBlock(ALines, "  ", ch->metadata);
  }

  // Marks streams already printed, so each leftover stream is printed once at the end.
  std::vector<bool> shown(ic->nb_streams, false);
  if (ic->nb_programs) {
    unsigned listed = 0;
    for (unsigned j = 0; j < ic->nb_programs; j++) {
      const AVProgram *p = ic->programs[j];
      ALines.push_back(FormatText("Program %d %s", p->id, DictValue(p->metadata, "name", FUTF8Metadata).c_str()));
      MetadataBlock(ALines, "  ", p->metadata);
      for (unsigned k = 0; k < p->nb_stream_indexes; k++) {
        // Program stream indexes outside the stream list are skipped.
        unsigned idx = p->stream_index[k];
        if (idx < ic->nb_streams) {
          DumpStream(ALines, int(idx), false);
          shown[idx] = true;
        }
      }
      listed += p->nb_stream_indexes;
    }
    // The header is printed when the programs list fewer stream indexes in total than the file has
    // streams.
    if (listed < ic->nb_streams)
      ALines.push_back("No Program");
  }
  for (unsigned i = 0; i < ic->nb_stream_groups; i++)
    DumpStreamGroup(ALines, int(i), shown);
  for (unsigned i = 0; i < ic->nb_streams; i++)
    if (!shown[i])
      DumpStream(ALines, int(i), false);
}

// The library's one-line codec description, using the file's dump separator when set; empty if the
// codec context cannot be filled.
std::string TCustomDecoder::StreamCodecText(int AIndex) {
  AVStream *st = FFileHandle->streams[AIndex];
  char codecText[256] = "";
  if (AVCodecContext *avctx = ff::avcodec_alloc_context3(nullptr)) {
    if (ff::avcodec_parameters_to_context(avctx, st->codecpar) >= 0) {
      if (FFileHandle->dump_separator)
        ff::av_opt_set(avctx, "dump_separator", reinterpret_cast<const char *>(FFileHandle->dump_separator), 0);
      ff::avcodec_string(codecText, sizeof(codecText), avctx, 0);
    }
    ff::avcodec_free_context(&avctx);
  }
  return codecText;
}

// Builds the same information as the text form as one indented JSON object; unknown values are
// null and all strings are escaped.
std::string TCustomDecoder::FileInfoJson() {
  if (!CheckFile())
    return "";
  AVFormatContext *ic = FFileHandle;
  std::string j = "{\n";
  j += "  \"file\": " + JsonText(ic->url) + ",\n";
  j += "  \"format\": " + JsonText(ic->iformat ? ic->iformat->name : nullptr) + ",\n";
  j += "  \"format_long_name\": " +
       (ic->iformat && ic->iformat->long_name ? JsonText(ic->iformat->long_name) : std::string("null")) + ",\n";
  const int64_t size = ComputeFileSize();
  // ComputeFileSize never returns a negative size, so this is a number whenever a file is open.
  j += "  \"size\": " + (size < 0 ? std::string("null") : std::to_string(size)) + ",\n";
  j += "  \"duration\": " + JsonSeconds(ic->duration, MicroBase) + ",\n";
  j += "  \"start_time\": " + JsonSeconds(ic->start_time, MicroBase) + ",\n";
  j += "  \"bit_rate\": " + (ic->bit_rate < 1 ? std::string("null") : std::to_string(ic->bit_rate)) + ",\n";
  j += "  \"metadata\": " + JsonMetadata(ic->metadata, FUTF8Metadata) + ",\n";
  j += "  \"chapters\": [";
  // Chapter start and end are seconds as bare numbers, each element preceded by a comma except the
  // first.
  for (unsigned i = 0; i < ic->nb_chapters; i++) {
    const AVChapter *ch = ic->chapters[i];
    j += FormatText("%s\n    {\"index\": %u, \"start\": %s, \"end\": %s, \"metadata\": %s}", i ? "," : "", i,
                    StartText(ch->start, ch->time_base).c_str(), StartText(ch->end, ch->time_base).c_str(),
                    JsonMetadata(ch->metadata, FUTF8Metadata).c_str());
  }
  // An empty array closes on the same line; a filled one closes on its own line.
  j += ic->nb_chapters ? "\n  ],\n" : "],\n";
  j += "  \"programs\": [";
  for (unsigned i = 0; i < ic->nb_programs; i++) {
    const AVProgram *p = ic->programs[i];
    std::string streams;
    // Only stream indexes that exist are listed.
    for (unsigned k = 0; k < p->nb_stream_indexes; k++)
      if (p->stream_index[k] < ic->nb_streams)
        streams += (streams.empty() ? "" : ", ") + std::to_string(p->stream_index[k]);
    j += FormatText("%s\n    {\"id\": %d, \"name\": %s, \"metadata\": %s, \"streams\": [%s]}", i ? "," : "", p->id,
                    JsonText(DictValue(p->metadata, "name", FUTF8Metadata).c_str()).c_str(),
                    JsonMetadata(p->metadata, FUTF8Metadata).c_str(), streams.c_str());
  }
  j += ic->nb_programs ? "\n  ],\n" : "],\n";
  j += "  \"streams\": [";
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    const AVStream *st = ic->streams[i];
    const AVCodecParameters *par = st->codecpar;
    const char *type = ff::av_get_media_type_string(par->codec_type);
    // The type is null when the library has no name for it.
    std::string d = FormatText("%s\n    {\"index\": %u, \"id\": %d, \"type\": %s, \"codec\": %s", i ? "," : "", i, st->id,
                               type ? JsonText(type).c_str() : "null", JsonText(ff::avcodec_get_name(par->codec_id)).c_str());
    d += ", \"description\": " + JsonText(StreamCodecText(int(i)).c_str());
    d += ", \"time_base\": " + JsonRational(st->time_base);
    const std::string lang = DictValue(st->metadata, "language", false);
    d += ", \"language\": " + (lang.empty() ? std::string("null") : JsonText(lang.c_str()));
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      const char *pix = ff::av_get_pix_fmt_name(AVPixelFormat(par->format));
      d += FormatText(", \"width\": %d, \"height\": %d, \"pix_fmt\": %s", par->width, par->height,
                      pix ? JsonText(pix).c_str() : "null");
      // Both ratios are written only when SAR and the frame size are all non-zero, reduced as in
      // GetVideoStreamInfos.
      const AVRational sar = st->sample_aspect_ratio.num ? st->sample_aspect_ratio : par->sample_aspect_ratio;
      if (sar.num && sar.den && par->width && par->height) {
        AVRational dar;
        ff::av_reduce(&dar.num, &dar.den, int64_t(par->width) * sar.num, int64_t(par->height) * sar.den, 1 << 20);
        d += FormatText(", \"sample_aspect_ratio\": \"%d:%d\", \"display_aspect_ratio\": \"%d:%d\"", sar.num, sar.den,
                        dar.num, dar.den);
      }
      d += ", \"avg_frame_rate\": " + JsonRational(st->avg_frame_rate) + ", \"r_frame_rate\": " +
           JsonRational(st->r_frame_rate);
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      char layout[128] = "";
      ff::av_channel_layout_describe(&par->ch_layout, layout, sizeof(layout));
      const char *fmt = ff::av_get_sample_fmt_name(AVSampleFormat(par->format));
      d += FormatText(", \"sample_rate\": %d, \"channels\": %d, \"channel_layout\": %s, \"sample_fmt\": %s",
                      par->sample_rate, par->ch_layout.nb_channels, JsonText(layout).c_str(),
                      fmt ? JsonText(fmt).c_str() : "null");
    }
    // A bit rate of zero or less means unknown.
    d += par->bit_rate > 0 ? FormatText(", \"bit_rate\": %" PRId64, par->bit_rate) : std::string(", \"bit_rate\": null");
    std::string dispositions;
    for (const auto &disp : Dispositions)
      if (st->disposition & disp.Flag) {
        // Strips the two leading characters " (" and the trailing ")" from the table's text.
        const std::string name(disp.Text + 2, strlen(disp.Text) - 3); // " (default)" -> default
        dispositions += (dispositions.empty() ? "" : ", ") + JsonText(name.c_str());
      }
    d += ", \"disposition\": [" + dispositions + "]";
    d += ", \"start_time\": " + JsonSeconds(st->start_time, st->time_base);
    d += ", \"duration\": " + JsonSeconds(st->duration, st->time_base);
    d += ", \"metadata\": " + JsonMetadata(st->metadata, FUTF8Metadata);
    std::string side;
    // Side data entries are written as the same labels as the text form.
    for (int k = 0; k < par->nb_coded_side_data; k++)
      side += (k ? ", " : "") + JsonText(SideDataText(par->coded_side_data[k]).c_str());
    d += ", \"side_data\": [" + side + "]}";
    j += d;
  }
  j += ic->nb_streams ? "\n  ]\n" : "]\n";
  return j + "}\n";
}

// Each line is passed through DisplayText before joining, so control characters from the file
// never reach the output.
std::string TCustomDecoder::FileInfoText() {
  if (!CheckFile())
    return "";
  std::vector<std::string> lines;
  BuildFileInfo(lines);
  std::string text;
  for (const std::string &l : lines)
    text += DisplayText(l) + "\n";
  return text;
}

// =========================================================================================
// TRIRovider

TRIRovider::TRIRovider() : TCustomDecoder(&Fautorotate) {
  // Autorotation is on by default; the base's "autorotate" option writes into this field.
  Fautorotate = 1;
  ResetWaveInfo();
}

TRIRovider::~TRIRovider() {
  // With the libraries gone, the library-allocated objects are released without freeing, because
  // their deleters call into the libraries.
  if (!FFLoader().Loaded(EngineLibraries)) {
    // The libraries went away under the component: what they allocated cannot be freed.
    (void)FVideoCodec.release();
    (void)FAudioCodec.release();
    (void)FDecodedFrame.release();
    (void)FFilteredFrame.release();
    (void)FAudioDecodedFrame.release();
    (void)FPacket.release();
    (void)Ffilter_graph.release();
    (void)FPictureBuffer.release();
    (void)FAudioBuffer.release();
    (void)FAudioParam.swr_ctx.release();
    FResampledBuffer = nullptr;
    return;
  }
  // The buffers and channel layouts are freed after the file and codecs.
  TRIRovider::CloseFile();
  ff::av_free(FResampledBuffer);
  ff::av_channel_layout_uninit(&FDesireChannelLayout);
  ff::av_channel_layout_uninit(&FAudioParam.ch_layout);
}

// Picture counting starts at 0 for streams without times; a negative flags value keeps the
// converter's scaler flags.
void TRIRovider::FileOpened(int ASwsFlags) {
  FFresh = true;
  FPictureCount = 0;
  if (ASwsFlags >= 0)
    FFormatConv.SetSwsFlags(ASwsFlags);
}

// Dropping the resampler also drops the samples it delays.
void TRIRovider::FreeResampler() { FAudioParam.swr_ctx.reset(); }

// The buffer source and sink belong to the graph, so their pointers are cleared with it; a new
// graph will be built on the next picture.
void TRIRovider::FreeFilterGraph() {
  Ffilter_graph.reset();
  Fbuffersrc_ctx = Fbuffersink_ctx = nullptr;
  Flast_vfilters.clear();
  FGraphFlushed = false;
}

// Resets every decode and seek state, frees both codecs and unrefs the packet, then lets the base
// close the handle.
void TRIRovider::CloseFile() {
  FEOF = FEOFpkt = false;
  FDrainVideo = false;
  FWaitKey = FFresh = FCountedTimes = false;
  ResetPicture();
  FLastPTS = AV_NOPTS_VALUE;
  ResetWaveInfo();
  FreeResampler();
  ff::av_channel_layout_uninit(&FAudioParam.ch_layout);
  FAudioParam.format = AV_SAMPLE_FMT_NONE;
  FAudioParam.sample_rate = -1;
  FAudioParam.st_idx = -1;
  FRemainsAudioSize = 0;
  FVideoCodec.reset();
  FAudioCodec.reset();
  FVideoStreamIndex = FAudioStreamIndex = -1;
  FDesireVideoIndex = FDesireAudioIndex = -1;
  FFrameRate = AVRational{0, 0};
  FSeekIndex = -1;
  if (FPacket)
    ff::av_packet_unref(FPacket.get());
  TCustomDecoder::CloseFile();
}

// A new count also rebuilds the default layout for it and drops the resampler, which is recreated
// on the next audio frame.
void TRIRovider::SetDesireAudioChannels(int AValue) {
  if (AValue == FDesireAudioChannels)
    return;
  FDesireAudioChannels = AValue;
  ff::av_channel_layout_uninit(&FDesireChannelLayout);
  ff::av_channel_layout_default(&FDesireChannelLayout, AValue);
  ResetWaveInfo();
  FreeResampler();
}

// A new rate invalidates the block's byte counts and the resampler.
void TRIRovider::SetDesireAudioSampleRate(int AValue) {
  if (AValue == FDesireAudioSampleRate)
    return;
  FDesireAudioSampleRate = AValue;
  ResetWaveInfo();
  FreeResampler();
}

// Only interleaved formats are accepted, because Convert writes a single output plane; a refused
// value is reported and the old format kept.
void TRIRovider::SetDesireAudioSampleFormat(AVSampleFormat AValue) {
  if (AValue == FDesireAudioSampleFormat)
    return;
  if (AValue < 0 || AValue >= AV_SAMPLE_FMT_NB || ff::av_sample_fmt_is_planar(AValue)) {
    const char *name = AValue >= 0 && AValue < AV_SAMPLE_FMT_NB ? ff::av_get_sample_fmt_name(AValue) : nullptr;
    ReportErrorFmt(AV_LOG_ERROR, "audio sample format %s cannot be desired: the audio blocks are interleaved; "
                   "the format stays %s", name ? name : std::to_string(int(AValue)).c_str(),
                   UnknownIfNull(ff::av_get_sample_fmt_name(FDesireAudioSampleFormat)));
    return;
  }
  FDesireAudioSampleFormat = AValue;
  ResetWaveInfo();
  FreeResampler();
}

// The block description gets the desired channels, rate and format. Example: 44100 Hz, 2 channels,
// 2 bytes per sample give 176400 bytes per second.
void TRIRovider::ResetWaveInfo() {
  TWaveInfo w;
  w.Channels = FDesireAudioChannels;
  w.SampleRate = FDesireAudioSampleRate;
  w.SampleFormat = FDesireAudioSampleFormat;
  // The byte counts are set only when the library entry is present; otherwise they stay as
  // TWaveInfo leaves them.
  if (ff::av_get_bytes_per_sample) {
    w.BytesPerSample = ff::av_get_bytes_per_sample(FDesireAudioSampleFormat);
    w.BytesPerSecond = w.SampleRate * w.Channels * w.BytesPerSample;
  }
  FWaveInfo = w;
  // Any unread part of the previous block is dropped.
  FRemainsAudioSize = 0;
}

// The picture's time moves into FLastPTS before it is cleared, so time extrapolation and
// CurrentTime still have it; the buffer and its size are kept for reuse.
void TRIRovider::ResetPicture() {
  if (FPicture.PTS != AV_NOPTS_VALUE)
    FLastPTS = FPicture.PTS;
  TFrameInfo empty;
  empty.Buffer = FPicture.Buffer;
  empty.Size = FPicture.Size;
  FPicture = empty;
  FPictureFrame = nullptr;
  Flast_vfilters.clear();
  FreeFilterGraph();
}

// Returns false with no file; a borrowed handle raises FFmpegException instead of returning.
bool TRIRovider::CheckOwnHandle() {
  if (!CheckFile())
    return false;
  if (FOwnHandle)
    return true;
  ReportError(AV_LOG_WARNING, "file cannot be seeked, handle is readonly.");
  throw FFmpegException(FLastErrMsg);
}

// A negative index takes ADesired, the stream chosen before, else the first of the type. Errors
// are reported and give -1.
int TRIRovider::SelectStream(int AIndex, AVMediaType AType, int ADesired) {
  if (!CheckOwnHandle())
    return -1;
  const bool video = AType == AVMEDIA_TYPE_VIDEO;
  if (AIndex < 0) {
    AIndex = ADesired >= 0 ? ADesired : video ? FFirstVideoStreamIndex : FFirstAudioStreamIndex;
    if (AIndex < 0)
      ReportError(AV_LOG_ERROR, video ? "no video stream." : "no audio stream.");
  } else if (AIndex >= FStreamCount) {
    ReportErrorFmt(AV_LOG_ERROR, "stream index #%d is invalid.", AIndex);
    AIndex = -1;
  } else if (FFileHandle->streams[AIndex]->codecpar->codec_type != AType) {
    ReportErrorFmt(AV_LOG_ERROR, "stream #%d is not %s stream.", AIndex, video ? "video" : "audio");
    AIndex = -1;
  }
  return AIndex;
}

int TRIRovider::SelectVideoStream(int AIndex) {
  AIndex = SelectStream(AIndex, AVMEDIA_TYPE_VIDEO, FDesireVideoIndex);
  if (AIndex < 0)
    return -1;
  // Changing streams drops the picture and filter graph, and takes the new stream's guessed frame
  // rate.
  if (AIndex != FDesireVideoIndex) {
    ResetPicture();
    FFrameRate = ff::av_guess_frame_rate(FFileHandle, FFileHandle->streams[AIndex], nullptr);
  }
  FDesireVideoIndex = AIndex;
  // Seeks use the time base of the stream selected last.
  FSeekIndex = AIndex;
  return AIndex;
}

int TRIRovider::SelectAudioStream(int AIndex) {
  AIndex = SelectStream(AIndex, AVMEDIA_TYPE_AUDIO, FDesireAudioIndex);
  if (AIndex < 0)
    return -1;
  if (AIndex != FDesireAudioIndex) {
    ResetWaveInfo();
    FreeResampler();
  }
  FDesireAudioIndex = AIndex;
  FSeekIndex = AIndex;
  return AIndex;
}

// Returns the open decoder of the slot when it already serves AIndex; otherwise builds, opens and
// stores a new one, or returns null with an error.
AVCodecContext *TRIRovider::OpenCodec(int AIndex, bool AVideo) {
  TCodecContextPtr &slot = AVideo ? FVideoCodec : FAudioCodec;
  int &slotIndex = AVideo ? FVideoStreamIndex : FAudioStreamIndex;
  if (AIndex == slotIndex && slot)
    return slot.get();
  TCodecContextPtr ctx(ff::avcodec_alloc_context3(nullptr));
  if (!ctx) {
    ReportError(AV_LOG_ERROR, "failed to alloc avcodec context.");
    return nullptr;
  }
  AVStream *st = FFileHandle->streams[AIndex];
  if (ff::avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) {
    ReportError(AV_LOG_ERROR, "failed to get avcodec context.");
    return nullptr;
  }
  if (AVideo) {
    // Video parameters without a frame size are refused before any decoder is opened.
    if (ctx->width == 0 || ctx->height == 0) {
      ReportError(AV_LOG_ERROR, "frame size of codec is invalid.");
      return nullptr;
    }
  }
  ctx->pkt_timebase = st->time_base;
  // The packet's byte position travels to its frame in the opaque word.
  ctx->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
  // The previous decoder is freed before opening the new one, so a failure leaves the slot empty
  // with index -1.
  slot.reset();
  slotIndex = -1;
  const AVCodec *codec = ff::avcodec_find_decoder(ctx->codec_id);
  if (!codec) {
    ReportErrorFmt(AV_LOG_ERROR, "Unsupported codec (id=%d) for input file stream #%d", int(ctx->codec_id), AIndex);
    return nullptr;
  }
  TAVDict opts;
  // Codec options that apply to this stream and decoder are picked from the parsed ones.
  int ret = FilterCodecOptions(FOptionState->Options.def_opts.codec_opts.get(), ctx->codec_id, FFileHandle, st,
                               codec, opts);
  if (ret < 0) {
    ReportError(AV_LOG_ERROR, ErrorText(ret));
    return nullptr;
  }
  // Frame threads keep the decoding as parallel as the engine's; exact seeks hold, since
  // the pictures are matched by their times, whatever the decoder's delay.
  if (!ff::av_dict_get(opts.get(), "threads", nullptr, 0))
    ff::av_dict_set(opts.addr(), "threads", FDecoderThreads > 0 ? std::to_string(FDecoderThreads).c_str() : "auto", 0);
  if (ff::avcodec_open2(ctx.get(), codec, opts.addr()) < 0) {
    ReportErrorFmt(AV_LOG_ERROR, "Error while opening codec for input file stream #%d", AIndex);
    return nullptr;
  }
  slot = std::move(ctx);
  slotIndex = AIndex;
  return slot.get();
}

AVCodecContext *TRIRovider::OpenVideoCodec(int AIndex) { return OpenCodec(AIndex, true); }
AVCodecContext *TRIRovider::OpenAudioCodec(int AIndex) { return OpenCodec(AIndex, false); }

// ASent tells whether the decoder took the packet; the return is the send result, or AVERROR_BUG,
// or 0 when the packet is dropped so decoding goes on.
int TRIRovider::SendPacket(AVCodecContext *AContext, const AVPacket *APacket, bool &ASent) {
  int ret = ff::avcodec_send_packet(AContext, APacket);
  // Sending the end again after the decoder was flushed returns EOF; that counts as sent, so a
  // repeated flush goes on to drain.
  ASent = ret >= 0 || (ret == AVERROR_EOF && !APacket);
  if (ASent)
    return ret;
  // A full input queue is answered with the internal-error code and a fatal log instead of a
  // retry.
  if (ret == AVERROR(EAGAIN)) {
    FLastErrMsg = "A decoder returned an unexpected error code. This is a bug, please report it.";
    FFLogWorker().Log(this, llFatal, FLastErrMsg);
    return AVERROR_BUG;
  }
  FLastErrMsg = FormatText("Error submitting %s to decoder: %s", APacket ? "packet" : "EOF", ErrorText(ret).c_str());
  FFLogWorker().Log(this, llError, FLastErrMsg);
  // A refused packet gives 0 and is skipped; an EOF result is passed back.
  return ret == AVERROR_EOF ? ret : 0;
}

// Reads the next packet into FPacket: 1 on success, 0 at the end of input (setting FEOFpkt), -1
// when no data is ready yet or no packet can be allocated.
int TRIRovider::ReadPacket(const char *AOperation) {
  if (!FPacket)
    FPacket.reset(ff::av_packet_alloc());
  if (!FPacket) {
    ReportError(AV_LOG_ERROR, ErrorText(AVERROR(ENOMEM)));
    return -1;
  }
  // The previous packet's data is released before the read reuses it; the read restarts the
  // timeout clock.
  ff::av_packet_unref(FPacket.get());
  FLastRead = ff::av_gettime_relative();
  int ret = ff::av_read_frame(FFileHandle, FPacket.get());
  // Any read ends the fresh state, so SeekBefore can no longer read on from the start.
  FFresh = false;
  if (ret >= 0)
    return 1;
  if (ret == AVERROR(EAGAIN)) {
    ReportErrorFmt(AV_LOG_INFO, "%s.%s: no data, please try again.", ClassName().c_str(), AOperation);
    return -1;
  }
  // End of file, a broken pipe and an end on the I/O context are normal ends; only other errors
  // are logged.
  if (ret != AVERROR_EOF && ret != AVERROR(EPIPE) && !(FFileHandle->pb && ff::avio_feof(FFileHandle->pb)))
    FFLogWorker().Log(this, llInfo, "%s.%s: unknown error #%d.", ClassName().c_str(), AOperation, ret);
  // The input ended (or broke off): the decoders give what they still hold.
  FEOFpkt = true;
  return 0;
}

// A picture time in microseconds, counted from the video stream's start, which is rescaled to
// ATimeBase since a filter sink may use another base than the stream.
int64_t TRIRovider::PictureTime(const AVFrame *AFrame, AVRational ATimeBase) const {
  if (AFrame->pts == AV_NOPTS_VALUE)
    return AV_NOPTS_VALUE;
  const AVStream *st = FFileHandle->streams[FVideoStreamIndex];
  const int64_t start =
      st->start_time == AV_NOPTS_VALUE ? 0 : ff::av_rescale_q(st->start_time, st->time_base, ATimeBase);
  return ff::av_rescale_q(AFrame->pts - start, ATimeBase, MicroBase);
}

// Links the new filter's output to ALast's input, so the rotation chain is built backwards from
// the sink, and ALast becomes the new head.
int TRIRovider::InsertRotationFilter(AVFilterContext *&ALast, const char *AName, const char *AArgs) {
  AVFilterContext *f = nullptr;
  int ret = ff::avfilter_graph_create_filter(&f, ff::avfilter_get_by_name(AName),
                                             (std::string("ffdecode_") + AName).c_str(), AArgs, nullptr,
                                             Ffilter_graph.get());
  if (ret < 0)
    return ret;
  ret = ff::avfilter_link(f, 0, ALast, 0);
  if (ret < 0)
    return ret;
  ALast = f;
  return 0;
}

// Returns 0 without a graph when no filters are set and autorotation is off; on any failure the
// graph is freed and a negative code returned.
int TRIRovider::ConfigureVideoFilters(AVStream *ASt, const AVFrame *AFrame) {
  // A graph is built for the pictures it was configured with: other filters, another size
  // or format take a new one.
  if (Ffilter_graph && (Fvfilters != Flast_vfilters || AFrame->width != FGraphWidth ||
                        AFrame->height != FGraphHeight || AFrame->format != FGraphFormat))
    FreeFilterGraph();
  // An existing graph that still fits is kept.
  if (Ffilter_graph || (Fvfilters.empty() && !Fautorotate))
    return 0;
  // The sink gives FFilterVideoFormat when it is set, else the decoded format, so filtering alone
  // changes no format.
  const AVPixelFormat sinkFormat = FFilterVideoFormat != AV_PIX_FMT_NONE ? FFilterVideoFormat
                                                                          : AVPixelFormat(AFrame->format);
  AVFilterInOut *outputs = ff::avfilter_inout_alloc();
  AVFilterInOut *inputs = ff::avfilter_inout_alloc();
  const AVFilter *bufferSrc = ff::avfilter_get_by_name("buffer");
  const AVFilter *bufferSink = ff::avfilter_get_by_name("buffersink");
  Ffilter_graph.reset(ff::avfilter_graph_alloc());
  int ret = 0;
  // Frees both in/out lists on every exit and the graph on failure.
  auto done = [&](int ACode) {
    ff::avfilter_inout_free(&inputs);
    ff::avfilter_inout_free(&outputs);
    if (ACode < 0)
      FreeFilterGraph();
    return ACode;
  };
  if (!outputs || !inputs || !bufferSrc || !bufferSink || !Ffilter_graph)
    return done(AVERROR(ENOMEM));
  // The graph runs on one thread.
  Ffilter_graph->nb_threads = 1;

  // The source takes the decoded pictures as they are (their size and format may differ
  // from the stream parameters').
  AVRational sar = AFrame->sample_aspect_ratio;
  std::string args = FormatText("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", AFrame->width,
                                AFrame->height, AFrame->format, ASt->time_base.num, ASt->time_base.den, sar.num,
                                std::max(sar.den, 1));
  // colour space and range too: a source that expects other ones warns on every picture
  args += FormatText(":colorspace=%d:range=%d", AFrame->colorspace, AFrame->color_range);
  // A frame rate is passed only when the guess has both terms.
  AVRational fr = ff::av_guess_frame_rate(FFileHandle, ASt, nullptr);
  if (fr.num && fr.den)
    args += FormatText(":frame_rate=%d/%d", fr.num, fr.den);
  ret = ff::avfilter_graph_create_filter(&Fbuffersrc_ctx, bufferSrc, "in", args.c_str(), nullptr, Ffilter_graph.get());
  if (ret < 0) {
    FFLogWorker().Log(this, llError, "Cannot create buffer source");
    return done(ret);
  }
  ret = ff::avfilter_graph_create_filter(&Fbuffersink_ctx, bufferSink, "out", nullptr, nullptr, Ffilter_graph.get());
  if (ret < 0) {
    FFLogWorker().Log(this, llError, "Cannot create buffer sink");
    return done(ret);
  }
  // The sink takes exactly one pixel format, set as a binary array of ints.
  const int formats[1] = {sinkFormat};
  ret = ff::av_opt_set_bin(Fbuffersink_ctx, "pix_fmts", reinterpret_cast<const uint8_t *>(formats), sizeof(formats),
                           AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    FFLogWorker().Log(this, llError, "Cannot set output pixel format");
    return done(ret);
  }
  // The chain starts at the sink; rotation filters are put in front of it.
  AVFilterContext *last = Fbuffersink_ctx;
  if (Fautorotate) {
    // The picture's own display matrix is preferred over the stream's.
    const int32_t *matrix = nullptr;
    if (const AVFrameSideData *sd = ff::av_frame_get_side_data(AFrame, AV_FRAME_DATA_DISPLAYMATRIX))
      matrix = reinterpret_cast<const int32_t *>(sd->data);
    if (!matrix)
      matrix = StreamDisplayMatrix(ASt);
    const double theta = GetRotation(matrix);
    // Angles within one degree of 90, 180 or 270 use exact transposes or flips; any other angle
    // beyond one degree uses "rotate" with an expression in radians.
    if (std::fabs(theta - 90) < 1.0)
      ret = InsertRotationFilter(last, "transpose", "clock");
    else if (std::fabs(theta - 180) < 1.0) {
      ret = InsertRotationFilter(last, "hflip", nullptr);
      if (ret >= 0)
        ret = InsertRotationFilter(last, "vflip", nullptr);
    } else if (std::fabs(theta - 270) < 1.0)
      ret = InsertRotationFilter(last, "transpose", "cclock");
    else if (std::fabs(theta) > 1.0)
      ret = InsertRotationFilter(last, "rotate", FormatText("%f*PI/180", theta).c_str());
    if (ret < 0)
      return done(ret);
  }
  // "in" is the source's open output and "out" the head of the rotation chain, so user filters are
  // parsed between them; without user filters the source links straight to the head.
  outputs->name = ff::av_strdup("in");
  outputs->filter_ctx = Fbuffersrc_ctx;
  outputs->pad_idx = 0;
  outputs->next = nullptr;
  inputs->name = ff::av_strdup("out");
  inputs->filter_ctx = last;
  inputs->pad_idx = 0;
  inputs->next = nullptr;
  if (!Fvfilters.empty())
    ret = ff::avfilter_graph_parse_ptr(Ffilter_graph.get(), Fvfilters.c_str(), &inputs, &outputs, nullptr);
  else
    ret = ff::avfilter_link(Fbuffersrc_ctx, 0, last, 0);
  if (ret < 0)
    return done(ret);
  ret = ff::avfilter_graph_config(Ffilter_graph.get(), nullptr);
  if (ret < 0)
    return done(ret);
  // The filters and frame size and format are recorded so the next picture can tell whether the
  // graph still fits.
  Flast_vfilters = Fvfilters;
  FGraphWidth = AFrame->width;
  FGraphHeight = AFrame->height;
  FGraphFormat = AFrame->format;
  return done(0);
}

// Copies the frame into the component's own buffer, so the frame can be reused at once; Ready is
// true only when the copy was made.
void TRIRovider::StorePicture(AVFrame *AFrame) {
  const AVPixelFormat fmt = AVPixelFormat(AFrame->format);
  const int needed = PictureSize(fmt, AFrame->width, AFrame->height);
  // The buffer only grows: a smaller picture reuses it.
  if (needed > FPicture.Size || !FPictureBuffer) {
    FPictureBuffer.reset(static_cast<uint8_t *>(ff::av_malloc(std::max(needed, 1))));
    FPicture.Size = FPictureBuffer ? needed : 0;
  }
  FPicture.Buffer = FPictureBuffer.get();
  // The previous picture's time is kept as FLastPTS for extrapolation.
  const int64_t prev = FPicture.PTS;
  if (prev != AV_NOPTS_VALUE)
    FLastPTS = prev;
  FPicture.PixFmt = fmt;
  FPicture.Width = AFrame->width;
  FPicture.Height = AFrame->height;
  FPicture.IsKeyFrame = AFrame->flags & AV_FRAME_FLAG_KEY;
  FPicture.IsInterlaced = AFrame->flags & AV_FRAME_FLAG_INTERLACED;
  FPicture.IsTopFieldFirst = AFrame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST;
  FPicture.PictureType = AFrame->pict_type;
  FPicture.Frame = AFrame;
  // The time is the one TakePicture worked out, not the frame's raw pts.
  FPicture.PTS = FDecodedPTS;
  FPicture.OriginalDTS = AFrame->pkt_dts;
  FPicture.OriginalPTS = AFrame->pts;
  FPicture.StreamIndex = FVideoStreamIndex;
  // SendVideoPacket stores the byte position plus one, so an unknown position (-1) travels as null
  // and comes back as -1, as does a frame without an opaque word.
  FPicture.Position = int64_t(reinterpret_cast<intptr_t>(AFrame->opaque)) - 1;
  FPicture.Ready = false;
  // The fields above are set even when no pixels can be copied, and Ready stays false.
  if (!FPictureBuffer || needed < 0)
    return;
  PictureFill(FPicture.Picture, FPictureBuffer.get(), fmt, AFrame->width, AFrame->height);
  TAVPicture src{};
  for (int i = 0; i < 4; i++) {
    src.data[i] = AFrame->data[i];
    src.linesize[i] = AFrame->linesize[i];
  }
  PictureCopy(FPicture.Picture, src, fmt, AFrame->width, AFrame->height);
  FPicture.Ready = true;
}

// Works out the picture time, counts the picture and stores it only at or after AStoreFrom;
// AV_NOPTS_VALUE stores every picture and INT64_MAX none, which lets a scan only look at times.
// Always returns 1.
int TRIRovider::TakePicture(AVFrame *AFrame, AVRational ATimeBase, int64_t AStoreFrom) {
  FDecodedPTS = PictureTime(AFrame, ATimeBase);
  // A picture without a time after the end of input is placed one step after the last one: current
  // 80000 and previous 40000 give 120000.
  if (FDecodedPTS == AV_NOPTS_VALUE && FEOFpkt && FLastPTS != AV_NOPTS_VALUE && FPicture.PTS != AV_NOPTS_VALUE)
    FDecodedPTS = 2 * FPicture.PTS - FLastPTS;
  else if (FDecodedPTS == AV_NOPTS_VALUE && FPictureCount >= 0) {
    FDecodedPTS = FPictureCount * FrameInterval(FFrameRate); // a stream without times (raw video)
    FCountedTimes = true;
  }
  // A negative count means counting was lost by a seek and stays off.
  if (FPictureCount >= 0)
    FPictureCount++;
  FDecodedKey = AFrame->flags & AV_FRAME_FLAG_KEY;
  if (AStoreFrom == AV_NOPTS_VALUE || (FDecodedPTS != AV_NOPTS_VALUE && FDecodedPTS >= AStoreFrom))
    StorePicture(AFrame);
  return 1;
}

// Gives 1 when a picture was taken, 0 when the decoder needs another packet, AVERROR_EOF when
// everything is drained, and another negative code on error.
int TRIRovider::ReceivePicture(int64_t AStoreFrom) {
  if (!FDecodedFrame)
    FDecodedFrame.reset(ff::av_frame_alloc());
  if (!FFilteredFrame)
    FFilteredFrame.reset(ff::av_frame_alloc());
  if (!FDecodedFrame || !FFilteredFrame)
    return AVERROR(ENOMEM);
  AVStream *st = FFileHandle->streams[FVideoStreamIndex];
  for (;;) {
    // The stored picture may still be one of the two frames; it is copied already.
    if (Ffilter_graph) {
      // What the graph holds comes first; a picture it gives carries its own time.
      ff::av_frame_unref(FFilteredFrame.get());
      // A sink error other than EAGAIN is logged and the decoder is asked next.
      int ret = ff::av_buffersink_get_frame_flags(Fbuffersink_ctx, FFilteredFrame.get(), 0);
      if (ret >= 0)
        return TakePicture(FFilteredFrame.get(), ff::av_buffersink_get_time_base(Fbuffersink_ctx), AStoreFrom);
      if (ret == AVERROR_EOF)
        return ret; // flushed and drained
      if (ret != AVERROR(EAGAIN))
        FFLogWorker().Log(this, llError, "Error while filtering: %s", ErrorText(ret).c_str());
    }
    ff::av_frame_unref(FDecodedFrame.get());
    int ret = ff::avcodec_receive_frame(FVideoCodec.get(), FDecodedFrame.get());
    if (ret == AVERROR(EAGAIN))
      return 0;
    // On the decoder's end, a null frame to the source flushes the graph once, and the loop then
    // reads what it still delays.
    if (ret == AVERROR_EOF && Ffilter_graph && !FGraphFlushed) {
      // The decoder is drained: the graph gives the pictures it still delays.
      FGraphFlushed = true;
      ret = ff::av_buffersrc_add_frame_flags(Fbuffersrc_ctx, nullptr, 0);
      if (ret >= 0)
        continue;
      ret = AVERROR_EOF;
    }
    if (ret < 0)
      return ret;
    AVFrame *frame = FDecodedFrame.get();
    if (FFLogWorker().LogLevel() >= llDebug)
      FFLogWorker().Log(this, llDebug, "pkt.st_idx=%d, dts=%" PRId64 ", pts=%" PRId64 ", flags=%d, pict_type=%d(%s)",
                        FVideoStreamIndex, frame->pkt_dts, frame->pts, frame->flags, int(frame->pict_type),
                        PictureTypeName(frame->pict_type).c_str());
    // The library's best guess for the time replaces pts, since both the graph and PictureTime
    // read pts.
    frame->pts = frame->best_effort_timestamp;
    ret = ConfigureVideoFilters(st, frame);
    // When the graph cannot be built, the user filters are dropped and the picture is taken
    // unfiltered.
    if (ret < 0) {
      FFLogWorker().Log(this, llError, "Error while configuring the filtergraph: %s", Fvfilters.c_str());
      Fvfilters.clear();
      return TakePicture(frame, st->time_base, AStoreFrom);
    }
    if (!Ffilter_graph)
      return TakePicture(frame, st->time_base, AStoreFrom);
    // The source keeps its own reference, so the decoded frame stays whole and can be taken
    // unfiltered if feeding fails.
    ret = ff::av_buffersrc_add_frame_flags(Fbuffersrc_ctx, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
    if (ret < 0) {
      FFLogWorker().Log(this, llError, "Error while feeding the filtergraph");
      return TakePicture(frame, st->time_base, AStoreFrom);
    }
  }
}

// Only "image2" input counts; only a single picture is still, so decoding it again would give
// nothing new.
bool TRIRovider::StillImage() const {
  if (!FFileHandle->iformat || strcasecmp(FFileHandle->iformat->name, "image2") != 0)
    return false;
  // One picture stays as it is; a numbered sequence goes on.
  const AVStream *st = FFileHandle->streams[FDesireVideoIndex];
  return st->duration == AV_NOPTS_VALUE || st->duration <= 1;
}

// Sends FPacket to the video decoder and marks it to be drained; returns a negative code only when
// the send failed outright.
int TRIRovider::SendVideoPacket() {
  if (FWaitKey) {
    // After a seek the decoder starts at a key frame: what comes before it cannot be
    // decoded right.
    if (!(FPacket->flags & AV_PKT_FLAG_KEY))
      return 0;
    FWaitKey = false;
  }
  // Plus one so that a position of -1 becomes a null opaque word; StorePicture subtracts it again.
  FPacket->opaque = reinterpret_cast<void *>(intptr_t(FPacket->pos + 1));
  bool sent;
  int ret = SendPacket(FVideoCodec.get(), FPacket.get(), sent);
  if (!sent && ret < 0)
    return ret;
  FDrainVideo = true;
  return 0;
}

// Reads and decodes until a picture is taken; false at the end of the stream, on a read that gives
// no data, or on a send failure.
bool TRIRovider::NextPicture(const char *AOperation, int64_t AStoreFrom) {
  // Both flags mean the decoder was drained already, so nothing more can come.
  if (FEOF && FEOFpkt) {
    ReportErrorFmt(AV_LOG_INFO, "%s.%s: stream eof reached.", ClassName().c_str(), AOperation);
    return false;
  }
  for (;;) {
    // Pictures the decoder still holds come before the next packet.
    if (FDrainVideo || FEOFpkt) {
      // A result of 0 means the decoder wants input; during the final drain the loop keeps asking
      // until it reports the end.
      int r = ReceivePicture(AStoreFrom);
      if (r > 0)
        return true;
      if (r == AVERROR_EOF) {
        FEOF = true;
        ReportErrorFmt(AV_LOG_INFO, "%s.%s: stream eof reached.", ClassName().c_str(), AOperation);
        return false;
      }
      if (r < 0)
        FFLogWorker().Log(this, llError, "Error while decoding video stream #%d: %s", FVideoStreamIndex,
                          ErrorText(r).c_str());
      else if (!FEOFpkt)
        FDrainVideo = false;
      if (FEOFpkt)
        continue;
    }
    int p = ReadPacket(AOperation);
    if (p < 0)
      return false;
    // At the end of input the decoder is told so, and the next round drains it.
    if (p == 0) {
      bool sent;
      SendPacket(FVideoCodec.get(), nullptr, sent);
      continue;
    }
    // Packets of other streams are dropped here.
    if (FPacket->stream_index == FVideoStreamIndex && SendVideoPacket() < 0)
      return false;
  }
}

// Selects the stream, opens its decoder and takes the next picture; a still image already decoded
// is returned as it is.
bool TRIRovider::Decode(int AStreamIndex) {
  int idx = SelectVideoStream(AStreamIndex);
  if (idx < 0)
    return false;
  if (FPicture.Ready && StillImage())
    return true;
  if (!OpenVideoCodec(idx))
    return false;
  return NextPicture("Decode() for video", AV_NOPTS_VALUE);
}

// Converts one decoded frame into the block at AOffset, through the resampler only when its
// layout, rate or format differ from the desired ones. Returns the bytes added or a negative code.
int TRIRovider::ResampleAudio(int AOffset, const AVFrame *AFrame) {
  TAudioParam &p = FAudioParam;
  // A change in the frame's layout, rate or format drops the resampler and records the new input,
  // so the next conversion is built for it.
  if (ff::av_channel_layout_compare(&AFrame->ch_layout, &p.ch_layout) != 0 || AFrame->sample_rate != p.sample_rate ||
      AFrame->format != p.format) {
    if (p.sample_rate > 0)
      FFLogWorker().Log(this, llInfo, "Audio stream #%d frame changed from %d Hz %s %d channels to %d Hz %s %d channels",
                        p.st_idx, p.sample_rate, UnknownIfNull(ff::av_get_sample_fmt_name(p.format)),
                        p.ch_layout.nb_channels, AFrame->sample_rate,
                        UnknownIfNull(ff::av_get_sample_fmt_name(AVSampleFormat(AFrame->format))),
                        AFrame->ch_layout.nb_channels);
    FreeResampler();
    ff::av_channel_layout_uninit(&p.ch_layout);
    ff::av_channel_layout_copy(&p.ch_layout, &AFrame->ch_layout);
    p.sample_rate = AFrame->sample_rate;
    p.format = AVSampleFormat(AFrame->format);
  }
  // The desired layout is rebuilt from the channel count each time.
  ff::av_channel_layout_uninit(&FDesireChannelLayout);
  ff::av_channel_layout_default(&FDesireChannelLayout, FDesireAudioChannels);

  const uint8_t *source;
  int bytes;
  if (ff::av_channel_layout_compare(&FDesireChannelLayout, &p.ch_layout) != 0 ||
      FDesireAudioSampleRate != p.sample_rate || FDesireAudioSampleFormat != p.format) {
    if (!p.swr_ctx) {
      // The resampler's filter grows with the ratio of the rates: a damaged header's
      // absurd rate would cost gigabytes and minutes before the first sample.
      const int64_t high = std::max<int64_t>(p.sample_rate, FDesireAudioSampleRate);
      const int64_t low = std::min<int64_t>(p.sample_rate, FDesireAudioSampleRate);
      if (low <= 0 || high > low * MaxResampleRatio) {
        ReportError(AV_LOG_ERROR, FormatText("Audio stream #%d: %d Hz cannot be resampled to %d Hz", p.st_idx,
                                             p.sample_rate, FDesireAudioSampleRate));
        return AVERROR_INVALIDDATA;
      }
      SwrContext *swr = nullptr;
      int ret = ff::swr_alloc_set_opts2(&swr, &FDesireChannelLayout, FDesireAudioSampleFormat, FDesireAudioSampleRate,
                                        &p.ch_layout, p.format, p.sample_rate, 0, nullptr);
      p.swr_ctx.reset(swr);
      if (ret < 0 || !swr) {
        FFLogWorker().Log(this, llError, "swr_alloc_set_opts2() failed");
        return ret < 0 ? ret : AVERROR(ENOMEM);
      }
      ret = ff::swr_init(swr);
      if (ret < 0) {
        FFLogWorker().Log(this, llFatal, "swr_init() failed");
        FreeResampler();
        return ret;
      }
      FFLogWorker().Log(this, llInfo, "need resample %d Hz %s %d channels to %d Hz %s %d channels", p.sample_rate,
                        UnknownIfNull(ff::av_get_sample_fmt_name(p.format)), p.ch_layout.nb_channels,
                        FDesireAudioSampleRate, UnknownIfNull(ff::av_get_sample_fmt_name(FDesireAudioSampleFormat)),
                        FDesireAudioChannels);
    }
    // The output room is the frame scaled to the new rate plus 256 samples of margin: 1024 samples
    // from 44100 to 48000 Hz give 1114 + 256 = 1370.
    const int out = int(int64_t(AFrame->nb_samples) * FDesireAudioSampleRate / AFrame->sample_rate + 256);
    bytes = Convert(AFrame->extended_data, AFrame->nb_samples, out);
    if (bytes < 0)
      return bytes;
    source = FResampledBuffer;
  } else {
    // The samples themselves, without the frame's line padding.
    bytes = ff::av_samples_get_buffer_size(nullptr, AFrame->ch_layout.nb_channels, AFrame->nb_samples,
                                           AVSampleFormat(AFrame->format), 1);
    if (bytes < 0)
      return bytes;
    source = AFrame->data[0];
  }
  return AppendAudio(AOffset, source, bytes);
}

// Runs the resampler into FResampledBuffer and returns the bytes written; a null AIn flushes what
// the resampler still holds.
int TRIRovider::Convert(const uint8_t *const *AIn, int AInCount, int AOutCount) {
  // The buffer is sized for AOutCount samples of the desired layout and format, and grows as
  // needed through av_fast_malloc.
  const int size =
      ff::av_samples_get_buffer_size(nullptr, FDesireAudioChannels, AOutCount, FDesireAudioSampleFormat, 0);
  if (size < 0)
    return size;
  ff::av_fast_malloc(&FResampledBuffer, &FResampledSize, size_t(size));
  if (!FResampledBuffer) {
    ReportError(AV_LOG_ERROR, "av_fast_malloc() failed");
    return AVERROR(ENOMEM);
  }
  // One plane, since the desired format is always interleaved.
  uint8_t *outPlanes[1] = {FResampledBuffer};
  int converted = ff::swr_convert(FAudioParam.swr_ctx.get(), outPlanes, AOutCount, AIn, AInCount);
  if (converted < 0) {
    ReportError(AV_LOG_ERROR, "swr_convert() failed: " + ErrorText(converted));
    return converted;
  }
  // A full output buffer may mean samples are left in the resampler.
  if (AIn && converted == AOutCount)
    FFLogWorker().Log(this, llError, "warning: audio buffer is probably too small");
  // Samples per channel times channels times bytes: 1114 stereo 16-bit samples give 4456 bytes.
  return converted * FDesireAudioChannels * ff::av_get_bytes_per_sample(FDesireAudioSampleFormat);
}

// Flushes the resampler in chunks of up to 4096 samples, appending each at the running offset,
// until a flush gives nothing; returns the total bytes or a negative code.
int TRIRovider::DrainResampler(int AOffset) {
  int total = 0;
  while (FAudioParam.swr_ctx) {
    const int bytes = Convert(nullptr, 0, 4096);
    if (bytes <= 0)
      return bytes < 0 ? bytes : total;
    const int n = AppendAudio(AOffset + total, FResampledBuffer, bytes);
    if (n < 0)
      return n;
    total += n;
  }
  return total;
}

// Copies ABytes into the block at AOffset, growing it to fit; returns ABytes or a negative code.
int TRIRovider::AppendAudio(int AOffset, const uint8_t *ASource, int ABytes) {
  // The check runs before the sum, so the sum cannot overflow an int.
  if (ABytes > INT_MAX - AOffset) // the block's size is an int
    return AVERROR(ENOMEM);
  const int size = AOffset + ABytes;
  if (!FAudioBuffer || FAudioSize < size) {
    uint8_t *grown = static_cast<uint8_t *>(ff::av_realloc(FAudioBuffer.get(), size_t(size)));
    if (!grown)
      return AVERROR(ENOMEM);
    (void)FAudioBuffer.release();
    FAudioBuffer.reset(grown);
    FAudioSize = size;
  }
  std::memcpy(FAudioBuffer.get() + AOffset, ASource, size_t(ABytes));
  FWaveInfo.Buffer = FAudioBuffer.get();
  FWaveInfo.Size = size;
  return ABytes;
}

// Sends one packet (null for the end) and turns every frame it yields into one block; returns 1
// with a block ready, 0 when nothing came, or a negative code.
int TRIRovider::DecodeAudioPacket(AVCodecContext *AContext, const AVPacket *APacket) {
  // The previous block's description is replaced, so the new one starts at offset 0.
  ResetWaveInfo();
  bool sent;
  int ret = SendPacket(AContext, APacket, sent);
  // Not sent: 0 skips the packet, a negative code is an error.
  if (!sent)
    return ret;
  if (!FAudioDecodedFrame)
    FAudioDecodedFrame.reset(ff::av_frame_alloc());
  if (!FAudioDecodedFrame)
    return AVERROR(ENOMEM);
  int total = 0;
  int64_t firstTs = AV_NOPTS_VALUE;
  const int stream = FAudioStreamIndex;
  while (ret >= 0) {
    ff::av_frame_unref(FAudioDecodedFrame.get());
    ret = ff::avcodec_receive_frame(AContext, FAudioDecodedFrame.get());
    if (ret == AVERROR(EAGAIN))
      break;
    if (ret == AVERROR_EOF) {
      FFLogWorker().Log(this, llInfo, "audio stream #%d eof reached", stream);
      break;
    }
    if (ret < 0) {
      FFLogWorker().Log(this, llError, "Error while decoding audio stream #%d: %s", stream, ErrorText(ret).c_str());
      break;
    }
    FAudioParam.st_idx = stream;
    // The block's time is that of its first frame.
    if (firstTs == AV_NOPTS_VALUE)
      firstTs = FAudioDecodedFrame->best_effort_timestamp;
    // Each frame is appended after the ones before it.
    int n = ResampleAudio(total, FAudioDecodedFrame.get());
    if (n < 0)
      return n;
    if (total > 0)
      FFLogWorker().Log(this, llDebug, "Multiple frames in a packet from stream %d", stream);
    total += n;
  }
  // Only the final call with no packet drains the resampler.
  if (!APacket) {
    // The end: the resampler gives the samples it delays.
    const int n = DrainResampler(total);
    if (n < 0)
      return n;
    total += n;
  }
  if (total <= 0)
    return 0;
  const AVStream *st = FFileHandle->streams[stream];
  // The block time is made relative to the stream's start and scaled to microseconds.
  if (firstTs != AV_NOPTS_VALUE) {
    if (st->start_time != AV_NOPTS_VALUE)
      firstTs -= st->start_time;
    FWaveInfo.PTS = ff::av_rescale_q(firstTs, st->time_base, MicroBase);
  }
  if (APacket) {
    FWaveInfo.OriginalDTS = APacket->dts;
    FWaveInfo.OriginalPTS = APacket->pts;
  }
  FWaveInfo.StreamIndex = stream;
  FWaveInfo.Ready = true;
  // Duration in microseconds from the byte size: 4096 bytes of 16-bit stereo at 44100 Hz are 1024
  // samples, 23220 us.
  FWaveInfo.Duration = std::llround(double(FWaveInfo.Size) * 1000000.0 / FWaveInfo.BytesPerSample /
                                    FDesireAudioSampleRate / FDesireAudioChannels);
  return 1;
}

// Reads packets until the selected audio stream gives a block; false at the end or on error.
bool TRIRovider::DecodeAudio(int AStreamIndex) {
  static const char *const op = "DecodeAudio()";
  int idx = SelectAudioStream(AStreamIndex);
  if (idx < 0)
    return false;
  if (FEOF && FEOFpkt) {
    ReportErrorFmt(AV_LOG_INFO, "%s.%s: stream eof reached.", ClassName().c_str(), op);
    return false;
  }
  AVCodecContext *ctx = OpenAudioCodec(idx);
  if (!ctx)
    return false;
  // Audio decoding takes the time-extrapolation state away from video.
  FLastPTS = AV_NOPTS_VALUE;
  if (FEOFpkt) {
    // The flush was sent and drained: the end is reported now.
    FEOF = true;
    ReportErrorFmt(AV_LOG_INFO, "%s.%s: stream eof reached.", ClassName().c_str(), op);
    return false;
  }
  for (;;) {
    int p = ReadPacket(op);
    if (p < 0)
      return false;
    int r;
    if (p == 0)
      r = DecodeAudioPacket(ctx, nullptr);
    else if (FPacket->stream_index != idx) {
      // A packet of the video stream passed over (the open one, else the one a picture
      // would come from) leaves a gap in its pictures: the video decoder starts again at
      // the next key frame instead of decoding across it.
      const int video = FVideoCodec ? FVideoStreamIndex
                                    : FDesireVideoIndex >= 0 ? FDesireVideoIndex : FFirstVideoStreamIndex;
      // Skipping a video packet leaves a gap, so the video decoder is flushed and waits for a key
      // frame; this is done once per gap.
      if (FPacket->stream_index == video && !FWaitKey) {
        if (FVideoCodec)
          ff::avcodec_flush_buffers(FVideoCodec.get());
        FDrainVideo = false;
        FWaitKey = true;
      }
      continue;
    } else
      r = DecodeAudioPacket(ctx, FPacket.get());
    if (r > 0)
      return true;
    if (r < 0)
      return false;
    // The end of input gave no samples either, so the stream is done.
    if (p == 0) {
      FEOF = true;
      ReportErrorFmt(AV_LOG_INFO, "%s.%s: stream eof reached.", ClassName().c_str(), op);
      return false;
    }
  }
}

// Hands out the current block in pieces of up to ACount bytes and decodes a new block when it is
// used up; -1 when no block can be decoded.
int TRIRovider::ReadAudio(uint8_t *ABuffer, int ACount, int AStreamIndex) {
  if (FRemainsAudioSize <= 0) {
    if (!DecodeAudio(AStreamIndex))
      return -1;
    FRemainsAudioSize = FWaveInfo.Size;
  }
  // Example: a 4096-byte block read 1000 at a time gives bytes 0 to 999, leaving 3096, then 1000
  // to 1999. With no buffer nothing is consumed and the available size is returned.
  int n = std::min(ACount, FRemainsAudioSize);
  if (ABuffer && n > 0) {
    std::memcpy(ABuffer, FWaveInfo.Buffer + (FWaveInfo.Size - FRemainsAudioSize), size_t(n));
    FRemainsAudioSize -= n;
  }
  return n;
}

// Decodes whichever of the chosen streams yields first: drVideo with a picture, drAudio with a
// block, drError at the end or on error.
TDecodeResult TRIRovider::Decode(TDecodeType AType) {
  static const char *const op = "Decode() for video and/or audio";
  int video = -1, audio = -1;
  // -1 picks the stream chosen before, else the first of the type.
  if ((AType == dtBoth || AType == dtVideo) && FVideoStreamCount > 0)
    video = SelectVideoStream(-1);
  if ((AType == dtBoth || AType == dtAudio) && FAudioStreamCount > 0)
    audio = SelectAudioStream(-1);
  if (video < 0 && audio < 0) {
    // Stream selection reports its own errors; this message is used only when none was set.
    if (FFileHandle && FLastErrMsg.empty())
      ReportError(AV_LOG_ERROR, AType == dtAudio ? "no audio stream." : "no video stream.");
    return drError;
  }
  AVCodecContext *vctx = video >= 0 ? OpenVideoCodec(video) : nullptr;
  AVCodecContext *actx = audio >= 0 ? OpenAudioCodec(audio) : nullptr;
  if ((video >= 0 && !vctx) || (audio >= 0 && !actx))
    return drError;
  if (FEOF && FEOFpkt) {
    ReportErrorFmt(AV_LOG_INFO, "%s.%s: stream eof reached.", ClassName().c_str(), op);
    return drError;
  }
  for (;;) {
    // Pictures the decoder holds are taken before the next packet is read.
    if (vctx && (FDrainVideo || FEOFpkt)) {
      int r = ReceivePicture(AV_NOPTS_VALUE);
      if (r > 0)
        return drVideo;
      if (r == 0 && !FEOFpkt)
        FDrainVideo = false;
      // After the end, once video is drained, audio is flushed once and both decoders are done.
      if (FEOFpkt && (r == AVERROR_EOF || r < 0)) {
        vctx = nullptr; // drained
        if (actx) {
          int a = DecodeAudioPacket(actx, nullptr);
          actx = nullptr;
          if (a > 0)
            return drAudio;
        }
      }
      if (FEOFpkt && vctx)
        continue;
    }
    // At the end of input, only audio's final flush can still give something.
    if (FEOFpkt) {
      if (actx && DecodeAudioPacket(actx, nullptr) > 0)
        return drAudio;
      FEOF = true;
      ReportErrorFmt(AV_LOG_INFO, "%s.%s: stream eof reached.", ClassName().c_str(), op);
      return drError;
    }
    int p = ReadPacket(op);
    if (p < 0)
      return drError;
    // Only the video decoder is told of the end here; audio is flushed once video has drained, or
    // directly when there is no video.
    if (p == 0) {
      bool sent;
      if (vctx)
        SendPacket(vctx, nullptr, sent);
      continue;
    }
    // Packets of streams not being decoded are dropped.
    if (vctx && FPacket->stream_index == video) {
      if (SendVideoPacket() < 0)
        return drError;
    } else if (actx && FPacket->stream_index == audio) {
      int r = DecodeAudioPacket(actx, FPacket.get());
      if (r > 0)
        return drAudio;
      if (r < 0)
        return drError;
    }
  }
}

// ---- Bitmaps ----

bool TRIRovider::CopyToBitmap(TBitmap &ABitmap) {
  // On a failed conversion the bitmap is still sized to the picture and filled with zero bytes
  // before the error is reported.
  if (!FPicture.Ready) {
    ReportError(AV_LOG_ERROR, "picture not ready, please decode first");
    return false;
  }
  if (FFormatConv.PictureToRGB(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.PixFmt, FPicture.Width,
                               FPicture.Height, true)) {
    // The bitmap is locked while it is written, since it is shared with other threads.
    std::lock_guard lock(ABitmap);
    ABitmap.Assign(FFormatConv.Bitmap());
    return true;
  }
  {
    std::lock_guard lock(ABitmap);
    ABitmap.SetSize(FPicture.Width, FPicture.Height);
    for (int y = 0; y < ABitmap.Height(); y++)
      std::memset(ABitmap.ScanLine(y), 0, size_t(ABitmap.Stride()));
  }
  ReportError(AV_LOG_ERROR, FFormatConv.LastErrMsg());
  return false;
}

// Returns the converter's bitmap, which stays valid until its next conversion, or null with an
// error.
const tagBITMAP *TRIRovider::GetBitmapPtr() {
  if (!FPicture.Ready) {
    ReportError(AV_LOG_ERROR, "picture not ready, please decode first");
    return nullptr;
  }
  if (FFormatConv.PictureToRGB(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.PixFmt, FPicture.Width,
                               FPicture.Height, true))
    return FFormatConv.GetDIB();
  ReportError(AV_LOG_ERROR, FFormatConv.LastErrMsg());
  return nullptr;
}

// ---- Seeking ----

int64_t TRIRovider::GetPosition() {
  // The byte position of the I/O context, or -1 without a file or context.
  if (!CheckFile())
    return -1;
  if (!FFileHandle->pb) {
    ReportError(AV_LOG_WARNING, "cannot get position");
    return -1;
  }
  return ff::avio_seek(FFileHandle->pb, 0, SEEK_CUR);
}

// Needs an owned handle, and refuses "image2" input.
bool TRIRovider::CanSeek() {
  if (!CheckOwnHandle())
    return false;
  if (FFileHandle->iformat && strcasecmp(FFileHandle->iformat->name, "image2") == 0) {
    ReportError(AV_LOG_INFO, "\"image2\" format cannot to be seeked.");
    return false;
  }
  return true;
}

// Reports the failed target in bytes or seconds and always returns false, so callers can write
// "seek || SeekFailed".
bool TRIRovider::SeekFailed(int64_t APTS, TSeekFlags ASeekFlags) {
  if (ASeekFlags & sfByte)
    ReportErrorFmt(AV_LOG_ERROR, "%s.Seek(): could not seek to position %" PRId64 " bytes", ClassName().c_str(), APTS);
  else
    ReportErrorFmt(AV_LOG_ERROR, "%s.Seek(): could not seek to position %0.3f seconds", ClassName().c_str(),
                   double(APTS) / 1000000);
  return false;
}

// Seeks to APTS in microseconds from the seek stream's start, or to a byte position with sfByte,
// after flushing both decoders and resetting all decode state; returns the library's result.
int TRIRovider::SeekTo(int64_t APTS, TSeekFlags ASeekFlags) {
  static const char *const op = "Seek()";
  if (APTS < 0)
    return AVERROR(EINVAL);
  if (FFileHandle->pb)
    FFLogWorker().Log(this, llDebug, "%s.%s: current position %" PRId64 " bytes", ClassName().c_str(), op,
                      ff::avio_seek(FFileHandle->pb, 0, SEEK_CUR));
  const bool byBytes = ASeekFlags & sfByte;
  int64_t target = APTS;
  // A seek to 0 on video aims half a frame before the start, so a first picture with a slightly
  // negative or rounded time is not skipped.
  if (!byBytes && APTS == 0 && FFrameRate.den && FSeekIndex >= 0 &&
      FFileHandle->streams[FSeekIndex]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
    target = -(FrameInterval(FFrameRate) / 2);
  // Microseconds are rescaled to the seek stream's time base and its start added; without a seek
  // stream the file's start in microseconds is added.
  if (!byBytes) {
    if (FSeekIndex >= 0) {
      const AVStream *st = FFileHandle->streams[FSeekIndex];
      target = ff::av_rescale_q(target, MicroBase, st->time_base);
      if (st->start_time != AV_NOPTS_VALUE)
        target += st->start_time;
    } else if (FFileHandle->start_time != AV_NOPTS_VALUE)
      target += FFileHandle->start_time;
  }
  if (FVideoCodec)
    ff::avcodec_flush_buffers(FVideoCodec.get());
  if (FAudioCodec)
    ff::avcodec_flush_buffers(FAudioCodec.get());
  // The resampler's delayed samples belong to the old position.
  FreeResampler();
  FEOF = FEOFpkt = false;
  FDrainVideo = false;
  // A seek lands in the middle of the packets, so video waits for the next key frame.
  FWaitKey = true;
  ResetPicture();
  ResetWaveInfo();
  FLastRead = ff::av_gettime_relative();

  // The library's newer seek entry for every demuxer: a backward seek asks for the
  // position at or before the target, a forward one for the position at or after it.
  auto seek = [&](TSeekFlags AFlags) {
    // sfBackward only picks the direction; the remaining bits go to avformat_seek_file as its
    // flags.
    const int flags = int(AFlags & ~uint32_t(sfBackward));
    if (AFlags & sfBackward)
      return ff::avformat_seek_file(FFileHandle, FSeekIndex, INT64_MIN, target, target, flags);
    return ff::avformat_seek_file(FFileHandle, FSeekIndex, target, target, INT64_MAX, flags);
  };
  // When one direction fails, the other is tried.
  int ret = seek(ASeekFlags);
  if (ret < 0) {
    FLastRead = ff::av_gettime_relative();
    ret = seek(ASeekFlags ^ sfBackward);
  }
  // Pictures are counted from the first byte on, anywhere else the count is lost.
  FPictureCount = ret >= 0 && byBytes && APTS == 0 ? 0 : -1;
  if (ret >= 0 && FFileHandle->pb)
    FFLogWorker().Log(this, llDebug, "%s.%s: seek to position %" PRId64 " bytes", ClassName().c_str(), op,
                      ff::avio_seek(FFileHandle->pb, 0, SEEK_CUR));
  return ret;
}

bool TRIRovider::Seek(int64_t APTS, TSeekFlags ASeekFlags) {
  if (!CanSeek())
    return false;
  return SeekTo(APTS, ASeekFlags) >= 0 || SeekFailed(APTS, ASeekFlags);
}

// Puts the decoder on the first picture at or before APTS, storing pictures from AStoreFrom on: 1
// when a picture is decoded, 0 when the end comes first, -1 on failure.
int TRIRovider::SeekBefore(int64_t APTS, int64_t AStoreFrom, const char *AOperation) {
  // An input that cannot seek is read on from where it is, when that is not past the
  // time; a seek would only lose what the decoder holds (and, on a pipe, what the
  // library reads while it tries).
  const int64_t here = FPicture.PTS != AV_NOPTS_VALUE ? FPicture.PTS : FLastPTS;
  // Reading on works only from a fresh open or from a position before APTS; otherwise it reports a
  // failed seek.
  const auto readOn = [&] {
    if (!FFresh && (here == AV_NOPTS_VALUE || here >= APTS)) {
      SeekFailed(APTS, 0);
      return -1;
    }
    // Gives 1 with a picture, 0 at the end and -1 otherwise.
    return NextPicture(AOperation, AStoreFrom) ? 1 : FEOF ? 0 : -1;
  };
  if (FFileHandle->pb && !(FFileHandle->pb->seekable & AVIO_SEEKABLE_NORMAL))
    return readOn();
  bool fromStart = false;
  // The target steps back 0, 1, 2, 4 seconds and so on: for APTS 5 s the tries go to 5, 4, 3, 1
  // and then 0 s.
  for (int64_t back = 0;; back = back ? back * 2 : 1000000) {
    const int64_t target = std::max<int64_t>(APTS - back, 0);
    // From the start, a byte seek to 0 is tried first and a time seek to 0 when that fails.
    int ret = fromStart ? SeekTo(0, sfByte) : SeekTo(target, sfBackward);
    if (ret < 0 && fromStart)
      ret = SeekTo(0, sfBackward);
    if (ret < 0 && !fromStart) {
      fromStart = true; // the first byte is before every time
      continue;
    }
    if (ret < 0) {
      // No seek worked: the decoder starts again at the next key frame.
      return readOn();
    }
    // A read that fails without reaching the end is a failure; the end reached after a seek from
    // elsewhere widens the step.
    if (!NextPicture(AOperation, AStoreFrom)) {
      if (!FEOF)
        return -1;
      // The end before any picture: the seek landed behind the last key frame.
      if (fromStart)
        return 0;
    } else if (fromStart || FDecodedPTS == AV_NOPTS_VALUE || FDecodedPTS <= target)
      return 1;
    // Too late: a demuxer without an index may land after the key frame it should give.
    fromStart = target == 0;
  }
}

// Decodes the first picture at or after APTS on the stream; a still image is decoded as it is, and
// a negative time fails through Seek.
bool TRIRovider::DecodeAt(int64_t APTS, int AStreamIndex) {
  static const char *const op = "DecodeAt()";
  int idx = SelectVideoStream(AStreamIndex);
  if (idx < 0)
    return false;
  if (StillImage())
    return Decode(idx);
  if (APTS < 0)
    return Seek(APTS, sfBackward); // reports the negative time
  if (!CanSeek() || !OpenVideoCodec(idx))
    return false;
  // Every picture from where the decoding starts counts, key frame or not: the first one
  // at or after the time is the answer.
  if (SeekBefore(APTS, APTS, op) <= 0)
    return false;
  // Pictures before APTS are decoded but not stored; the loop stops at the first one at or after
  // APTS, or at one without a time.
  while (FDecodedPTS != AV_NOPTS_VALUE && FDecodedPTS < APTS)
    if (!NextPicture(op, APTS))
      return false;
  return FPicture.Ready;
}

// The current picture's time, else the last one, else the file's duration, so with no picture a
// step back is made from the end.
int64_t TRIRovider::CurrentTime() const {
  if (FPicture.PTS != AV_NOPTS_VALUE)
    return FPicture.PTS;
  if (FLastPTS != AV_NOPTS_VALUE)
    return FLastPTS;
  return FFileHandle->duration != AV_NOPTS_VALUE ? FFileHandle->duration : 0;
}

// Returns the previous skip setting so callers can restore it.
AVDiscard TRIRovider::SkipToKeyFrames(bool AWanted) {
  const AVDiscard skip = FVideoCodec->skip_frame;
  // Key frames alone need no other picture decoded, unless the pictures are timed by
  // counting them.
  if (AWanted && !FCountedTimes && !(FFileHandle->iformat && (FFileHandle->iformat->flags & AVFMT_NOTIMESTAMPS)))
    FVideoCodec->skip_frame = AVDISCARD_NONKEY;
  return skip;
}

// Finds the time of the last picture (a key frame when AKeyFrame) before ABefore, in AFound, or
// AV_NOPTS_VALUE when there is none; false when a seek failed.
bool TRIRovider::ScanBefore(int64_t ABefore, bool AKeyFrame, const char *AOperation, int64_t &AFound) {
  const AVDiscard skip = SkipToKeyFrames(AKeyFrame);
  AFound = AV_NOPTS_VALUE;
  bool ok = true;
  // The window starts one frame interval back and doubles, down to 0, until a picture is found.
  for (int64_t back = FrameInterval(FFrameRate);; back *= 2) {
    const int64_t from = std::max<int64_t>(ABefore - back, 0);
    // INT64_MAX as the store time means no picture is copied while scanning; only times are read.
    const int r = SeekBefore(from, INT64_MAX, AOperation);
    if (r < 0) {
      ok = false;
      break;
    }
    // Decoding starts at or before the time from: every picture up to ABefore is seen.
    for (bool more = r > 0; more && FDecodedPTS != AV_NOPTS_VALUE && FDecodedPTS < ABefore;
         more = NextPicture(AOperation, INT64_MAX))
      if (FDecodedKey || !AKeyFrame)
        AFound = FDecodedPTS;
    if (AFound != AV_NOPTS_VALUE || from == 0)
      break;
  }
  // The skip setting is restored even when the scan failed.
  FVideoCodec->skip_frame = skip;
  return ok;
}

// Decodes the first key frame after the current picture; when there is none, the current picture
// stays and false is returned.
bool TRIRovider::DecodeNextKeyFrame(int AStreamIndex) {
  static const char *const op = "DecodeNextKeyFrame()";
  int idx = SelectVideoStream(AStreamIndex);
  if (idx < 0)
    return false;
  if (!CanSeek() || !OpenVideoCodec(idx))
    return false;
  // The decoder goes on after the current picture: the first key frame it gives after it
  // is the next one.
  const int64_t cur = FPicture.PTS;
  // Audio reads that passed over video packets, or a read to the end, left the input
  // elsewhere than just after the current picture: go back to that picture first.
  if (cur != AV_NOPTS_VALUE && (FWaitKey || FEOF) && !DecodeAt(cur, idx))
    return false;
  // Only key frames are decoded while searching, and each must be later than the current picture.
  const AVDiscard skip = SkipToKeyFrames(true);
  int64_t found = AV_NOPTS_VALUE;
  while (NextPicture(op, INT64_MAX))
    if (FDecodedKey && FDecodedPTS != AV_NOPTS_VALUE && (cur == AV_NOPTS_VALUE || FDecodedPTS > cur)) {
      found = FDecodedPTS;
      break;
    }
  FVideoCodec->skip_frame = skip;
  if (found != AV_NOPTS_VALUE)
    return DecodeAt(found, idx);
  // No key frame follows: the current picture stays, and decoding goes on from it.
  const std::string message = FLastErrMsg;
  // Reaching the end moved the decoder past the current picture, so it is decoded again; the saved
  // message keeps the search's error over what DecodeAt sets.
  if (cur != AV_NOPTS_VALUE && FEOF)
    DecodeAt(cur, idx);
  FLastErrMsg = message;
  return false;
}

// Steps back to the previous picture, or key frame with AKeyFrame, by scanning before the current
// time and then decoding at the time found.
bool TRIRovider::StepBack(bool AKeyFrame, int AStreamIndex) {
  const char *const op = AKeyFrame ? "DecodePreviousKeyFrame()" : "DecodePreviousFrame()";
  int idx = SelectVideoStream(AStreamIndex);
  if (idx < 0)
    return false;
  if (!CanSeek() || !OpenVideoCodec(idx))
    return false;
  // Nothing before the current picture: the first one is shown again.
  int64_t found;
  // When nothing comes before the current picture, time 0 is decoded, which shows the first
  // picture again.
  if (ScanBefore(CurrentTime(), AKeyFrame, op, found) && DecodeAt(found == AV_NOPTS_VALUE ? 0 : found, idx))
    return true;
  // The reason for the step is put before whatever error the scan or decode left.
  FLastErrMsg = (AKeyFrame ? "Could not seek to the previous key-frame. " : "Could not seek to the previous frame. ") +
                FLastErrMsg;
  return false;
}

// Steps back to the last key frame before the current picture.
bool TRIRovider::DecodePreviousKeyFrame(int AStreamIndex) { return StepBack(true, AStreamIndex); }

// Steps back to the picture just before the current one.
bool TRIRovider::DecodePreviousFrame(int AStreamIndex) { return StepBack(false, AStreamIndex); }
