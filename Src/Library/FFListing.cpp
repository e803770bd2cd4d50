/*
 * Produces the version banner and the text of the listing commands as lines appended to a caller's
 * vector, reading everything from the loaded FFmpeg libraries through the ff:: entry points.
 * BuildVersionText and BuildListing fill the vector, and ShowBanner joins the version lines with
 * JoinLines and hands them to the log worker. Each listing writes its legend lines first, then one
 * formatted row per item. Row order comes either from the library's own iteration or from an
 * explicit sort.
 */
#include "FFListing.h"

#include "AVCodecStubs.h"
#include "AVFilterStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "FFUtils.h"
#include "SwScaleStubs.h"

#include <libavutil/ffversion.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

const char *const PackVersion = "10.6a";

namespace {

using TLines = std::vector<std::string>;

#if defined(__clang__)
const char *const CompilerText = "clang " __clang_version__;
#else
const char *const CompilerText = "gcc " __VERSION__;
#endif

#if defined(__x86_64__)
const char *const TargetText = "x86_64-linux";
#elif defined(__aarch64__)
const char *const TargetText = "aarch64-linux";
#else
const char *const TargetText = "linux";
#endif

} // namespace

void BuildVersionText(std::vector<std::string> &ALines, unsigned AFlags) {
  static const TLibrary order[] = {avUtil, avCodec, avFormat, avDevice, avFilter, swScale, swResample};
  const char *indent = (AFlags & vtIndent) ? "  " : "";
  TFFLoader &loader = FFLoader();
  ALines.push_back(FormatText("%sTelvane version %s", indent, PackVersion));
  ALines.push_back(FormatText("%sbuilt with %s (%s)", indent, CompilerText, TargetText));
  // the release built against, and the loaded one where it differs
  std::string release = FFMPEG_VERSION;
  // The runtime text is asked for only when avUtil is loaded; otherwise the line shows just the
  // release built against.
  const char *loaded = loader.Loaded(avUtil) ? ff::av_version_info() : nullptr;
  if (loaded && release != loaded)
    release = release + " / " + loaded;
  ALines.push_back(FormatText("%sFFmpeg library version %s%s", indent, release.c_str(),
                              (AFlags & vtCopyright) ? " Copyright (c) 2000-2025 the FFmpeg developers" : ""));
  // When CheckLibConfigurations returns true, a single configuration line is printed: the first
  // non-empty one in the fixed library order.
  bool same = loader.CheckLibConfigurations();
  if (same) {
    for (TLibrary l : order) {
      std::string c = loader.GetLibConfiguration(l);
      if (!c.empty()) {
        ALines.push_back(FormatText("%sconfiguration: %s", indent, c.c_str()));
        break;
      }
    }
  }
  for (TLibrary l : order) {
    uint32_t b = TFFLoader::GetLibBuildVer(l), f = loader.GetLibFileVer(l);
    // Versions are packed as major << 16 | minor << 8 | micro, so (5 << 16) | (2 << 8) | 1 prints
    // as " 5.  2.  1". The build-time value comes first and the loaded file's second.
    ALines.push_back(FormatText("%slib%-11s %2u.%3u.%3u / %2u.%3u.%3u", indent, TFFLoader::LibraryItem(l).Name, b >> 16,
                                (b >> 8) & 0xFF, b & 0xFF, f >> 16, (f >> 8) & 0xFF, f & 0xFF));
  }
  // Per-library configuration lines appear only when the check above returned false and vtConfigs
  // is set.
  if (!same && (AFlags & vtConfigs))
    for (TLibrary l : order)
      ALines.push_back(FormatText("%s%-11s configuration: %s", indent, TFFLoader::LibraryItem(l).Name,
                                  loader.GetLibConfiguration(l).c_str()));
}

void ShowBanner() {
  std::vector<std::string> lines;
  BuildVersionText(lines, vtCopyright | vtConfigs);
  // On the main thread the banner reaches OnLog before this returns.
  std::optional<TLogSyncOverride> sync;
  // The override lives in the optional until the function returns, so it spans the Log call.
  if (IsMainThread())
    sync.emplace(true);
  FFLogWorker().Log(nullptr, llInfo, JoinLines(lines));
}

std::string JoinLines(const std::vector<std::string> &ALines) {
  std::string text;
  // Example: {"a", "b"} gives "a\nb". The final newline is removed, and an empty list gives an
  // empty string.
  for (const auto &l : ALines)
    text += l + "\n";
  if (!text.empty())
    text.pop_back();
  return text;
}

// ---------------------------------------------------------------------------------------
// Listings

namespace {

char MediaTypeChar(AVMediaType AType) {
  switch (AType) {
  case AVMEDIA_TYPE_VIDEO:
    return 'V';
  case AVMEDIA_TYPE_AUDIO:
    return 'A';
  case AVMEDIA_TYPE_DATA:
    return 'D';
  case AVMEDIA_TYPE_SUBTITLE:
    return 'S';
  case AVMEDIA_TYPE_ATTACHMENT:
    return 'T';
  default:
    return '?';
  }
}

bool IsDeviceClass(const AVClass *AClass) {
  return AClass && (AV_IS_INPUT_DEVICE(AClass->category) || AV_IS_OUTPUT_DEVICE(AClass->category));
}

// -formats, -muxers and -demuxers mark devices in a third column; -devices lists only
// devices and has no such column.
void ListFormats(TListingKind AKind, TLines &ALines) {
  bool deviceColumn = AKind != lkDevices;
  const char *col = deviceColumn ? "." : "";
  ALines.push_back(AKind == lkDevices ? "Devices:" : "Formats:");
  ALines.push_back(FormatText(" D.%s = Demuxing supported", col));
  ALines.push_back(FormatText(" .E%s = Muxing supported", col));
  if (deviceColumn)
    ALines.push_back(" ..d = Is a device");
  ALines.push_back(" ---");
  struct TEntry {
    const char *LongName = nullptr;
    bool Decode = false, Encode = false, Device = false;
  };
  std::map<std::string, TEntry> entries; // sorted by name; a muxer's long name wins
  // lkDevices reads both muxers and demuxers but keeps only device classes; lkMuxers skips
  // demuxers and lkDemuxers skips muxers.
  if (AKind != lkDemuxers) {
    void *it = nullptr;
    while (const AVOutputFormat *f = ff::av_muxer_iterate(&it)) {
      bool dev = IsDeviceClass(f->priv_class);
      if (AKind == lkDevices && !dev)
        continue;
      // Entries merge by name, so a muxer and a demuxer sharing one name become a single row with
      // both D and E.
      TEntry &e = entries[f->name];
      // The first muxer of a name sets the long name, and later duplicates keep it.
      if (!e.Encode)
        e.LongName = f->long_name;
      e.Encode = true;
      e.Device = e.Device || dev;
    }
  }
  if (AKind != lkMuxers) {
    void *it = nullptr;
    while (const AVInputFormat *f = ff::av_demuxer_iterate(&it)) {
      bool dev = IsDeviceClass(f->priv_class);
      if (AKind == lkDevices && !dev)
        continue;
      TEntry &e = entries[f->name];
      // A demuxer supplies the long name only when neither a muxer nor an earlier demuxer of that
      // name has.
      if (!e.Encode && !e.Decode)
        e.LongName = f->long_name;
      e.Decode = true;
      e.Device = e.Device || dev;
    }
  }
  // A missing long name prints as a single space, and the device column shows d or a space, as in
  // " DEd name long name".
  for (const auto &[name, e] : entries)
    ALines.push_back(FormatText(" %c%c%s %-15s %s", e.Decode ? 'D' : ' ', e.Encode ? 'E' : ' ',
                                deviceColumn ? (e.Device ? "d" : " ") : "", name.c_str(),
                                e.LongName ? e.LongName : " "));
}

// Codec descriptors sorted by media type, then name; deprecated aliases are left out.
std::vector<const AVCodecDescriptor *> SortedCodecDescriptors() {
  std::vector<const AVCodecDescriptor *> list;
  const AVCodecDescriptor *d = nullptr;
  // Passing the previous descriptor walks the whole table, starting from null; names containing
  // "_deprecated" are dropped.
  while ((d = ff::avcodec_descriptor_next(d)))
    if (!strstr(d->name, "_deprecated"))
      list.push_back(d);
  std::sort(list.begin(), list.end(), [](const AVCodecDescriptor *a, const AVCodecDescriptor *b) {
    // Media types compare by their enum values, so video rows come before audio, then data,
    // subtitle and attachment, each group sorted by name.
    return a->type != b->type ? a->type < b->type : strcmp(a->name, b->name) < 0;
  });
  return list;
}

// Every encoder or decoder grouped by codec id, for the whole-table listings.
std::unordered_map<int, std::vector<const AVCodec *>> CodecsById(bool AEncoder) {
  std::unordered_map<int, std::vector<const AVCodec *>> map;
  void *it = nullptr;
  while (const AVCodec *c = ff::av_codec_iterate(&it))
    if (AEncoder ? ff::av_codec_is_encoder(c) : ff::av_codec_is_decoder(c))
      map[c->id].push_back(c);
  return map;
}

// " (decoders: a b)" when some implementation's name differs from the codec's.
std::string ImplementationsText(const AVCodecDescriptor *ADesc, const std::vector<const AVCodec *> &ACodecs,
                                bool AEncoder) {
  // An empty list, or one whose names all equal the descriptor's, gives "". Descriptor x with
  // decoders x and x_fast gives " (decoders: x x_fast)", listing every implementation.
  if (std::none_of(ACodecs.begin(), ACodecs.end(), [&](const AVCodec *c) { return strcmp(c->name, ADesc->name) != 0; }))
    return "";
  std::string s = AEncoder ? " (encoders:" : " (decoders:";
  for (const AVCodec *c : ACodecs)
    s += std::string(" ") + c->name;
  return s + ")";
}

void ListCodecs(TLines &ALines) {
  for (const char *l : {"Codecs:", " D..... = Decoding supported", " .E.... = Encoding supported",
                        " ..V... = Video codec", " ..A... = Audio codec", " ..S... = Subtitle codec",
                        " ..D... = Data codec", " ..T... = Attachment codec", " ...I.. = Intra frame-only codec",
                        " ....L. = Lossy compression", " .....S = Lossless compression", " -------"})
    ALines.push_back(l);
  auto decoders = CodecsById(false), encoders = CodecsById(true);
  // An empty vector for ids with no implementation, so the references below always bind and the
  // flags print '.'.
  static const std::vector<const AVCodec *> none;
  for (const AVCodecDescriptor *d : SortedCodecDescriptors()) {
    auto dit = decoders.find(d->id), eit = encoders.find(d->id);
    const auto &decs = dit == decoders.end() ? none : dit->second;
    const auto &encs = eit == encoders.end() ? none : eit->second;
    // Descriptors with neither a decoder nor an encoder are still listed, with '.' in both of the
    // first two columns.
    ALines.push_back(
        FormatText(" %c%c%c%c%c%c %-20s %s", decs.empty() ? '.' : 'D', encs.empty() ? '.' : 'E', MediaTypeChar(d->type),
                   (d->props & AV_CODEC_PROP_INTRA_ONLY) ? 'I' : '.', (d->props & AV_CODEC_PROP_LOSSY) ? 'L' : '.',
                   (d->props & AV_CODEC_PROP_LOSSLESS) ? 'S' : '.', d->name, d->long_name ? d->long_name : "") +
        ImplementationsText(d, decs, false) + ImplementationsText(d, encs, true));
  }
}

void ListCodecImplementations(bool AEncoders, TLines &ALines) {
  ALines.push_back(AEncoders ? "Encoders:" : "Decoders:");
  for (const char *l :
       {" V..... = Video", " A..... = Audio", " S..... = Subtitle", " .F.... = Frame-level multithreading",
        " ..S... = Slice-level multithreading", " ...X.. = Codec is experimental", " ....B. = Supports draw_horiz_band",
        " .....D = Supports direct rendering method 1", " ------"})
    ALines.push_back(l);
  auto byId = CodecsById(AEncoders);
  for (const AVCodecDescriptor *d : SortedCodecDescriptors()) {
    auto it = byId.find(d->id);
    // Ids without an implementation of the requested kind are skipped. Rows follow the descriptor
    // sort, while each id's implementations stay in iteration order.
    if (it == byId.end())
      continue;
    for (const AVCodec *c : it->second) {
      int caps = c->capabilities;
      std::string line =
          FormatText(" %c%c%c%c%c%c %-20s %s", MediaTypeChar(c->type), (caps & AV_CODEC_CAP_FRAME_THREADS) ? 'F' : '.',
                     (caps & AV_CODEC_CAP_SLICE_THREADS) ? 'S' : '.', (caps & AV_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.',
                     (caps & AV_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.', (caps & AV_CODEC_CAP_DR1) ? 'D' : '.', c->name,
                     c->long_name ? c->long_name : "");
      // An implementation whose name differs from its descriptor's gets the codec name appended,
      // e.g. " (codec x)" for x_fast.
      if (strcmp(c->name, d->name))
        line += FormatText(" (codec %s)", d->name);
      ALines.push_back(line);
    }
  }
}

void ListBSFs(TLines &ALines) {
  ALines.push_back("Bitstream filters:");
  void *it = nullptr;
  while (const AVBitStreamFilter *f = ff::av_bsf_iterate(&it))
    ALines.push_back(f->name);
}

void ListProtocols(TLines &ALines) {
  ALines.push_back("Supported file protocols:");
  // Two passes of avio_enum_protocols: 0 enumerates input protocols and 1 output protocols, each
  // pass starting from a reset opaque pointer.
  for (int output = 0; output <= 1; output++) {
    ALines.push_back(output ? "Output:" : "Input:");
    void *it = nullptr;
    while (const char *name = ff::avio_enum_protocols(&it, output))
      ALines.push_back(FormatText("  %s", name));
  }
}

void ListFilters(TLines &ALines) {
  for (const char *l : {"Filters:", "  T.. = Timeline support", "  .S. = Slice threading", "  ..C = Command support",
                        "  A = Audio input/output", "  V = Video input/output",
                        "  N = Dynamic number and/or type of input/output", "  | = Source or sink filter"})
    ALines.push_back(l);
  void *it = nullptr;
  while (const AVFilter *f = ff::av_filter_iterate(&it)) {
    std::string pads;
    // The pad text has one media letter per input pad, then "->", then one per output pad. A side
    // with no pads gets N when it is dynamic and | otherwise, so a source with one video output
    // reads "|->V".
    for (int output = 0; output <= 1; output++) {
      if (output)
        pads += "->";
      const AVFilterPad *list = output ? f->outputs : f->inputs;
      unsigned n = ff::avfilter_filter_pad_count(f, output);
      for (unsigned j = 0; j < n; j++)
        pads += MediaTypeChar(ff::avfilter_pad_get_type(list, int(j)));
      if (!n)
        pads += (f->flags & (output ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS)) ? 'N' : '|';
    }
    ALines.push_back(FormatText(" %c%c%c %-17s %-10s %s", (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE) ? 'T' : '.',
                                (f->flags & AVFILTER_FLAG_SLICE_THREADS) ? 'S' : '.', f->process_command ? 'C' : '.',
                                f->name, pads.c_str(), f->description ? f->description : ""));
  }
}

void ListPixFmts(TLines &ALines) {
  for (const char *l : {"Pixel formats:", "I.... = Supported Input  format for conversion",
                        ".O... = Supported Output format for conversion", "..H.. = Hardware accelerated format",
                        "...P. = Paletted format", "....B = Bitstream format",
                        "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS", "-----"})
    ALines.push_back(l);
  const AVPixFmtDescriptor *d = nullptr;
  while ((d = ff::av_pix_fmt_desc_next(d))) {
    AVPixelFormat fmt = ff::av_pix_fmt_desc_get_id(d);
    std::string line =
        FormatText("%c%c%c%c%c %-16s       %d            %3d      %d", ff::sws_isSupportedInput(fmt) ? 'I' : '.',
                   ff::sws_isSupportedOutput(fmt) ? 'O' : '.', (d->flags & AV_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.',
                   (d->flags & AV_PIX_FMT_FLAG_PAL) ? 'P' : '.', (d->flags & AV_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.',
                   d->name, d->nb_components, ff::av_get_bits_per_pixel(d), d->comp[0].depth);
    // Depths of the remaining components follow the first, joined by dashes, so three 8-bit
    // components print 8-8-8.
    for (int i = 1; i < d->nb_components; i++)
      line += FormatText("-%d", d->comp[i].depth);
    ALines.push_back(line);
  }
}

void ListLayouts(TLines &ALines) {
  char name[128], text[128];
  ALines.push_back("Individual channels:");
  ALines.push_back("NAME           DESCRIPTION");
  // Only channel ids 0 to 62 are tried. Ids for which av_channel_name fails are skipped along with
  // the USR ones.
  for (int ch = 0; ch < 63; ch++) {
    // Positions without a name of their own ("USR18" ...) are left out.
    if (ff::av_channel_name(name, sizeof(name), AVChannel(ch)) < 0 || !strncmp(name, "USR", 3))
      continue;
    ff::av_channel_description(text, sizeof(text), AVChannel(ch));
    ALines.push_back(FormatText("%-14s %s", name, text));
  }
  ALines.push_back("");
  ALines.push_back("Standard channel layouts:");
  ALines.push_back("NAME           DECOMPOSITION");
  void *it = nullptr;
  while (const AVChannelLayout *layout = ff::av_channel_layout_standard(&it)) {
    ff::av_channel_layout_describe(layout, name, sizeof(name));
    std::string line = FormatText("%-14s ", name);
    bool first = true;
    // Each layout is decomposed by testing ids 0 to 62 for membership and joining their names with
    // '+', e.g. "FL+FR".
    for (int ch = 0; ch < 63; ch++)
      if (ff::av_channel_layout_index_from_channel(layout, AVChannel(ch)) >= 0) {
        ff::av_channel_name(text, sizeof(text), AVChannel(ch));
        line += (first ? "" : "+") + std::string(text);
        first = false;
      }
    ALines.push_back(line);
  }
}

void ListSampleFmts(TLines &ALines) {
  char buf[128];
  // Starting at -1 makes av_get_sample_fmt_string produce the header row before the format rows.
  for (int fmt = -1; fmt < AV_SAMPLE_FMT_NB; fmt++)
    ALines.push_back(ff::av_get_sample_fmt_string(buf, sizeof(buf), AVSampleFormat(fmt)));
}

void ListDispositions(TLines &ALines) {
  // Tries each single bit of a 32-bit mask; bits without a name return null and are skipped.
  for (int i = 0; i < 32; i++)
    if (const char *s = ff::av_disposition_to_string(int(1u << i)))
      ALines.push_back(s);
}

void ListColors(TLines &ALines) {
  ALines.push_back(FormatText("%-32s #RRGGBB", "name"));
  const uint8_t *rgb = nullptr;
  // av_get_known_color_name points rgb at the colour's three bytes and returns null past the last
  // entry, which ends the loop.
  for (int i = 0; const char *name = ff::av_get_known_color_name(i, &rgb); i++)
    ALines.push_back(FormatText("%-32s #%.2x%.2x%.2x", name, rgb[0], rgb[1], rgb[2]));
}

} // namespace

// Dispatches on AKind and appends to ALines; a kind that is not in the switch adds nothing.
void BuildListing(TListingKind AKind, std::vector<std::string> &ALines) {
  switch (AKind) {
  case lkFormats:
  case lkMuxers:
  case lkDemuxers:
  case lkDevices:
    ListFormats(AKind, ALines);
    break;
  case lkCodecs:
    ListCodecs(ALines);
    break;
  case lkDecoders:
  case lkEncoders:
    ListCodecImplementations(AKind == lkEncoders, ALines);
    break;
  case lkBSFs:
    ListBSFs(ALines);
    break;
  case lkProtocols:
    ListProtocols(ALines);
    break;
  case lkFilters:
    ListFilters(ALines);
    break;
  case lkPixFmts:
    ListPixFmts(ALines);
    break;
  case lkLayouts:
    ListLayouts(ALines);
    break;
  case lkSampleFmts:
    ListSampleFmts(ALines);
    break;
  case lkDispositions:
    ListDispositions(ALines);
    break;
  case lkColors:
    ListColors(ALines);
    break;
  }
}
