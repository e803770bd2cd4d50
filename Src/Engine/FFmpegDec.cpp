/*
 * Runs the decoding stage of a libavcodec-based transcoding engine. DecoderAlloc makes a
 * TDecoderState and a scheduler node whose thread, DecoderThread, receives packets, decodes them
 * in DecodePacket and sends frames on. Video frames get predicted timestamps and estimated
 * durations; audio frames are moved onto a sample-exact time base; subtitles are wrapped into
 * frames, and with -fix_sub_duration one is held back until the next trims it. Stream decoders
 * open at once in DecoderInit, while loopback decoders from DecoderCreateLoopback open on their
 * first packet. View requests become scheduler outputs; the get-format callback maps view ids to
 * output masks, and the get-buffer callback tags each frame with its mask for SendFrame.
 */
#include "FFmpegDec.h"

#include "FFmpeg.h"
#include "FFmpegFilter.h"
#include "FFmpegHW.h"
#include "FFmpegOpt.h"

#include <bit>
#include <cinttypes>
#include <climits>
#include <cstdlib>

namespace {

// Frames a hardware decoder must keep beyond its own needs: the engine's queues hold
// decoded frames between threads.
constexpr int EXTRA_HW_FRAMES = 8;

// One requested view and the scheduler output it feeds: output 0 for the first request, an output
// from SchAddDecOutput for each later one.
struct TViewRequest {
  TViewSpecifier vs;
  unsigned out_idx = 0;
};

// A view id and the outputs its frames go to: bit i stands for views_requested[i], and SendFrame
// sends to output number i.
struct TViewMapEntry {
  unsigned id = 0;
  uint64_t out_mask = 0;
};

// Private state behind the public TDecoder; its own AVClass lets av_log(&dp, ...) print log_name
// with the parent's name in front.
struct TDecoderState : TDecoder {
  // The AVClass is per object because its item_name and parent offset refer to this object's own
  // fields.
  TDecoderState() {
    FClass.class_name = "Decoder";
    FClass.item_name = ItemName;
    FClass.version = LIBAVUTIL_VERSION_INT;
    FClass.category = AV_CLASS_CATEGORY_DECODER;
    // the log parent (the input stream) is named in front of the decoder's own lines
    FClass.parent_log_context_offset =
        int(reinterpret_cast<const uint8_t *>(&log_parent) - reinterpret_cast<const uint8_t *>(this));
    // class_ points at this object's FClass, which is one reason copying is forbidden.
    class_ = &FClass;
  }
  // Besides class_, codec callbacks find the state through ctx->opaque = &dp, so the object must
  // stay at one address.
  TDecoderState(const TDecoderState &) = delete;
  TDecoderState &operator=(const TDecoderState &) = delete;

  // The av_log item-name callback: "dec:<codec>" once open, "decN" for a loopback decoder before
  // then.
  static const char *ItemName(void *ACtx) { return static_cast<TDecoderState *>(ACtx)->log_name; }

  AVClass FClass{};
  // snprintf truncates longer names to 31 characters.
  char log_name[32] = "dec";
  void *log_parent = nullptr;

  TCustomFFmpeg *task = nullptr;
  Scheduler *sch = nullptr;
  // The node index SchAddDec returned; every SchDecSend and SchDecReceive names it.
  unsigned sch_idx = 0;
  int32_t index = -1; // in the task's loopback list; -1 for stream decoders

  // Null until opened; DecoderThread takes a null context as a loopback decoder still waiting for
  // its first packet.
  TCodecContextPtr dec_ctx;
  std::unique_ptr<TFormatConverter> hook_conv; // the input video hook's, made on first use
  // Reused frame and packet of the thread loop, allocated in DecoderAlloc.
  TAVFramePtr frame;
  // Allocated the first time SendFrame needs it and reused after that.
  TAVFramePtr frame_tmp_ref; // a frame going to several outputs
  TAVPacketPtr pkt;

  // Taken from the stream parameters at open; a zero numerator leaves each frame's own aspect
  // ratio.
  AVRational sar_override{0, 1};
  // The rate forced with DEC_FRAMERATE_FORCED, and a late fallback of the video duration estimate.
  AVRational framerate_in{0, 1};
  // DEC_* bits from the options.
  int32_t flags = 0;
  int32_t top_field_first = 0; // -top
  bool top_warned = false;
  // The codec's apply_cropping option, saved before the codec's own cropping is turned off.
  int32_t apply_cropping = 0;

  // The hardware format DecoderGetFormat chose; frames in it are downloaded to software.
  AVPixelFormat hwaccel_pix_fmt = AV_PIX_FMT_NONE;
  THWAccelID hwaccel_id = HWACCEL_NONE;
  AVHWDeviceType hwaccel_device_type = AV_HWDEVICE_TYPE_NONE;
  AVPixelFormat hwaccel_output_format = AV_PIX_FMT_NONE;

  // Timestamp history of the frames sent.
  int64_t last_frame_pts = AV_NOPTS_VALUE;
  // In last_frame_tb units; last_frame_pts plus this predicts the next frame's pts.
  int64_t last_frame_duration_est = 0;
  // For video the frames' own base; for audio the internal base that UpdateAudioTimeBase builds.
  AVRational last_frame_tb{1, 1};
  // Rounding carry for av_rescale_delta between consecutive audio frames; AV_NOPTS_VALUE starts a
  // new run.
  int64_t last_filter_in_rescale_delta = AV_NOPTS_VALUE;
  // Zero until the first audio frame, so that frame always builds a time base.
  int last_frame_sample_rate = 0;

  // -fix_sub_duration: the subtitle held back until the next one ([0]) and a spare.
  TAVFramePtr sub_prev[2];
  // Scratch frame for the remainder copies that SubtitleDurationHeartbeat makes.
  TAVFramePtr sub_heartbeat;

  // The name from the options, used in the thread name.
  std::string parent_name;

  // Views: the requests (one output each), and the map from view ids to output masks
  // that the get-format callback builds and the get-buffer callback reads (codec
  // threads; view_lock guards the map).
  int32_t multiview_user_config = 0;
  // Index i gets output bit i; capped at 64 entries by DecoderRequestView.
  std::vector<TViewRequest> views_requested;
  TMutex view_lock;
  // Rebuilt by MultiviewSetup on every format negotiation; empty means frames carry no mask.
  std::vector<TViewMapEntry> view_map GUARDED_BY(view_lock);
  // Outputs whose consumers are all done (decoder thread).
  uint64_t outputs_done = 0;

  // Loopback decoders open on their first packet with these.
  TAVDict standalone_opts;
  // Set from the last -c of a loopback decoder; otherwise the decoder is looked up by codec id at
  // open.
  const AVCodec *standalone_codec = nullptr;
};

// Valid because DecoderAlloc makes every TDecoder as a TDecoderState.
TDecoderState &State(TDecoder &ADec) { return static_cast<TDecoderState &>(ADec); }

// ---- Subtitles in frames ----

void FreeSubtitleBuffer(void *, uint8_t *AData) {
  // Free callback of the buffer SubtitleWrapFrame makes: its bytes are the AVSubtitle struct, so
  // the contents go first, then the struct.
  auto *sub = reinterpret_cast<AVSubtitle *>(AData);
  ff::avsubtitle_free(sub);
  ff::av_free(sub);
}

// Deep copy of one rectangle into ADst (zeroed). 0 or AVERROR(ENOMEM); a partial copy is
// freed by avsubtitle_free.
int CopySubtitleRect(AVSubtitleRect &ADst, const AVSubtitleRect &ASrc) {
  // ADst is expected zeroed, so fields a failed copy never reached stay null for avsubtitle_free.
  ADst.x = ASrc.x;
  ADst.y = ASrc.y;
  ADst.w = ASrc.w;
  ADst.h = ASrc.h;
  ADst.nb_colors = ASrc.nb_colors;
  ADst.type = ASrc.type;
  ADst.flags = ASrc.flags;
  if (ASrc.text && !(ADst.text = ff::av_strdup(ASrc.text)))
    return AVERROR(ENOMEM);
  if (ASrc.ass && !(ADst.ass = ff::av_strdup(ASrc.ass)))
    return AVERROR(ENOMEM);
  // Each of the four planes is copied as height times line size, skipping absent ones.
  for (int p = 0; p < 4; p++) {
    ADst.linesize[p] = ASrc.linesize[p];
    if (!ASrc.data[p])
      continue;
    // a bitmap's second plane is its palette
    const size_t size = ASrc.type == SUBTITLE_BITMAP && p == 1 ? AVPALETTE_SIZE
                                                               : size_t(std::max(ASrc.h, 0)) * size_t(std::max(ASrc.linesize[p], 0));
    // A negative height or line size counts as 0, so that plane stays null; for example h 20 and
    // linesize 100 copy 2000 bytes.
    if (!size)
      continue;
    if (!(ADst.data[p] = static_cast<uint8_t *>(ff::av_memdup(ASrc.data[p], size))))
      return AVERROR(ENOMEM);
  }
  return 0;
}

} // namespace

// Deep-copies ASub into a refcounted buffer held by AFrame, so the caller may free its own
// AVSubtitle afterwards, as TranscodeSubtitles does. On any failure releasing the buffer frees
// everything copied so far through FreeSubtitleBuffer. The frame's pts is in AV_TIME_BASE units.
int SubtitleWrapFrame(AVFrame *AFrame, const AVSubtitle &ASub) {
  auto *sub = static_cast<AVSubtitle *>(ff::av_mallocz(sizeof(AVSubtitle)));
  if (!sub)
    return AVERROR(ENOMEM);
  // From here on the buffer owns sub, so each error path releases the buffer rather than sub.
  AVBufferRef *buf = ff::av_buffer_create(reinterpret_cast<uint8_t *>(sub), sizeof(*sub), FreeSubtitleBuffer, nullptr, 0);
  if (!buf) {
    ff::av_free(sub);
    return AVERROR(ENOMEM);
  }
  sub->format = ASub.format;
  sub->start_display_time = ASub.start_display_time;
  sub->end_display_time = ASub.end_display_time;
  sub->pts = ASub.pts;
  if (ASub.num_rects) {
    sub->rects = static_cast<AVSubtitleRect **>(ff::av_calloc(ASub.num_rects, sizeof(AVSubtitleRect *)));
    if (!sub->rects) {
      ff::av_buffer_unref(&buf);
      return AVERROR(ENOMEM);
    }
    for (unsigned i = 0; i < ASub.num_rects; i++) {
      sub->rects[i] = static_cast<AVSubtitleRect *>(ff::av_mallocz(sizeof(AVSubtitleRect)));
      if (!sub->rects[i]) {
        ff::av_buffer_unref(&buf);
        return AVERROR(ENOMEM);
      }
      // Counted before the copy so a half-copied rectangle is freed with the others, and no
      // unallocated slot is visited.
      sub->num_rects = i + 1;
      if (CopySubtitleRect(*sub->rects[i], *ASub.rects[i]) < 0) {
        ff::av_buffer_unref(&buf);
        return AVERROR(ENOMEM);
      }
    }
  }
  // AFrame takes over the only reference; data[0] is how FrameSubtitle finds the struct.
  AFrame->buf[0] = buf;
  AFrame->data[0] = buf->data;
  AFrame->pts = ASub.pts;
  AFrame->time_base = AV_TIME_BASE_Q;
  return 0;
}

namespace {

// ---- Sending ----

// Sends AFrame to the outputs in AMask (lowest first); every output but the last gets a
// new reference. An output whose consumers are all done is skipped from then on; when
// every requested output is done the decoder ends (AVERROR_EXIT).
int SendFrame(TDecoderState &dp, AVFrame *AFrame, uint64_t AMask) {
  // Bits of all requested outputs: 1 with zero or one request, 0b111 with three, every bit from 64
  // on.
  const uint64_t requested = dp.views_requested.size() > 1 ? (dp.views_requested.size() >= 64
                                                                   ? ~uint64_t(0)
                                                                   : (uint64_t(1) << dp.views_requested.size()) - 1)
                                                             : 1;
  // Outputs already finished are left out before the loop, so a mask with only those sends
  // nothing.
  AMask &= ~dp.outputs_done;
  while (AMask) {
    // Lowest bit first: mask 0b101 sends to output 0, leaving 0b100, then to output 2.
    const unsigned out = unsigned(std::countr_zero(AMask));
    AMask &= AMask - 1;
    AVFrame *toSend = AFrame;
    // More outputs follow, so this one gets a fresh reference and AFrame stays for the last.
    if (AMask) {
      if (!dp.frame_tmp_ref && !(dp.frame_tmp_ref = TAVFramePtr(ff::av_frame_alloc())))
        return AVERROR(ENOMEM);
      int ret = ff::av_frame_ref(dp.frame_tmp_ref.get(), AFrame);
      if (ret < 0)
        return ret;
      toSend = dp.frame_tmp_ref.get();
    }
    // A failed send drops its reference here; AVERROR_EOF means every consumer of that output is
    // finished.
    int ret = SchDecSend(dp.sch, dp.sch_idx, out, toSend);
    if (ret < 0) {
      ff::av_frame_unref(toSend);
      if (ret != AVERROR_EOF)
        return ret;
      dp.outputs_done |= uint64_t(1) << out;
      // Only when all requested outputs are finished does the decoder stop; other outputs keep
      // receiving.
      if ((dp.outputs_done & requested) == requested)
        return AVERROR_EXIT;
    }
  }
  // Leaves AFrame empty on the normal path.
  ff::av_frame_unref(AFrame);
  return 0;
}

// ---- Video ----

// Downloads a hardware frame into the chosen software format.
int HWAccelRetrieveData(TDecoderState &dp, AVFrame *AInput) {
  // Nothing to download when the frame is already in the requested format.
  if (AInput->format == dp.hwaccel_output_format)
    return 0;
  TAVFramePtr output(ff::av_frame_alloc());
  if (!output)
    return AVERROR(ENOMEM);
  output->format = dp.hwaccel_output_format;
  // The transfer allocates output's buffers in hwaccel_output_format.
  int err = ff::av_hwframe_transfer_data(output.get(), AInput, 0);
  if (err < 0) {
    ff::av_log(&dp, AV_LOG_ERROR, "Failed to transfer data to output frame: %d.\n", err);
    return err;
  }
  // Timestamps, side data and the like follow the pixels across.
  if ((err = ff::av_frame_copy_props(output.get(), AInput)) < 0)
    return err;
  // The software frame replaces the hardware one inside AInput, so the caller keeps using the same
  // pointer.
  ff::av_frame_unref(AInput);
  ff::av_frame_move_ref(AInput, output.get());
  return 0;
}

// Picks a duration in AFrame's time base. The frame's own duration wins unless timestamps are
// unreliable or it looks guessed; then come the codec frame rate (with timestamps unreliable), the
// gap to the previous pts, the frame's duration, the codec rate, the input rate and finally the
// last estimate. Example: framerate 25/1, time base 1/90000, repeat_pict 0 gives 2 fields at 50
// per second, 3600 ticks.
int64_t EstimateVideoDuration(const TDecoderState &dp, const AVFrame *AFrame) {
  const bool tsUnreliable = dp.flags & DEC_TS_UNRELIABLE;
  const int64_t tsDiff = AFrame->pts != AV_NOPTS_VALUE && dp.last_frame_pts != AV_NOPTS_VALUE
                             ? AFrame->pts - dp.last_frame_pts
                             : -1;
  // containers make durations up when they have none; a duration of one tick between
  // frames further apart is such a guess
  if ((dp.flags & DEC_FRAMERATE_FORCED) ||
      (AFrame->duration > 0 && !tsUnreliable && !(AFrame->duration == 1 && tsDiff > 2)))
    return AFrame->duration;

  int64_t codecDuration = 0;
  const AVCodecContext *ctx = dp.dec_ctx.get();
  // repeat_pict counts extra fields, so durations are measured in fields at twice the frame rate.
  if (ctx->framerate.den && ctx->framerate.num) {
    const AVRational fieldRate = ff::av_mul_q(ctx->framerate, AVRational{2, 1});
    codecDuration = ff::av_rescale_q(AFrame->repeat_pict + 2, av_inv_q(fieldRate), AFrame->time_base);
  }
  if (codecDuration > 0 && tsUnreliable)
    return codecDuration;
  if (tsDiff > 0)
    return tsDiff;
  if (AFrame->duration > 0)
    return AFrame->duration;
  if (codecDuration > 0)
    return codecDuration;
  if (dp.framerate_in.num && dp.framerate_in.den) {
    const int64_t d = ff::av_rescale_q(1, av_inv_q(dp.framerate_in), AFrame->time_base);
    if (d > 0)
      return d;
  }
  // At least 1, so the next predicted pts always moves forward.
  return std::max<int64_t>(dp.last_frame_duration_est, 1);
}

// Fixes up a decoded video frame in place: field order, hardware download, timestamp prediction
// and duration, aspect ratio, cropping, and the output mask from the get-buffer callback. Cropping
// comes after the download so it acts on the software frame.
int ProcessVideoFrame(TDecoderState &dp, AVFrame *AFrame, uint64_t &AMask) {
  if (dp.flags & DEC_TOP_FIELD_FIRST) {
    if (!dp.top_warned) {
      ff::av_log(&dp, AV_LOG_WARNING, "-top is deprecated, use the setfield filter instead\n");
      dp.top_warned = true;
    }
    // -top 0 asks for the bottom field first
    if (dp.top_field_first)
      AFrame->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
    else
      AFrame->flags &= ~AV_FRAME_FLAG_TOP_FIELD_FIRST;
  }
  if (AFrame->format == dp.hwaccel_pix_fmt) {
    int err = HWAccelRetrieveData(dp, AFrame);
    if (err < 0)
      return err;
  }

  // The codec's best guess from pts and dts becomes the frame's pts.
  AFrame->pts = AFrame->best_effort_timestamp;
  // the user-forced rate: one tick per frame, whatever the container says
  if (dp.flags & DEC_FRAMERATE_FORCED) {
    AFrame->pts = AV_NOPTS_VALUE;
    AFrame->duration = 1;
    AFrame->time_base = av_inv_q(dp.framerate_in);
  }
  // A missing pts is predicted from the previous frame; the first such frame starts at 0.
  if (AFrame->pts == AV_NOPTS_VALUE)
    AFrame->pts = dp.last_frame_pts == AV_NOPTS_VALUE ? 0 : dp.last_frame_pts + dp.last_frame_duration_est;

  // Estimated after pts is settled, so the gap used is between this frame and the previous one.
  dp.last_frame_duration_est = EstimateVideoDuration(dp, AFrame);
  dp.last_frame_pts = AFrame->pts;
  dp.last_frame_tb = AFrame->time_base;

  // Debug trace of the frame's timestamps when -debug_ts is on.
  if (dp.task->Fdebug_ts) {
    const AVRational tb = AFrame->time_base;
    ff::av_log(&dp, AV_LOG_INFO,
               "decoder -> pts:%s pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s duration_time:%s keyframe:%d "
               "frame_type:%d time_base:%d/%d\n",
               TimestampText(AFrame->pts).c_str(), TimestampTimeText(AFrame->pts, tb).c_str(),
               TimestampText(AFrame->pkt_dts).c_str(), TimestampTimeText(AFrame->pkt_dts, tb).c_str(),
               TimestampText(AFrame->duration).c_str(), TimestampTimeText(AFrame->duration, tb).c_str(),
               !!(AFrame->flags & AV_FRAME_FLAG_KEY), int(AFrame->pict_type), tb.num, tb.den);
  }

  if (dp.sar_override.num)
    AFrame->sample_aspect_ratio = dp.sar_override;
  if (dp.apply_cropping && ff::av_frame_apply_cropping(AFrame, AV_FRAME_CROP_UNALIGNED) < 0) {
    ff::av_log(&dp, AV_LOG_ERROR, "Error applying decoder cropping\n");
    return AVERROR(EINVAL);
  }
  // DecoderGetBuffer stored the view's output mask in opaque; a null word leaves AMask as it came
  // in.
  if (AFrame->opaque)
    AMask = uint64_t(reinterpret_cast<uintptr_t>(AFrame->opaque));
  return 0;
}

// ---- Audio ----

// A new sample rate: the internal time base becomes one in which the timestamps of both
// rates are exact.
void UpdateAudioTimeBase(TDecoderState &dp, const AVFrame *AFrame) {
  // Example: from 44100 Hz to 48000 Hz, gcd 300 gives 147 * 48000, a base of 1/7056000. On the
  // first frame last_frame_tb is 1/1, so the base is 1/sample_rate.
  const int prev = dp.last_frame_tb.den;
  const int sr = AFrame->sample_rate;
  AVRational tbNew;
  const int gcd = int(ff::av_gcd(prev, sr));
  // The product would pass INT_MAX, so a fixed base is used instead.
  if (prev / gcd >= INT_MAX / sr) {
    ff::av_log(&dp, AV_LOG_WARNING, "Audio timestamps cannot be represented exactly after sample rate change: %d -> %d\n",
               dp.last_frame_sample_rate, sr);
    // a common multiple of the usual rates
    tbNew = {1, 28224000};
  } else
    tbNew = {1, prev / gcd * sr};
  // the frame's own base when it is finer and holds the new one exactly
  if (AFrame->time_base.num == 1 && AFrame->time_base.den > tbNew.den && !(AFrame->time_base.den % tbNew.den))
    tbNew = AFrame->time_base;

  // The history is carried over to the new base so prediction continues across the change.
  if (dp.last_frame_pts != AV_NOPTS_VALUE)
    dp.last_frame_pts = ff::av_rescale_q(dp.last_frame_pts, dp.last_frame_tb, tbNew);
  dp.last_frame_duration_est = ff::av_rescale_q(dp.last_frame_duration_est, dp.last_frame_tb, tbNew);
  dp.last_frame_tb = tbNew;
  dp.last_frame_sample_rate = sr;
}

// Places an audio frame on the internal time base, continuing sample-exactly from the previous
// frame, then hands it out in 1/sample_rate with its sample count as duration.
void ProcessAudioTimestamps(TDecoderState &dp, AVFrame *AFrame) {
  const AVRational tbFilter{1, AFrame->sample_rate};
  if (AFrame->sample_rate != dp.last_frame_sample_rate)
    UpdateAudioTimeBase(dp, AFrame);
  const AVRational tb = dp.last_frame_tb;
  // The next expected start in tb; 0 before any frame.
  const int64_t predicted = dp.last_frame_pts == AV_NOPTS_VALUE ? 0 : dp.last_frame_pts + dp.last_frame_duration_est;

  // A frame without pts continues straight after the previous one.
  if (AFrame->pts == AV_NOPTS_VALUE) {
    AFrame->pts = predicted;
    AFrame->time_base = tb;
  } else if (dp.last_frame_pts != AV_NOPTS_VALUE &&
             AFrame->pts > ff::av_rescale_q_rnd(predicted, tb, AFrame->time_base, AV_ROUND_UP)) {
    // a gap: the rounding state of the previous run does not carry over
    dp.last_filter_in_rescale_delta = AV_NOPTS_VALUE;
  }
  // av_rescale_delta keeps the sample-accurate carry in last_filter_in_rescale_delta across
  // frames.
  AFrame->pts = ff::av_rescale_delta(AFrame->time_base, AFrame->pts, tb, AFrame->nb_samples,
                                     &dp.last_filter_in_rescale_delta, tb);
  dp.last_frame_pts = AFrame->pts;
  // Example: 1024 samples at 48000 Hz in a base of 1/7056000 give 150528 ticks.
  dp.last_frame_duration_est = ff::av_rescale_q(AFrame->nb_samples, tbFilter, tb);

  // Converted last, after the history is stored in the finer internal base.
  AFrame->pts = ff::av_rescale_q(AFrame->pts, tb, tbFilter);
  AFrame->duration = AFrame->nb_samples;
  AFrame->time_base = tbFilter;
}

// ---- Subtitles ----

int ProcessSubtitle(TDecoderState &dp, AVFrame *AFrame) {
  // With DEC_FIX_SUB_DURATION the subtitle held in sub_prev[0] is cut to end where the new one
  // starts and is sent, and the new one is held instead. Example: held pts 1,000,000 µs lasting
  // 5000 ms, new pts 3,500,000 µs: end becomes 2500 ms. Equal start times give 0 and the held
  // subtitle is dropped.
  const AVSubtitle *subtitle = FrameSubtitle(AFrame);
  if (dp.flags & DEC_FIX_SUB_DURATION) {
    AVSubtitle *prev = FrameSubtitle(dp.sub_prev[0].get());
    // With nothing held, end stays 1 so nothing is dropped.
    int end = 1;
    if (prev) {
      end = int(ff::av_rescale(subtitle->pts - prev->pts, 1000, AV_TIME_BASE));
      if (end < int64_t(prev->end_display_time)) {
        ff::av_log(&dp, AV_LOG_DEBUG, "Subtitle duration reduced from %" PRIu32 " to %d%s\n", prev->end_display_time,
                   end, end <= 0 ? ", dropping it" : "");
        prev->end_display_time = uint32_t(std::max(end, 0));
      }
    }
    // the new one waits for its successor; the one before it leaves now
    ff::av_frame_unref(dp.sub_prev[1].get());
    ff::av_frame_move_ref(dp.sub_prev[1].get(), AFrame);
    std::swap(dp.sub_prev[0], dp.sub_prev[1]);
    AFrame = dp.sub_prev[1].get();
    subtitle = FrameSubtitle(AFrame);
    if (end <= 0) {
      ff::av_frame_unref(AFrame);
      return 0;
    }
  }
  // An empty frame carries no subtitle: nothing to send.
  if (!subtitle)
    return 0;
  // Subtitles use only output 0.
  int ret = SchDecSend(dp.sch, dp.sch_idx, 0, AFrame);
  if (ret < 0)
    ff::av_frame_unref(AFrame);
  // Its consumer is finished: the decoder stops.
  return ret == AVERROR_EOF ? AVERROR_EXIT : ret;
}

// A timing signal at ASignalPts (µs): the held-back subtitle is sent cut at that time,
// and a copy of its remainder, starting there and ending where it ended, is held back
// instead. A subtitle that has ended by then is left as it is.
int SubtitleDurationHeartbeat(TDecoderState &dp, int64_t ASignalPts) {
  // Example: held pts 10 s lasting 4000 ms, signal at 11.5 s: 1500 ms elapsed, so the held one is
  // cut to 1500 and a copy starting at 11.5 s with 2500 ms left is held.
  if (!(dp.flags & DEC_FIX_SUB_DURATION))
    return 0;
  const AVSubtitle *prev = FrameSubtitle(dp.sub_prev[0].get());
  if (!prev || !prev->num_rects || ASignalPts <= prev->pts)
    return 0;
  const int64_t elapsedMs = ff::av_rescale(ASignalPts - prev->pts, 1000, AV_TIME_BASE);
  // UINT32_MAX marks a subtitle with no set end; its remainder stays endless.
  const bool endless = prev->end_display_time == UINT32_MAX;
  if (!endless && elapsedMs >= int64_t(prev->end_display_time))
    return 0;
  AVFrame *hb = dp.sub_heartbeat.get();
  ff::av_frame_unref(hb);
  int ret = SubtitleWrapFrame(hb, *prev);
  if (ret < 0)
    return ret;
  // SubtitleWrapFrame sets only pts and time base, so the size is copied from the held frame.
  hb->width = dp.sub_prev[0]->width;
  hb->height = dp.sub_prev[0]->height;
  AVSubtitle *rest = FrameSubtitle(hb);
  rest->pts = ASignalPts;
  // Display start stays relative to the new pts and never goes below 0.
  rest->start_display_time = uint32_t(std::max<int64_t>(int64_t(prev->start_display_time) - elapsedMs, 0));
  if (!endless)
    rest->end_display_time = uint32_t(int64_t(prev->end_display_time) - elapsedMs);
  hb->pts = ASignalPts;
  return ProcessSubtitle(dp, hb);
}

// Handles three kinds of packet: a heartbeat marker forwarded as a marked frame without decoding,
// a duration signal for the held subtitle, and ordinary data decoded with the subtitle API (null
// APkt drains).
int TranscodeSubtitles(TDecoderState &dp, const AVPacket *APkt, AVFrame *AFrame) {
  if (APkt && reinterpret_cast<intptr_t>(APkt->opaque) == PKT_MARK_SUB_HEARTBEAT) {
    AFrame->pts = APkt->pts;
    AFrame->time_base = APkt->time_base;
    AFrame->opaque = reinterpret_cast<void *>(FRAME_MARK_SUB_HEARTBEAT);
    int ret = SchDecSend(dp.sch, dp.sch_idx, 0, AFrame);
    return ret == AVERROR_EOF ? AVERROR_EXIT : ret;
  }
  if (APkt && reinterpret_cast<intptr_t>(APkt->opaque) == PKT_MARK_FIX_SUB_DURATION)
    return SubtitleDurationHeartbeat(dp, ff::av_rescale_q(APkt->pts, APkt->time_base, AV_TIME_BASE_Q));

  TAVPacketPtr flushPkt;
  if (!APkt) {
    // Draining passes an empty packet, since the subtitle API takes no null packet.
    flushPkt.reset(ff::av_packet_alloc());
    if (!flushPkt)
      return AVERROR(ENOMEM);
  }
  AVSubtitle subtitle{};
  int gotOutput = 0;
  int ret = ff::avcodec_decode_subtitle2(dp.dec_ctx.get(), &subtitle, &gotOutput, APkt ? APkt : flushPkt.get());
  if (ret < 0) {
    ff::av_log(&dp, AV_LOG_ERROR, "Error decoding subtitles: %s\n", AVErrorText(ret).c_str());
    dp.decode_errors++;
    // A decode error is counted; without -xerror the packet is skipped.
    return dp.task->Fexit_on_error ? ret : 0;
  }
  if (!gotOutput)
    return APkt ? 0 : AVERROR_EOF;

  dp.frames_decoded++;
  ret = SubtitleWrapFrame(AFrame, subtitle);
  // The wrapper holds its own copy, so the decoder's subtitle is freed here.
  ff::avsubtitle_free(&subtitle);
  if (ret < 0)
    return ret;
  AFrame->width = dp.dec_ctx->width;
  AFrame->height = dp.dec_ctx->height;
  return ProcessSubtitle(dp, AFrame);
}

// ---- Decoding ----

int DecodePacket(TDecoderState &dp, AVPacket *APkt, AVFrame *AFrame) {
  // Sends APkt (null means drain), then receives frames until the codec wants more input or is
  // drained, processing and sending each. Returns 0 for more input, AVERROR_EOF when drained,
  // AVERROR_EXIT when no output wants frames.
  TCustomFFmpeg &task = *dp.task;
  AVCodecContext *dec = dp.dec_ctx.get();
  if (dec->codec_type == AVMEDIA_TYPE_SUBTITLE)
    return TranscodeSubtitles(dp, APkt, AFrame);

  // an empty packet is no end of stream
  if (APkt && !APkt->size)
    return 0;
  if (APkt) {
    // Discarded timestamps leave the codec and EstimateVideoDuration to work them out.
    if (dp.flags & DEC_TS_UNRELIABLE) {
      APkt->pts = AV_NOPTS_VALUE;
      APkt->dts = AV_NOPTS_VALUE;
    }
    // Stamps the time the packet reached the decoder, for latency probes.
    TFrameData *fd = PacketDataWritable(APkt);
    if (!fd)
      return AVERROR(ENOMEM);
    fd->wallclock[LATENCY_PROBE_DEC_PRE] = ff::av_gettime_relative();
  }

  int ret = ff::avcodec_send_packet(dec, APkt);
  // AVERROR_EOF from a drain request just means it was already drained.
  if (ret < 0 && !(ret == AVERROR_EOF && !APkt)) {
    // the decoder has always room after its output was drained
    if (ret == AVERROR(EAGAIN)) {
      ff::av_log(&dp, AV_LOG_FATAL, "A decoder returned an unexpected error code. This is a bug, please report it.\n");
      return AVERROR_BUG;
    }
    ff::av_log(&dp, AV_LOG_ERROR, "Error submitting %s to decoder: %s\n", APkt ? "packet" : "EOF",
               AVErrorText(ret).c_str());
    // AVERROR_EOF for a real packet goes back as it is; other errors count and are skipped without
    // -xerror.
    if (ret != AVERROR_EOF) {
      dp.decode_errors++;
      if (!task.Fexit_on_error)
        ret = 0;
    }
    return ret;
  }

  for (;;) {
    // Each pass starts from an empty frame.
    ff::av_frame_unref(AFrame);
    ret = ff::avcodec_receive_frame(dec, AFrame);
    if (ret == AVERROR(EAGAIN)) {
      if (!APkt) {
        // draining never asks for more input
        ff::av_log(&dp, AV_LOG_FATAL,
                   "A decoder returned an unexpected error code. This is a bug, please report it.\n");
        return AVERROR_BUG;
      }
      return 0;
    }
    if (ret == AVERROR_EOF)
      return ret;
    if (ret < 0) {
      ff::av_log(&dp, AV_LOG_ERROR, "Decoding error: %s\n", AVErrorText(ret).c_str());
      dp.decode_errors++;
      if (task.Fexit_on_error)
        return ret;
      // The failed frame is skipped and receiving continues.
      continue;
    }

    // Corrupt frames still go on unless -xerror is set.
    if (AFrame->decode_error_flags || (AFrame->flags & AV_FRAME_FLAG_CORRUPT)) {
      ff::av_log(&dp, task.Fexit_on_error ? AV_LOG_FATAL : AV_LOG_WARNING, "corrupt decoded frame\n");
      if (task.Fexit_on_error)
        return AVERROR_INVALIDDATA;
    }

    TFrameData *fd = FrameDataWritable(AFrame);
    if (!fd) {
      ff::av_frame_unref(AFrame);
      return AVERROR(ENOMEM);
    }
    fd->dec_pts = AFrame->pts;
    fd->dec_tb = dec->pkt_timebase;
    // frame_num counts frames returned so far, so this is the zero-based number of this frame.
    fd->dec_frame_num = uint64_t(dec->frame_num - 1);
    fd->bits_per_raw_sample = dec->bits_per_raw_sample;
    fd->wallclock[LATENCY_PROBE_DEC_POST] = ff::av_gettime_relative();
    // The codec's timestamps are in the packet time base; the timestamp steps rely on it.
    AFrame->time_base = dec->pkt_timebase;

    // Output 0 unless the video view mask says otherwise.
    uint64_t mask = 1;
    if (dec->codec_type == AVMEDIA_TYPE_AUDIO) {
      dp.samples_decoded += uint64_t(AFrame->nb_samples);
      task.InputAudioHook(AFrame, *dec);
      ProcessAudioTimestamps(dp, AFrame);
    } else {
      ret = ProcessVideoFrame(dp, AFrame, mask);
      if (ret < 0) {
        ff::av_log(&dp, AV_LOG_FATAL, "Error while processing the decoded data\n");
        return ret;
      }
      // The hook gets the one-based number of this frame.
      if ((ret = task.InputVideoHookProcess(dp.hook_conv, AFrame, int32_t(dp.frames_decoded + 1))) < 0)
        return ret;
    }
    // the output mask travelled in the opaque word; downstream reads markers there
    AFrame->opaque = nullptr;

    dp.frames_decoded++;
    ret = SendFrame(dp, AFrame, mask);
    if (ret < 0)
      return ret;
  }
}

// ---- Opening ----

// The first existing device whose type one of the codec's device configurations takes.
THWDevice *DeviceMatchingCodec(THWDeviceList &ADevices, const AVCodec *ACodec) {
  // Configurations are tried in the codec's order; only those that take a device context count.
  for (int i = 0;; i++) {
    const AVCodecHWConfig *config = ff::avcodec_get_hw_config(ACodec, i);
    if (!config)
      return nullptr;
    if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
      continue;
    if (THWDevice *dev = ADevices.HWDeviceGetByType(config->device_type))
      return dev;
  }
}

// Attaches a hardware device to the codec context according to -hwaccel and -hwaccel_device: a
// named existing device, one made from the name or type, the first usable device for auto mode, or
// any existing device the codec can use. Returns 0 without a device when none is needed, and auto
// mode falls back to HWACCEL_NONE when none can be found.
int HwDeviceSetupForDecoding(TDecoderState &dp, const AVCodec *ACodec, const char *ADeviceName) {
  THWDeviceList &devices = dp.task->FHWDevices;
  THWDevice *dev = nullptr;
  int err = 0;
  bool autoDevice = false;
  if (ADeviceName) {
    dev = devices.HWDeviceGetByName(ADeviceName);
    if (!dev) {
      // In auto mode an unknown name is tried as the creation string for each device type below.
      if (dp.hwaccel_id == HWACCEL_AUTO)
        autoDevice = true;
      else if (dp.hwaccel_id == HWACCEL_GENERIC)
        err = devices.HWDeviceInitFromType(dp.hwaccel_device_type, ADeviceName, &dev);
      else
        return 0; // a codec-specific setup uses the name itself
    } else if (dp.hwaccel_id == HWACCEL_AUTO) {
      dp.hwaccel_device_type = dev->type_;
    } else if (dp.hwaccel_device_type != dev->type_) {
      ff::av_log(&dp, AV_LOG_ERROR,
                 "Invalid hwaccel device specified for decoder: device %s of type %s is not usable with hwaccel %s.\n",
                 dev->name.c_str(), ff::av_hwdevice_get_type_name(dev->type_),
                 ff::av_hwdevice_get_type_name(dp.hwaccel_device_type));
      return AVERROR(EINVAL);
    }
  } else if (dp.hwaccel_id == HWACCEL_AUTO) {
    autoDevice = true;
  } else if (dp.hwaccel_id == HWACCEL_GENERIC) {
    dev = devices.HWDeviceGetByType(dp.hwaccel_device_type);
    // -qsv_device makes a device of that name besides those of -init_hw_device
    if (!dev && dp.hwaccel_device_type == AV_HWDEVICE_TYPE_QSV)
      dev = devices.HWDeviceGetByName("__qsv_device");
    if (!dev)
      err = devices.HWDeviceInitFromType(dp.hwaccel_device_type, nullptr, &dev);
  } else {
    // Without a generic or auto hwaccel, an existing device the codec can use is still attached.
    dev = DeviceMatchingCodec(devices, ACodec);
    if (!dev)
      return 0; // no hardware acceleration asked for, none needed
  }

  if (autoDevice) {
    // A codec with no hardware configuration stays in software.
    if (!ff::avcodec_get_hw_config(ACodec, 0))
      return 0;
    AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    // First pass: existing devices, in the codec's configuration order.
    for (int i = 0; !dev; i++) {
      const AVCodecHWConfig *config = ff::avcodec_get_hw_config(ACodec, i);
      if (!config)
        break;
      type = config->device_type;
      if ((dev = devices.HWDeviceGetByType(type)))
        ff::av_log(&dp, AV_LOG_INFO, "Using auto hwaccel type %s with existing device %s.\n",
                   ff::av_hwdevice_get_type_name(type), dev->name.c_str());
    }
    // Second pass, only if the first found none: create a device of each type in turn.
    for (int i = 0; !dev; i++) {
      const AVCodecHWConfig *config = ff::avcodec_get_hw_config(ACodec, i);
      if (!config)
        break;
      type = config->device_type;
      if (devices.HWDeviceInitFromType(type, ADeviceName, &dev) < 0)
        continue; // not on this machine
      if (ADeviceName)
        ff::av_log(&dp, AV_LOG_INFO, "Using auto hwaccel type %s with new device created from %s.\n",
                   ff::av_hwdevice_get_type_name(type), ADeviceName);
      else
        ff::av_log(&dp, AV_LOG_INFO, "Using auto hwaccel type %s with new default device.\n",
                   ff::av_hwdevice_get_type_name(type));
    }
    if (!dev) {
      ff::av_log(&dp, AV_LOG_INFO, "Auto hwaccel disabled: no device found.\n");
      dp.hwaccel_id = HWACCEL_NONE;
      return 0;
    }
    dp.hwaccel_device_type = type;
  }

  // err holds the creation failure, if any; otherwise the device is simply missing.
  if (!dev) {
    ff::av_log(&dp, AV_LOG_ERROR, "No device available for decoder: device type %s needed for codec %s.\n",
               ff::av_hwdevice_get_type_name(dp.hwaccel_device_type), ACodec->name);
    return err < 0 ? err : AVERROR(ENODEV);
  }
  // The context keeps its own reference to the device.
  if (!(dp.dec_ctx->hw_device_ctx = ff::av_buffer_ref(dev->device_ref)))
    return AVERROR(ENOMEM);
  return 0;
}

// ---- Views ----

int MultiviewSetup(TDecoderState &dp, AVCodecContext *ACtx) {
  // nothing but the base view: the decoder's own behaviour
  if (dp.views_requested.empty() ||
      (dp.views_requested.size() == 1 && dp.views_requested[0].vs.type == VIEW_SPECIFIER_TYPE_IDX &&
       dp.views_requested[0].vs.val == 0))
    return 0;

  // Built locally and swapped in under the lock at the end, so the get-buffer callback never sees
  // a half-built map.
  std::vector<TViewMapEntry> map;
  unsigned count = 0;
  // Only decoders that expose view_ids_available can pick views.
  if (ff::av_opt_get_array_size(ACtx, "view_ids_available", AV_OPT_SEARCH_CHILDREN, &count) < 0) {
    ff::av_log(&dp, AV_LOG_ERROR, "Multiview decoding requested, but decoder '%s' does not support it\n",
               ACtx->codec->name);
    return AVERROR(ENOSYS);
  }
  std::vector<unsigned> viewIds;
  std::vector<int> viewPos;
  if (count) {
    // wanted is a 32-bit mask of view indexes.
    if (count >= 32) {
      ff::av_log(&dp, AV_LOG_ERROR, "Too many views in video: %u\n", count);
      return AVERROR(ENOSYS);
    }
    viewIds.resize(count);
    int ret = ff::av_opt_get_array(ACtx, "view_ids_available", AV_OPT_SEARCH_CHILDREN, 0, count, AV_OPT_TYPE_UINT,
                                   viewIds.data());
    if (ret < 0)
      return ret;
    unsigned posCount = 0;
    // Positions are used only when there is one for each view id.
    if (ff::av_opt_get_array_size(ACtx, "view_pos_available", AV_OPT_SEARCH_CHILDREN, &posCount) >= 0 &&
        posCount == count) {
      viewPos.resize(count);
      ret = ff::av_opt_get_array(ACtx, "view_pos_available", AV_OPT_SEARCH_CHILDREN, 0, count, AV_OPT_TYPE_INT,
                                 viewPos.data());
      if (ret < 0)
        return ret;
    }
  } else {
    // a single view
    count = 1;
    viewIds = {0};
    viewPos = {AV_STEREO3D_VIEW_UNSPEC};
  }

  // Example: ids {0, 1} and requests [index 0, id 1] give masks 0b01 and 0b10, wanted 0b11.
  map.resize(count);
  for (unsigned i = 0; i < count; i++)
    map[i].id = viewIds[i];
  const bool exitOnError = dp.task->Fexit_on_error;
  const int missLevel = exitOnError ? AV_LOG_ERROR : AV_LOG_WARNING;
  uint32_t wanted = 0;
  for (size_t i = 0; i < dp.views_requested.size(); i++) {
    const TViewSpecifier &vs = dp.views_requested[i].vs;
    // The request's output bit, matching views_requested order.
    const uint64_t bit = uint64_t(1) << i;
    int viewIdx = -1;
    switch (vs.type) {
    case VIEW_SPECIFIER_TYPE_IDX:
      if (vs.val < count)
        viewIdx = int(vs.val);
      else
        ff::av_log(&dp, missLevel,
                   "View with index %u requested, but only %u views available in current video sequence (more views "
                   "may or may not be available in later sequences).\n",
                   vs.val, count);
      break;
    case VIEW_SPECIFIER_TYPE_ID:
      for (unsigned j = 0; j < count && viewIdx < 0; j++)
        if (viewIds[j] == vs.val)
          viewIdx = int(j);
      if (viewIdx < 0)
        ff::av_log(&dp, missLevel, "View with ID %u requested, but is not available in the video sequence\n", vs.val);
      break;
    case VIEW_SPECIFIER_TYPE_POS:
      for (unsigned j = 0; j < viewPos.size() && viewIdx < 0; j++)
        if (unsigned(viewPos[j]) == vs.val)
          viewIdx = int(j);
      if (viewIdx < 0)
        ff::av_log(&dp, missLevel, "View position '%s' requested, but is not available in the video sequence\n",
                   ff::av_stereo3d_view_name(vs.val));
      break;
    case VIEW_SPECIFIER_TYPE_ALL:
      // count is below 32 here, so the shift stays in range.
      wanted |= uint32_t((uint64_t(1) << count) - 1);
      for (TViewMapEntry &e : map)
        e.out_mask |= bit;
      // Skips the single-view step below.
      continue;
    default:
      break;
    }
    // A missing view fails only with -xerror; otherwise that request gets no frames.
    if (viewIdx < 0) {
      if (exitOnError)
        return AVERROR(EINVAL);
      continue;
    }
    wanted |= uint32_t(1) << viewIdx;
    map[size_t(viewIdx)].out_mask |= bit;
  }
  if (!wanted) {
    ff::av_log(&dp, AV_LOG_ERROR, "No views were selected for decoding\n");
    return AVERROR(EINVAL);
  }

  // tell the decoder which views to produce, in view order
  std::vector<unsigned> ids;
  // Ids in ascending view index.
  for (uint32_t w = wanted; w; w &= w - 1)
    ids.push_back(map[size_t(std::countr_zero(w))].id);
  unsigned previous = 0;
  // The old array is cleared before the new one is set.
  if (ff::av_opt_get_array_size(ACtx, "view_ids", AV_OPT_SEARCH_CHILDREN, &previous) >= 0 && previous)
    ff::av_opt_set_array(ACtx, "view_ids", AV_OPT_SEARCH_CHILDREN, 0, previous, AV_OPT_TYPE_UINT, nullptr);
  int ret = ff::av_opt_set_array(ACtx, "view_ids", AV_OPT_SEARCH_CHILDREN, 0, unsigned(ids.size()), AV_OPT_TYPE_UINT,
                                 ids.data());
  if (ret < 0)
    return ret;
  // The get-buffer callback reads the map on codec threads.
  TLock lock(dp.view_lock);
  dp.view_map = std::move(map);
  return 0;
}

// The codec's format negotiation callback; it reruns the view setup each time. It walks the
// leading hardware formats and picks the one whose device configuration matches
// hwaccel_device_type (only for generic or auto hwaccel), otherwise returns the first software
// format, or AV_PIX_FMT_NONE when the list holds no match.
AVPixelFormat DecoderGetFormat(AVCodecContext *ACtx, const AVPixelFormat *AFormats) {
  TDecoderState &dp = *static_cast<TDecoderState *>(ACtx->opaque);
  int ret = MultiviewSetup(dp, ACtx);
  if (ret < 0) {
    ff::av_log(&dp, AV_LOG_ERROR, "Error setting up multiview decoding: %s\n", AVErrorText(ret).c_str());
    return AV_PIX_FMT_NONE;
  }
  const AVPixelFormat *p = AFormats;
  for (; *p != AV_PIX_FMT_NONE; p++) {
    const AVPixFmtDescriptor *desc = ff::av_pix_fmt_desc_get(*p);
    if (!(desc->flags & AV_PIX_FMT_FLAG_HWACCEL))
      break;
    const AVCodecHWConfig *config = nullptr;
    if (dp.hwaccel_id == HWACCEL_GENERIC || dp.hwaccel_id == HWACCEL_AUTO)
      for (int i = 0;; i++) {
        config = ff::avcodec_get_hw_config(ACtx->codec, i);
        if (!config)
          break;
        if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->pix_fmt == *p)
          break;
      }
    if (config && config->device_type == dp.hwaccel_device_type) {
      dp.hwaccel_pix_fmt = *p;
      break;
    }
  }
  return *p;
}

// Tags each new frame with the output mask of its view; without view-id side data the frame counts
// as view 0, and an unmapped view gets mask 0. Allocation itself is left to the default allocator.
int DecoderGetBuffer(AVCodecContext *ACtx, AVFrame *AFrame, int AFlags) {
  TDecoderState &dp = *static_cast<TDecoderState *>(ACtx->opaque);
  {
    TLock lock(dp.view_lock);
    if (!dp.view_map.empty()) {
      const AVFrameSideData *sd = ff::av_frame_get_side_data(AFrame, AV_FRAME_DATA_VIEW_ID);
      const unsigned viewId = sd ? unsigned(*reinterpret_cast<const int *>(sd->data)) : 0;
      uint64_t mask = 0;
      for (const TViewMapEntry &e : dp.view_map)
        if (e.id == viewId) {
          mask = e.out_mask;
          break;
        }
      AFrame->opaque = reinterpret_cast<void *>(uintptr_t(mask));
    }
  }
  return ff::avcodec_default_get_buffer2(ACtx, AFrame, AFlags);
}

// Opens the codec from the options: copies the settings, allocates subtitle holding frames, fills
// the codec context, installs the callbacks, sets up the hardware device and user options, opens,
// then reports the initial frame parameters in AParamOut when it is given.
int DecoderOpen(TDecoderState &dp, AVDictionary **ADecOpts, const TDecoderOptions &AOpts, AVFrame *AParamOut) {
  const AVCodec *codec = AOpts.codec;
  dp.flags = AOpts.flags;
  dp.log_parent = AOpts.log_parent;
  dp.type_ = codec->type;
  dp.framerate_in = AOpts.framerate;
  dp.top_field_first = AOpts.top_field_first;
  dp.hwaccel_id = AOpts.hwaccel_id;
  dp.hwaccel_device_type = AOpts.hwaccel_device_type;
  dp.hwaccel_output_format = AOpts.hwaccel_output_format;
  snprintf(dp.log_name, sizeof(dp.log_name), "dec:%s", codec->name);
  dp.parent_name = AOpts.name;

  // Holding frames exist only for subtitle decoders with -fix_sub_duration; elsewhere sub_prev[0]
  // stays null.
  if (codec->type == AVMEDIA_TYPE_SUBTITLE && (dp.flags & DEC_FIX_SUB_DURATION)) {
    for (TAVFramePtr &f : dp.sub_prev)
      if (!(f = TAVFramePtr(ff::av_frame_alloc())))
        return AVERROR(ENOMEM);
    if (!(dp.sub_heartbeat = TAVFramePtr(ff::av_frame_alloc())))
      return AVERROR(ENOMEM);
  }
  dp.sar_override = AOpts.par->sample_aspect_ratio;

  dp.dec_ctx.reset(ff::avcodec_alloc_context3(codec));
  if (!dp.dec_ctx)
    return AVERROR(ENOMEM);
  AVCodecContext *ctx = dp.dec_ctx.get();
  int ret = ff::avcodec_parameters_to_context(ctx, AOpts.par);
  if (ret < 0) {
    ff::av_log(&dp, AV_LOG_ERROR, "Error initializing the decoder context.\n");
    return ret;
  }
  // Lets DecoderGetFormat and DecoderGetBuffer find this state.
  ctx->opaque = &dp;
  ctx->get_format = DecoderGetFormat;
  ctx->get_buffer2 = DecoderGetBuffer;
  ctx->pkt_timebase = AOpts.time_base;

  // A user-given thread count wins.
  if (!ff::av_dict_get(*ADecOpts, "threads", nullptr, 0))
    ff::av_dict_set(ADecOpts, "threads", dp.task->DefaultThreads().c_str(), 0);

  // The device goes on the context before avcodec_open2 uses it.
  ret = HwDeviceSetupForDecoding(dp, codec, AOpts.hwaccel_device.empty() ? nullptr : AOpts.hwaccel_device.c_str());
  if (ret < 0) {
    ff::av_log(&dp, AV_LOG_ERROR, "Hardware device setup failed for decoder: %s\n", AVErrorText(ret).c_str());
    return ret;
  }
  // Applied options are removed from the dictionary; CheckAVOptionsUsed checks what is left.
  ret = ff::av_opt_set_dict2(ctx, ADecOpts, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    ff::av_log(&dp, AV_LOG_ERROR, "Error applying decoder options: %s\n", AVErrorText(ret).c_str());
    return ret;
  }
  if ((ret = CheckAVOptionsUsed(*ADecOpts)) < 0)
    return ret;

  // Packet opaque fields reach the frames, so frame data attached to packets follows them.
  ctx->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
  if (dp.flags & DEC_BITEXACT)
    ctx->flags |= AV_CODEC_FLAG_BITEXACT;
  // the decoder crops itself, after the codec (and hardware download) is done
  dp.apply_cropping = ctx->apply_cropping;
  ctx->apply_cropping = 0;

  if ((ret = ff::avcodec_open2(ctx, codec, nullptr)) < 0) {
    ff::av_log(&dp, AV_LOG_ERROR, "Error while opening decoder: %s\n", AVErrorText(ret).c_str());
    return ret;
  }
  if (ctx->hw_device_ctx)
    ctx->extra_hw_frames = ctx->extra_hw_frames >= 0 ? ctx->extra_hw_frames + EXTRA_HW_FRAMES : EXTRA_HW_FRAMES;

  // Kept so later stages can use the subtitle header.
  if (ctx->subtitle_header && ctx->subtitle_header_size > 0)
    dp.subtitle_header.assign(ctx->subtitle_header, ctx->subtitle_header + ctx->subtitle_header_size);

  // Loopback decoders pass null here.
  if (AParamOut) {
    if (ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
      AParamOut->format = ctx->sample_fmt;
      AParamOut->sample_rate = ctx->sample_rate;
      if ((ret = ff::av_channel_layout_copy(&AParamOut->ch_layout, &ctx->ch_layout)) < 0)
        return ret;
    } else if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
      AParamOut->format = ctx->pix_fmt;
      AParamOut->width = ctx->width;
      AParamOut->height = ctx->height;
      AParamOut->sample_aspect_ratio = ctx->sample_aspect_ratio;
      AParamOut->colorspace = ctx->colorspace;
      AParamOut->color_range = ctx->color_range;
    }
    // Frames leave the codec in this base.
    AParamOut->time_base = ctx->pkt_timebase;
  }
  return 0;
}

// "dec0:1:h264" for the decoder of input stream 0:1, "dec2:ffv1" for loopback decoder 2
// ("dec2" until it opens).
void NameDecoderThread(const TDecoderState &dp) {
  // Loopback decoders have no codec name until opened, which is why the thread renames itself
  // after opening.
  std::string name = dp.index < 0 ? "dec" + dp.parent_name : FormatText("dec%d", dp.index);
  if (dp.dec_ctx)
    name += std::string(":") + dp.dec_ctx->codec->name;
  SetThreadName(name);
}

// A loopback decoder opens with the parameters its encoder attached to the first packet.
int StandaloneOpen(TDecoderState &dp, const AVPacket *APkt) {
  // The encoder's parameters travel in the packet's frame data; without them the decoder cannot
  // open.
  const TFrameData *fd = APkt->opaque_ref ? reinterpret_cast<const TFrameData *>(APkt->opaque_ref->data) : nullptr;
  if (!fd || !fd->par_enc)
    return AVERROR_BUG;
  TDecoderOptions o;
  o.par = fd->par_enc;
  o.time_base = APkt->time_base;
  // A -c from the loopback options wins over lookup by codec id.
  o.codec = dp.standalone_codec ? dp.standalone_codec : ff::avcodec_find_decoder(o.par->codec_id);
  if (!o.codec) {
    const AVCodecDescriptor *desc = ff::avcodec_descriptor_get(o.par->codec_id);
    ff::av_log(&dp, AV_LOG_ERROR, "Cannot find a decoder for codec ID '%s'\n", desc ? desc->name : "?");
    return AVERROR_DECODER_NOT_FOUND;
  }
  // The same name as the decoder's other naming, "decN".
  o.name = FormatText("dec%d", dp.index);
  return DecoderOpen(dp, dp.standalone_opts.addr(), o, nullptr);
}

// ---- The decoder thread ----

int DecoderThread(void *AArg) {
  // The decoder thread: receives packets until end of input or an error, decodes each, and resets
  // the codec on flush requests. Then it sends any held subtitle, an end marker with the end
  // timestamp on each output still wanted, and checks the error rate against -max_error_rate.
  TDecoderState &dp = *static_cast<TDecoderState *>(AArg);
  AVPacket *pkt = dp.pkt.get();
  AVFrame *frame = dp.frame.get();
  int ret = 0;
  int inputStatus = 0;
  NameDecoderThread(dp);

  while (!inputStatus) {
    // A negative status ends input; the loop still runs once more to drain.
    inputStatus = SchDecReceive(dp.sch, dp.sch_idx, pkt);
    const intptr_t mark = reinterpret_cast<intptr_t>(pkt->opaque);
    // A packet with data, side data or a subtitle marker is decoded; an empty one with a good
    // status is a flush request.
    const bool haveData = inputStatus >= 0 && (pkt->buf || pkt->side_data_elems || mark == PKT_MARK_SUB_HEARTBEAT ||
                                               mark == PKT_MARK_FIX_SUB_DURATION);
    bool flushBuffers = inputStatus >= 0 && !haveData;
    if (!haveData)
      ff::av_log(&dp, AV_LOG_VERBOSE, "Decoder thread received %s packet\n", flushBuffers ? "flush" : "EOF");

    if (!dp.dec_ctx) {
      // a loopback decoder that has not seen its first packet
      if (flushBuffers)
        continue;
      if (inputStatus < 0) {
        ff::av_log(&dp, AV_LOG_ERROR, "Cannot initialize a standalone decoder\n");
        ret = inputStatus;
        break;
      }
      if ((ret = StandaloneOpen(dp, pkt)) < 0)
        break;
      NameDecoderThread(dp);
    }

    // Flush and end of input both drain with a null packet.
    ret = DecodePacket(dp, haveData ? pkt : nullptr, frame);
    ff::av_packet_unref(pkt);
    ff::av_frame_unref(frame);

    // AVERROR_EOF: the decoder is drained; AVERROR_EXIT: nobody wants more frames
    if (ret == AVERROR_EXIT) {
      ret = AVERROR_EOF;
      // Nobody wants frames, so even a flush request ends the thread.
      flushBuffers = false;
    }
    if (ret == AVERROR_EOF) {
      ff::av_log(&dp, AV_LOG_VERBOSE, "Decoder returned EOF, %s\n", flushBuffers ? "resetting" : "finishing");
      if (!flushBuffers)
        break;
      // the end of the last frame goes back to the demuxer, which starts its next pass there
      if (dp.type_ == AVMEDIA_TYPE_AUDIO) {
        pkt->pts = dp.last_frame_pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                       : dp.last_frame_pts + dp.last_frame_duration_est;
        pkt->time_base = dp.last_frame_tb;
      }
      // The codec starts clean for the next pass.
      ff::avcodec_flush_buffers(dp.dec_ctx.get());
      ret = 0;
    } else if (ret < 0) {
      ff::av_log(&dp, AV_LOG_ERROR, "Error processing packet in decoder: %s\n", AVErrorText(ret).c_str());
      break;
    }
  }

  // A real error skips the end-of-stream signals.
  if (ret < 0 && ret != AVERROR_EOF)
    return ret;

  // with -fix_sub_duration the last subtitle has no successor: it leaves as it is
  if (dp.sub_prev[0] && FrameSubtitle(dp.sub_prev[0].get())) {
    ret = SchDecSend(dp.sch, dp.sch_idx, 0, dp.sub_prev[0].get());
    ff::av_frame_unref(dp.sub_prev[0].get());
    if (ret < 0 && ret != AVERROR_EOF)
      return ret;
  }

  // where the stream ends, on every output still wanted
  const size_t outputs = std::max<size_t>(dp.views_requested.size(), 1);
  // Outputs that said they are done get no marker.
  for (size_t out = 0; out < outputs; out++) {
    if (dp.outputs_done & (uint64_t(1) << out))
      continue;
    ff::av_frame_unref(frame);
    // The marker frame carries no picture, only the predicted end time in the last base.
    frame->opaque = reinterpret_cast<void *>(FRAME_MARK_EOF);
    frame->pts = dp.last_frame_pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : dp.last_frame_pts + dp.last_frame_duration_est;
    frame->time_base = dp.last_frame_tb;
    ret = SchDecSend(dp.sch, dp.sch_idx, unsigned(out), frame);
    ff::av_frame_unref(frame);
    if (ret < 0 && ret != AVERROR_EOF) {
      ff::av_log(&dp, AV_LOG_FATAL, "Error signalling EOF timestamp: %s\n", AVErrorText(ret).c_str());
      return ret;
    }
  }

  const uint64_t errors = dp.decode_errors, frames = dp.frames_decoded;
  // Example: 2 errors and 98 frames give 0.02; no frames and no errors give 0.
  const double errRate = frames + errors ? double(errors) / double(frames + errors) : 0.0;
  const double maxRate = dp.task->Fmax_error_rate;
  if (errRate > maxRate) {
    ff::av_log(&dp, AV_LOG_FATAL, "Decode error rate %g exceeds maximum %g\n", errRate, maxRate);
    return ERROR_RATE_EXCEEDED;
  }
  if (errRate > 0)
    ff::av_log(&dp, AV_LOG_VERBOSE, "Decode error rate %g\n", errRate);
  return 0;
}

// Creates a decoder record with its scheduler node; ADec owns it from then on.
int DecoderAlloc(TCustomFFmpeg &ATask, Scheduler *ASch, bool ASendEndTs, TDecoderPtr &ADec) {
  // ADec owns the object before anything can fail, so failed setup is freed through ADec.
  auto dp = new TDecoderState();
  ADec.reset(dp);
  dp->task = &ATask;
  dp->sch = ASch;
  dp->frame.reset(ff::av_frame_alloc());
  dp->pkt.reset(ff::av_packet_alloc());
  if (!dp->frame || !dp->pkt)
    return AVERROR(ENOMEM);
  // A non-negative return is the new node's index.
  int ret = SchAddDec(ASch, DecoderThread, dp, ASendEndTs);
  if (ret < 0)
    return ret;
  dp->sch_idx = unsigned(ret);
  return 0;
}

} // namespace

// Deletes through the derived type, which every TDecoder is.
void TDecoderFree::operator()(TDecoder *ADec) const { delete static_cast<TDecoderState *>(ADec); }

// Returns the scheduler node index on success, a negative error otherwise.
int DecoderInit(TCustomFFmpeg &ATask, Scheduler *ASch, AVDictionary **ADecOpts, const TDecoderOptions &AOpts,
                TDecoderPtr &ADec, AVFrame *AParamOut) {
  int ret = DecoderAlloc(ATask, ASch, AOpts.flags & DEC_SEND_END_TS, ADec);
  if (ret < 0)
    return ret;
  TDecoderState &dp = State(*ADec);
  // -view_ids among the options turns off view selection by specifier for this decoder.
  if (ff::av_dict_get(*ADecOpts, "view_ids", nullptr, 0)) {
    ff::av_log(&dp, AV_LOG_WARNING,
               "Manually selecting views with -view_ids is not recommended, use view specifiers instead\n");
    dp.multiview_user_config = 1;
  }
  ret = DecoderOpen(dp, ADecOpts, AOpts, AParamOut);
  return ret < 0 ? ret : int(dp.sch_idx);
}

// Makes a decoder fed by an encoder: AArg is "FILE:STREAM", such as "0:1" for output file 0,
// stream 1. The encoder is connected to the decoder's scheduler node and the codec options and -c
// are saved for opening on the first packet.
int DecoderCreateLoopback(TCustomFFmpeg &ATask, TOptionsContext &o, const char *AArg) {
  TDecoderPtr owned;
  int ret = DecoderAlloc(ATask, ATask.Fsch, false, owned);
  TDecoderState *dp = static_cast<TDecoderState *>(owned.get());
  if (dp) {
    // Its position in the task's decoder list is its index.
    dp->index = int32_t(ATask.Fdecoders.size());
    snprintf(dp->log_name, sizeof(dp->log_name), "dec%d", dp->index);
    // listed at once: its scheduler node refers to it whatever happens next
    ATask.Fdecoders.push_back(std::move(owned));
  }
  // Checked after listing, so a failed allocation is still owned by the list.
  if (ret < 0)
    return ret;

  char *end = nullptr;
  // Base 0 also takes hexadecimal and octal numbers.
  const long fileIndex = strtol(AArg, &end, 0);
  if (fileIndex < 0 || size_t(fileIndex) >= ATask.Foutput_files.size()) {
    ff::av_log(dp, AV_LOG_ERROR, "Invalid output file index '%d' in %s\n", int(fileIndex), AArg);
    return AVERROR(EINVAL);
  }
  const TOutputFile &of = *ATask.Foutput_files[size_t(fileIndex)];
  // FILE:STREAM; a missing stream part is no stream 0
  if (*end != ':') {
    ff::av_log(dp, AV_LOG_ERROR, "Invalid output stream index in %s: expected <file index>:<stream index>\n", AArg);
    return AVERROR(EINVAL);
  }
  const long streamIndex = strtol(end + 1, nullptr, 0);
  if (streamIndex < 0 || size_t(streamIndex) >= of.streams.size()) {
    ff::av_log(dp, AV_LOG_ERROR, "Invalid output stream index '%d' in %s\n", int(streamIndex), AArg);
    return AVERROR(EINVAL);
  }
  TOutputStream &ost = *of.streams[size_t(streamIndex)];
  if (!ost.enc) {
    ff::av_log(dp, AV_LOG_ERROR, "Output stream %s has no encoder\n", AArg);
    return AVERROR(EINVAL);
  }
  // The decoder has no codec context yet, so its type comes from the stream.
  dp->type_ = ost.type_;

  // A non-negative return is the encoder's scheduler node index.
  ret = EncoderLoopback(*ost.enc);
  if (ret < 0)
    return ret;
  ret = SchConnect(ATask.Fsch, SchNode{SCH_NODE_ENC, unsigned(ret), 0}, SchNode{SCH_NODE_DEC, dp->sch_idx, 0});
  if (ret < 0)
    return ret;
  if ((ret = ff::av_dict_copy(dp->standalone_opts.addr(), o.g->codec_opts.get(), 0)) < 0)
    return ret;
  // The last -c given wins.
  if (!o.codec_names.opt.empty()) {
    const char *name = o.codec_names.opt.back().str.c_str();
    dp->standalone_codec = ff::avcodec_find_decoder_by_name(name);
    if (!dp->standalone_codec) {
      ff::av_log(dp, AV_LOG_ERROR, "No such decoder: %s\n", name);
      return AVERROR_DECODER_NOT_FOUND;
    }
  }
  return 0;
}

int DecoderFilterAdd(TDecoder &ADec, TInputFilterOptions &AOpts, const TViewSpecifier *AVs, SchNode &ASource) {
  // Names the filter input after this decoder.
  AOpts.name = FormatText("dec%d", State(ADec).index);
  return DecoderRequestView(ADec, AVs, ASource);
}

// Maps a view specifier to a scheduler output of this decoder, adding an output for each new one
// and returning the existing one for a repeat. No specifier means the base view; with -view_ids
// only unspecified requests are accepted, all on output 0. Example: a first request for index 0
// gets output 0; a later one for id 1 gets a new output.
int DecoderRequestView(TDecoder &ADec, const TViewSpecifier *AVs, SchNode &ASource) {
  TDecoderState &dp = State(ADec);
  const bool none = !AVs || AVs->type == VIEW_SPECIFIER_TYPE_NONE;
  if (dp.multiview_user_config) {
    if (none) {
      ASource = SchNode{SCH_NODE_DEC, dp.sch_idx, 0};
      return 0;
    }
    ff::av_log(&dp, AV_LOG_ERROR,
               "Manually selecting views with -view_ids cannot be combined with view selection via stream specifiers. "
               "It is strongly recommended you always use stream specifiers only.\n");
    return AVERROR(EINVAL);
  }
  // no specifier: the base view
  const TViewSpecifier vs = none ? TViewSpecifier{VIEW_SPECIFIER_TYPE_IDX, 0} : *AVs;
  // A repeat of an earlier request reuses its output; all "all views" requests are one.
  for (const TViewRequest &r : dp.views_requested)
    if (r.vs.type == vs.type && (vs.type == VIEW_SPECIFIER_TYPE_ALL || r.vs.val == vs.val)) {
      ASource = SchNode{SCH_NODE_DEC, dp.sch_idx, r.out_idx};
      return 0;
    }
  // the output mask has one bit per request
  if (dp.views_requested.size() >= 64) {
    ff::av_log(&dp, AV_LOG_ERROR, "Too many view specifiers\n");
    return AVERROR(ENOSYS);
  }
  unsigned outIdx = 0;
  // The first request uses the node's existing output 0.
  if (!dp.views_requested.empty()) {
    int ret = SchAddDecOutput(dp.sch, dp.sch_idx);
    if (ret < 0)
      return ret;
    outIdx = unsigned(ret);
  }
  dp.views_requested.push_back({vs, outIdx});
  ASource = SchNode{SCH_NODE_DEC, dp.sch_idx, outIdx};
  return 0;
}

// -1 for stream decoders, the list position for loopback decoders.
int DecoderIndex(const TDecoder &ADec) { return static_cast<const TDecoderState &>(ADec).index; }
