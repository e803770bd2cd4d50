/*
 * Implements the informational options shared by every task (help, listings, hardware acceleration
 * types, device sources and sinks) and the options that change process-wide library settings. Help
 * routines write through the library log at info level, and a THelpCapture on the calling thread
 * collects those lines and hands the joined text to the log worker when the outermost capture
 * ends. The process-wide options go through a task registry guarded by one lock: a task may change
 * them only while it is the sole registered task, it then becomes the holder, other tasks are
 * refused by ProcessSettingsCheck, and removing the holder restores the library defaults.
 * CommonOptions ties the option names to these handlers.
 */
#include "OptCommon.h"

#include "AVDeviceStubs.h"
#include "AVFilterStubs.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "SwResampleStubs.h"
#include "SwScaleStubs.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

namespace {

using TLines = std::vector<std::string>;

const char *MediaTypeText(AVMediaType AType) {
  // av_get_media_type_string gives null for a type it has no name for; "unknown" keeps the later
  // %s formatting from receiving null.
  const char *s = ff::av_get_media_type_string(AType);
  return s ? s : "unknown";
}

// The encoders or decoders of one codec id, in registration order.
std::vector<const AVCodec *> CodecsForId(AVCodecID AId, bool AEncoder) {
  std::vector<const AVCodec *> list;
  void *it = nullptr;
  // The opaque iterator starts at null and av_codec_iterate returns null after the last codec; an
  // id with no codec in the wanted direction yields an empty list, which ShowHelpCodec reports as
  // an error.
  while (const AVCodec *c = ff::av_codec_iterate(&it))
    if (c->id == AId && (AEncoder ? ff::av_codec_is_encoder(c) : ff::av_codec_is_decoder(c)))
      list.push_back(c);
  return list;
}

// -sources / -sinks: ADevice is "devicename[,opt1=val1[,opt2=val2...]]", or null or
// empty for every device of that direction.
void ListDeviceEndpoints(bool ASinks, const char *ADevice, TLines &ALines) {
  std::string dev;
  TAVDict opts;
  if (ADevice && *ADevice) {
    dev = ADevice;
    // Only the first comma splits: "dev,k=v" gives the name "dev" and the option text "k=v", which
    // is parsed with '=' between key and value and ':' between pairs.
    size_t comma = dev.find(',');
    if (comma != std::string::npos) {
      std::string optText = dev.substr(comma + 1);
      dev.resize(comma);
      // A trailing comma with nothing after it parses nothing and counts as success.
      int ret = optText.empty() ? 0 : ff::av_dict_parse_string(opts.addr(), optText.c_str(), "=", ":", 0);
      // A parse failure yields a single error line and no device is probed.
      if (ret < 0) {
        ALines.push_back(
            FormatText("%s: %s", ASinks ? "Cannot list sinks" : "Cannot list sources", ErrorText(ret).c_str()));
        return;
      }
    }
  } else {
    // Without a name the hint is printed and dev stays empty, so every device of the chosen
    // direction is probed below.
    ALines.push_back("");
    ALines.push_back("Device name is not provided.");
    ALines.push_back("You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.");
    ALines.push_back("");
  }
  // av_match_name looks for dev in the format's comma-separated name list, so "webm" matches a
  // format named "matroska,webm". Formats without a private class, or whose class category is not
  // a device of the asked direction, are skipped.
  auto wanted = [&](const char *AName, const AVClass *AClass) {
    if (!strcmp(AName, "lavfi")) // probing the filter device is pointless
      return false;
    if (!dev.empty() && !ff::av_match_name(dev.c_str(), AName))
      return false;
    return AClass && (ASinks ? AV_IS_OUTPUT_DEVICE(AClass->category) : AV_IS_INPUT_DEVICE(AClass->category));
  };
  // On failure a single error line is added and no entry is printed; the list is freed on both
  // paths. Each entry reads like "* name [description] (audio, video)", the star marking the
  // default device and "none" standing in for an empty media type list.
  auto print = [&](AVDeviceInfoList *AList, int ARet) {
    if (ARet < 0)
      ALines.push_back(
          FormatText("%s: %s", ASinks ? "Cannot list sinks" : "Cannot list sources", ErrorText(ARet).c_str()));
    for (int i = 0; ARet >= 0 && i < AList->nb_devices; i++) {
      const AVDeviceInfo *d = AList->devices[i];
      std::string line =
          FormatText("%s %s [%s] (", AList->default_device == i ? "*" : " ", d->device_name, d->device_description);
      for (int j = 0; j < d->nb_media_types; j++)
        line += std::string(j ? ", " : "") + MediaTypeText(d->media_types[j]);
      if (!d->nb_media_types)
        line += "none";
      ALines.push_back(line + ")");
    }
    ff::avdevice_free_list_devices(&AList);
  };
  if (ASinks) {
    // Audio devices are walked before video ones; next(nullptr) returns the first device and
    // next(f) the one after f.
    for (auto next : {ff::av_output_audio_device_next, ff::av_output_video_device_next})
      for (const AVOutputFormat *f = next(nullptr); f; f = next(f))
        if (wanted(f->name, f->priv_class)) {
          ALines.push_back(FormatText("Auto-detected sinks for %s:", f->name));
          AVDeviceInfoList *list = nullptr;
          int ret = ff::avdevice_list_output_sinks(f, nullptr, opts.get(), &list);
          print(list, ret);
        }
  } else {
    for (auto next : {ff::av_input_audio_device_next, ff::av_input_video_device_next})
      for (const AVInputFormat *f = next(nullptr); f; f = next(f))
        if (wanted(f->name, f->priv_class)) {
          ALines.push_back(FormatText("Auto-detected sources for %s:", f->name));
          AVDeviceInfoList *list = nullptr;
          int ret = ff::avdevice_list_input_sources(f, nullptr, opts.get(), &list);
          print(list, ret);
        }
  }
}

} // namespace

// ---------------------------------------------------------------------------------------
// Help output

namespace {

// The capture of the calling thread: nesting depth and collected text.
struct TCaptureState {
  // Counts the THelpCapture objects open on this thread; only the outermost one installs the
  // capture and flushes the text.
  int Depth = 0;
  std::string Text;
};
// Thread-local, so help printed by two tasks' threads at once never mixes in one text.
thread_local TCaptureState GCapture;

// Takes this thread's library lines at info level or more important. Help lines are
// plain text (no level or context prefix), as the help routines write them.
bool CaptureLine(void *, int ALevel, const char *AFormat, va_list AArgs) {
  // Higher numbers are less important levels (verbose, debug, trace); answering false declines
  // those lines.
  if (ALevel > AV_LOG_INFO)
    return false;
  // FormatTextV consumes AArgs, which are then no longer usable by the caller.
  GCapture.Text += FormatTextV(AFormat, AArgs);
  return true;
}

// Help text at info level; captured by the open THelpCapture of this thread.
void HelpOut(const char *AFmt, ...) __attribute__((format(printf, 1, 2)));
// The text is formatted here and logged through "%s" so that characters such as '%' in it are not
// read as a format a second time.
void HelpOut(const char *AFmt, ...) {
  va_list ap;
  va_start(ap, AFmt);
  std::string s = FormatTextV(AFmt, ap);
  va_end(ap);
  ff::av_log(nullptr, AV_LOG_INFO, "%s", s.c_str());
}

} // namespace

void ShowHelpChildren(const AVClass *AClass, int AFlags) {
  // av_opt_show2 expects an object whose first member is an AVClass pointer; the address of AClass
  // stands in for such an object.
  if (AClass->option) {
    ff::av_opt_show2(&AClass, nullptr, AFlags, 0);
    HelpOut("\n");
  }
  // Child classes are printed recursively even when AClass has no options of its own.
  void *it = nullptr;
  while (const AVClass *child = ff::av_opt_child_class_iterate(AClass, &it))
    ShowHelpChildren(child, AFlags);
}

// An option belongs to the section when its flags include all of AReqFlags and none of ARejFlags;
// the list ends at the entry with a null name.
void ShowHelpOptions(const TOptionDef *ATable, const char *AMsg, uint32_t AReqFlags, uint32_t ARejFlags) {
  bool first = true;
  for (const TOptionDef *po = ATable; po->name; po++) {
    if ((po->flags & AReqFlags) != AReqFlags || (po->flags & ARejFlags))
      continue;
    // The title is printed only before the first matching option, while the blank line at the end
    // is printed even for an empty section.
    if (first) {
      HelpOut("%s\n", AMsg);
      first = false;
    }
    std::string buf = po->name;
    // OPT_PER_STREAM is tested first, so an option carrying both flags shows the stream specifier
    // form.
    if (po->flags & OPT_PER_STREAM)
      buf += "[:<stream_spec>]";
    else if (po->flags & OPT_WITH_SPECIFIER)
      buf += "[:<spec>]";
    if (po->argname)
      buf += FormatText(" <%s>", po->argname);
    // Capped at 127 characters; "%-17s" pads shorter names to 17 columns, and longer ones push
    // their help text to the right.
    buf.resize(std::min<size_t>(buf.size(), 127));
    HelpOut("-%-17s  %s\n", buf.c_str(), po->help ? po->help : "");
  }
  HelpOut("\n");
}

namespace {

// Prints " %s" items of one supported-configuration list of a codec.
template <class T, class F>
void ShowCodecConfig(const AVCodec *ACodec, AVCodecConfig AConfig, const char *ATitle, F AItem) {
  const void *configs = nullptr;
  int n = 0;
  // A null codec context asks for the codec's own static list; a failure, a null list or a zero
  // count prints nothing, neither the title nor the newline. T must match the element type the
  // library uses for AConfig, as each call below pairs them.
  if (ff::avcodec_get_supported_config(nullptr, ACodec, AConfig, 0, &configs, &n) < 0 || !configs || n <= 0)
    return;
  HelpOut("    Supported %s:", ATitle);
  for (int i = 0; i < n; i++)
    AItem(static_cast<const T *>(configs)[i]);
  HelpOut("\n");
}

void PrintCodec(const AVCodec *c) {
  bool encoder = ff::av_codec_is_encoder(c);
  HelpOut("%s %s [%s]:\n", encoder ? "Encoder" : "Decoder", c->name, c->long_name ? c->long_name : "");
  static const struct {
    int Cap;
    const char *Word;
  } capWords[] = {{AV_CODEC_CAP_DRAW_HORIZ_BAND, " horizband"},
                  {AV_CODEC_CAP_DR1, " dr1"},
                  {AV_CODEC_CAP_DELAY, " delay"},
                  {AV_CODEC_CAP_SMALL_LAST_FRAME, " small"},
                  {AV_CODEC_CAP_EXPERIMENTAL, " exp"},
                  {AV_CODEC_CAP_CHANNEL_CONF, " chconf"},
                  {AV_CODEC_CAP_PARAM_CHANGE, " paramchange"},
                  {AV_CODEC_CAP_VARIABLE_FRAME_SIZE, " variable"},
                  {AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS, " threads"},
                  {AV_CODEC_CAP_AVOID_PROBING, " avoidprobe"},
                  {AV_CODEC_CAP_HARDWARE, " hardware"},
                  {AV_CODEC_CAP_HYBRID, " hybrid"}};
  std::string caps;
  for (const auto &w : capWords)
    if (c->capabilities & w.Cap)
      caps += w.Word;
  HelpOut("    General capabilities:%s\n", caps.empty() ? " none" : caps.c_str());
  const char *threading = "none";
  // Only these four exact combinations get a name: frame with slice gives "frame and slice", and
  // any other combination, such as frame with other, keeps "none".
  switch (c->capabilities & (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS)) {
  case AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS:
    threading = "frame and slice";
    break;
  case AV_CODEC_CAP_FRAME_THREADS:
    threading = "frame";
    break;
  case AV_CODEC_CAP_SLICE_THREADS:
    threading = "slice";
    break;
  case AV_CODEC_CAP_OTHER_THREADS:
    threading = "other";
    break;
  }
  HelpOut("    Threading capabilities: %s\n", threading);
  // Index 0 returning null means the codec has no hardware configuration, so the line is omitted;
  // the loop stops at the first null index and skips device types without a name.
  if (ff::avcodec_get_hw_config(c, 0)) {
    HelpOut("    Supported hardware devices:");
    for (int i = 0; const AVCodecHWConfig *config = ff::avcodec_get_hw_config(c, i); i++)
      if (const char *name = ff::av_hwdevice_get_type_name(config->device_type))
        HelpOut(" %s", name);
    HelpOut("\n");
  }
  ShowCodecConfig<AVRational>(c, AV_CODEC_CONFIG_FRAME_RATE, "framerates",
                              [](AVRational r) { HelpOut(" %d/%d", r.num, r.den); });
  ShowCodecConfig<AVPixelFormat>(c, AV_CODEC_CONFIG_PIX_FORMAT, "pixel formats", [](AVPixelFormat f) {
    const char *name = ff::av_get_pix_fmt_name(f);
    HelpOut(" %s", name ? name : "?");
  });
  ShowCodecConfig<int>(c, AV_CODEC_CONFIG_SAMPLE_RATE, "sample rates", [](int r) { HelpOut(" %d", r); });
  ShowCodecConfig<AVSampleFormat>(c, AV_CODEC_CONFIG_SAMPLE_FORMAT, "sample formats", [](AVSampleFormat f) {
    const char *name = ff::av_get_sample_fmt_name(f);
    HelpOut(" %s", name ? name : "?");
  });
  ShowCodecConfig<AVChannelLayout>(c, AV_CODEC_CONFIG_CHANNEL_LAYOUT, "channel layouts", [](const AVChannelLayout &l) {
    // Descriptions longer than the 128-byte buffer come out cut short by
    // av_channel_layout_describe.
    char name[128];
    ff::av_channel_layout_describe(&l, name, sizeof(name));
    HelpOut(" %s", name);
  });
  // Both parameter flags are passed so that one call serves encoders and decoders alike.
  if (c->priv_class)
    ShowHelpChildren(c->priv_class, AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
}

void ShowHelpCodec(const char *AName, bool AEncoder) {
  if (!AName) {
    ff::av_log(nullptr, AV_LOG_ERROR, "No codec name specified.\n");
    return;
  }
  // An exact encoder or decoder name wins; otherwise a codec descriptor name prints every
  // implementation of that codec id in registration order.
  if (const AVCodec *c = AEncoder ? ff::avcodec_find_encoder_by_name(AName) : ff::avcodec_find_decoder_by_name(AName)) {
    PrintCodec(c);
  } else if (const AVCodecDescriptor *d = ff::avcodec_descriptor_get_by_name(AName)) {
    std::vector<const AVCodec *> codecs = CodecsForId(d->id, AEncoder);
    for (const AVCodec *codec : codecs)
      PrintCodec(codec);
    if (codecs.empty())
      ff::av_log(nullptr, AV_LOG_ERROR,
                 "Codec '%s' is known to FFmpeg, but no %s for it are available. FFmpeg might need to be recompiled "
                 "with additional external libraries.\n",
                 AName, AEncoder ? "encoders" : "decoders");
  } else {
    ff::av_log(nullptr, AV_LOG_ERROR, "Codec '%s' is not recognized by FFmpeg.\n", AName);
  }
}

void ShowHelpDemuxer(const char *AName) {
  if (!AName) {
    ff::av_log(nullptr, AV_LOG_ERROR, "No demuxer name specified.\n");
    return;
  }
  const AVInputFormat *f = ff::av_find_input_format(AName);
  if (!f) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", AName);
    return;
  }
  HelpOut("Demuxer %s [%s]:\n", f->name, f->long_name ? f->long_name : "");
  if (f->extensions)
    HelpOut("    Common extensions: %s.\n", f->extensions);
  if (f->priv_class)
    ShowHelpChildren(f->priv_class, AV_OPT_FLAG_DECODING_PARAM);
}

void ShowHelpMuxer(const char *AName) {
  if (!AName) {
    ff::av_log(nullptr, AV_LOG_ERROR, "No muxer name specified.\n");
    return;
  }
  // av_guess_format is asked with the short name only, no file name or MIME type.
  const AVOutputFormat *f = ff::av_guess_format(AName, nullptr, nullptr);
  if (!f) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", AName);
    return;
  }
  HelpOut("Muxer %s [%s]:\n", f->name, f->long_name ? f->long_name : "");
  if (f->extensions)
    HelpOut("    Common extensions: %s.\n", f->extensions);
  if (f->mime_type)
    HelpOut("    Mime type: %s.\n", f->mime_type);
  const struct {
    AVCodecID Id;
    const char *Kind;
  } defaults[] = {{f->video_codec, "video"}, {f->audio_codec, "audio"}, {f->subtitle_codec, "subtitle"}};
  // Entries whose codec id is AV_CODEC_ID_NONE or that have no descriptor are skipped.
  for (const auto &d : defaults)
    if (const AVCodecDescriptor *desc = d.Id != AV_CODEC_ID_NONE ? ff::avcodec_descriptor_get(d.Id) : nullptr)
      HelpOut("    Default %s codec: %s.\n", d.Kind, desc->name);
  if (f->priv_class)
    ShowHelpChildren(f->priv_class, AV_OPT_FLAG_ENCODING_PARAM);
}

void ShowHelpProtocol(const char *AName) {
  if (!AName) {
    ff::av_log(nullptr, AV_LOG_ERROR, "No protocol name specified.\n");
    return;
  }
  const AVClass *c = ff::avio_protocol_get_class(AName);
  if (!c) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Unknown protocol '%s'.\n", AName);
    return;
  }
  ShowHelpChildren(c, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
}

void ShowFilterPads(const AVFilter *AFilter, bool AOutputs) {
  const AVFilterPad *pads = AOutputs ? AFilter->outputs : AFilter->inputs;
  // Named pads are listed first; the dynamic note replaces "none", which appears only for a filter
  // with no pads and no dynamic flag on that side.
  unsigned n = ff::avfilter_filter_pad_count(AFilter, AOutputs);
  HelpOut("    %s:\n", AOutputs ? "Outputs" : "Inputs");
  for (unsigned i = 0; i < n; i++)
    HelpOut("       #%u: %s (%s)\n", i, ff::avfilter_pad_get_name(pads, int(i)),
            MediaTypeText(ff::avfilter_pad_get_type(pads, int(i))));
  if (AFilter->flags & (AOutputs ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS))
    HelpOut("        dynamic (depending on the options)\n");
  else if (!n)
    HelpOut("        none (%s filter)\n", AOutputs ? "sink" : "source");
}

void ShowHelpFilter(const char *AName) {
  if (!AName) {
    ff::av_log(nullptr, AV_LOG_ERROR, "No filter name specified.\n");
    return;
  }
  const AVFilter *f = ff::avfilter_get_by_name(AName);
  if (!f) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Unknown filter '%s'.\n", AName);
    return;
  }
  HelpOut("Filter %s\n", f->name);
  if (f->description)
    HelpOut("  %s\n", f->description);
  if (f->flags & AVFILTER_FLAG_SLICE_THREADS)
    HelpOut("    slice threading supported\n");
  ShowFilterPads(f, false);
  ShowFilterPads(f, true);
  if (f->priv_class)
    ShowHelpChildren(f->priv_class, AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_FILTERING_PARAM | AV_OPT_FLAG_AUDIO_PARAM);
  if (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE)
    HelpOut("This filter has support for timeline through the 'enable' option.\n");
}

void ShowHelpBSF(const char *AName) {
  if (!AName) {
    ff::av_log(nullptr, AV_LOG_ERROR, "No bitstream filter name specified.\n");
    return;
  }
  const AVBitStreamFilter *f = ff::av_bsf_get_by_name(AName);
  if (!f) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Unknown bit stream filter '%s'.\n", AName);
    return;
  }
  HelpOut("Bit stream filter %s\n", f->name);
  if (f->codec_ids) {
    HelpOut("    Supported codecs:");
    // The codec id list is terminated by AV_CODEC_ID_NONE.
    for (const AVCodecID *id = f->codec_ids; *id != AV_CODEC_ID_NONE; id++)
      if (const AVCodecDescriptor *d = ff::avcodec_descriptor_get(*id))
        HelpOut(" %s", d->name);
    HelpOut("\n");
  }
  if (f->priv_class)
    ShowHelpChildren(f->priv_class, AV_OPT_FLAG_BSF_PARAM);
}

} // namespace

THelpCapture::THelpCapture() {
  // For nested help calls, such as ShowHelpDefault calling ShowUsage, only the outermost capture
  // (depth 0 to 1) clears the text and installs CaptureLine; inner ones just raise the depth.
  if (GCapture.Depth++ == 0) {
    GCapture.Text.clear();
    SetThreadLogCapture(CaptureLine);
  }
}

THelpCapture::~THelpCapture() {
  // Inner captures only lower the depth; the text stays pending for the outermost one.
  if (--GCapture.Depth > 0)
    return;
  // The capture is removed before the text is handed on, so further log lines from this thread go
  // back to normal handling.
  SetThreadLogCapture(nullptr);
  std::string text = std::move(GCapture.Text);
  // The moved-from string is cleared explicitly, since its contents after a move are unspecified.
  GCapture.Text.clear();
  // Trailing newlines are dropped; text made only of newlines logs nothing.
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  if (!text.empty())
    FFLogWorker().Log(text);
}

void ShowUsage() {
  THelpCapture capture;
  HelpOut("Telvane - Corvanex\n");
  HelpOut("usage: RORoderuz.AddTask([options] [[infile options] -i infile]... {[outfile options] outfile}...)\n\n");
}

void ShowHelpDefault(const TOptionDef *ATable, const char *ATopic) {
  THelpCapture capture;
  bool advanced = false, avOptions = false;
  // "long" adds the sections marked Long, "full" also dumps the libraries' class options; an
  // unknown topic logs an error and still prints the basic help.
  if (ATopic && *ATopic) {
    if (!strcmp(ATopic, "long"))
      advanced = true;
    else if (!strcmp(ATopic, "full"))
      advanced = avOptions = true;
    else
      ff::av_log(nullptr, AV_LOG_ERROR, "Unknown help option '%s'.\n", ATopic);
  }
  ShowUsage();
  HelpOut("Getting help:\n"
          "    -h      -- print basic options\n"
          "    -h long -- print more options\n"
          "    -h full -- print all options (including all format and codec specific options, very long)\n"
          "    -h type=name -- print all options for the named decoder/encoder/demuxer/muxer/filter/bsf/protocol\n\n"
          "Per-stream options can be followed by :<stream_spec> to apply that option to specific streams only. "
          "<stream_spec> can be a stream index, or v/a/s for video/audio/subtitle (see manual for full syntax).\n\n");
  constexpr uint32_t types = OPT_FOR_VIDEO | OPT_FOR_AUDIO | OPT_FOR_SUBTITLE | OPT_FOR_DATA;
  constexpr uint32_t perFile = OPT_PER_FILE | OPT_INPUT_FILE | OPT_OUTPUT_FILE;
  // File sections reject informational, per-type and per-stream options, so each option lands in
  // only the most specific section that fits.
  constexpr uint32_t fileRej = OPT_EXIT_AFTER | types | OPT_PER_STREAM;
  const struct {
    bool Long;
    const char *Msg;
    uint32_t Req, Rej;
  } sections[] = {
      {false, "Print help / information / capabilities:", OPT_EXIT_AFTER, OPT_ADVANCED},
      {true, "Advanced information / capabilities:", OPT_EXIT_AFTER | OPT_ADVANCED, 0},
      {false, "Global options (affect whole program instead of just one file):", 0,
       OPT_EXIT_AFTER | OPT_ADVANCED | OPT_PER_FILE},
      {true, "Advanced global options:", OPT_ADVANCED, OPT_EXIT_AFTER | OPT_PER_FILE},
      {false, "Per-file options (input and output):", perFile, fileRej | OPT_ADVANCED},
      {true, "Advanced per-file options (input and output):", perFile | OPT_ADVANCED, fileRej},
      {false, "Per-file options (input-only):", OPT_PER_FILE | OPT_INPUT_FILE,
       fileRej | OPT_ADVANCED | OPT_OUTPUT_FILE},
      {true, "Advanced per-file options (input-only):", OPT_PER_FILE | OPT_INPUT_FILE | OPT_ADVANCED,
       fileRej | OPT_OUTPUT_FILE},
      {false, "Per-file options (output-only):", OPT_PER_FILE | OPT_OUTPUT_FILE,
       fileRej | OPT_ADVANCED | OPT_INPUT_FILE},
      {true, "Advanced per-file options (output-only):", OPT_PER_FILE | OPT_OUTPUT_FILE | OPT_ADVANCED,
       fileRej | OPT_INPUT_FILE},
      {false, "Per-stream options:", OPT_PER_STREAM, OPT_EXIT_AFTER | OPT_ADVANCED | types},
      {true, "Advanced per-stream options:", OPT_PER_STREAM | OPT_ADVANCED, OPT_EXIT_AFTER | types},
      {false, "Video options:", OPT_FOR_VIDEO, OPT_ADVANCED | (types & ~OPT_FOR_VIDEO)},
      {true, "Advanced Video options:", OPT_FOR_VIDEO | OPT_ADVANCED, types & ~OPT_FOR_VIDEO},
      {false, "Audio options:", OPT_FOR_AUDIO, OPT_ADVANCED | (types & ~OPT_FOR_AUDIO)},
      {true, "Advanced Audio options:", OPT_FOR_AUDIO | OPT_ADVANCED, types & ~OPT_FOR_AUDIO},
      {false, "Subtitle options:", OPT_FOR_SUBTITLE, OPT_ADVANCED | (types & ~OPT_FOR_SUBTITLE)},
      {true, "Advanced Subtitle options:", OPT_FOR_SUBTITLE | OPT_ADVANCED, types & ~OPT_FOR_SUBTITLE},
      {true, "Data stream options:", OPT_FOR_DATA, OPT_FOR_VIDEO | OPT_FOR_AUDIO | OPT_FOR_SUBTITLE},
  };
  // Sections marked Long are printed only for the "long" and "full" topics; basic sections always
  // print.
  for (const auto &s : sections)
    if (!s.Long || advanced)
      ShowHelpOptions(ATable, s.Msg, s.Req, s.Rej);
  if (avOptions) {
    constexpr int coding = AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM;
    ShowHelpChildren(ff::avcodec_get_class(), coding);
    ShowHelpChildren(ff::avformat_get_class(), coding);
    ShowHelpChildren(ff::sws_get_class(), coding);
    ShowHelpChildren(ff::swr_get_class(), AV_OPT_FLAG_AUDIO_PARAM);
    ShowHelpChildren(ff::avfilter_get_class(),
                     AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_FILTERING_PARAM);
    ShowHelpChildren(ff::av_bsf_get_class(), AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_BSF_PARAM);
  }
}

int ShowHelp(void *AOptCtx, const char *AOpt, const char *AArg) {
  THelpCapture capture;
  std::string topic = AArg ? AArg : "";
  std::string name;
  // "filter=scale" splits into the topic "filter" and the name "scale"; without '=' the name stays
  // empty and the named routines receive null, logging "No ... name specified".
  if (size_t eq = topic.find('='); eq != std::string::npos) {
    name = topic.substr(eq + 1);
    topic.resize(eq);
  }
  const char *par = name.empty() ? nullptr : name.c_str();
  if (topic == "decoder" || topic == "encoder")
    ShowHelpCodec(par, topic == "encoder");
  else if (topic == "demuxer")
    ShowHelpDemuxer(par);
  else if (topic == "muxer")
    ShowHelpMuxer(par);
  else if (topic == "protocol")
    ShowHelpProtocol(par);
  else if (topic == "filter")
    ShowHelpFilter(par);
  else if (topic == "bsf")
    ShowHelpBSF(par);
  else if (auto *o = static_cast<TDefaultOptions *>(AOptCtx); o && o->show_help_default)
    o->show_help_default(AOptCtx, AArg, nullptr);
  else
    ShowHelpDefault(CommonOptions, AArg);
  // Help never fails the option parsing, even for unknown names.
  return 0;
}

int ShowListing(void *AOptCtx, const char *AOpt, const char *AArg) {
  static const struct {
    const char *Name;
    TListingKind Kind;
  } listings[] = {{"formats", lkFormats},        {"muxers", lkMuxers},
                  {"demuxers", lkDemuxers},      {"devices", lkDevices},
                  {"codecs", lkCodecs},          {"decoders", lkDecoders},
                  {"encoders", lkEncoders},      {"bsfs", lkBSFs},
                  {"protocols", lkProtocols},    {"filters", lkFilters},
                  {"pix_fmts", lkPixFmts},       {"layouts", lkLayouts},
                  {"sample_fmts", lkSampleFmts}, {"dispositions", lkDispositions},
                  {"colors", lkColors}};
  // The listing is chosen by the option's own name up to the first ':', not by its argument.
  std::string name(AOpt, strcspn(AOpt, ":"));
  TLines lines;
  if (name == "version")
    BuildVersionText(lines, vtCopyright);
  else if (name == "sources" || name == "sinks")
    ListDeviceEndpoints(name == "sinks", AArg, lines);
  else {
    auto it = std::find_if(std::begin(listings), std::end(listings), [&](const auto &l) { return name == l.Name; });
    // A name matching neither the special cases nor the table is refused with AVERROR(EINVAL) and
    // nothing is logged.
    if (it == std::end(listings))
      return AVERROR(EINVAL);
    BuildListing(it->Kind, lines);
  }
  // The whole listing is logged as a single joined text.
  FFLogWorker().Log(JoinLines(lines));
  return 0;
}

int ShowHWAccels(void *AOptCtx, const char *AOpt, const char *AArg) {
  std::string text = "Hardware acceleration methods:\n";
  // Iteration starts from AV_HWDEVICE_TYPE_NONE and stops when it returns NONE again.
  for (AVHWDeviceType t = ff::av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
       t = ff::av_hwdevice_iterate_types(t))
    text += std::string(ff::av_hwdevice_get_type_name(t)) + "\n";
  FFLogWorker().Log(text);
  return 0;
}

// ---------------------------------------------------------------------------------------
// Process-wide settings

namespace {
// Guards the registry below and serialises the handlers that change the process's
// allocation limit, CPU flags and CPU count.
TMutex GProcessSettingsLock;
// The tasks of the process, and the one among them that changed a process-wide setting
// (with the first option it used): while it exists, it is the only task.
std::set<const TObject *> GTasks GUARDED_BY(GProcessSettingsLock);
// Null while no task holds a process-wide setting.
const TObject *GSettingsHolder GUARDED_BY(GProcessSettingsLock) = nullptr;
std::string GHeldOption GUARDED_BY(GProcessSettingsLock);

// Lets the task whose options context is AOptCtx change the process-wide setting of
// option AOpt: refused while another task exists.
int ClaimProcessSetting(void *AOptCtx, const char *AOpt) REQUIRES(GProcessSettingsLock) {
  // A context without an owner, or an owner that is not registered, is let through without
  // becoming the holder.
  const TObject *task = AOptCtx ? static_cast<TDefaultOptions *>(AOptCtx)->Owner : nullptr;
  if (!task || !GTasks.count(task))
    return 0;
  // With more than one registered task the change is refused with AVERROR(EBUSY).
  if (GTasks.size() > 1) {
    ff::av_log(nullptr, AV_LOG_FATAL,
               "Option -%s changes the whole process and cannot be used while another task exists.\n", AOpt);
    return AVERROR(EBUSY);
  }
  // Only the first claim records the holder and its option; later options of the same holder keep
  // the first option's name for the error text.
  if (!GSettingsHolder) {
    GSettingsHolder = task;
    GHeldOption = AOpt;
  }
  return 0;
}

template <class F>
int ChangeProcessSetting(void *AOptCtx, const char *AOpt, F AChange) {
  // The change runs under the same lock as the claim, so no task can be registered between the
  // check and the change.
  TLock lock(GProcessSettingsLock);
  int ret = ClaimProcessSetting(AOptCtx, AOpt);
  return ret < 0 ? ret : AChange();
}
} // namespace

void ProcessSettingsAddTask(const TObject *ATask) {
  TLock lock(GProcessSettingsLock);
  GTasks.insert(ATask);
}

void ProcessSettingsRemoveTask(const TObject *ATask) {
  TLock lock(GProcessSettingsLock);
  GTasks.erase(ATask);
  // Removing a task that is not the holder leaves the settings as they are.
  if (GSettingsHolder != ATask)
    return;
  GSettingsHolder = nullptr;
  GHeldOption.clear();
  // the libraries' defaults again (they may have been unloaded under the task)
  if (ff::av_max_alloc)
    ff::av_max_alloc(INT_MAX);
  if (ff::av_force_cpu_flags)
    ff::av_force_cpu_flags(-1);
  if (ff::av_cpu_force_count)
    ff::av_cpu_force_count(0);
}

int ProcessSettingsCheck(const TObject *ATask) {
  TLock lock(GProcessSettingsLock);
  // With no holder, or when ATask is the holder itself, nothing is refused; any other task gets
  // AVERROR(EBUSY) until the holder is removed.
  if (!GSettingsHolder || GSettingsHolder == ATask)
    return 0;
  ff::av_log(nullptr, AV_LOG_FATAL,
             "Another task has set -%s, which applies to the whole process: no other task can be added while it "
             "exists.\n",
             GHeldOption.c_str());
  return AVERROR(EBUSY);
}

int OptMaxAllocShared(void *AOptCtx, const char *AOpt, const char *AArg) {
  // The claim comes first; OptMaxAlloc runs only when it succeeds, and its result becomes the
  // option's result.
  return ChangeProcessSetting(AOptCtx, AOpt, [&] { return OptMaxAlloc(AOptCtx, AOpt, AArg); });
}

int OptCpuFlagsShared(void *AOptCtx, const char *AOpt, const char *AArg) {
  return ChangeProcessSetting(AOptCtx, AOpt, [&] { return OptCpuFlags(AOptCtx, AOpt, AArg); });
}

int OptCpuCountShared(void *AOptCtx, const char *AOpt, const char *AArg) {
  return ChangeProcessSetting(AOptCtx, AOpt, [&] { return OptCpuCount(AOptCtx, AOpt, AArg); });
}

// ---------------------------------------------------------------------------------------
// Common option entries

namespace {
constexpr TOptionDef CommonFunc(const char *AName, uint32_t AFlags, TOptionFunc AFunc, const char *AHelp,
                                const char *AArgName = nullptr) {
  // Builds an OPT_TYPE_FUNC entry; being constexpr, it lets the table below be built at compile
  // time.
  return TOptionDef{AName, OPT_TYPE_FUNC, AFlags, {.func_arg = AFunc}, AHelp, AArgName, {.name_canon = nullptr}};
}
} // namespace

// CommonOptionCount entries followed by TOptionDef{}, whose null name ends every walk over the
// table, ShowHelpOptions included.
const TOptionDef CommonOptions[CommonOptionCount + 1] = {
    CommonFunc("h", 0x0002, ShowHelp, "show help", "topic"),
    CommonFunc("?", 0x0006, ShowHelp, "show help", "topic"),
    CommonFunc("help", 0x0006, ShowHelp, "show help", "topic"),
    CommonFunc("-help", 0x0006, ShowHelp, "show help", "topic"),
    CommonFunc("version", 0x0002, ShowListing, "show version"),
    CommonFunc("formats", 0x0006, ShowListing, "show available formats"),
    CommonFunc("muxers", 0x0002, ShowListing, "show available muxers"),
    CommonFunc("demuxers", 0x0002, ShowListing, "show available demuxers"),
    CommonFunc("devices", 0x0002, ShowListing, "show available devices"),
    CommonFunc("codecs", 0x0006, ShowListing, "show available codecs"),
    CommonFunc("decoders", 0x0002, ShowListing, "show available decoders"),
    CommonFunc("encoders", 0x0002, ShowListing, "show available encoders"),
    CommonFunc("bsfs", 0x0006, ShowListing, "show available bit stream filters"),
    CommonFunc("protocols", 0x0006, ShowListing, "show available protocols"),
    CommonFunc("filters", 0x0002, ShowListing, "show available filters"),
    CommonFunc("pix_fmts", 0x0002, ShowListing, "show available pixel formats"),
    CommonFunc("layouts", 0x0002, ShowListing, "show standard channel layouts"),
    CommonFunc("sample_fmts", 0x0002, ShowListing, "show available audio sample formats"),
    CommonFunc("dispositions", 0x0006, ShowListing, "show available stream dispositions"),
    CommonFunc("colors", 0x0006, ShowListing, "show available color names"),
    CommonFunc("loglevel", 0x0005, OptLogLevel, "set logging level", "loglevel"),
    CommonFunc("v", 0x0001, OptLogLevel, "set logging level", "loglevel"),
    CommonFunc("report", 0x0004, OptReport, "generate a report"),
    CommonFunc("max_alloc", 0x0005, OptMaxAllocShared, "set maximum size of a single allocated block", "bytes"),
    CommonFunc("cpuflags", 0x0005, OptCpuFlagsShared, "force specific cpu flags", "flags"),
    CommonFunc("cpucount", 0x0005, OptCpuCountShared, "force specific cpu count", "count"),
    CommonFunc("sources", 0x0007, ShowListing, "list sources of the input device", "device"),
    CommonFunc("sinks", 0x0007, ShowListing, "list sinks of the output device", "device"),
    TOptionDef{},
};
