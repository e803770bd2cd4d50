/*
 * Makes and reads small media clips for tests. TClipWriter turns a TClipSpec into an output file
 * in three steps. It opens the muxer and adds streams, encoders, attachments and chapters, then
 * encodes the whole clip once into a list of packets sorted by decoding time. Last, it writes that
 * list FSpec.repeat times, shifting timestamps on each pass. Each video frame carries its own
 * frame number, drawn as two bands of bits that ClipFrameNumber reads back from a decoded picture.
 * ReadMediaSummary opens a file and records its streams, chapters and every packet. It can also
 * run each stream through a TStreamDecoder to count frames, samples and errors and to keep a gray
 * thumbnail of each picture.
 */
#include "MediaFixtures.h"

#include "CmdUtils.h"
#include "FFmpegHeader.h"
#include "SwScaleStubs.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>

namespace {

// Frees an output context. The file handle is closed first, but only for muxers that do their own
// file I/O.
struct TOutputContextFree {
  void operator()(AVFormatContext *ACtx) const {
    // With AVFMT_NOFILE set there is no pb of the context's own to close. Discard and Write close
    // pb through avio_closep, which leaves it null.
    if (ACtx->oformat && !(ACtx->oformat->flags & AVFMT_NOFILE))
      ff::avio_closep(&ACtx->pb);
    ff::avformat_free_context(ACtx);
  }
};
using TOutputContextPtr = std::unique_ptr<AVFormatContext, TOutputContextFree>;

// avformat_close_input both closes the input and frees the context.
struct TInputContextFree {
  void operator()(AVFormatContext *ACtx) const { ff::avformat_close_input(&ACtx); }
};
using TInputContextPtr = std::unique_ptr<AVFormatContext, TInputContextFree>;

// avcodec_free_context frees the encoder or decoder context together with what it owns.
struct TCodecContextFree {
  void operator()(AVCodecContext *ACtx) const { ff::avcodec_free_context(&ACtx); }
};
using TCodecContextPtr = std::unique_ptr<AVCodecContext, TCodecContextFree>;

// Sets AErrMsg (when given) and passes ACode on.
int Fail(std::string *AErrMsg, int ACode, const std::string &AWhat) {
  // AErrMsg may be null; then only the code travels back. Callers write "return Fail(...)" so the
  // first error code reaches Run or ReadMediaSummary unchanged.
  if (AErrMsg)
    *AErrMsg = AWhat + ": " + AVErrorText(ACode);
  return ACode;
}

// ---- Pictures ----

constexpr int NumberBits = 16;

// Whether every component of AFormat is an 8-bit value that the drawing routine can
// place (planar or packed YUV, gray, packed RGB).
bool CanDraw(const AVPixFmtDescriptor *ADesc) {
  // DrawFrame writes one plain byte per component per pixel, so palette, bitstream, hardware,
  // float, Bayer and XYZ layouts are refused outright.
  if (!ADesc || (ADesc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
                                 AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_XYZ)))
    return false;
  // A depth other than 8 (for example a 10-bit format) or a nonzero shift means the component is
  // not one whole byte at its offset, so the format is refused.
  for (int c = 0; c < ADesc->nb_components; c++)
    if (ADesc->comp[c].depth != 8 || ADesc->comp[c].shift != 0)
      return false;
  // A descriptor with no components is refused as well.
  return ADesc->nb_components >= 1;
}

// Luma and colour of the picture at (x, y) of frame AN: two bands of the number at the
// top (bits, then their complement), a sliding ramp with a bar moving right beneath.
struct TPixel {
  // Limited-range 8-bit YUV. Chroma 128 is neutral, which the number bands always use.
  int y, u, v;
};

// Example: AW=320 and AH=240 give band=15. Rows 0..14 hold the bits and rows 15..29 their
// complement. Column 25 falls in cell 25*16/320=1, which shows bit 14 of AN.
TPixel PatternPixel(int AX, int AY, int AW, int AH, int AN) {
  // Bands are at least two rows high so tiny pictures still carry them. ClipFrameNumber derives
  // band by the same formula and must stay in step with it.
  int band = std::max(2, AH / 16);
  if (AY < 2 * band) {
    // The width is split into NumberBits cells, most significant bit on the left. Only the low 16
    // bits of AN show, so frames 65536 apart draw the same number.
    int bit = (uint32_t(AN) >> (NumberBits - 1 - AX * NumberBits / AW)) & 1;
    // The lower band inverts each bit. The reader uses this to reject a picture where both bands
    // read the same.
    if (AY >= band)
      bit ^= 1;
    // Bit 1 draws luma 235 and bit 0 draws 16. The reader's 128 threshold splits these two levels.
    return {bit ? 235 : 16, 128, 128};
  }
  // The bar moves 4 pixels per frame and wraps. Example: AW=320 and AN=90 put it at x 40..71,
  // since it is AW/10=32 wide.
  int bar = (AN * 4) % AW;
  if (AX >= bar && AX < bar + AW / 10)
    return {200, 128, 128};
  // Luma runs over 40..167 and drifts by 3 per frame. Chroma stays within 16 of 128, moving with x
  // for u and with y for v, so frames differ everywhere.
  return {40 + ((AX + AY + 3 * AN) & 127), 128 + ((AX / 4 + AN) & 31) - 16, 128 - ((AY / 4 + AN) & 31) + 16};
}

// The RGB mix in DrawFrame adds chroma offsets to luma, so results are clamped into a byte.
uint8_t Clip8(int AValue) { return uint8_t(std::clamp(AValue, 0, 255)); }

// Draws frame AN into AFrame (a drawable 8-bit format, see CanDraw).
void DrawFrame(AVFrame *AFrame, int AN) {
  // The descriptor is not checked for null. The frame's format must already have passed CanDraw,
  // which AddVideo enforces before the encoder opens.
  const AVPixFmtDescriptor *desc = ff::av_pix_fmt_desc_get(AVPixelFormat(AFrame->format));
  bool rgb = desc->flags & AV_PIX_FMT_FLAG_RGB;
  for (int c = 0; c < desc->nb_components; c++) {
    const AVComponentDescriptor &comp = desc->comp[c];
    // Only YUV components 1 and 2 are subsampled. In RGB formats the descriptor lists the
    // components as red, green, blue at full size.
    bool chroma = !rgb && (c == 1 || c == 2);
    int sw = chroma ? desc->log2_chroma_w : 0, sh = chroma ? desc->log2_chroma_h : 0;
    // Rounding up keeps the last chroma column of odd sizes. Example: width 321 with
    // log2_chroma_w=1 gives 161 chroma samples.
    int w = AV_CEIL_RSHIFT(AFrame->width, sw), h = AV_CEIL_RSHIFT(AFrame->height, sh);
    for (int y = 0; y < h; y++) {
      // comp.offset and comp.step place packed components, so one loop serves planar and
      // interleaved layouts alike.
      uint8_t *row = AFrame->data[comp.plane] + ptrdiff_t(y) * AFrame->linesize[comp.plane] + comp.offset;
      for (int x = 0; x < w; x++) {
        // Each chroma sample takes the pattern value of the top-left luma pixel it covers.
        TPixel p = PatternPixel(x << sw, y << sh, AFrame->width, AFrame->height, AN);
        int value;
        // Component 3 of a four-component format is alpha, and so is the second component of a
        // gray-plus-alpha format. Both are drawn opaque.
        if (c == 3 || (c == 1 && desc->nb_components == 2))
          value = 255; // alpha
        else if (!rgb)
          value = c == 0 ? p.y : c == 1 ? p.u : p.v;
        else
          value = c == 0 ? p.y + (p.v - 128) : c == 1 ? p.y : p.y + (p.u - 128);
        row[ptrdiff_t(x) * comp.step] = Clip8(value);
      }
    }
  }
}

// ---- Audio ----

bool CanWriteSamples(AVSampleFormat AFormat) {
  // Planar formats are mapped to their packed form first, so s16p and fltp count as writable. Any
  // other sample format is refused.
  switch (ff::av_get_packed_sample_fmt(AFormat)) {
  case AV_SAMPLE_FMT_U8:
  case AV_SAMPLE_FMT_S16:
  case AV_SAMPLE_FMT_S32:
  case AV_SAMPLE_FMT_FLT:
  case AV_SAMPLE_FMT_DBL:
    return true;
  default:
    return false;
  }
}

// A tone of 440 Hz times (channel + 1) at a third of full scale, from sample AFirst on.
void FillSamples(AVFrame *AFrame, int64_t AFirst) {
  // Example: at 48000 Hz, channel 1 gets 880 Hz. The phase uses the absolute sample index AFirst +
  // i, so the tone runs on without a jump across frames.
  auto format = AVSampleFormat(AFrame->format);
  bool planar = ff::av_sample_fmt_is_planar(format);
  int channels = AFrame->ch_layout.nb_channels;
  for (int c = 0; c < channels; c++)
    for (int i = 0; i < AFrame->nb_samples; i++) {
      double s = 0.3 * std::sin(2 * std::numbers::pi * 440.0 * (c + 1) * double(AFirst + i) / AFrame->sample_rate);
      // Planar audio keeps one plane per channel indexed by sample. Packed audio interleaves
      // channels in plane 0 at i*channels + c.
      int plane = planar ? c : 0;
      size_t idx = planar ? size_t(i) : size_t(i) * channels + c;
      uint8_t *d = AFrame->data[plane];
      switch (ff::av_get_packed_sample_fmt(format)) {
      case AV_SAMPLE_FMT_U8:
        // Unsigned 8-bit is offset by 128, so this tone spans about 90..166.
        d[idx] = uint8_t(lrint(s * 127) + 128);
        break;
      case AV_SAMPLE_FMT_S16:
        reinterpret_cast<int16_t *>(d)[idx] = int16_t(lrint(s * 32767));
        break;
      case AV_SAMPLE_FMT_S32:
        reinterpret_cast<int32_t *>(d)[idx] = int32_t(llrint(s * 2147483647.0));
        break;
      case AV_SAMPLE_FMT_FLT:
        reinterpret_cast<float *>(d)[idx] = float(s);
        break;
      // Because CanWriteSamples limits the formats, only double samples reach this branch.
      default:
        reinterpret_cast<double *>(d)[idx] = s;
        break;
      }
    }
}

// ---- Subtitles ----

// The script header that text subtitle encoders read their styles from.
const char AssHeader[] = "[Script Info]\r\n"
                         "ScriptType: v4.00+\r\n"
                         "PlayResX: 384\r\n"
                         "PlayResY: 288\r\n"
                         "ScaledBorderAndShadow: yes\r\n"
                         "\r\n"
                         "[V4+ Styles]\r\n"
                         "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
                         "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
                         "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\r\n"
                         "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\r\n"
                         "\r\n"
                         "[Events]\r\n"
                         "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n";

// ---- The writer ----

// One clip being written: the output context, an encoder per encoded stream, and the
// packets of one pass (in their encoder's time base, AVPacket::time_base).
class TClipWriter {
public:
  // FSpec is held by reference, so the spec must outlive the writer. AErrMsg may be null.
  TClipWriter(const std::string &APath, const TClipSpec &ASpec, std::string *AErrMsg)
      : FPath(APath), FSpec(ASpec), FErrMsg(AErrMsg) {}

  // Each stage runs only when the one before succeeded. The first negative code is returned, and
  // MakeMediaClip then calls Discard.
  int Run() {
    int ret = Open();
    if (ret >= 0)
      ret = Encode();
    if (ret >= 0)
      ret = Write();
    return ret;
  }

  // Removes a file left by a failed clip.
  void Discard() {
    // pb is closed before the file is removed. FCreated is set only once avio_open succeeded, so a
    // file this writer never opened is left in place.
    if (FOut && FOut->pb)
      ff::avio_closep(&FOut->pb);
    if (FCreated)
      std::filesystem::remove(FPath);
  }

private:
  // Entries follow stream creation order: video, audio, subtitles, then data. Encode walks them in
  // that order. A null enc marks a data stream whose packets MakeDataPackets builds.
  struct TEncoded {
    int stream;
    TCodecContextPtr enc; // none for streams written without an encoder
  };

  // The spec of the video stream with index AStream (video streams come first).
  const TClipVideo &AVideo(int AStream) const { return FSpec.video[size_t(AStream)]; }

  // Picks the muxer, creates every stream with its encoder, then opens the file and writes the
  // header. Stream time bases are final only after that header.
  int Open() {
    const AVOutputFormat *fmt = nullptr;
    // A format is tried first as a muxer short name, then as a file extension. For example, "mkv"
    // finds no muxer by that name but "clip.mkv" matches by extension.
    if (!FSpec.format.empty()) {
      fmt = ff::av_guess_format(FSpec.format.c_str(), nullptr, nullptr);
      if (!fmt)
        fmt = ff::av_guess_format(nullptr, ("clip." + FSpec.format).c_str(), nullptr);
    } else
      fmt = ff::av_guess_format(nullptr, FPath.c_str(), nullptr);
    if (!fmt)
      return Fail(FErrMsg, AVERROR_MUXER_NOT_FOUND,
                  "No muxer for '" + (FSpec.format.empty() ? FPath : FSpec.format) + "'");
    AVFormatContext *oc = nullptr;
    // fmt is passed explicitly, so the path here only becomes the context's url.
    int ret = ff::avformat_alloc_output_context2(&oc, fmt, nullptr, FPath.c_str());
    if (ret < 0)
      return Fail(FErrMsg, ret, "Could not create the output context");
    FOut.reset(oc);

    // Streams are created in this order, so indexes start with video. AVideo depends on that.
    // Audio, subtitles, data and attachments follow.
    for (const TClipVideo &v : FSpec.video)
      if ((ret = AddVideo(v)) < 0)
        return ret;
    for (const TClipAudio &a : FSpec.audio)
      if ((ret = AddAudio(a)) < 0)
        return ret;
    for (const TClipSubtitle &s : FSpec.subtitles)
      if ((ret = AddSubtitle(s)) < 0)
        return ret;
    for (const TClipData &d : FSpec.data)
      if ((ret = AddData(d)) < 0)
        return ret;
    for (const TClipAttachment &a : FSpec.attachments)
      if ((ret = AddAttachment(a)) < 0)
        return ret;
    if ((ret = AddChapters()) < 0)
      return ret;
    // Container-level tags. Passing 0 as the flag means a repeated key keeps the last value.
    for (const auto &[k, v] : FSpec.metadata)
      ff::av_dict_set(&FOut->metadata, k.c_str(), v.c_str(), 0);

    // Muxers with AVFMT_NOFILE do their own I/O, so they get no pb and FCreated stays false.
    if (!(fmt->flags & AVFMT_NOFILE)) {
      if ((ret = ff::avio_open(&FOut->pb, FPath.c_str(), AVIO_FLAG_WRITE)) < 0)
        return Fail(FErrMsg, ret, "Could not open '" + FPath + "'");
      FCreated = true;
    }
    TAVDict opts;
    for (const auto &[k, v] : FSpec.format_options)
      ff::av_dict_set(opts.addr(), k.c_str(), v.c_str(), 0);
    // avformat_write_header removes the options it used from opts. Anything left is unknown and
    // fails the clip, so a misspelled muxer option is not silently ignored.
    if ((ret = ff::avformat_write_header(FOut.get(), opts.addr())) < 0)
      return Fail(FErrMsg, ret, std::string("Could not write the ") + fmt->name + " header");
    if (const AVDictionaryEntry *e = ff::av_dict_iterate(opts.get(), nullptr))
      return Fail(FErrMsg, AVERROR_OPTION_NOT_FOUND, std::string("Muxer option '") + e->key + "' not found");
    return 0;
  }

  // Language is set before the other tags, so a "language" key in ATags.metadata overrides it.
  AVStream *NewStream(const TClipStreamTags &ATags) {
    AVStream *st = ff::avformat_new_stream(FOut.get(), nullptr);
    if (!st)
      return nullptr;
    st->disposition = ATags.disposition;
    if (!ATags.language.empty())
      ff::av_dict_set(&st->metadata, "language", ATags.language.c_str(), 0);
    for (const auto &[k, v] : ATags.metadata)
      ff::av_dict_set(&st->metadata, k.c_str(), v.c_str(), 0);
    return st;
  }

  // Uses the named encoder, or else the muxer's default codec for AType as guessed from the format
  // and path. The type check rejects, for example, an audio encoder named for a video stream.
  int FindEncoder(const std::string &AName, AVMediaType AType, const AVCodec *&ACodec) {
    if (!AName.empty()) {
      ACodec = ff::avcodec_find_encoder_by_name(AName.c_str());
      if (!ACodec)
        return Fail(FErrMsg, AVERROR_ENCODER_NOT_FOUND, "Encoder '" + AName + "' not found");
    } else {
      AVCodecID id = ff::av_guess_codec(FOut->oformat, nullptr, FPath.c_str(), nullptr, AType);
      ACodec = id == AV_CODEC_ID_NONE ? nullptr : ff::avcodec_find_encoder(id);
      if (!ACodec)
        return Fail(FErrMsg, AVERROR_ENCODER_NOT_FOUND,
                    std::string("The ") + FOut->oformat->name + " muxer has no default " +
                        ff::av_get_media_type_string(AType) + " encoder");
    }
    if (ACodec->type != AType)
      return Fail(FErrMsg, AVERROR(EINVAL),
                  std::string("Encoder '") + ACodec->name + "' is not a " + ff::av_get_media_type_string(AType) +
                      " encoder");
    return 0;
  }

  // Opens AEnc with AOptions and gives its parameters to stream AStream.
  int OpenEncoder(TCodecContextPtr AEnc, const TTagMap &AOptions, AVStream *AStream) {
    // The global-header flag must be set before avcodec_open2. Only then does the encoder put its
    // headers into extradata, which is copied to the stream below.
    if (FOut->oformat->flags & AVFMT_GLOBALHEADER)
      AEnc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    TAVDict opts;
    for (const auto &[k, v] : AOptions)
      ff::av_dict_set(opts.addr(), k.c_str(), v.c_str(), 0);
    std::string name = AEnc->codec->name;
    int ret = ff::avcodec_open2(AEnc.get(), AEnc->codec, opts.addr());
    if (ret < 0)
      return Fail(FErrMsg, ret, "Could not open encoder '" + name + "'");
    // As in Open, any option the encoder did not consume is an error.
    if (const AVDictionaryEntry *e = ff::av_dict_iterate(opts.get(), nullptr))
      return Fail(FErrMsg, AVERROR_OPTION_NOT_FOUND, std::string("Option '") + e->key + "' not found for encoder '" + name + "'");
    if ((ret = ff::avcodec_parameters_from_context(AStream->codecpar, AEnc.get())) < 0)
      return Fail(FErrMsg, ret, "Could not copy the parameters of encoder '" + name + "'");
    // This is only a starting value: avformat_write_header, called after every encoder is open,
    // may change it. Write rescales to whatever the stream ends with.
    AStream->time_base = AEnc->time_base;
    // The encoder moves into FEncoded only on success. On any earlier return, AEnc frees it when
    // the call ends.
    FEncoded.push_back({AStream->index, std::move(AEnc)});
    return 0;
  }

  int AddVideo(const TClipVideo &AV) {
    const AVCodec *codec;
    int ret = FindEncoder(AV.codec, AVMEDIA_TYPE_VIDEO, codec);
    if (ret < 0)
      return ret;
    TCodecContextPtr enc(ff::avcodec_alloc_context3(codec));
    AVStream *st = NewStream(AV.tags);
    // Any failure from here aborts the clip, so a stream left half set up is never written.
    if (!enc || !st)
      return Fail(FErrMsg, AVERROR(ENOMEM), "Could not add a video stream");
    if (AV.width <= 0 || AV.height <= 0 || AV.frame_rate.num <= 0 || AV.frame_rate.den <= 0)
      return Fail(FErrMsg, AVERROR(EINVAL), "Invalid video size or frame rate");
    AVPixelFormat pixFmt = AV_PIX_FMT_NONE;
    // An unknown name gives AV_PIX_FMT_NONE, whose descriptor is null, so CanDraw also rejects
    // misspelled formats.
    if (!AV.pix_fmt.empty()) {
      pixFmt = ff::av_get_pix_fmt(AV.pix_fmt.c_str());
      if (!CanDraw(ff::av_pix_fmt_desc_get(pixFmt)))
        return Fail(FErrMsg, AVERROR(EINVAL), "Pixel format '" + AV.pix_fmt + "' cannot be drawn");
    } else {
      const void *list = nullptr;
      int n = 0;
      // The first drawable entry in the encoder's own order wins. A null list means the encoder
      // states no limit, so yuv420p is used. A list with no drawable entry fails.
      ff::avcodec_get_supported_config(enc.get(), codec, AV_CODEC_CONFIG_PIX_FORMAT, 0, &list, &n);
      for (int i = 0; i < n && pixFmt == AV_PIX_FMT_NONE; i++) {
        AVPixelFormat f = static_cast<const AVPixelFormat *>(list)[i];
        if (CanDraw(ff::av_pix_fmt_desc_get(f)))
          pixFmt = f;
      }
      if (pixFmt == AV_PIX_FMT_NONE) {
        if (list)
          return Fail(FErrMsg, AVERROR(EINVAL), std::string("Encoder '") + codec->name + "' takes no drawable pixel format");
        pixFmt = AV_PIX_FMT_YUV420P;
      }
    }
    enc->width = AV.width;
    enc->height = AV.height;
    enc->pix_fmt = pixFmt;
    enc->framerate = AV.frame_rate;
    // The time base is one frame. Example: 25/1 gives 1/25, so a frame's pts is its index. Drain's
    // default duration of 1 relies on this.
    enc->time_base = av_inv_q(AV.frame_rate);
    // gop is always copied. B-frames and bit rate are set only when given, otherwise the encoder's
    // defaults stay.
    enc->gop_size = AV.gop;
    enc->sample_aspect_ratio = {1, 1};
    if (AV.max_b_frames >= 0)
      enc->max_b_frames = AV.max_b_frames;
    if (AV.bit_rate > 0)
      enc->bit_rate = AV.bit_rate;
    TTagMap options = AV.options;
    // emplace does not replace a preset the spec already sets, so this only fills in a default.
    if (std::string(codec->name) == "libx264")
      options.emplace("preset", "ultrafast");
    st->avg_frame_rate = AV.frame_rate;
    st->sample_aspect_ratio = enc->sample_aspect_ratio;
    return OpenEncoder(std::move(enc), options, st);
  }

  int AddAudio(const TClipAudio &AA) {
    const AVCodec *codec;
    int ret = FindEncoder(AA.codec, AVMEDIA_TYPE_AUDIO, codec);
    if (ret < 0)
      return ret;
    TCodecContextPtr enc(ff::avcodec_alloc_context3(codec));
    AVStream *st = NewStream(AA.tags);
    if (!enc || !st)
      return Fail(FErrMsg, AVERROR(ENOMEM), "Could not add an audio stream");
    if (AA.sample_rate <= 0 || AA.channels <= 0)
      return Fail(FErrMsg, AVERROR(EINVAL), "Invalid sample rate or channel count");
    const void *list = nullptr;
    int n = 0;
    ff::avcodec_get_supported_config(enc.get(), codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &list, &n);
    // No list means any format is taken, so planar float is used. Otherwise the first writable
    // format in the encoder's order is used.
    AVSampleFormat sampleFmt = list ? AV_SAMPLE_FMT_NONE : AV_SAMPLE_FMT_FLTP;
    for (int i = 0; i < n && sampleFmt == AV_SAMPLE_FMT_NONE; i++) {
      AVSampleFormat f = static_cast<const AVSampleFormat *>(list)[i];
      if (CanWriteSamples(f))
        sampleFmt = f;
    }
    if (sampleFmt == AV_SAMPLE_FMT_NONE)
      return Fail(FErrMsg, AVERROR(EINVAL), std::string("Encoder '") + codec->name + "' takes no writable sample format");
    enc->sample_fmt = sampleFmt;
    enc->sample_rate = AA.sample_rate;
    // The default layout for the count is used, for example stereo for 2 channels.
    ff::av_channel_layout_default(&enc->ch_layout, AA.channels);
    // Timestamps count samples, matching the pts that EncodeAudio gives each frame.
    enc->time_base = {1, AA.sample_rate};
    if (AA.bit_rate > 0)
      enc->bit_rate = AA.bit_rate;
    return OpenEncoder(std::move(enc), AA.options, st);
  }

  int AddSubtitle(const TClipSubtitle &AS) {
    const AVCodec *codec;
    int ret = FindEncoder(AS.codec, AVMEDIA_TYPE_SUBTITLE, codec);
    if (ret < 0)
      return ret;
    TCodecContextPtr enc(ff::avcodec_alloc_context3(codec));
    AVStream *st = NewStream(AS.tags);
    if (!enc || !st)
      return Fail(FErrMsg, AVERROR(ENOMEM), "Could not add a subtitle stream");
    // Milliseconds, the unit EncodeSubtitles uses for packet pts and duration.
    enc->time_base = {1, 1000};
    // The copy includes the terminating zero, but subtitle_header_size below excludes it.
    enc->subtitle_header = static_cast<uint8_t *>(ff::av_memdup(AssHeader, sizeof(AssHeader)));
    if (!enc->subtitle_header)
      return Fail(FErrMsg, AVERROR(ENOMEM), "Could not add a subtitle stream");
    enc->subtitle_header_size = int(sizeof(AssHeader) - 1);
    return OpenEncoder(std::move(enc), {}, st);
  }

  // A stream with no encoder, found by codec descriptor name, that must be a data codec. Its
  // packets are built by MakeDataPackets in the 1/1000 base set here.
  int AddData(const TClipData &AD) {
    const AVCodecDescriptor *desc = ff::avcodec_descriptor_get_by_name(AD.codec.c_str());
    if (!desc || desc->type != AVMEDIA_TYPE_DATA)
      return Fail(FErrMsg, AVERROR(EINVAL), "'" + AD.codec + "' is not a data codec");
    AVStream *st = NewStream(AD.tags);
    if (!st)
      return Fail(FErrMsg, AVERROR(ENOMEM), "Could not add a data stream");
    st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
    st->codecpar->codec_id = desc->id;
    st->time_base = {1, 1000};
    FEncoded.push_back({st->index, nullptr});
    return 0;
  }

  // Attachments stay out of FEncoded, so they get no packets. Their bytes travel in extradata, and
  // av_mallocz leaves the padding after them zeroed.
  int AddAttachment(const TClipAttachment &AA) {
    AVStream *st = NewStream({});
    if (!st)
      return Fail(FErrMsg, AVERROR(ENOMEM), "Could not add an attachment stream");
    AVCodecParameters *par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    par->extradata = static_cast<uint8_t *>(ff::av_mallocz(AA.data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
      return Fail(FErrMsg, AVERROR(ENOMEM), "Could not add an attachment stream");
    memcpy(par->extradata, AA.data.data(), AA.data.size());
    par->extradata_size = int(AA.data.size());
    ff::av_dict_set(&st->metadata, "filename", AA.filename.c_str(), 0);
    ff::av_dict_set(&st->metadata, "mimetype", AA.mimetype.c_str(), 0);
    return 0;
  }

  // Chapter ids run from 1 and times are in milliseconds, straight from the spec.
  int AddChapters() {
    for (size_t i = 0; i < FSpec.chapters.size(); i++) {
      const TClipChapter &c = FSpec.chapters[i];
      TAVMem<AVChapter> ch(static_cast<AVChapter *>(ff::av_mallocz(sizeof(AVChapter))));
      if (!ch)
        return Fail(FErrMsg, AVERROR(ENOMEM), "Could not add a chapter");
      ch->id = int64_t(i) + 1;
      ch->time_base = {1, 1000};
      ch->start = c.start_ms;
      ch->end = c.end_ms;
      if (!c.title.empty())
        ff::av_dict_set(&ch->metadata, "title", c.title.c_str(), 0);
      // av_dynarray_add_nofree counts with an int, so the count is copied out and written back
      // only after success.
      int n = int(FOut->nb_chapters);
      // On failure the title dictionary is freed here and ch's own deleter frees the struct. On
      // success the context owns the chapter, hence the release.
      if (ff::av_dynarray_add_nofree(&FOut->chapters, &n, ch.get()) < 0) {
        ff::av_dict_free(&ch->metadata);
        return Fail(FErrMsg, AVERROR(ENOMEM), "Could not add a chapter");
      }
      ch.release(); // the context frees its chapters
      FOut->nb_chapters = unsigned(n);
    }
    return 0;
  }

  // Takes the packets that AEnc has ready into FPackets.
  int Drain(AVCodecContext *AEnc, int AStream) {
    for (;;) {
      TAVPacketPtr pkt(ff::av_packet_alloc());
      if (!pkt)
        return AVERROR(ENOMEM);
      int ret = ff::avcodec_receive_packet(AEnc, pkt.get());
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
        return 0;
      if (ret < 0)
        return Fail(FErrMsg, ret, std::string("Encoder '") + AEnc->codec->name + "' failed");
      pkt->stream_index = AStream;
      // The packet carries its unit, so the sort in Encode and the rescale in Write know how to
      // read its timestamps.
      pkt->time_base = AEnc->time_base;
      if (AEnc->codec_type == AVMEDIA_TYPE_VIDEO && !pkt->duration)
        pkt->duration = 1; // one frame: the encoder's time base is the frame interval
      FPackets.push_back(std::move(pkt));
    }
  }

  // A null AFrame puts the encoder into flush mode, and Drain then collects its remaining packets.
  int Send(AVCodecContext *AEnc, int AStream, const AVFrame *AFrame) {
    int ret = ff::avcodec_send_frame(AEnc, AFrame);
    if (ret < 0)
      return Fail(FErrMsg, ret, std::string("Encoder '") + AEnc->codec->name + "' failed");
    return Drain(AEnc, AStream);
  }

  // One picture buffer is reused for every frame. av_frame_make_writable copies it first if the
  // encoder still holds a reference to the last one.
  int EncodeVideo(AVCodecContext *AEnc, int AStream) {
    TAVFramePtr frame(ff::av_frame_alloc());
    if (!frame)
      return AVERROR(ENOMEM);
    frame->format = AEnc->pix_fmt;
    frame->width = AEnc->width;
    frame->height = AEnc->height;
    int ret = ff::av_frame_get_buffer(frame.get(), 0);
    if (ret < 0)
      return Fail(FErrMsg, ret, "Could not allocate a picture");
    // Example: a 2.0 s clip at 30000/1001 gives llround(59.94)=60 frames.
    int64_t frames = llround(FSpec.duration * av_q2d(AEnc->framerate));
    const int skip = AVideo(AStream).skip_every;
    for (int64_t i = 0; i < frames; i++) {
      // skip_every leaves holes in the timestamps. With 4, frames 2, 6, 10… are dropped. With 2,
      // every odd frame is dropped. The pts stay the frame index, so the gaps show in the file.
      if (skip > 1 && i % skip == skip / 2)
        continue;
      if ((ret = ff::av_frame_make_writable(frame.get())) < 0)
        return Fail(FErrMsg, ret, "Could not allocate a picture");
      // The frame index is drawn into the picture, so a reader can tell which frame it decoded.
      DrawFrame(frame.get(), int(i));
      frame->pts = i;
      frame->duration = 1;
      if ((ret = Send(AEnc, AStream, frame.get())) < 0)
        return ret;
    }
    return Send(AEnc, AStream, nullptr);
  }

  int EncodeAudio(AVCodecContext *AEnc, int AStream) {
    // Encoders without a fixed frame size get 1024-sample frames. Others get their own frame_size,
    // and only the last frame may be shorter.
    bool variable = !AEnc->frame_size || (AEnc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
    int frameSize = variable ? 1024 : AEnc->frame_size;
    int64_t total = llround(FSpec.duration * AEnc->sample_rate);
    // Example: 1 s at 48000 Hz with frame_size 1024 gives 46 full frames and a last one of 896
    // samples.
    for (int64_t pos = 0; pos < total; pos += frameSize) {
      TAVFramePtr frame(ff::av_frame_alloc());
      if (!frame)
        return AVERROR(ENOMEM);
      frame->format = AEnc->sample_fmt;
      frame->sample_rate = AEnc->sample_rate;
      frame->nb_samples = int(std::min<int64_t>(frameSize, total - pos));
      // The layout must be set before av_frame_get_buffer, which sizes the buffer by channel
      // count.
      int ret = ff::av_channel_layout_copy(&frame->ch_layout, &AEnc->ch_layout);
      if (ret >= 0)
        ret = ff::av_frame_get_buffer(frame.get(), 0);
      if (ret < 0)
        return Fail(FErrMsg, ret, "Could not allocate audio samples");
      FillSamples(frame.get(), pos);
      frame->pts = pos;
      if ((ret = Send(AEnc, AStream, frame.get())) < 0)
        return ret;
    }
    return Send(AEnc, AStream, nullptr);
  }

  int EncodeSubtitles(AVCodecContext *AEnc, int AStream) {
    // One cue per started second. Example: 2.5 s gives cues 1 to 3, each shown for 900 ms from its
    // second.
    int cues = int(std::ceil(FSpec.duration));
    for (int n = 0; n < cues; n++) {
      std::string line = "0,0,Default,,0,0,0,,Cue " + std::to_string(n + 1);
      AVSubtitleRect rect{};
      rect.type = SUBTITLE_ASS;
      // rect.ass points into line, which lives until this iteration's encode call has returned.
      rect.ass = line.data();
      AVSubtitleRect *rects[] = {&rect};
      AVSubtitle sub{};
      sub.num_rects = 1;
      sub.rects = rects;
      sub.end_display_time = 900;
      // AVSubtitle.pts is in AV_TIME_BASE units, while the packet below is stamped in the
      // encoder's 1/1000 base.
      sub.pts = int64_t(n) * AV_TIME_BASE;
      TAVPacketPtr pkt(ff::av_packet_alloc());
      // The fixed 1024-byte buffer is filled by the encoder, which returns the number of bytes
      // written. The packet is then shrunk to that size.
      int ret = pkt ? ff::av_new_packet(pkt.get(), 1024) : AVERROR(ENOMEM);
      if (ret < 0)
        return Fail(FErrMsg, ret, "Could not allocate a subtitle packet");
      ret = ff::avcodec_encode_subtitle(AEnc, pkt->data, pkt->size, &sub);
      if (ret < 0)
        return Fail(FErrMsg, ret, std::string("Encoder '") + AEnc->codec->name + "' failed");
      ff::av_shrink_packet(pkt.get(), ret);
      pkt->pts = pkt->dts = int64_t(n) * 1000;
      pkt->duration = 900;
      pkt->flags |= AV_PKT_FLAG_KEY;
      pkt->stream_index = AStream;
      pkt->time_base = AEnc->time_base;
      FPackets.push_back(std::move(pkt));
    }
    return 0;
  }

  // KLV triplets: a 16-byte key, a short-form length and the packet's number.
  int MakeDataPackets(int AStream) {
    static const uint8_t key[16] = {0x06, 0x0e, 0x2b, 0x34, 0x02, 0x0b, 0x01, 0x01,
                                    0x0e, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00};
    int64_t count = llround(FSpec.duration * 5);
    for (int64_t n = 0; n < count; n++) {
      TAVPacketPtr pkt(ff::av_packet_alloc());
      int ret = pkt ? ff::av_new_packet(pkt.get(), 16 + 1 + 8) : AVERROR(ENOMEM);
      if (ret < 0)
        return Fail(FErrMsg, ret, "Could not allocate a data packet");
      memcpy(pkt->data, key, 16);
      pkt->data[16] = 8;
      for (int b = 0; b < 8; b++)
        pkt->data[17 + b] = uint8_t(uint64_t(n) >> (56 - 8 * b));
      pkt->pts = pkt->dts = n * 200;
      pkt->duration = 200;
      pkt->flags |= AV_PKT_FLAG_KEY;
      pkt->stream_index = AStream;
      pkt->time_base = {1, 1000};
      FPackets.push_back(std::move(pkt));
    }
    return 0;
  }

  // Encodes each stream fully in turn into FPackets, then orders all packets by dts across
  // streams.
  int Encode() {
    if (FSpec.duration <= 0 || FSpec.repeat < 1)
      return Fail(FErrMsg, AVERROR(EINVAL), "Invalid clip duration or repeat count");
    for (TEncoded &e : FEncoded) {
      AVCodecContext *enc = e.enc.get();
      // A null encoder marks a data stream. Any encoded stream that is neither video nor audio is
      // taken as subtitles, the only other type AddSubtitle opens.
      int ret = !enc                                        ? MakeDataPackets(e.stream)
                : enc->codec_type == AVMEDIA_TYPE_VIDEO    ? EncodeVideo(enc, e.stream)
                : enc->codec_type == AVMEDIA_TYPE_AUDIO    ? EncodeAudio(enc, e.stream)
                                                           : EncodeSubtitles(enc, e.stream);
      if (ret < 0)
        return ret;
    }
    // Decoding order across streams, so that the muxer's interleaving queue stays short.
    std::stable_sort(FPackets.begin(), FPackets.end(), [](const TAVPacketPtr &A, const TAVPacketPtr &B) {
      // av_compare_ts compares across time bases. Example: audio dts 1024 at 1/48000 (21 ms) sorts
      // before video dts 1 at 1/25 (40 ms). The stable sort keeps equal times in stream order.
      return ff::av_compare_ts(A->dts, A->time_base, B->dts, B->time_base) < 0;
    });
    return 0;
  }

  // Writes FPackets FSpec.repeat times, then the trailer, then closes the file.
  int Write() {
    // Each pass moves a stream on by the span of its own packets.
    std::vector<int64_t> span(FOut->nb_streams, 0), start(FOut->nb_streams, INT64_MAX);
    for (const TAVPacketPtr &p : FPackets) {
      // Each stream's span runs from its earliest pts to its latest pts + duration, in its own
      // packet time base. Example: 50 frames of duration 1 give a span of 50, so pass 1 starts at
      // pts 50.
      start[p->stream_index] = std::min(start[p->stream_index], p->pts);
      span[p->stream_index] = std::max(span[p->stream_index], p->pts + p->duration);
    }
    for (size_t i = 0; i < span.size(); i++)
      span[i] = start[i] == INT64_MAX ? 0 : span[i] - start[i];
    TAVPacketPtr pkt(ff::av_packet_alloc());
    if (!pkt)
      return Fail(FErrMsg, AVERROR(ENOMEM), "Could not allocate a packet");
    for (int pass = 0; pass < FSpec.repeat; pass++)
      for (const TAVPacketPtr &p : FPackets) {
        // The reference goes into one reused packet, so the kept packet in FPackets is never
        // changed. av_interleaved_write_frame takes the reference and leaves pkt blank for the
        // next turn.
        int ret = ff::av_packet_ref(pkt.get(), p.get());
        if (ret < 0)
          return Fail(FErrMsg, ret, "Could not reference a packet");
        // The shift is in the packet's own time base, applied before the rescale.
        int64_t shift = pass * span[p->stream_index];
        pkt->pts += shift;
        pkt->dts += shift;
        // This rescales to the stream's time base as the muxer left it after the header, which may
        // differ from the encoder's.
        ff::av_packet_rescale_ts(pkt.get(), p->time_base, FOut->streams[p->stream_index]->time_base);
        if ((ret = ff::av_interleaved_write_frame(FOut.get(), pkt.get())) < 0)
          return Fail(FErrMsg, ret, "Could not write a packet to '" + FPath + "'");
      }
    int ret = ff::av_write_trailer(FOut.get());
    if (ret < 0)
      return Fail(FErrMsg, ret, "Could not write the trailer of '" + FPath + "'");
    // A failed close fails the clip. avio_closep leaves pb null, so the context's deleter does not
    // close it again.
    if (!(FOut->oformat->flags & AVFMT_NOFILE) && (ret = ff::avio_closep(&FOut->pb)) < 0)
      return Fail(FErrMsg, ret, "Could not close '" + FPath + "'");
    return 0;
  }

  std::string FPath;
  // A reference to the caller's spec, held for the writer's whole life.
  const TClipSpec &FSpec;
  std::string *FErrMsg;
  TOutputContextPtr FOut;
  bool FCreated = false;
  std::vector<TEncoded> FEncoded;
  // One pass of packets, written FSpec.repeat times by reference.
  std::vector<TAVPacketPtr> FPackets;
};

// ---- Reading ----

TTagMap TagsOf(const AVDictionary *ADict) {
  // Copies every entry. A key seen again replaces the earlier value.
  TTagMap tags;
  const AVDictionaryEntry *e = nullptr;
  while ((e = ff::av_dict_iterate(ADict, e)))
    tags[e->key] = e->value;
  return tags;
}

// Each tag becomes " key=value". An empty map gives "".
std::string TagsText(const TTagMap &ATags) {
  std::string s;
  for (const auto &[k, v] : ATags)
    s += " " + k + "=" + v;
  return s;
}

// Decodes one stream of a file being read into its summary: frame, sample and error
// counts, a summary of every picture and the text of every subtitle.
class TStreamDecoder {
public:
  // ADec stays empty for a stream without a decoder (or without a frame type).
  static int Open(const AVStream *AStream, TStreamSummary &ASummary, std::unique_ptr<TStreamDecoder> &ADec) {
    // Returns 0 with ADec left empty when the stream has no decoder or is not video, audio or
    // subtitles. That stream's decode counts are then left as they were.
    const AVCodecParameters *par = AStream->codecpar;
    const AVCodec *codec = ff::avcodec_find_decoder(par->codec_id);
    if (!codec || (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO &&
                   par->codec_type != AVMEDIA_TYPE_SUBTITLE))
      return 0;
    // The constructor is private, so the object is made here with new.
    auto dec = std::unique_ptr<TStreamDecoder>(new TStreamDecoder(ASummary));
    dec->FCtx.reset(ff::avcodec_alloc_context3(codec));
    dec->FFrame.reset(ff::av_frame_alloc());
    if (!dec->FCtx || !dec->FFrame)
      return AVERROR(ENOMEM);
    int ret = ff::avcodec_parameters_to_context(dec->FCtx.get(), par);
    if (ret < 0)
      return ret;
    // Tells the decoder the unit of the packet timestamps it receives.
    dec->FCtx->pkt_timebase = AStream->time_base;
    // One thread: the pictures are read on this thread, and a frame-threaded decoder
    // hands them over through synchronisation the thread sanitizer cannot see.
    TAVDict opts;
    // A dictionary option, so any value the decoder ignores is simply left in opts.
    ff::av_dict_set(opts.addr(), "threads", "1", 0);
    if ((ret = ff::avcodec_open2(dec->FCtx.get(), codec, opts.addr())) < 0)
      return ret;
    // Counts are zeroed only once the decoder has opened. Describe prints them when decoded_frames
    // is at least 0.
    ASummary.decoded_frames = ASummary.decoded_samples = ASummary.decode_errors = 0;
    ADec = std::move(dec);
    return 0;
  }

  // FSws is made lazily by AddPicture.
  ~TStreamDecoder() {
    if (FSws)
      ff::sws_freeContext(FSws);
  }

  // Decodes APacket (none: drains the decoder). Decoding errors are counted; only a
  // failure to hold the results is returned.
  int Decode(const AVPacket *APacket) {
    // Subtitles use the separate decode_subtitle2 call. Draining does nothing for them.
    if (FCtx->codec_type == AVMEDIA_TYPE_SUBTITLE)
      return APacket ? DecodeSubtitle(APacket) : 0;
    int ret = ff::avcodec_send_packet(FCtx.get(), APacket);
    // A refused packet is counted and skipped. When draining, an already-drained decoder's EOF is
    // not an error, and frames are still collected after a refusal.
    if (ret < 0 && ret != AVERROR_EOF) {
      FSummary.decode_errors++;
      if (APacket)
        return 0;
    }
    for (;;) {
      ret = ff::avcodec_receive_frame(FCtx.get(), FFrame.get());
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
        return 0;
      // With a packet, decoding continues past a bad frame. While draining it stops, so the loop
      // cannot spin on a decoder that only fails.
      if (ret < 0) {
        FSummary.decode_errors++;
        if (!APacket)
          return 0; // a draining decoder that fails has nothing more to give
        continue;
      }
      FSummary.decoded_frames++;
      if (FCtx->codec_type == AVMEDIA_TYPE_AUDIO)
        FSummary.decoded_samples += FFrame->nb_samples;
      else if ((ret = AddPicture(FFrame.get())) < 0)
        return ret;
      ff::av_frame_unref(FFrame.get());
    }
  }

private:
  explicit TStreamDecoder(TStreamSummary &ASummary) : FSummary(ASummary) {}

  // Records the best-effort timestamp, size, the number read back from the drawn bands (-1 if
  // unreadable) and the key flag. It then scales the picture to a gray thumbnail by area
  // averaging.
  int AddPicture(const AVFrame *AFrame) {
    TFrameSummary f{AFrame->best_effort_timestamp, AFrame->width, AFrame->height, ClipFrameNumber(AFrame),
                    (AFrame->flags & AV_FRAME_FLAG_KEY) != 0, {}};
    // sws_getCachedContext keeps the context while size and format match and rebuilds it when they
    // change mid-stream.
    FSws = ff::sws_getCachedContext(FSws, AFrame->width, AFrame->height, AVPixelFormat(AFrame->format),
                                    TFrameSummary::ThumbWidth, TFrameSummary::ThumbHeight, AV_PIX_FMT_GRAY8, SWS_AREA,
                                    nullptr, nullptr, nullptr);
    if (!FSws)
      return AVERROR(EINVAL);
    f.thumb.resize(size_t(TFrameSummary::ThumbWidth) * TFrameSummary::ThumbHeight);
    // The thumbnail is one gray plane with rows packed tightly, ThumbWidth bytes apart.
    uint8_t *dst[4] = {f.thumb.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {TFrameSummary::ThumbWidth, 0, 0, 0};
    ff::sws_scale(FSws, AFrame->data, AFrame->linesize, 0, AFrame->height, dst, dstStride);
    FSummary.frames.push_back(std::move(f));
    return 0;
  }

  // Each returned rect adds one text: its ASS form if set, else its plain text, else "". A packet
  // that yields nothing adds nothing.
  int DecodeSubtitle(const AVPacket *APacket) {
    AVSubtitle sub{};
    int got = 0;
    int ret = ff::avcodec_decode_subtitle2(FCtx.get(), &sub, &got, APacket);
    if (ret < 0) {
      FSummary.decode_errors++;
      return 0;
    }
    if (!got)
      return 0;
    FSummary.decoded_frames++;
    for (unsigned i = 0; i < sub.num_rects; i++) {
      const AVSubtitleRect *r = sub.rects[i];
      FSummary.texts.push_back(r->ass ? r->ass : r->text ? r->text : "");
    }
    ff::avsubtitle_free(&sub);
    return 0;
  }

  // Refers into ASummary.streams. ReadMediaSummary fills that vector completely before any decoder
  // opens, so it is not resized while decoders hold these references.
  TStreamSummary &FSummary;
  TCodecContextPtr FCtx;
  TAVFramePtr FFrame;
  SwsContext *FSws = nullptr;
};

} // namespace

// Gives one video and one audio stream with the given codecs. The size replaces TClipVideo's own
// only when both values are positive.
TClipSpec AVClipSpec(double ADuration, const std::string &AVideoCodec, const std::string &AAudioCodec, int AWidth,
                     int AHeight) {
  TClipSpec spec;
  spec.duration = ADuration;
  spec.video.emplace_back();
  spec.video[0].codec = AVideoCodec;
  if (AWidth > 0 && AHeight > 0) {
    spec.video[0].width = AWidth;
    spec.video[0].height = AHeight;
  }
  spec.audio.emplace_back();
  spec.audio[0].codec = AAudioCodec;
  return spec;
}

// Returns 0 or a negative AVERROR code. On failure the partly written file is removed.
int MakeMediaClip(const std::string &APath, const TClipSpec &ASpec, std::string *AErrMsg) {
  TClipWriter writer(APath, ASpec, AErrMsg);
  int ret = writer.Run();
  if (ret < 0)
    writer.Discard();
  return ret;
}

// Reads back the number PatternPixel draws from a luma plane. Returns -1 for a null plane, a width
// under 32 (two pixels per cell), fewer than four bands of rows, or any cell whose two bands
// agree.
int ClipFrameNumber(const uint8_t *APlane, int ALinesize, int AWidth, int AHeight, int APixelStride) {
  int band = std::max(2, AHeight / 16);
  if (!APlane || AWidth < NumberBits * 2 || AHeight < 4 * band)
    return -1;
  // Averages the middle half of a cell in both directions, away from edges that scaling or
  // compression blur. Example: 320x240 gives band 15, so cell 0 of row 0 samples x 5..14 and y
  // 3..11.
  auto cellBit = [&](int ACell, int ARow) {
    int x0 = ACell * AWidth / NumberBits, x1 = (ACell + 1) * AWidth / NumberBits;
    int qx = (x1 - x0) / 4, y0 = ARow * band + band / 4, y1 = ARow * band + band - band / 4;
    int64_t sum = 0, n = 0;
    // The max guards ensure at least one sample, so n is never 0.
    for (int y = y0; y < std::max(y1, y0 + 1); y++)
      for (int x = x0 + qx; x < std::max(x1 - qx, x0 + qx + 1); x++, n++)
        sum += APlane[ptrdiff_t(y) * ALinesize + ptrdiff_t(x) * APixelStride];
    // 128 lies midway between the drawn levels 16 and 235.
    return sum / n >= 128;
  };
  int number = 0;
  for (int i = 0; i < NumberBits; i++) {
    bool bit = cellBit(i, 0);
    if (bit == cellBit(i, 1))
      return -1;
    // Most significant bit first, as PatternPixel draws them.
    number = number << 1 | int(bit);
  }
  return number;
}

// Reads component 0 of any drawable format. For YUV and gray that is luma. For RGB it is red,
// which equals the luma in the bands because their chroma is neutral.
int ClipFrameNumber(const AVFrame *AFrame) {
  const AVPixFmtDescriptor *desc = AFrame ? ff::av_pix_fmt_desc_get(AVPixelFormat(AFrame->format)) : nullptr;
  if (!CanDraw(desc))
    return -1;
  const AVComponentDescriptor &c = desc->comp[0];
  return ClipFrameNumber(AFrame->data[c.plane] + c.offset, AFrame->linesize[c.plane], AFrame->width, AFrame->height,
                         c.step);
}

// Seconds from the lowest pts to the highest pts + duration. Example: 0 to 3000 at 1/1000 gives
// 3.0. Returns 0 when no packet had a pts.
double TStreamSummary::Duration() const {
  if (min_pts == AV_NOPTS_VALUE || end_pts == AV_NOPTS_VALUE)
    return 0;
  return double(end_pts - min_pts) * av_q2d(time_base);
}

// Returns pointers into streams, so they hold only while this summary is neither changed nor
// destroyed.
std::vector<const TStreamSummary *> TMediaSummary::OfType(AVMediaType AType) const {
  std::vector<const TStreamSummary *> out;
  for (const TStreamSummary &s : streams)
    if (s.type == AType)
      out.push_back(&s);
  return out;
}

// One line for the container, one per stream, then one per chapter. Decode counts appear only for
// streams with decoded_frames at least 0.
std::string TMediaSummary::Describe() const {
  std::string s = format + " duration=" + TimestampText(duration) + TagsText(metadata) + "\n";
  for (const TStreamSummary &st : streams) {
    s += FormatText("#%d %s %s tb=%d/%d", st.index, MediaTypeName(st.type).c_str(), st.codec.c_str(),
                    st.time_base.num, st.time_base.den);
    if (st.type == AVMEDIA_TYPE_VIDEO)
      s += FormatText(" %dx%d %s fr=%d/%d", st.width, st.height, st.pix_fmt.c_str(), st.avg_frame_rate.num,
                      st.avg_frame_rate.den);
    if (st.type == AVMEDIA_TYPE_AUDIO)
      s += FormatText(" %d Hz %d ch (%s) %s", st.sample_rate, st.channels, st.ch_layout.c_str(), st.sample_fmt.c_str());
    if (st.decoded_frames >= 0)
      s += FormatText(" decoded=%" PRId64 " samples=%" PRId64 " errors=%" PRId64, st.decoded_frames, st.decoded_samples,
                      st.decode_errors);
    s += FormatText(" packets=%zu key=%" PRId64 " bytes=%" PRId64 " pts=%s..%s dts=%s..%s end=%s disp=0x%x",
                    st.packets.size(), st.key_packets, st.bytes, TimestampText(st.first_pts).c_str(),
                    TimestampText(st.last_pts).c_str(), TimestampText(st.first_dts).c_str(),
                    TimestampText(st.last_dts).c_str(), TimestampText(st.end_pts).c_str(), unsigned(st.disposition));
    s += TagsText(st.metadata) + "\n";
  }
  for (const TChapterSummary &c : chapters)
    s += FormatText("chapter %" PRId64 "..%" PRId64 " tb=%d/%d \"%s\"\n", c.start, c.end, c.time_base.num,
                    c.time_base.den, c.title.c_str());
  return s;
}

// ASummary is reset first, so on failure it holds whatever was read up to the error.
int ReadMediaSummary(const std::string &APath, TMediaSummary &ASummary, std::string *AErrMsg, bool ADecode) {
  ASummary = TMediaSummary();
  AVFormatContext *ic = nullptr;
  int ret = ff::avformat_open_input(&ic, APath.c_str(), nullptr, nullptr);
  if (ret < 0)
    return Fail(AErrMsg, ret, "Could not open '" + APath + "'");
  TInputContextPtr in(ic);
  if ((ret = ff::avformat_find_stream_info(ic, nullptr)) < 0)
    return Fail(AErrMsg, ret, "Could not read the stream information of '" + APath + "'");
  ASummary.format = ic->iformat->name;
  // The container duration is in AV_TIME_BASE units.
  ASummary.duration = ic->duration;
  ASummary.metadata = TagsOf(ic->metadata);
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    const AVStream *st = ic->streams[i];
    const AVCodecParameters *par = st->codecpar;
    TStreamSummary s;
    s.index = int(i);
    s.type = par->codec_type;
    s.codec = ff::avcodec_get_name(par->codec_id);
    s.time_base = st->time_base;
    s.width = par->width;
    s.height = par->height;
    s.avg_frame_rate = st->avg_frame_rate;
    s.sample_rate = par->sample_rate;
    s.channels = par->ch_layout.nb_channels;
    s.extradata_size = par->extradata_size;
    // A negative format means the format is unknown, and the name is left empty.
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->format >= 0)
      s.pix_fmt = ff::av_get_pix_fmt_name(AVPixelFormat(par->format));
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->format >= 0)
      s.sample_fmt = ff::av_get_sample_fmt_name(AVSampleFormat(par->format));
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->ch_layout.nb_channels > 0) {
      char layout[128] = "";
      if (ff::av_channel_layout_describe(&par->ch_layout, layout, sizeof(layout)) > 0)
        s.ch_layout = layout;
    }
    s.disposition = st->disposition;
    s.metadata = TagsOf(st->metadata);
    auto lang = s.metadata.find("language");
    if (lang != s.metadata.end())
      s.language = lang->second;
    // The start value of the per-stream hash that each packet byte updates below.
    s.data_hash = 0xcbf29ce484222325ULL;
    ASummary.streams.push_back(std::move(s));
  }
  for (unsigned i = 0; i < ic->nb_chapters; i++) {
    const AVChapter *c = ic->chapters[i];
    const AVDictionaryEntry *title = ff::av_dict_get(c->metadata, "title", nullptr, 0);
    ASummary.chapters.push_back({c->time_base, c->start, c->end, title ? title->value : ""});
  }
  // One slot per stream, left empty unless a decoder opened, so packets can be matched by
  // stream_index.
  std::vector<std::unique_ptr<TStreamDecoder>> decoders(ic->nb_streams);
  if (ADecode)
    for (unsigned i = 0; i < ic->nb_streams; i++)
      if ((ret = TStreamDecoder::Open(ic->streams[i], ASummary.streams[i], decoders[i])) < 0)
        return Fail(AErrMsg, ret, "Could not open a decoder for stream " + std::to_string(i) + " of '" + APath + "'");
  TAVPacketPtr pkt(ff::av_packet_alloc());
  if (!pkt)
    return Fail(AErrMsg, AVERROR(ENOMEM), "Could not allocate a packet");
  while ((ret = ff::av_read_frame(ic, pkt.get())) >= 0) {
    TStreamSummary &s = ASummary.streams[size_t(pkt->stream_index)];
    bool key = pkt->flags & AV_PKT_FLAG_KEY;
    // The packet is listed before decoding, so a decoding failure still leaves it recorded.
    s.packets.push_back({pkt->pts, pkt->dts, pkt->duration, pkt->size, key});
    if (TStreamDecoder *dec = decoders[size_t(pkt->stream_index)].get())
      if (int err = dec->Decode(pkt.get()); err < 0)
        return Fail(AErrMsg, err, "Could not decode stream " + std::to_string(pkt->stream_index) + " of '" + APath + "'");
    s.key_packets += key;
    s.bytes += pkt->size;
    // A byte-by-byte hash that depends on order. Identical payloads in the same order give the
    // same value from run to run.
    for (int b = 0; b < pkt->size; b++)
      s.data_hash = (s.data_hash ^ pkt->data[b]) * 0x100000001b3ULL;
    // The first pts and dts come from the stream's first packet, even when that packet has no
    // timestamp.
    if (s.packets.size() == 1) {
      s.first_pts = pkt->pts;
      s.first_dts = pkt->dts;
    }
    s.last_pts = pkt->pts;
    s.last_dts = pkt->dts;
    // Packets without a pts leave min_pts and end_pts unchanged, so Duration covers timed packets
    // only.
    if (pkt->pts != AV_NOPTS_VALUE) {
      s.min_pts = s.min_pts == AV_NOPTS_VALUE ? pkt->pts : std::min(s.min_pts, pkt->pts);
      int64_t end = pkt->pts + pkt->duration;
      s.end_pts = s.end_pts == AV_NOPTS_VALUE ? end : std::max(s.end_pts, end);
    }
    ff::av_packet_unref(pkt.get());
  }
  // The loop ends at EOF or at a read error. Only the error is reported.
  if (ret != AVERROR_EOF)
    return Fail(AErrMsg, ret, "Could not read a packet of '" + APath + "'");
  // Draining at the end adds the frames the decoders still held back to the counts and pictures.
  for (auto &dec : decoders)
    if (dec && (ret = dec->Decode(nullptr)) < 0)
      return Fail(AErrMsg, ret, "Could not drain a decoder of '" + APath + "'");
  return 0;
}
