/*
 * Encodes the frames of one output stream on a scheduler thread of its own. EncoderAlloc registers
 * that thread and, for audio and video, an open callback that takes a frame. EncoderOpen sets the
 * codec context from that frame, opens the codec and initialises the muxer stream; the opened flag
 * makes any later call a no-op. EncoderThread receives frames, passes each through FrameEncode
 * (checks, forced keyframes, hooks) and EncodeFrame or EncodeSubtitle, sends every packet to the
 * scheduler, and drains with a null frame. The frame and packet counters and the byte total feed
 * the -enc_stats lines parsed by EncStatsInit and the vstats file; files are shared by name under
 * locks.
 */
#include "FFmpegEnc.h"

#include "FFmpeg.h"
#include "FFmpegDec.h"
#include "FFmpegMux.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

extern "C" {
#include <libavutil/intreadwrite.h>
}

void TEncoderFree::operator()(TEncoder *AEnc) const { delete AEnc; }

namespace {

TCustomFFmpeg &Task(const TOutputStream &AOst) { return *AOst.file_->task; }

// The side record of a frame the caller may not change, or none.
const TFrameData *FrameDataPeek(const AVFrame *AFrame) {
  // Reads the side record in place without making it writable, so the frame's buffers are never
  // copied just to look at it.
  return AFrame->opaque_ref ? reinterpret_cast<const TFrameData *>(AFrame->opaque_ref->data) : nullptr;
}
const TFrameData *PacketDataPeek(const AVPacket *APkt) {
  return APkt->opaque_ref ? reinterpret_cast<const TFrameData *>(APkt->opaque_ref->data) : nullptr;
}

// ---- Opening ----

void SetEncoderId(TOutputStream &AOst) {
  // An encoder tag already present in the stream metadata is kept as it is.
  if (ff::av_dict_get(AOst.st->metadata, "encoder", nullptr, 0))
    return;
  // With bitexact on the file or the stream, the tag is "Lavc " plus the codec name, without the
  // version LIBAVCODEC_IDENT carries, so the output does not change with the library build.
  const bool bitexact = AOst.file_->bitexact || AOst.bitexact;
  const std::string id = std::string(bitexact ? "Lavc " : LIBAVCODEC_IDENT " ") + AOst.enc_ctx->codec->name;
  ff::av_dict_set(&AOst.st->metadata, "encoder", id.c_str(), 0);
}

// Hands the codec the hardware frames of the first frame, or a device of the task that
// one of its configurations accepts. No device is no error.
int HwDeviceSetupForEncoding(TOutputStream &AOst, AVBufferRef *AFramesRef) {
  AVCodecContext *ctx = AOst.enc_ctx.get();
  const AVCodec *codec = ctx->codec;
  // A frames context whose format is not the encoder's pixel format cannot feed it, so in that
  // case only a device is looked for.
  if (AFramesRef && reinterpret_cast<const AVHWFramesContext *>(AFramesRef->data)->format != ctx->pix_fmt)
    AFramesRef = nullptr;
  THWDevice *dev = nullptr;
  // Walks the codec's configurations until none is left. A config that takes the frames context
  // wins at once. Otherwise the first config that takes a device, and whose device type the task
  // holds, is remembered; a type the task lacks gives null and the search goes on.
  for (int i = 0;; i++) {
    const AVCodecHWConfig *config = ff::avcodec_get_hw_config(codec, i);
    if (!config)
      break;
    if (AFramesRef && (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX) &&
        (config->pix_fmt == AV_PIX_FMT_NONE || config->pix_fmt == ctx->pix_fmt)) {
      ff::av_log(&AOst, AV_LOG_VERBOSE, "Using input frames context (format %s) with %s encoder.\n",
                 ff::av_get_pix_fmt_name(ctx->pix_fmt), codec->name);
      ctx->hw_frames_ctx = ff::av_buffer_ref(AFramesRef);
      // A failed reference leaves hw_frames_ctx null, which is reported as ENOMEM.
      return ctx->hw_frames_ctx ? 0 : AVERROR(ENOMEM);
    }
    if (!dev && (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
      dev = Task(AOst).FHWDevices.HWDeviceGetByType(config->device_type);
  }
  // Without a usable frames context or device the encoder opens with no hardware context at all.
  if (dev) {
    ff::av_log(&AOst, AV_LOG_VERBOSE, "Using device %s (type %s) with %s encoder.\n", dev->name.c_str(),
               ff::av_hwdevice_get_type_name(dev->type_), codec->name);
    ctx->hw_device_ctx = ff::av_buffer_ref(dev->device_ref);
    if (!ctx->hw_device_ctx)
      return AVERROR(ENOMEM);
  }
  return 0;
}

void SetFieldOrder(TOutputStream &AOst, const AVFrame &AFrame) {
  AVCodecContext *ctx = AOst.enc_ctx.get();
  // Interlacing is set up when the encoder flags ask for interlaced coding, when the first frame
  // is interlaced, or when the user set a field order (top_field_first >= 0).
  if ((ctx->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) ||
      (AFrame.flags & AV_FRAME_FLAG_INTERLACED) || AOst.top_field_first >= 0) {
    // The user's field order beats the frame's flag. For example, top_field_first 0 with a
    // progressive frame and a non-MJPEG codec gives AV_FIELD_BT.
    const bool top = AOst.top_field_first >= 0 ? AOst.top_field_first != 0
                                               : (AFrame.flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0;
    if (ctx->codec->id == AV_CODEC_ID_MJPEG)
      ctx->field_order = top ? AV_FIELD_TT : AV_FIELD_BB;
    else
      ctx->field_order = top ? AV_FIELD_TB : AV_FIELD_BT;
  } else
    ctx->field_order = AV_FIELD_PROGRESSIVE;
}

int OpenAudioVideo(TOutputStream &AOst, const AVFrame &AFrame) {
  AVCodecContext *ctx = AOst.enc_ctx.get();
  const TFrameData *fd = FrameDataPeek(&AFrame);
  // The encoder takes the time base of the first frame; later frames are assumed to share it.
  ctx->time_base = AFrame.time_base;
  if (fd) {
    ctx->framerate = fd->frame_rate_filter;
    AOst.st->avg_frame_rate = fd->frame_rate_filter;
  }
  // Without a side record the frame's depth counts as 0. An -bits_per_raw_sample setting wins;
  // otherwise the depth is capped by the format, e.g. 24 recorded bits with 16-bit samples gives
  // min(24, 16) = 16.
  const int fdBits = fd ? fd->bits_per_raw_sample : 0;
  if (ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
    ENGINE_ASSERT(AFrame.format != AV_SAMPLE_FMT_NONE && AFrame.sample_rate > 0 && AFrame.ch_layout.nb_channels > 0);
    ctx->sample_fmt = AVSampleFormat(AFrame.format);
    ctx->sample_rate = AFrame.sample_rate;
    int ret = ff::av_channel_layout_copy(&ctx->ch_layout, &AFrame.ch_layout);
    if (ret < 0)
      return ret;
    ctx->bits_per_raw_sample =
        AOst.bits_per_raw_sample
            ? AOst.bits_per_raw_sample
            : std::min(fdBits, 8 * ff::av_get_bytes_per_sample(ctx->sample_fmt));
    return 0;
  }
  ENGINE_ASSERT(AFrame.format != AV_PIX_FMT_NONE && AFrame.width > 0 && AFrame.height > 0);
  ctx->width = AFrame.width;
  ctx->height = AFrame.height;
  if (AOst.frame_aspect_ratio.num) {
    // -aspect: the display ratio becomes the sample ratio for this picture size
    const AVRational sar = ff::av_mul_q(AOst.frame_aspect_ratio, AVRational{AFrame.height, AFrame.width});
    // The ratio is reduced within int range. For example, 16/9 on 720x576 is 16/9 × 576/720 =
    // 9216/6480, which reduces to 64/45.
    ff::av_reduce(&ctx->sample_aspect_ratio.num, &ctx->sample_aspect_ratio.den, sar.num, sar.den, INT32_MAX);
  } else
    ctx->sample_aspect_ratio = AFrame.sample_aspect_ratio;
  // The muxer stream gets the same sample ratio as the codec.
  AOst.st->sample_aspect_ratio = ctx->sample_aspect_ratio;
  ctx->pix_fmt = AVPixelFormat(AFrame.format);
  const AVPixFmtDescriptor *desc = ff::av_pix_fmt_desc_get(ctx->pix_fmt);
  ctx->bits_per_raw_sample =
      AOst.bits_per_raw_sample ? AOst.bits_per_raw_sample : std::min(fdBits, desc ? desc->comp[0].depth : 0);
  // The colour properties come from the first frame only; FrameEncode later checks just size and
  // pixel format.
  ctx->color_range = AFrame.color_range;
  ctx->color_primaries = AFrame.color_primaries;
  ctx->color_trc = AFrame.color_trc;
  ctx->colorspace = AFrame.colorspace;
  ctx->chroma_sample_location = AFrame.chroma_location;
  SetFieldOrder(AOst, AFrame);
  return 0;
}

int OpenSubtitle(TOutputStream &AOst) {
  AVCodecContext *ctx = AOst.enc_ctx.get();
  // Subtitle times are in microseconds, the unit EncodeSubtitle gives its packet times.
  ctx->time_base = AV_TIME_BASE_Q;
  // The canvas size comes from the input stream only when no width was set on the encoder.
  if (AOst.ist && AOst.ist->par && !ctx->width) {
    ctx->width = AOst.ist->par->width;
    ctx->height = AOst.ist->par->height;
  }
  if (AOst.ist && AOst.ist->decoder && !AOst.ist->decoder->subtitle_header.empty()) {
    const std::vector<uint8_t> &header = AOst.ist->decoder->subtitle_header;
    // the codec expects a terminated text; the context frees it
    ctx->subtitle_header = static_cast<uint8_t *>(ff::av_mallocz(header.size() + 1));
    if (!ctx->subtitle_header)
      return AVERROR(ENOMEM);
    memcpy(ctx->subtitle_header, header.data(), header.size());
    // The size excludes the added terminator.
    ctx->subtitle_header_size = int(header.size());
  }
  return 0;
}

int EncoderOpenCallback(void *AArg, const AVFrame *AFrame) {
  // Adapts the scheduler's callback form: AArg is the output stream given to SchAddEnc.
  return EncoderOpen(*static_cast<TOutputStream *>(AArg), AFrame);
}

// ---- Statistics ----

struct TEncStatsDirective {
  const char *name;
  TEncStatsType type_;
  // pre_only directives are accepted only in pre-encoding stats and post_only ones only in
  // post-encoding stats. need_input only draws a warning when the stream has no input stream.
  bool pre_only, post_only, need_input;
};
// Looked up by exact name in EncStatsInit. Frame-only fields (sn, samp) are pre-only; packet
// fields (dts, dt, size, br, abr, key) are post-only.
const TEncStatsDirective EncStatsDirectives[] = {
    {"fidx", ENC_STATS_FILE_IDX, false, false, false},
    {"sidx", ENC_STATS_STREAM_IDX, false, false, false},
    {"n", ENC_STATS_FRAME_NUM, false, false, false},
    {"ni", ENC_STATS_FRAME_NUM_IN, false, false, true},
    {"tb", ENC_STATS_TIMEBASE, false, false, false},
    {"tbi", ENC_STATS_TIMEBASE_IN, false, false, true},
    {"pts", ENC_STATS_PTS, false, false, false},
    {"t", ENC_STATS_PTS_TIME, false, false, false},
    {"ptsi", ENC_STATS_PTS_IN, false, false, true},
    {"ti", ENC_STATS_PTS_TIME_IN, false, false, true},
    {"dts", ENC_STATS_DTS, false, true, false},
    {"dt", ENC_STATS_DTS_TIME, false, true, false},
    {"sn", ENC_STATS_SAMPLE_NUM, true, false, false},
    {"samp", ENC_STATS_NB_SAMPLES, true, false, false},
    {"size", ENC_STATS_PKT_SIZE, false, true, false},
    {"br", ENC_STATS_BITRATE, false, true, false},
    {"abr", ENC_STATS_AVG_BITRATE, false, true, false},
    {"key", ENC_STATS_KEYFRAME, false, true, false},
};

// Copies text from AText up to ADelim (or the end) into AOut: a backslash copies the
// character after it. Returns where the copy stopped (at the delimiter or the end).
const char *Unescape(const char *AText, char ADelim, std::string &AOut) {
  // Cleared on every call, so callers can reuse one string.
  AOut.clear();
  for (; *AText; AText++) {
    // A backslash that ends the text is copied as is. For example, with delimiter '{', a\{b{n}
    // gives a{b and stops at the second '{'.
    if (AText[0] == '\\' && AText[1])
      AText++;
    else if (*AText == ADelim)
      break;
    AOut += *AText;
  }
  return AText;
}

// One line of AStats for a frame (AFrame) or a packet (APkt), written whole under the
// file's lock.
void EncStatsWrite(TOutputStream &AOst, TEncStats &AStats, const AVFrame *AFrame, const AVPacket *APkt,
                   uint64_t ANumber) {
  // Exactly one of AFrame (pre-encoding) or APkt (post-encoding) is used; every common field is
  // read from that one.
  const TFrameData *fd = AFrame ? FrameDataPeek(AFrame) : PacketDataPeek(APkt);
  const AVRational tb = AFrame ? AFrame->time_base : APkt->time_base;
  const int64_t pts = AFrame ? AFrame->pts : APkt->pts;
  std::string line;
  for (const TEncStatsComponent &c : AStats.components) {
    switch (c.type_) {
    case ENC_STATS_LITERAL:
      line += c.str;
      break;
    case ENC_STATS_FILE_IDX:
      line += std::to_string(AOst.file_->index);
      break;
    case ENC_STATS_STREAM_IDX:
      line += std::to_string(AOst.index);
      break;
    case ENC_STATS_FRAME_NUM:
      line += std::to_string(ANumber);
      break;
    case ENC_STATS_FRAME_NUM_IN:
      // all bits set (unknown) reads as -1 like a missing record
      line += std::to_string(fd ? int64_t(fd->dec_frame_num) : int64_t(-1));
      break;
    case ENC_STATS_TIMEBASE:
      line += FormatText("%d/%d", tb.num, tb.den);
      break;
    case ENC_STATS_TIMEBASE_IN:
      line += fd ? FormatText("%d/%d", fd->dec_tb.num, fd->dec_tb.den) : std::string("0/1");
      break;
    case ENC_STATS_PTS:
      line += FormatText("%" PRId64, pts);
      break;
    case ENC_STATS_PTS_TIME:
      line += FormatText("%.6g", double(pts) * av_q2d(tb));
      break;
    case ENC_STATS_PTS_IN:
      // A missing side record gives INT64_MAX here and inf in the next field.
      line += FormatText("%" PRId64, fd ? fd->dec_pts : INT64_MAX);
      break;
    case ENC_STATS_PTS_TIME_IN:
      line += fd ? FormatText("%.6g", double(fd->dec_pts) * av_q2d(fd->dec_tb)) : FormatText("%g", INFINITY);
      break;
    case ENC_STATS_SAMPLE_NUM:
      // The frame's samples are added after the pre line is written, so this is the count before
      // the frame. Two 1024-sample frames report 0, then 1024.
      line += FormatText("%" PRIu64, AOst.samples_encoded.load());
      break;
    case ENC_STATS_NB_SAMPLES:
      // Dereferences the frame; EncStatsInit allows this directive only before encoding.
      line += std::to_string(AFrame->nb_samples);
      break;
    case ENC_STATS_DTS:
      line += FormatText("%" PRId64, APkt->dts);
      break;
    case ENC_STATS_DTS_TIME:
      line += FormatText("%g", double(APkt->dts) * av_q2d(tb));
      break;
    case ENC_STATS_PKT_SIZE:
      line += std::to_string(APkt->size);
      break;
    case ENC_STATS_BITRATE: {
      // The duration is clamped to one tick so the rate stays finite. A 1000-byte packet with
      // duration 0 in 1/1000 gives 8000 / 0.001 = 8e6.
      const double duration = double(std::max<int64_t>(APkt->duration, 1)) * av_q2d(tb);
      line += FormatText("%g", 8.0 * APkt->size / duration);
      break;
    }
    case ENC_STATS_AVG_BITRATE: {
      const double duration = double(APkt->dts) * av_q2d(tb);
      // EncodeFrame adds the packet's size after writing the post line, so this total excludes the
      // current packet. A dts at or below zero gives -1.
      const uint64_t dataSize = AOst.enc ? AOst.enc->data_size.load() : 0;
      line += FormatText("%g", duration > 0 ? 8.0 * double(dataSize) / duration : -1.0);
      break;
    }
    case ENC_STATS_KEYFRAME:
      line += (APkt->flags & AV_PKT_FLAG_KEY) ? "K" : "N";
      break;
    }
  }
  line += '\n';
  // Streams sharing one stats file write whole lines under its lock, so lines never interleave;
  // each line is flushed at once.
  TLock lock(AStats.io->lock);
  ff::avio_write(AStats.io->io, reinterpret_cast<const unsigned char *>(line.data()), int(line.size()));
  ff::avio_flush(AStats.io->io);
}

// ---- Encoding ----

int EncodeSubtitle(TOutputStream &AOst, const AVSubtitle &ASub, AVPacket *APkt) {
  TEncoder &e = *AOst.enc;
  TOutputFile &of = *AOst.file_;
  AVCodecContext *ctx = AOst.enc_ctx.get();
  if (ASub.pts == AV_NOPTS_VALUE) {
    ff::av_log(&AOst, AV_LOG_ERROR, "Subtitle packets must have a pts\n");
    // A subtitle without a time is dropped with only the message, unless exit_on_error turns it
    // into an error.
    return Task(AOst).Fexit_on_error ? AVERROR(EINVAL) : 0;
  }
  // Cues that start before the output's start time are dropped.
  if (of.start_time != AV_NOPTS_VALUE && ASub.pts < of.start_time)
    return 0;
  // DVB subtitles need one packet to show and one to clear; ASS takes one event each
  const bool dvb = ctx->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
  const bool ass = ctx->codec_id == AV_CODEC_ID_ASS;
  // nb is 2 for DVB, one packet per rectangle (at least one) for ASS, and 1 otherwise.
  const unsigned nb = dvb ? 2 : ass ? std::max(ASub.num_rects, 1u) : 1;
  int64_t pts = ASub.pts;
  if (of.start_time != AV_NOPTS_VALUE)
    pts -= of.start_time;
  const AVRational ms{1, 1000};
  for (unsigned i = 0; i < nb; i++) {
    // Each packet is encoded from a shallow copy, so pointer and count changes never touch the
    // caller's subtitle.
    AVSubtitle local = ASub;
    // The limit is tested with the same pts for every pass; reaching it returns EOF, which ends
    // the stream.
    if (CheckRecordingTime(AOst, pts, AV_TIME_BASE_Q))
      return AVERROR_EOF;
    // A 1 MiB buffer is encoded into and then shrunk to the bytes actually written.
    int ret = ff::av_new_packet(APkt, 1024 * 1024);
    if (ret < 0)
      return AVERROR(ENOMEM);
    // The start delay (in ms) moves into pts. For example, pts 5,000,000 µs with a 200 ms start
    // gives 5,200,000, and the end time shrinks by 200.
    local.pts = pts + ff::av_rescale_q(ASub.start_display_time, ms, AV_TIME_BASE_Q);
    local.end_display_time -= ASub.start_display_time;
    local.start_display_time = 0;
    // The clearing packet carries no rectangles.
    if (dvb && i == 1)
      local.num_rects = 0;
    if (ass && ASub.num_rects) {
      local.num_rects = 1;
      // Points the copy at rectangle i alone, so each ASS event gets its own packet.
      local.rects += i;
    }
    AOst.frames_encoded++;
    const int size = ff::avcodec_encode_subtitle(ctx, APkt->data, APkt->size, &local);
    if (size < 0) {
      ff::av_packet_unref(APkt);
      ff::av_log(&AOst, AV_LOG_FATAL, "Subtitle encoding failed\n");
      return size;
    }
    ff::av_shrink_packet(APkt, size);
    // the packet carries the encoded copy's time: shifted by the output's start like
    // the filtered streams, so that the cues stay with the pictures
    APkt->time_base = AV_TIME_BASE_Q;
    APkt->pts = local.pts;
    // The duration is the visible span: the end display time, rescaled from ms.
    APkt->duration = ff::av_rescale_q(local.end_display_time, ms, AV_TIME_BASE_Q);
    if (dvb && i == 1) // the second packet clears the display when the cue ends
      APkt->pts += APkt->duration;
    APkt->dts = APkt->pts;
    ret = SchEncSend(e.sch, e.sch_idx, APkt);
    if (ret < 0) {
      ff::av_packet_unref(APkt);
      return ret;
    }
  }
  return 0;
}

int EncodeFrame(TOutputStream &AOst, AVFrame *AFrame, AVPacket *APkt) {
  TEncoder &e = *AOst.enc;
  TCustomFFmpeg &task = Task(AOst);
  AVCodecContext *ctx = AOst.enc_ctx.get();
  const char *typeName = ff::av_get_media_type_string(ctx->codec_type);
  if (AFrame) {
    // The side record is made writable so the latency probe time can be stamped on it.
    TFrameData *fd = FrameDataWritable(AFrame);
    if (!fd)
      return AVERROR(ENOMEM);
    fd->wallclock[LATENCY_PROBE_ENC_PRE] = ff::av_gettime_relative();
    // Written before the count goes up, so pre-encoding frame numbers start at 0.
    if (AOst.enc_stats_pre.io)
      EncStatsWrite(AOst, AOst.enc_stats_pre, AFrame, nullptr, AOst.frames_encoded);
    AOst.frames_encoded++;
    AOst.samples_encoded += uint64_t(AFrame->nb_samples);
    if (task.Fdebug_ts)
      ff::av_log(&AOst, AV_LOG_INFO, "encoder <- type:%s frame_pts:%s frame_pts_time:%s time_base:%d/%d\n", typeName,
                 TimestampText(AFrame->pts).c_str(), TimestampTimeText(AFrame->pts, AFrame->time_base).c_str(),
                 AFrame->time_base.num, AFrame->time_base.den);
    // A frame's sample ratio replaces the encoder's, except when -aspect fixed it.
    if (AFrame->sample_aspect_ratio.num && !AOst.frame_aspect_ratio.num)
      ctx->sample_aspect_ratio = AFrame->sample_aspect_ratio;
  }

  // A null frame starts draining.
  int ret = ff::avcodec_send_frame(ctx, AFrame);
  // EOF from a drain request means the encoder was already drained; that is not an error.
  if (ret < 0 && !(ret == AVERROR_EOF && !AFrame)) {
    ff::av_log(&AOst, AV_LOG_ERROR, "Error submitting %s frame to the encoder %s\n", typeName,
               AVErrorText(ret).c_str());
    return ret;
  }

  // Takes every packet the encoder has ready. EAGAIN means it wants more input; EOF ends a drain.
  for (;;) {
    ret = ff::avcodec_receive_packet(ctx, APkt);
    // Stamped even when no packet came, so every packet sent carries the codec time base.
    APkt->time_base = ctx->time_base;
    // Two-pass statistics are appended after every packet and once more at EOF.
    if ((ret >= 0 || ret == AVERROR_EOF) && AOst.logfile2pass && ctx->stats_out)
      fputs(ctx->stats_out, AOst.logfile2pass);
    if (ret == AVERROR(EAGAIN)) {
      ENGINE_ASSERT(AFrame); // a draining encoder never asks for more
      return 0;
    }
    if (ret < 0) {
      if (ret != AVERROR_EOF)
        ff::av_log(&AOst, AV_LOG_ERROR, "%s encoding failed\n", typeName);
      return ret;
    }
    // the opaque word of the source frame means nothing downstream of the encoder
    APkt->opaque = nullptr;
    TFrameData *fd = PacketDataWritable(APkt);
    if (!fd) {
      ff::av_packet_unref(APkt);
      return AVERROR(ENOMEM);
    }
    fd->wallclock[LATENCY_PROBE_ENC_POST] = ff::av_gettime_relative();
    // Clears any parameters copied from the source frame. Only the first packet of an encoder
    // marked by EncoderLoopback carries the encoder's parameters.
    ff::avcodec_parameters_free(&fd->par_enc);
    if (e.attach_par && e.packets_encoded == 0) {
      fd->par_enc = ff::avcodec_parameters_alloc();
      if (!fd->par_enc || (ret = ff::avcodec_parameters_from_context(fd->par_enc, ctx)) < 0) {
        ff::av_packet_unref(APkt);
        return fd->par_enc ? ret : AVERROR(ENOMEM);
      }
    }
    APkt->flags |= AV_PKT_FLAG_TRUSTED;

    // Called for every video packet so the stream's quality is updated; the vstats line is written
    // only when a vstats file name is set.
    if (ctx->codec_type == AVMEDIA_TYPE_VIDEO &&
        (ret = UpdateVideoStats(AOst, *APkt, task.Fvstats_filename.has_value())) < 0) {
      ff::av_packet_unref(APkt);
      return ret;
    }
    // Numbered before the increment, so post-encoding packet numbers start at 0.
    if (AOst.enc_stats_post.io)
      EncStatsWrite(AOst, AOst.enc_stats_post, nullptr, APkt, e.packets_encoded);
    if (task.Fdebug_ts)
      ff::av_log(&AOst, AV_LOG_INFO,
                 "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%sduration:%s "
                 "duration_time:%s\n",
                 typeName, TimestampText(APkt->pts).c_str(), TimestampTimeText(APkt->pts, APkt->time_base).c_str(),
                 TimestampText(APkt->dts).c_str(), TimestampTimeText(APkt->dts, APkt->time_base).c_str(),
                 TimestampText(APkt->duration).c_str(),
                 TimestampTimeText(APkt->duration, APkt->time_base).c_str());
    e.data_size += uint64_t(APkt->size);
    e.packets_encoded++;
    ret = SchEncSend(e.sch, e.sch_idx, APkt);
    if (ret < 0) {
      ff::av_packet_unref(APkt);
      return ret;
    }
  }
}

int FrameEncode(TOutputStream &AOst, AVFrame *AFrame, AVPacket *APkt) {
  AVCodecContext *ctx = AOst.enc_ctx.get();
  if (AOst.type_ == AVMEDIA_TYPE_SUBTITLE) {
    // A subtitle arrives as an AVSubtitle in the frame's first buffer. A null frame or one without
    // rectangles gives 0, so subtitles are never drained.
    const AVSubtitle *sub =
        AFrame && AFrame->buf[0] ? reinterpret_cast<const AVSubtitle *>(AFrame->buf[0]->data) : nullptr;
    return sub && sub->num_rects ? EncodeSubtitle(AOst, *sub, APkt) : 0;
  }
  if (AFrame) {
    // The output's -t limit is checked on every frame; reaching it ends the stream with EOF.
    if (CheckRecordingTime(AOst, AFrame->pts, AFrame->time_base))
      return AVERROR_EOF;
    if (AOst.type_ == AVMEDIA_TYPE_VIDEO) {
      // An encoder keeps the size and pixel format it was opened with; a frame that changed
      // them (a graph told not to reconfigure, -noautoscale) would be read out of bounds.
      if (AFrame->width != ctx->width || AFrame->height != ctx->height || AFrame->format != ctx->pix_fmt) {
        ff::av_log(&AOst, AV_LOG_ERROR,
                   "Video frame parameters changed (%dx%d %s to %dx%d %s) and encoder does not support parameter "
                   "changes\n",
                   ctx->width, ctx->height, UnknownIfNull(ff::av_get_pix_fmt_name(ctx->pix_fmt)), AFrame->width, AFrame->height,
                   UnknownIfNull(ff::av_get_pix_fmt_name(AVPixelFormat(AFrame->format))));
        return AVERROR(EINVAL);
      }
      TCustomFFmpeg &task = Task(AOst);
      // a stepping task lets each encoder take one video frame per step
      task.WaitStepTurn(AOst.enc->step_taken);
      AFrame->quality = ctx->global_quality;
      AFrame->pict_type = ForcedKeyframeApply(AOst.kf, &AOst, *AFrame);
      if (AOst.top_field_first >= 0) {
        if (AOst.top_field_first)
          AFrame->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
        else
          AFrame->flags &= ~AV_FRAME_FLAG_TOP_FIELD_FIRST;
      }
      // the frame's own number in the output: the frames handed to the encoder, from 1 (the
      // packets out lag behind by the encoder's look-ahead)
      int ret = task.OutputVideoHookProcess(AOst.enc->hook_conv, AFrame, ctx->time_base,
                                            int32_t(AOst.frames_encoded + 1));
      if (ret < 0)
        return ret;
      // Closes the step opened by WaitStepTurn once the hook has run.
      task.EndStep();
    } else if (AOst.type_ == AVMEDIA_TYPE_AUDIO) {
      // Without parameter-change support, a frame with a new channel count is logged and dropped.
      // It returns 0, so encoding goes on.
      if (!(ctx->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
          ctx->ch_layout.nb_channels != AFrame->ch_layout.nb_channels) {
        ff::av_log(&AOst, AV_LOG_ERROR,
                   "Audio channel count changed and encoder does not support parameter changes\n");
        return 0;
      }
      Task(AOst).OutputAudioTap(&AOst, AFrame, ctx->time_base);
    }
  }
  return EncodeFrame(AOst, AFrame, APkt);
}

} // namespace

// ---- Interfaces ----

int EncoderAlloc(TCustomFFmpeg &, Scheduler *ASch, TOutputStream &AOst) {
  TEncoderPtr enc(new TEncoder);
  enc->sch = ASch;
  enc->thread_name = FormatText("enc%d:%d:%s", AOst.file_->index, AOst.index, AOst.enc_ctx->codec->name);
  // a subtitle encoder opens on its own thread: opening it from the sender's thread as
  // well would open it twice at once
  const int ret =
      SchAddEnc(ASch, EncoderThread, &AOst, AOst.type_ == AVMEDIA_TYPE_SUBTITLE ? nullptr : EncoderOpenCallback);
  if (ret < 0)
    return ret;
  // A non-negative result of SchAddEnc is the encoder's scheduler index.
  enc->sch_idx = unsigned(ret);
  // The encoder is attached to the stream only when registration succeeded.
  AOst.enc = std::move(enc);
  return 0;
}

int EncoderLoopback(TEncoder &AEnc) {
  // Makes the first packet carry the encoder's parameters, and returns the scheduler index so the
  // caller can link to this encoder.
  AEnc.attach_par = 1;
  return int(AEnc.sch_idx);
}

// Returns the fixed frame size for audio encoders that need one, 0 when none is needed or it is
// already open, or a negative error.
int EncoderOpen(TOutputStream &AOst, const AVFrame *AFrame) {
  TEncoder &e = *AOst.enc;
  AVCodecContext *ctx = AOst.enc_ctx.get();
  const AVCodec *codec = ctx->codec;
  if (e.opened)
    return 0;

  if (AFrame) {
    // side data the whole stream shares travels with the codec parameters
    for (int i = 0; i < AFrame->nb_side_data; i++) {
      const AVFrameSideData *sd = AFrame->side_data[i];
      const AVSideDataDescriptor *desc = ff::av_frame_side_data_desc(sd->type);
      if (!desc || !(desc->props & AV_SIDE_DATA_PROP_GLOBAL))
        continue;
      int ret = ff::av_frame_side_data_clone(&ctx->decoded_side_data, &ctx->nb_decoded_side_data, sd,
                                             AV_FRAME_SIDE_DATA_FLAG_UNIQUE);
      if (ret < 0)
        return ret;
    }
  }
  SetEncoderId(AOst);

  int ret;
  switch (ctx->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
  case AVMEDIA_TYPE_VIDEO:
    // Audio and video can open only from a frame; only other types are opened by the thread with
    // null.
    ENGINE_ASSERT(AFrame);
    ret = OpenAudioVideo(AOst, *AFrame);
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    ret = OpenSubtitle(AOst);
    break;
  default:
    throw FFmpegException(&AOst, AV_LOG_FATAL, "invalid codec_type of output stream");
  }
  if (ret < 0)
    return ret;

  if (AOst.bitexact)
    ctx->flags |= AV_CODEC_FLAG_BITEXACT;
  // The library then copies each frame's opaque fields onto its packets. EncodeFrame clears the
  // plain pointer and keeps the side record.
  if (codec->capabilities & AV_CODEC_CAP_ENCODER_REORDERED_OPAQUE)
    ctx->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
  // Lets the encoder take packet durations from the frames' durations.
  ctx->flags |= AV_CODEC_FLAG_FRAME_DURATION;

  ret = HwDeviceSetupForEncoding(AOst, AFrame ? AFrame->hw_frames_ctx : nullptr);
  if (ret < 0) {
    ff::av_log(&AOst, AV_LOG_ERROR, "Encoding hardware device setup failed: %s\n", AVErrorText(ret).c_str());
    return ret;
  }

  // -threads was applied with the encoder options; otherwise the task's share, known
  // only once the task runs
  if (AOst.threads.empty() &&
      (ret = ff::av_opt_set(ctx, "threads", Task(AOst).DefaultThreads().c_str(), 0)) < 0)
    return ret;
  // No option dictionary is passed here, so only settings already on the context apply.
  ret = ff::avcodec_open2(ctx, codec, nullptr);
  if (ret < 0) {
    // AVERROR_EXPERIMENTAL is returned without this message.
    if (ret != AVERROR_EXPERIMENTAL)
      ff::av_log(&AOst, AV_LOG_ERROR,
                 "Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, width or "
                 "height.\n");
    return ret;
  }
  e.opened = 1;
  // only encoders that take no other size have their audio cut for them (the sync queue
  // output setup gives exactly those)
  const int frameSize = ctx->codec_type == AVMEDIA_TYPE_AUDIO && !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE)
                            ? ctx->frame_size
                            : 0;
  // Values from 1 to 999 b/s suggest a kbit/s mistake; codec2 is exempt.
  if (ctx->bit_rate > 0 && ctx->bit_rate < 1000 && ctx->codec_id != AV_CODEC_ID_CODEC2)
    ff::av_log(&AOst, AV_LOG_WARNING,
               "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");

  // par_in receives the opened encoder's parameters.
  ret = ff::avcodec_parameters_from_context(AOst.par_in, ctx);
  if (ret < 0) {
    ff::av_log(&AOst, AV_LOG_FATAL, "Error initializing the output stream codec context.\n");
    return ret;
  }
  // Only when no valid stream time base was set is the codec's reduced one taken. For example,
  // 2/50 becomes 1/25.
  if (AOst.st->time_base.num <= 0 || AOst.st->time_base.den <= 0) {
    AVRational tb = ctx->time_base;
    ff::av_reduce(&tb.num, &tb.den, ctx->time_base.num, ctx->time_base.den, INT32_MAX);
    AOst.st->time_base = tb;
  }
  ret = OfStreamInit(*AOst.file_, AOst);
  if (ret < 0)
    return ret;
  return frameSize;
}

int EncoderThread(void *AArg) {
  TOutputStream &ost = *static_cast<TOutputStream *>(AArg);
  TEncoder &e = *ost.enc;
  SetThreadName(e.thread_name);
  TAVFramePtr frame(ff::av_frame_alloc());
  TAVPacketPtr pkt(ff::av_packet_alloc());
  if (!frame || !pkt)
    return AVERROR(ENOMEM);
  int ret = 0;
  // Audio and video are opened by the callback with their first frame; any other type is opened
  // here, before any frame.
  if (ost.type_ != AVMEDIA_TYPE_VIDEO && ost.type_ != AVMEDIA_TYPE_AUDIO && (ret = EncoderOpen(ost, nullptr)) < 0)
    return ret;

  for (;;) {
    ret = SchEncReceive(e.sch, e.sch_idx, frame.get());
    if (ret == AVERROR_EOF) {
      ff::av_log(&ost, AV_LOG_VERBOSE, "Encoder thread received EOF\n");
      // An opened encoder leaves the loop to be drained.
      if (e.opened)
        break;
      // a task stopped before this stream's first frame has nothing to encode
      if (Task(ost).FBroken)
        return 0;
      ff::av_log(&ost, AV_LOG_ERROR, "Could not open encoder before EOF\n");
      return AVERROR(EINVAL);
    }
    if (ret < 0) {
      ff::av_log(&ost, AV_LOG_ERROR, "Error receiving a frame for encoding: %s\n", AVErrorText(ret).c_str());
      return ret;
    }
    ret = FrameEncode(ost, frame.get(), pkt.get());
    // Both are unreferenced after each frame so the next receive reuses them empty.
    ff::av_packet_unref(pkt.get());
    ff::av_frame_unref(frame.get());
    if (ret == AVERROR_EOF) {
      ff::av_log(&ost, AV_LOG_VERBOSE, "Encoder returned EOF, finishing\n");
      break;
    }
    if (ret < 0) {
      ff::av_log(&ost, AV_LOG_ERROR, "Error encoding a frame: %s\n", AVErrorText(ret).c_str());
      return ret;
    }
  }

  // Drains the encoder; EOF here is the normal end.
  ret = FrameEncode(ost, nullptr, pkt.get());
  ff::av_packet_unref(pkt.get());
  if (ret < 0 && ret != AVERROR_EOF) {
    ff::av_log(&ost, AV_LOG_ERROR, "Error flushing encoder: %s\n", AVErrorText(ret).c_str());
    return ret;
  }
  return 0;
}

bool CheckRecordingTime(const TOutputStream &AOst, int64_t APts, AVRational ATimeBase) {
  const TOutputFile &of = *AOst.file_;
  // recording_time is in microseconds, and INT64_MAX means no limit. For example, a limit of
  // 10,000,000 and pts 250 in 1/25 (10 s) gives true.
  return of.recording_time != INT64_MAX &&
         ff::av_compare_ts(APts, ATimeBase, of.recording_time, AV_TIME_BASE_Q) >= 0;
}

AVPictureType ForcedKeyframeApply(TKeyframeForceCtx &AKf, void *ALogCtx, const AVFrame &AFrame) {
  enum { FKF_N, FKF_N_FORCED, FKF_PREV_FORCED_N, FKF_PREV_FORCED_T, FKF_T };
  double *v = AKf.expr_const_values;
  // Times in the expression are measured from the first frame seen.
  if (AKf.ref_pts == AV_NOPTS_VALUE)
    AKf.ref_pts = AFrame.pts;
  const double t = double(AFrame.pts - AKf.ref_pts) * av_q2d(AFrame.time_base);
  bool force = false;
  // A list of times beats an expression, and an expression beats source keyframes. The index moves
  // one entry per frame, so two listed times before one frame force two frames in a row.
  if (AKf.index < AKf.pts.size() &&
      ff::av_compare_ts(AFrame.pts, AFrame.time_base, AKf.pts[AKf.index], AV_TIME_BASE_Q) >= 0) {
    AKf.index++;
    force = true;
  } else if (AKf.pexpr) {
    v[FKF_T] = t;
    const double res = ff::av_expr_eval(AKf.pexpr.get(), v, nullptr);
    const std::string text =
        FormatText("force_key_frame: n:%.2f n_forced:%.2f prev_forced_n:%.2f t:%.2f prev_forced_t:%.2f -> res:%.2f",
                   v[FKF_N], v[FKF_N_FORCED], v[FKF_PREV_FORCED_N], v[FKF_T], v[FKF_PREV_FORCED_T], res);
    ff::av_log(ALogCtx, AV_LOG_TRACE, "%s\n", text.c_str());
    // n counts the frames evaluated. When a keyframe is forced, the previous-forced values record
    // this frame's n and t.
    v[FKF_N] += 1;
    if (res != 0) {
      v[FKF_PREV_FORCED_N] = v[FKF_N] - 1;
      v[FKF_PREV_FORCED_T] = t;
      v[FKF_N_FORCED] += 1;
      force = true;
    }
  } else if (AKf.type_ == KF_FORCE_SOURCE && (AFrame.flags & AV_FRAME_FLAG_KEY))
    force = true;
  if (!force)
    return AV_PICTURE_TYPE_NONE;
  ff::av_log(ALogCtx, AV_LOG_DEBUG, "Forced keyframe at time %s\n", FormatText("%.15g", t).c_str());
  return AV_PICTURE_TYPE_I;
}

int UpdateVideoStats(TOutputStream &AOst, const AVPacket &APkt, bool AWrite) {
  TEncoder &e = *AOst.enc;
  const AVCodecContext *ctx = AOst.enc_ctx.get();
  size_t sdSize = 0;
  const uint8_t *sd = ff::av_packet_get_side_data(&APkt, AV_PKT_DATA_QUALITY_STATS, &sdSize);
  // The quality record holds the quality in its first 4 bytes (little-endian) and the picture type
  // in byte 4. When byte 5 is non-zero, the error sum is at byte 8.
  const int quality = sd ? int(AV_RL32(sd)) : -1;
  const AVPictureType pictType = sd ? AVPictureType(sd[4]) : AV_PICTURE_TYPE_NONE;
  AOst.quality = quality;
  double psnr = -1;
  if ((ctx->flags & AV_CODEC_FLAG_PSNR) && sd && sd[5]) {
    // The error is normalised by pixel count and 255²; for example, a ratio of 0.0001 gives 40 dB.
    const double error = double(AV_RL64(sd + 8)) / (double(ctx->width) * ctx->height * 255.0 * 255.0);
    if (error >= 0 && error <= 1)
      psnr = -10.0 * log10(error);
  }
  // The quality is stored on the stream even when no line is written.
  if (!AWrite)
    return 0;

  TCustomFFmpeg &task = Task(AOst);
  const uint64_t dataSize = e.data_size;
  std::string line;
  if (task.Fvstats_version > 1)
    line = FormatText("out= %2d st= %2d frame= %5d q= %2.1f ", AOst.file_->index, AOst.index,
                      int(e.packets_encoded.load()), double(quality) / FF_QP2LAMBDA);
  else
    line = FormatText("frame= %5d q= %2.1f ", int(e.packets_encoded.load()), double(quality) / FF_QP2LAMBDA);
  if (psnr >= 0)
    line += FormatText("PSNR= %6.2f ", psnr);
  line += FormatText("f_size= %6d ", APkt.size);
  // The time is at least 0.01 s, so the average rate never divides by zero. The frame rate takes
  // one codec tick as the frame's duration: 5000 bytes at 1/25 gives 40000 × 25 / 1000 = 1000
  // kbit/s.
  const double t = std::max(double(APkt.dts) * av_q2d(APkt.time_base), 0.01);
  line += FormatText("s_size= %8.0fKiB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ", double(dataSize) / 1024, t,
                     APkt.size * 8 / av_q2d(ctx->time_base) / 1000.0, double(dataSize) * 8 / t / 1000.0);
  line += FormatText("type= %c\n", ff::av_get_picture_type_char(pictType));

  TLock lock(task.Fvstats_lock);
  // The shared file is opened on first use, under the lock, and then kept by the task.
  if (!task.Fvstats_file) {
    TFilePtr f = FOpenUTF8(task.Fvstats_filename->c_str(), "w");
    if (!f) {
      const int err = AVERROR(errno);
      ff::av_log(nullptr, AV_LOG_ERROR, "fopen() failed with %s\n", task.Fvstats_filename->c_str());
      return err;
    }
    task.Fvstats_file = f.release();
  }
  fputs(line.c_str(), task.Fvstats_file);
  return 0;
}

int EncStatsInit(TOutputStream &AOst, TEncStats &AStats, bool APre, const char *AFileName, const char *AFormat) {
  const char *p = AFormat;
  std::string text;
  for (;;) {
    // Alternates literal text and {directive}. For example, n={n}\n gives the literal "n=", the
    // directive n and the literal "\n".
    p = Unescape(p, '{', text);
    if (!text.empty())
      AStats.components.push_back({ENC_STATS_LITERAL, text});
    if (!*p)
      break;
    p = Unescape(p + 1, '}', text);
    if (text.empty()) {
      ff::av_log(nullptr, AV_LOG_ERROR, "Empty formatting directive in: %s\n", AFormat);
      return AVERROR(EINVAL);
    }
    if (!*p) {
      ff::av_log(nullptr, AV_LOG_ERROR, "Missing closing brace in: %s\n", AFormat);
      return AVERROR(EINVAL);
    }
    p++;
    const TEncStatsDirective *d = nullptr;
    // Names are compared exactly; each matching table entry replaces the previous match.
    for (const TEncStatsDirective &candidate : EncStatsDirectives)
      if (text == candidate.name)
        d = &candidate;
    if (!d) {
      ff::av_log(nullptr, AV_LOG_ERROR, "Invalid format directive: %s\n", text.c_str());
      return AVERROR(EINVAL);
    }
    if ((d->post_only && APre) || (d->pre_only && !APre)) {
      ff::av_log(nullptr, AV_LOG_ERROR, "Format directive \"%s\" may only be used %s-encoding\n", text.c_str(),
                 d->post_only ? "post" : "pre");
      return AVERROR(EINVAL);
    }
    // Only a warning is given; the line then shows the placeholder that EncStatsWrite uses for a
    // missing record.
    if (d->need_input && !AOst.ist)
      ff::av_log(nullptr, AV_LOG_WARNING,
                 "Format directive \"%s\" is unavailable, because this output stream has no associated input "
                 "stream\n",
                 text.c_str());
    AStats.components.push_back({d->type_, std::string()});
  }

  TEncStatsFiles &files = Task(AOst).Fenc_stats_files;
  TLock lock(files.lock);
  // One file name opened by several streams, or for both pre and post stats, shares one handle and
  // its lock.
  for (const auto &f : files.files)
    if (f->name == AFileName) {
      AStats.io = f.get();
      return 0;
    }
  auto f = std::make_unique<TEncStatsFile>();
  f->name = AFileName;
  int ret = ff::avio_open2(&f->io, AFileName, AVIO_FLAG_WRITE, nullptr, nullptr);
  // On failure the new record is discarded and AStats.io is left as it was.
  if (ret < 0) {
    ff::av_log(&AOst, AV_LOG_ERROR, "Error opening stats file '%s': %s\n", AFileName, AVErrorText(ret).c_str());
    return ret;
  }
  AStats.io = f.get();
  files.files.push_back(std::move(f));
  return 0;
}

void EncStatsWritePacket(TOutputStream &AOst, TEncStats &AStats, const AVPacket *APkt, uint64_t ANumber) {
  // Writes a post-encoding style line for a packet, numbered by the caller.
  EncStatsWrite(AOst, AStats, nullptr, APkt, ANumber);
}
