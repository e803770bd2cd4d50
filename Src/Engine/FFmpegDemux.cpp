/*
 * Opens one input file and runs its demuxer on a scheduler thread of its own. OpenInputFile checks
 * the options, opens the format context (pipes and FIFOs go through a polling reader that can be
 * interrupted), seeks for -ss or -sseof, and builds one TDemuxStream per container stream before
 * handing the file to the task and the scheduler. Consumers bind streams through InputStreamUse or
 * InputStreamFilterAdd; the first use creates the scheduler output and, when decoding, the
 * decoder. DemuxerThread reads packets, repairs their timestamps, paces them for -readrate or -re,
 * runs optional bitstream filters and sends them on, seeking back to the start for -stream_loop.
 * CorrectInputStartTimes and ApplySyncOffsets adjust each file's timestamp offset before reading;
 * SetInputsRateEmu switches pacing while running.
 */
#include "FFmpegDemux.h"

#include "FFLog.h"
#include "FFmpeg.h"
#include "FFmpegDec.h"
#include "FFmpegFilter.h"
#include "FFmpegOpt.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/display.h>
#include <libavutil/hwcontext.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/pixdesc.h>
}

namespace {

// A timestamp with its time base.
struct TTimestamp {
  // AV_NOPTS_VALUE means no timestamp is known yet; min_pts and max_pts start this way.
  int64_t ts = AV_NOPTS_VALUE;
  AVRational tb{1, 1};
};


// Deleter for the bitstream filter chain: av_bsf_free takes the pointer's address, so a
// lambda-free functor lets unique_ptr hold it.
struct TBSFFree {
  void operator()(AVBSFContext *ABsf) const { ff::av_bsf_free(&ABsf); }
};
using TBSFPtr = std::unique_ptr<AVBSFContext, TBSFFree>;

// Deleter for an input format context, used both for the context before it is opened and by
// TDemuxer's destructor; with AVFMT_FLAG_CUSTOM_IO set, the reading context stays with its owner.
struct TFormatClose {
  void operator()(AVFormatContext *ACtx) const { ff::avformat_close_input(&ACtx); }
};

// The engine's own reading context for inputs that may wait for data for ever (pipes
// and FIFOs): reads wait in short poll slices and ask the task's read interrupt callback
// between them, so the read time-out and a stop end a read that waits. Owns its
// descriptor (a duplicate for "pipe:N") and the reading context with its buffer.
class TPollReader {
public:
  // Takes ownership of AFd: the destructor closes it.
  TPollReader(TBaseFFmpeg &ATask, int AFd) : FTask(ATask), FFd(AFd) {}
  // The context's current buffer is freed rather than the one first allocated, since the reading
  // context may swap buffers; the descriptor is closed last.
  ~TPollReader() {
    if (FAVIO) {
      ff::av_freep(&FAVIO->buffer);
      ff::avio_context_free(&FAVIO);
    }
    if (FFd >= 0)
      close(FFd);
  }
  TPollReader(const TPollReader &) = delete;
  TPollReader &operator=(const TPollReader &) = delete;

  // The reading context, created on first call; none when out of memory.
  AVIOContext *IO() {
    // Created once; later calls return the same context, so the format context and the destructor
    // see one object.
    if (FAVIO)
      return FAVIO;
    constexpr int BufferSize = 32768;
    auto *buffer = static_cast<unsigned char *>(ff::av_malloc(BufferSize));
    if (!buffer)
      return nullptr;
    // Read-only (write flag 0), with this reader as opaque so Read gets it back, and no write or
    // seek callback.
    FAVIO = ff::avio_alloc_context(buffer, BufferSize, 0, this, Read, nullptr, nullptr);
    // When the context cannot be made, it never took the buffer, so it is freed here.
    if (!FAVIO)
      ff::av_free(buffer);
    else
      FAVIO->seekable = 0;
    return FAVIO;
  }

private:
  // Returns the byte count read, AVERROR_EOF when the writer has closed, AVERROR_EXIT when the
  // interrupt callback asks to stop, or the negated errno of a failed poll or read.
  static int Read(void *AOpaque, uint8_t *ABuf, int ASize) {
    auto *self = static_cast<TPollReader *>(AOpaque);
    for (;;) {
      // Checked before every wait, so a stop or a time-out ends a read within one poll slice.
      if (TBaseFFmpeg::ReadInterruptCallback(&self->FTask))
        return AVERROR_EXIT;
      pollfd p{self->FFd, POLLIN, 0};
      // 50 ms slices: the longest a stop or time-out waits before the callback is asked again.
      int n = poll(&p, 1, 50);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return AVERROR(errno);
      }
      // No data in this slice: go round and ask the interrupt callback again.
      if (n == 0)
        continue;
      // The descriptor can be non-blocking (a FIFO is opened so), which is why EAGAIN after a
      // ready poll just loops.
      ssize_t got = read(self->FFd, ABuf, size_t(ASize));
      if (got > 0) {
        // data arrived: the time-out counts from here (a cancel stays a cancel)
        int64_t stamp = self->FTask.FLastRead;
        // compare_exchange only replaces the stamp when no other thread changed it since it was
        // loaded, so a value written meanwhile is not overwritten.
        if (stamp != 0 && stamp != INT64_MAX)
          self->FTask.FLastRead.compare_exchange_strong(stamp, ff::av_gettime_relative());
        return int(got);
      }
      // A zero-byte read means the writer side is closed: the end of the input.
      if (got == 0)
        return AVERROR_EOF;
      if (errno == EAGAIN || errno == EINTR)
        continue;
      return AVERROR(errno);
    }
  }

  // The task whose read interrupt callback and read stamp the reader uses; it must outlive the
  // reader.
  TBaseFFmpeg &FTask;
  int FFd;
  AVIOContext *FAVIO = nullptr;
};

// A reader for AUrl when it names a pipe ("pipe:N", "pipe:") or a FIFO; none otherwise
// (the library reads it itself), and none when the descriptor cannot be had (the
// library then reports the failure in its own words).
std::unique_ptr<TPollReader> PollReaderFor(TBaseFFmpeg &ATask, const char *AUrl) {
  int fd = -1;
  // "pipe:N" reads descriptor N; "pipe:" with no number, a number with trailing text, a negative
  // one or one above INT_MAX all fall back to 0, e.g. "pipe:3" gives 3, "pipe:x" gives 0.
  if (!strncmp(AUrl, "pipe:", 5)) {
    char *end = nullptr;
    long n = strtol(AUrl + 5, &end, 10);
    if (end == AUrl + 5 || *end || n < 0 || n > INT_MAX)
      n = 0;
    // A close-on-exec duplicate, so the reader can close its own descriptor without closing the
    // one the process was given.
    fd = fcntl(int(n), F_DUPFD_CLOEXEC, 0);
  } else {
    // Only URLs of the file protocol can name a FIFO; everything else is read by the library.
    const char *proto = ff::avio_find_protocol_name(AUrl);
    if (!proto || strcmp(proto, "file"))
      return nullptr;
    // The "file:" prefix is dropped so stat and open see the plain path.
    const char *path = !strncmp(AUrl, "file:", 5) ? AUrl + 5 : AUrl;
    struct stat info;
    // Regular files and anything that cannot be stat'ed are left to the library.
    if (stat(path, &info) != 0 || !S_ISFIFO(info.st_mode))
      return nullptr;
    // O_NONBLOCK lets the open return without waiting for a writer; reads then wait in poll
    // slices.
    fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0)
    return nullptr;
  return std::make_unique<TPollReader>(ATask, fd);
}

struct TDemuxer;

// Demuxing state of one container stream, on top of the shared input-stream part that other stages
// see; owned by its TDemuxer.
struct TDemuxStream : TInputStream {
  // The log class is the stream's own, so log lines carry the name set by SetName.
  TDemuxStream() { class_ = &FClass; }
  // par is allocated in AddStream; a stream that failed before that point frees nothing here.
  ~TDemuxStream() { ff::avcodec_parameters_free(&par); }
  TDemuxStream(const TDemuxStream &) = delete;
  TDemuxStream &operator=(const TDemuxStream &) = delete;

  TDemuxer &Demuxer() const;
  // Copies the name into FName (cut at 63 characters) and rebuilds the class so its item name
  // points at that copy.
  void SetName(const char *AName) {
    snprintf(FName, sizeof(FName), "%s", AName);
    FClass = MakeAVClass(FName, nullptr, nullptr);
    FClass.category = AV_CLASS_CATEGORY_DEMUXER;
  }

  AVClass FClass{};
  char FName[64] = "";

  // Scheduler output of this stream's packets; -1 until a consumer uses the stream.
  int32_t sch_idx_stream = -1;
  // Set false by the first StreamUse; discarded streams' packets are dropped and left out of the
  // statistics report.
  bool discard = true; // no consumer uses the stream
  // Set by StreamFinished when the scheduler reports every consumer done; later packets of the
  // stream are dropped.
  bool finished = false;
  // Set by a stream-copy binding; SendHeartbeats skips such streams.
  bool streamcopy_needed = false;
  bool decoding_needed = false;
  // Subtitles drawn onto video: the stream's decoder needs the timing of every packet
  // of the file (heartbeats).
  bool have_sub2video = false;
  // The decoder's node (-1 before the first use for decoding) and what it produces
  // (the filter inputs' fallback parameters).
  int32_t sch_idx_dec = -1;
  // Filled by DecoderInit with the decoded format; InputStreamFilterAdd copies it into each filter
  // input's fallback frame.
  TAVFramePtr decoded_params;

  // Decoder settings, parsed and checked here and handed to decoding.
  TAVDict decoder_opts;
  THWAccelID hwaccel_id = HWACCEL_NONE;
  AVHWDeviceType hwaccel_device_type = AV_HWDEVICE_TYPE_NONE;
  std::string hwaccel_device;
  AVPixelFormat hwaccel_output_format = AV_PIX_FMT_NONE;
  // Index into "none", "all", "codec", "container" as parsed in AddStream.
  int32_t apply_cropping = 1;
  int32_t autorotate = 1;
  // -1 is nonzero, so unless set to 0 the filter input gets INPUT_REINIT.
  int32_t reinit_filters = -1;
  std::string dec_name; // "%d:%d"

  const AVCodecDescriptor *codec_desc = nullptr;
  // Optional bitstream filter chain; when set, ds.par describes its output.
  TBSFPtr bsf;

  // DTS and PTS guesses in µs.
  int64_t first_dts = AV_NOPTS_VALUE;
  // Current DTS in µs as tracked by DtsUpdate; ds.pts follows it.
  int64_t dts = 0;
  // Predicted DTS of the next packet in µs; AV_NOPTS_VALUE until the first packet.
  int64_t next_dts = AV_NOPTS_VALUE;
  int64_t pts = 0;
  int64_t next_pts = AV_NOPTS_VALUE;
  // DtsUpdate seeds first_dts and dts from the first packet only.
  bool saw_first_ts = false;
  // Cleared again whenever a packet still needed the wrap correction, so it runs until a packet
  // needs none.
  bool wrap_correction_done = false;
  // -itsscale: multiplies the packet's timestamps after the file offset is added.
  double ts_scale = 1.0;

  // Byte and packet totals, reported by CloseDemuxer.
  uint64_t data_size = 0;
  uint64_t nb_packets = 0;
  // The last demuxed DTS in µs, read by the rate-emulation switch.
  std::atomic<int64_t> last_dts{AV_NOPTS_VALUE};
};

// Demuxing state of one input file; the task's input list holds it as a TInputFile.
struct TDemuxer : TInputFile {
  TDemuxer() { class_ = &FClass; }
  // Members are destroyed after the body, so the format context is closed while the reader's
  // context is still alive.
  ~TDemuxer() {
    // the format context first: it reads through the poll reader's context
    TFormatClose()(ctx);
    ctx = nullptr;
  }
  TDemuxer(const TDemuxer &) = delete;
  TDemuxer &operator=(const TDemuxer &) = delete;

  void SetName(const char *AName) {
    snprintf(FName, sizeof(FName), "%s", AName);
    FClass = MakeAVClass(FName, nullptr, nullptr);
    FClass.category = AV_CLASS_CATEGORY_DEMUXER;
  }
  // Valid because AddStream pushes only TDemuxStream objects, in container order.
  TDemuxStream &Stream(size_t AIndex) const { return *static_cast<TDemuxStream *>(streams[AIndex]); }

  AVClass FClass{};
  char FName[32] = "";
  std::unique_ptr<TPollReader> reader; // declared before the streams: freed after them
  std::vector<std::unique_ptr<TDemuxStream>> owned_streams;

  Scheduler *sch = nullptr;
  // Set from SchAddDemux once the file is complete.
  int32_t sch_idx = -1;

  int32_t accurate_seek = 1;
  int32_t loop = 0; // passes still to play after this one; -1 = for ever
  // Length of the passes already played, added to every timestamp of the next pass by
  // TimestampFixup.
  TTimestamp duration{0, {1, 1}};
  // Smallest and largest end pts seen, in any time base; SeekToStart derives the pass length from
  // them.
  TTimestamp min_pts;
  TTimestamp max_pts;
  // Shared across the file's streams, so the first packet of a stream can be checked against the
  // others.
  int64_t last_ts = AV_NOPTS_VALUE;   // µs, last DTS for inter-stream discontinuities
  // Accumulated shift from detected discontinuities, added to every later packet.
  int64_t ts_offset_discont = 0;      // µs
  // Streams with an index at or above this appeared after opening; each new highest index is
  // warned about once.
  int32_t nb_streams_warn = 0;
  // Atomic: SetInputsRateEmu changes these while the demuxer thread reads them.
  std::atomic<float> readrate{0};
  std::atomic<bool> rate_emu{false};
  // Seconds of media that may be sent ahead of the pacing clock.
  double readrate_initial_burst = 0;
  // µs; the first DTS demuxed, the reference of the rate-emulation switch.
  std::atomic<int64_t> pacing_ref{AV_NOPTS_VALUE};
  // Start of pacing, in the av_gettime_relative clock.
  int64_t wallclock_start = 0;
  int64_t paused_at_start = 0; // the scheduler's pause clock when reading began
  // CloseDemuxer reports statistics only when reading began.
  bool read_started = false;
  // StreamFinished compares these two: when every used stream is done, reading ends.
  int32_t nb_streams_used = 0;
  int32_t nb_streams_finished = 0;
  // An audio stream is decoded: its decoder reports where a -stream_loop pass ends.
  bool have_audio_dec = false;
  // One packet reused for every heartbeat; its presence is what makes DemuxSend send heartbeats.
  TAVPacketPtr pkt_heartbeat; // created when a stream needs heartbeats
};

// file_ is set to the owning TDemuxer in AddStream.
TDemuxer &TDemuxStream::Demuxer() const { return *static_cast<TDemuxer *>(file_); }

TCustomFFmpeg &Task(const TDemuxer &ADemuxer) { return *ADemuxer.task; }

// ---- Timestamp repair ----

// Timestamp arithmetic that saturates instead of overflowing: a damaged or hostile file
// may carry any 64-bit value.
int64_t SatAdd(int64_t A, int64_t B) {
  // On overflow, the sign of B picks the bound: INT64_MAX - 1 plus 5 gives INT64_MAX.
  int64_t r;
  return __builtin_add_overflow(A, B, &r) ? (B > 0 ? INT64_MAX : INT64_MIN) : r;
}
int64_t SatSub(int64_t A, int64_t B) {
  // A - B can overflow upward only when B is negative, hence the choice of bound.
  int64_t r;
  return __builtin_sub_overflow(A, B, &r) ? (B < 0 ? INT64_MAX : INT64_MIN) : r;
}
// INT64_MIN has no positive counterpart, so it maps to INT64_MAX.
int64_t SatAbs(int64_t A) { return A == INT64_MIN ? INT64_MAX : std::llabs(A); }

// Compares the packet's DTS with the stream's prediction and shifts or drops timestamps that jump;
// skipped for streams without a prediction unless another stream gave a last DTS. Runs after the
// file offset and earlier discontinuity shifts were applied.
void DiscontinuityDetect(TDemuxer &d, TDemuxStream &ds, AVPacket *APkt) {
  TCustomFFmpeg &task = Task(d);
  // Only formats flagged AVFMT_TS_DISCONT get shifted; others have bad timestamps dropped instead.
  const bool discont = d.ctx->iformat->flags & AVFMT_TS_DISCONT;
  const int wrapBits = ds.st->pts_wrap_bits;
  bool noCorrection = task.Fcopy_ts;
  // AV_ROUND_PASS_MINMAX leaves INT64_MIN and INT64_MAX unchanged rather than rescaling them.
  const int64_t pktDts =
      ff::av_rescale_q_rnd(APkt->dts, APkt->time_base, AV_TIME_BASE_Q, AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  // with -copyts only a jump that looks like a timestamp wrap is corrected
  if (task.Fcopy_ts && ds.next_dts != AV_NOPTS_VALUE && discont && wrapBits < 60) {
    // Example with wrapBits 33: a DTS that fell back near 0 gets 2^33 added; if that lands within
    // a tenth of the raw distance from the prediction, the jump counts as a wrap and correction is
    // allowed.
    int64_t wrapDts = ff::av_rescale_q_rnd(SatAdd(APkt->dts, int64_t(1) << wrapBits), APkt->time_base, AV_TIME_BASE_Q,
                                           AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    if (SatAbs(SatSub(wrapDts, ds.next_dts)) < SatAbs(SatSub(pktDts, ds.next_dts)) / 10)
      noCorrection = false;
  }
  // Moves DTS and, when present, PTS back by ADelta µs converted to the packet's time base.
  auto shift = [&](int64_t ADelta) {
    APkt->dts = SatSub(APkt->dts, ff::av_rescale_q(ADelta, AV_TIME_BASE_Q, APkt->time_base));
    if (APkt->pts != AV_NOPTS_VALUE)
      APkt->pts = SatSub(APkt->pts, ff::av_rescale_q(ADelta, AV_TIME_BASE_Q, APkt->time_base));
  };
  if (ds.next_dts != AV_NOPTS_VALUE && !noCorrection) {
    int64_t delta = SatSub(pktDts, ds.next_dts);
    if (discont) {
      // Example with a 10 s threshold: prediction 5 s, packet at 100 s, delta 95 s: the offset
      // drops by 95 s and the packet lands at 5 s. A PTS more than 0.1 s behind the stream's pts
      // also triggers it.
      if (SatAbs(delta) > int64_t(task.Fdts_delta_threshold * AV_TIME_BASE) ||
          SatAdd(pktDts, AV_TIME_BASE / 10) < ds.pts) {
        // The new offset reaches later packets of every stream through TimestampFixup.
        d.ts_offset_discont = SatSub(d.ts_offset_discont, delta);
        ff::av_log(&ds, AV_LOG_WARNING, "timestamp discontinuity (stream id=%d): %" PRId64 ", new offset= %" PRId64 "\n",
                   ds.st->id, delta, d.ts_offset_discont);
        shift(delta);
      }
    } else {
      // Without discontinuities allowed, timestamps too far from the prediction are removed, not
      // shifted; DtsUpdate then keeps the prediction.
      const int64_t limit = int64_t(double(task.Fdts_error_threshold) * AV_TIME_BASE);
      if (SatAbs(delta) > limit) {
        ff::av_log(&ds, AV_LOG_WARNING, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n", APkt->dts,
                   ds.next_dts, APkt->stream_index);
        APkt->dts = AV_NOPTS_VALUE;
      }
      // PTS is judged against the predicted DTS too, with the same limit.
      if (APkt->pts != AV_NOPTS_VALUE) {
        int64_t pktPts = ff::av_rescale_q(APkt->pts, APkt->time_base, AV_TIME_BASE_Q);
        if (SatAbs(SatSub(pktPts, ds.next_dts)) > limit) {
          ff::av_log(&ds, AV_LOG_WARNING, "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d\n", APkt->pts,
                     ds.next_dts, APkt->stream_index);
          APkt->pts = AV_NOPTS_VALUE;
        }
      }
    }
  } else if (ds.next_dts == AV_NOPTS_VALUE && !task.Fcopy_ts && discont && d.last_ts != AV_NOPTS_VALUE) {
    int64_t delta = SatSub(pktDts, d.last_ts);
    if (SatAbs(delta) > int64_t(task.Fdts_delta_threshold * AV_TIME_BASE)) {
      d.ts_offset_discont = SatSub(d.ts_offset_discont, delta);
      ff::av_log(&ds, AV_LOG_DEBUG, "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n", delta,
                 d.ts_offset_discont);
      shift(delta);
    }
  }
  // The corrected DTS becomes the reference for the next stream's first packet.
  if (APkt->dts != AV_NOPTS_VALUE)
    d.last_ts = ff::av_rescale_q(APkt->dts, APkt->time_base, AV_TIME_BASE_Q);
}

// Predicts the next packet's DTS.
void DtsUpdate(TDemuxStream &ds, const AVPacket *APkt) {
  const AVCodecParameters *par = ds.par;
  // Seeds the start one decoder delay early: video_delay 2 at 25 fps gives -80000 µs, plus the
  // packet's pts when it has one.
  if (!ds.saw_first_ts) {
    const AVRational rate = ds.st->avg_frame_rate;
    const double delay = rate.num ? -double(par->video_delay) * AV_TIME_BASE / av_q2d(rate) : 0;
    // The range check keeps the double-to-int64 conversion defined; a huge delay counts as 0.
    ds.first_dts = ds.dts = std::fabs(delay) < 9e18 ? int64_t(delay) : 0;
    if (APkt->pts != AV_NOPTS_VALUE)
      ds.first_dts = ds.dts = SatAdd(ds.dts, ff::av_rescale_q(APkt->pts, APkt->time_base, AV_TIME_BASE_Q));
    ds.saw_first_ts = true;
  }
  // No prediction yet: the current dts stands in.
  if (ds.next_dts == AV_NOPTS_VALUE)
    ds.next_dts = ds.dts;
  // A real DTS always overrides the prediction.
  if (APkt->dts != AV_NOPTS_VALUE)
    ds.next_dts = ds.dts = ff::av_rescale_q(APkt->dts, APkt->time_base, AV_TIME_BASE_Q);
  ds.dts = ds.next_dts;
  switch (par->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    // Fixed frame size: 1024 samples at 48000 Hz adds 21333 µs; otherwise the packet's duration is
    // used.
    if (par->sample_rate && par->frame_size)
      ds.next_dts = SatAdd(ds.next_dts, int64_t(AV_TIME_BASE) * par->frame_size / par->sample_rate);
    else
      ds.next_dts = SatAdd(ds.next_dts, ff::av_rescale_q(APkt->duration, APkt->time_base, AV_TIME_BASE_Q));
    break;
  case AVMEDIA_TYPE_VIDEO:
    if (ds.framerate.num) {
      // -r on input: one frame of that rate
      int64_t frames = ff::av_rescale_q(ds.next_dts, AV_TIME_BASE_Q, av_inv_q(ds.framerate));
      ds.next_dts = ff::av_rescale_q(SatAdd(frames, 1), av_inv_q(ds.framerate), AV_TIME_BASE_Q);
    } else if (APkt->duration) {
      ds.next_dts = SatAdd(ds.next_dts, ff::av_rescale_q(APkt->duration, APkt->time_base, AV_TIME_BASE_Q));
    } else if (ds.st->avg_frame_rate.num) {
      // Counted in fields: at 25 fps the field rate is 50, so the default two fields add 40000 µs.
      const AVRational fieldRate{ds.st->avg_frame_rate.num * 2, ds.st->avg_frame_rate.den};
      int fields = 2;
      AVCodecParserContext *parser = ff::av_stream_get_parser(ds.st);
      // Field-coded streams with a parser use 1 + repeat_pict fields: repeat_pict 0 adds 20000 µs
      // at 25 fps.
      if (ds.codec_desc && (ds.codec_desc->props & AV_CODEC_PROP_FIELDS) && parser)
        fields = 1 + parser->repeat_pict;
      ds.next_dts = SatAdd(ds.next_dts, ff::av_rescale_q(fields, av_inv_q(fieldRate), AV_TIME_BASE_Q));
    }
    break;
  default:
    break;
  }
  // PTS is tracked equal to DTS, so ReadRateSleep and the filter trims see one position.
  ds.pts = ds.dts;
  ds.next_pts = ds.next_dts;
}

// Order matters: wrap correction, then file offset, scale and loop offset, then the pass bounds,
// then the discontinuity offset and detection, and last the DTS prediction in the corrected
// timeline.
void TimestampFixup(TDemuxer &d, TDemuxStream &ds, AVPacket *APkt) {
  const AVFormatContext *ic = d.ctx;
  const int wrapBits = ds.st->pts_wrap_bits;
  // Needs a known file start and wrapBits below 63 so the shifts below fit in int64.
  if (!ds.wrap_correction_done && ic->start_time != AV_NOPTS_VALUE && wrapBits < 63) {
    const int64_t start = ff::av_rescale_q(ic->start_time, AV_TIME_BASE_Q, APkt->time_base);
    const int64_t period = int64_t(uint64_t(1) << wrapBits);
    const int64_t half = int64_t(1) << (wrapBits - 1);
    ds.wrap_correction_done = true;
    int64_t unused;
    // Skipped when start plus a period would overflow.
    if (!__builtin_add_overflow(start, period, &unused)) {
      // Timestamps more than half a period above the start are taken as before a wrap: with
      // wrapBits 33 and start 0, 2^33 - 1000 becomes -1000.
      if (APkt->dts != AV_NOPTS_VALUE && APkt->dts > start + half) {
        APkt->dts -= period;
        ds.wrap_correction_done = false;
      }
      if (APkt->pts != AV_NOPTS_VALUE && APkt->pts > start + half) {
        APkt->pts -= period;
        ds.wrap_correction_done = false;
      }
    }
  }
  // The file's offset in µs, converted to this packet's time base.
  const int64_t offset = ff::av_rescale_q(d.ts_offset, AV_TIME_BASE_Q, APkt->time_base);
  // Passes already played move this pass forward by their length.
  const int64_t loopOffset = ff::av_rescale_q(d.duration.ts, d.duration.tb, APkt->time_base);
  if (APkt->dts != AV_NOPTS_VALUE)
    APkt->dts = SatAdd(std::llrint(double(SatAdd(APkt->dts, offset)) * ds.ts_scale), loopOffset);
  if (APkt->pts != AV_NOPTS_VALUE) {
    APkt->pts = SatAdd(std::llrint(double(SatAdd(APkt->pts, offset)) * ds.ts_scale), loopOffset);
    // the length of one pass for -stream_loop; decoded audio reports its own end
    const int64_t end = SatAdd(APkt->pts, d.have_audio_dec ? 0 : APkt->duration);
    // max_pts compares across time bases and keeps its own, so streams with different bases share
    // one bound.
    if (d.max_pts.ts == AV_NOPTS_VALUE || ff::av_compare_ts(d.max_pts.ts, d.max_pts.tb, end, APkt->time_base) < 0)
      d.max_pts = {end, APkt->time_base};
    if (d.min_pts.ts == AV_NOPTS_VALUE || ff::av_compare_ts(d.min_pts.ts, d.min_pts.tb, APkt->pts, APkt->time_base) > 0)
      d.min_pts = {APkt->pts, APkt->time_base};
  }

  // earlier discontinuities shift every stream; detection looks at audio and video
  const int64_t discont = ff::av_rescale_q(d.ts_offset_discont, AV_TIME_BASE_Q, APkt->time_base);
  if (APkt->dts != AV_NOPTS_VALUE)
    APkt->dts = SatAdd(APkt->dts, discont);
  if (APkt->pts != AV_NOPTS_VALUE)
    APkt->pts = SatAdd(APkt->pts, discont);
  const AVMediaType type = ds.par->codec_type;
  if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && APkt->dts != AV_NOPTS_VALUE)
    DiscontinuityDetect(d, ds, APkt);

  DtsUpdate(ds, APkt);
}

// ---- Pacing ----

// Waits until every stream's current packet is due: the file's clock is the wall time
// since reading began, less the time the task has spent paused since then, times the
// read rate. Ends early when the task stops; a pause wakes the wait, which then goes on
// for what is left once the pause ends.
void ReadRateSleep(TDemuxer &d) {
  TCustomFFmpeg &task = Task(d);
  const float rate = d.readrate;
  int64_t fileStart = 0;
  // Under -copyts the timeline keeps the file start and -ss, so the pacing clock starts there too.
  if (task.Fcopy_ts) {
    if (d.start_time_effective != AV_NOPTS_VALUE && !task.Fstart_at_zero)
      fileStart += d.start_time_effective;
    if (d.start_time != AV_NOPTS_VALUE)
      fileStart += d.start_time;
  }
  // Example: a burst of 0.5 s lets packets go out up to half a second before they are due.
  const int64_t burst = int64_t(d.readrate_initial_burst * AV_TIME_BASE);
  for (size_t i = 0; i < d.streams.size(); i++) {
    const TDemuxStream &ds = d.Stream(i);
    // Each stream is paced from its own first DTS, but never from before the file start.
    const int64_t streamOffset = std::max(ds.first_dts != AV_NOPTS_VALUE ? ds.first_dts : 0, fileStart);
    const int64_t position = ds.dts;
    while (!task.FBroken) {
      const int64_t paused = SchPausedTime(d.sch) - d.paused_at_start;
      int64_t elapsed = ff::av_gettime_relative() - d.wallclock_start - paused;
      if (rate > 0)
        elapsed = int64_t(double(elapsed) * rate);
      elapsed += streamOffset - task.FRateEmuCorrection;
      // Example at rate 1: 2 s elapsed, offset 0, burst 0.5 s, position 3 s: due is 0.5 s, so
      // 500000 µs are slept.
      const int64_t due = position - burst - elapsed;
      if (due <= 0)
        break;
      // After each wake the clock is computed again, so paused time and rate changes count.
      SchPacingSleep(d.sch, due);
    }
  }
}

// ---- Sending ----

// Every consumer of ds is done: AVERROR_EOF when that holds for every used stream now.
int StreamFinished(TDemuxer &d, TDemuxStream &ds) {
  ff::av_log(&ds, AV_LOG_VERBOSE, "All consumers of this stream are done\n");
  ds.finished = true;
  // The task-wide count of used streams makes this the last one only when all are done.
  if (++d.nb_streams_finished == d.nb_streams_used) {
    ff::av_log(&d, AV_LOG_VERBOSE, "All consumers are done\n");
    return AVERROR_EOF;
  }
  return 0;
}

int SendToConsumers(TDemuxer &d, TDemuxStream &ds, AVPacket *APkt, unsigned AFlags, const char *AKind) {
  // The packet's stream index is replaced by the scheduler's output index of the stream.
  APkt->stream_index = ds.sch_idx_stream;
  int ret = SchDemuxSend(d.sch, unsigned(d.sch_idx), APkt, AFlags);
  // The caller's packet is always empty afterwards, whatever the result.
  ff::av_packet_unref(APkt);
  // EOF from the scheduler means only this stream's consumers are done; StreamFinished returns 0
  // unless every used stream is.
  if (ret == AVERROR_EOF)
    return StreamFinished(d, ds);
  // AVERROR_EXIT is a stop and is returned without a log line.
  if (ret < 0 && ret != AVERROR_EXIT)
    ff::av_log(&d, AV_LOG_ERROR, "Unable to send %s packet to consumers: %s\n", AKind, AVErrorText(ret).c_str());
  return ret;
}

// The timing of APkt to every stream whose subtitles are drawn onto video, so that
// their pictures advance (and end) with the file. Streams that are also copied are left
// out: a packet without data must not reach a muxer.
int SendHeartbeats(TDemuxer &d, const AVPacket *APkt) {
  for (size_t i = 0; i < d.streams.size(); i++) {
    TDemuxStream &ds1 = d.Stream(i);
    if (!ds1.have_sub2video || ds1.finished || ds1.streamcopy_needed)
      continue;
    // Only pts, time base and the heartbeat mark are set; the packet carries no data.
    AVPacket *hb = d.pkt_heartbeat.get();
    hb->pts = APkt->pts;
    hb->time_base = APkt->time_base;
    hb->opaque = reinterpret_cast<void *>(PKT_MARK_SUB_HEARTBEAT);
    hb->stream_index = ds1.sch_idx_stream;
    int ret = SchDemuxSend(d.sch, unsigned(d.sch_idx), hb, 0);
    ff::av_packet_unref(hb);
    // A done stream is marked finished; EOF comes back only when it was the last used stream,
    // which ends reading.
    if (ret == AVERROR_EOF)
      ret = StreamFinished(d, ds1);
    if (ret < 0)
      return ret;
  }
  return 0;
}

// Sends APkt (none: the end of the stream, which flushes its bitstream filters).
int DemuxSend(TDemuxer &d, TDemuxStream &ds, AVPacket *APkt, unsigned AFlags) {
  // Heartbeats go before every timed packet but not with the end-of-stream flush.
  if (d.pkt_heartbeat && APkt && APkt->pts != AV_NOPTS_VALUE) {
    int ret = SendHeartbeats(d, APkt);
    if (ret < 0) {
      ff::av_packet_unref(APkt);
      return ret;
    }
  }
  // a heartbeat may have found this very stream done
  if (ds.finished) {
    if (APkt)
      ff::av_packet_unref(APkt);
    return 0;
  }
  // Without filters, the end-of-stream call has nothing to flush.
  if (!ds.bsf)
    return APkt ? SendToConsumers(d, ds, APkt, AFlags, "demuxed") : 0;
  if (APkt)
    ff::av_packet_rescale_ts(APkt, APkt->time_base, ds.bsf->time_base_in);
  // A null packet tells the chain that input has ended, so it gives out what it holds.
  int ret = ff::av_bsf_send_packet(ds.bsf.get(), APkt);
  if (ret < 0) {
    if (APkt)
      ff::av_packet_unref(APkt);
    ff::av_log(&ds, AV_LOG_ERROR, "%s: %s\n", APkt ? "Error submitting a packet for filtering" : "Error flushing BSFs",
               AVErrorText(ret).c_str());
    return ret;
  }
  // A fresh packet for the outputs, freed on return.
  TAVPacketPtr out(ff::av_packet_alloc());
  if (!out)
    return AVERROR(ENOMEM);
  for (;;) {
    ret = ff::av_bsf_receive_packet(ds.bsf.get(), out.get());
    // EAGAIN: the chain needs more input; EOF: it is fully flushed. Both end this call normally.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
      return 0;
    if (ret < 0) {
      ff::av_log(&ds, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s\n", AVErrorText(ret).c_str());
      return ret;
    }
    // Filtered packets leave in the chain's output time base.
    out->time_base = ds.bsf->time_base_out;
    ret = SendToConsumers(d, ds, out.get(), AFlags, "filtered");
    if (ret < 0)
      return ret;
  }
}

int ProcessPacket(TDemuxer &d, TDemuxStream &ds, AVPacket *APkt, unsigned &AFlags) {
  TCustomFFmpeg &task = Task(d);
  // Timestamp repair needs the packet's time base, which is the stream's.
  APkt->time_base = ds.st->time_base;
  TimestampFixup(d, ds, APkt);
  // Published for SetInputsRateEmu on another thread.
  ds.last_dts = ds.dts;

  // -t: once the stream's DTS passes the limit, the packet is still sent, but with
  // SCH_SEND_COPY_END; under -copyts the limit moves by the file start and -ss.
  if (d.recording_time != INT64_MAX) {
    int64_t start = 0;
    if (task.Fcopy_ts) {
      start += d.start_time != AV_NOPTS_VALUE ? d.start_time : 0;
      start += task.Fstart_at_zero ? 0 : d.start_time_effective;
    }
    if (ds.dts >= d.recording_time + start)
      AFlags |= SCH_SEND_COPY_END;
  }

  ds.data_size += uint64_t(APkt->size);
  ds.nb_packets++;
  int64_t none = AV_NOPTS_VALUE;
  // Only the file's first demuxed DTS sets the pacing reference; compare_exchange leaves a later
  // one untouched.
  d.pacing_ref.compare_exchange_strong(none, ds.dts);

  // The packet's side data gets the DTS estimate and the demux time used by latency probes; a
  // failed allocation ends reading.
  TFrameData *fd = PacketDataWritable(APkt);
  if (!fd)
    return AVERROR(ENOMEM);
  fd->dts_est = ds.dts;
  fd->wallclock[LATENCY_PROBE_DEMUX] = ff::av_gettime_relative();

  if (task.Fdebug_ts) {
    const AVRational tb = APkt->time_base;
    ff::av_log(&ds, AV_LOG_INFO,
               "demuxer+ffmpeg -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
               "duration:%s duration_time:%s off:%s off_time:%s\n",
               d.index, ds.index, ff::av_get_media_type_string(ds.par->codec_type),
               TimestampText(APkt->pts).c_str(), TimestampTimeText(APkt->pts, tb).c_str(),
               TimestampText(APkt->dts).c_str(), TimestampTimeText(APkt->dts, tb).c_str(),
               TimestampText(APkt->duration).c_str(), TimestampTimeText(APkt->duration, tb).c_str(),
               TimestampText(d.ts_offset).c_str(), TimestampTimeText(d.ts_offset, AV_TIME_BASE_Q).c_str());
  }
  return 0;
}

// Seeks back to the start for the next pass of -stream_loop; AEnd is the largest end
// timestamp the decoders reported for the pass.
int SeekToStart(TDemuxer &d, TTimestamp AEnd) {
  AVFormatContext *ic = d.ctx;
  const int64_t start = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
  // Restarts the read time-out so a slow seek is measured on its own.
  Task(d).StampRead();
  int ret = ff::avformat_seek_file(ic, -1, INT64_MIN, start, start, 0);
  if (ret < 0)
    return ret;
  // the filters were flushed at the end of the pass; they take packets again
  for (size_t i = 0; i < d.streams.size(); i++)
    if (d.Stream(i).bsf)
      ff::av_bsf_flush(d.Stream(i).bsf.get());
  // The decoders' reported end wins when it lies after the packets' own end.
  if (AEnd.ts != AV_NOPTS_VALUE &&
      (d.max_pts.ts == AV_NOPTS_VALUE || ff::av_compare_ts(d.max_pts.ts, d.max_pts.tb, AEnd.ts, AEnd.tb) < 0))
    d.max_pts = AEnd;
  if (d.max_pts.ts != AV_NOPTS_VALUE) {
    const int64_t minPts = d.min_pts.ts == AV_NOPTS_VALUE ? 0 : ff::av_rescale_q(d.min_pts.ts, d.min_pts.tb, d.max_pts.tb);
    d.duration = {d.max_pts.ts - minPts, d.max_pts.tb};
  }
  // -1 stays -1: loop for ever.
  if (d.loop > 0)
    d.loop--;
  return ret;
}

// Streams that appear after opening have no TDemuxStream, so their packets are only reported, once
// per new highest index.
void ReportNewStream(TDemuxer &d, const AVPacket *APkt) {
  const AVStream *st = d.ctx->streams[APkt->stream_index];
  if (APkt->stream_index < d.nb_streams_warn)
    return;
  ff::av_log(&d, AV_LOG_WARNING, "New %s stream with index %d at pos:%s and DTS:%ss\n",
             ff::av_get_media_type_string(st->codecpar->codec_type), APkt->stream_index,
             std::to_string(APkt->pos).c_str(), TimestampTimeText(APkt->dts, st->time_base).c_str());
  d.nb_streams_warn = APkt->stream_index + 1;
}

// The scheduler's thread body for the file; returns 0 for an end of input, a stop or an exit, and
// the error otherwise.
int DemuxerThread(void *AArg) {
  TDemuxer &d = *static_cast<TDemuxer *>(AArg);
  TCustomFFmpeg &task = Task(d);
  AVFormatContext *ic = d.ctx;
  SetThreadName(FormatText("dmx%d:%s", d.index, ic->iformat->name));

  // programs none of whose streams are used are not read
  for (unsigned i = 0; i < ic->nb_programs; i++) {
    AVProgram *p = ic->programs[i];
    bool used = false;
    for (unsigned j = 0; j < p->nb_stream_indexes && !used; j++)
      used = p->stream_index[j] < d.streams.size() && !d.Stream(p->stream_index[j]).discard;
    if (!used)
      p->discard = AVDISCARD_ALL;
  }
  // Pacing starts counting here, with the pause clock noted so earlier pauses do not count.
  d.read_started = true;
  d.wallclock_start = ff::av_gettime_relative();
  d.paused_at_start = SchPausedTime(d.sch);

  TAVPacketPtr pkt(ff::av_packet_alloc());
  if (!pkt)
    return AVERROR(ENOMEM);
  int ret = 0;
  uint64_t passPackets = 0;
  for (;;) {
    // a stop ends reading at once, whatever the input
    if (task.FBroken) {
      ret = 0;
      break;
    }
    // Stamped before every read so the time-out measures each read on its own.
    task.StampRead();
    ret = ff::av_read_frame(ic, pkt.get());
    // The context was opened with AVFMT_FLAG_NONBLOCK, so "no data yet" comes back here; the
    // thread sleeps 10 ms and tries again.
    if (ret == AVERROR(EAGAIN)) {
      if (task.FBroken) {
        ret = 0;
        break;
      }
      ff::av_usleep(10000);
      continue;
    }
    if (ret < 0) {
      // AVERROR_EXIT comes from the interrupt callback; it is a stop only when the task is broken.
      if (ret == AVERROR_EXIT && task.FBroken)
        break; // a stop
      if (ret == AVERROR_EOF)
        ff::av_log(&d, AV_LOG_VERBOSE, "EOF while reading input\n");
      else {
        ff::av_log(&d, AV_LOG_ERROR, "Error during demuxing: %s\n", AVErrorText(ret).c_str());
        if (task.Fexit_on_error)
          break;
        // Unless -xerror, a read error ends the input like an end of file.
        ret = AVERROR_EOF;
      }
      // Every used, unfinished stream with filters gets its end-of-stream flush.
      for (size_t i = 0; i < d.streams.size(); i++) {
        TDemuxStream &ds = d.Stream(i);
        if (ds.bsf && !ds.discard && !ds.finished) {
          int err = DemuxSend(d, ds, nullptr, 0);
          if (err < 0 && err != AVERROR_EOF) {
            ret = err;
            break;
          }
        }
      }
      if (ret != AVERROR_EOF)
        break;
      // another pass, unless this one read nothing (it would spin for ever)
      if (d.loop && passPackets > 0) {
        pkt->stream_index = -1; // loop notice to the decoders: they report their end
        // Sent with stream index -1; afterwards the packet's pts and time base are used as the end
        // of the pass for SeekToStart.
        ret = SchDemuxSend(d.sch, unsigned(d.sch_idx), pkt.get(), 0);
        if (ret < 0)
          break;
        TTimestamp end{pkt->pts, pkt->time_base};
        ff::av_packet_unref(pkt.get());
        ret = SeekToStart(d, end);
        if (ret >= 0) {
          passPackets = 0;
          continue;
        }
        // A failed seek ends the input instead of the task.
        ff::av_log(&d, AV_LOG_WARNING, "Seek to start failed: %s\n", AVErrorText(ret).c_str());
        ret = AVERROR_EOF;
      }
      break;
    }
    passPackets++;

    if (task.Fdo_pkt_dump)
      ff::av_pkt_dump_log2(nullptr, AV_LOG_INFO, pkt.get(), task.Fdo_hex_dump, ic->streams[pkt->stream_index]);

    // Packets of streams that appeared after opening are counted in the pass but not sent.
    if (pkt->stream_index >= int(d.streams.size())) {
      ReportNewStream(d, pkt.get());
      ff::av_packet_unref(pkt.get());
      continue;
    }
    TDemuxStream &ds = d.Stream(size_t(pkt->stream_index));
    // Packets of unused or finished streams are dropped before any timestamp work.
    if (ds.discard || ds.finished) {
      ff::av_packet_unref(pkt.get());
      continue;
    }
    if (pkt->flags & AV_PKT_FLAG_CORRUPT) {
      // Corrupt packets are sent on unless -xerror, which makes them fatal.
      ff::av_log(&d, task.Fexit_on_error ? AV_LOG_FATAL : AV_LOG_WARNING, "corrupt input packet in stream %d\n",
                 pkt->stream_index);
      if (task.Fexit_on_error) {
        ret = AVERROR_INVALIDDATA;
        break;
      }
    }
    unsigned flags = 0;
    ret = ProcessPacket(d, ds, pkt.get(), flags);
    if (ret < 0)
      break;
    // Pacing waits after timestamps are repaired, since it reads ds.dts.
    if (d.readrate > 0 || d.rate_emu) {
      ReadRateSleep(d);
      // stopped while waiting: the packet was not due yet
      if (task.FBroken) {
        ret = 0;
        break;
      }
    }
    ret = DemuxSend(d, ds, pkt.get(), flags);
    if (ret < 0)
      break;
  }
  // The end of input and a stop are normal ends for the scheduler.
  return ret == AVERROR_EOF || ret == AVERROR_EXIT ? 0 : ret;
}

// ---- Opening ----

// The last value of AList as text (its values are of one type).
std::string LastValueText(const TSpecifierOptList &AList) {
  // Needs a non-empty list; callers check nb_opt first.
  const TSpecifierOpt &o = AList.opt.back();
  switch (AList.type_) {
  case OPT_TYPE_INT:
    return std::to_string(o.u.i);
  case OPT_TYPE_INT64:
    return std::to_string(o.u.i64);
  case OPT_TYPE_FLOAT:
    return FormatText("%g", double(o.u.f));
  case OPT_TYPE_DOUBLE:
    return FormatText("%g", o.u.dbl);
  default:
    return o.str;
  }
}

// False when no format was forced, so options that depend on the format's own options are then not
// set.
bool FormatHasOption(const AVInputFormat *AFormat, const char *AName) {
  if (!AFormat || !AFormat->priv_class)
    return false;
  const AVClass *cls = AFormat->priv_class;
  // AV_OPT_SEARCH_FAKE_OBJ searches the class without an instance of it.
  return ff::av_opt_find(&cls, AName, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

// The decoder of ASt: the one named with -c, else one that works with the device type
// AHWAccel (-hwaccel) when there is such, else the default for its codec.
int ChooseDecoder(TCustomFFmpeg &ATask, TOptionsContext &o, void *ALogCtx, AVFormatContext *AIc, AVStream *ASt,
                  const AVCodec *&ACodec, AVHWDeviceType AHWAccel = AV_HWDEVICE_TYPE_NONE) {
  const char *name = nullptr;
  // -c for this stream wins over everything else.
  MatchPerStream(ALogCtx, o.codec_names, AIc, ASt, name);
  if (name) {
    int ret = FindCodecByName(ATask, ALogCtx, name, ASt->codecpar->codec_type, false, ACodec);
    if (ret < 0)
      return ret;
    // The stream's codec id is rewritten, so probing and decoding both use the named codec.
    ASt->codecpar->codec_id = ACodec->id;
    // -recast_media allows a decoder of another media type; the stream's type follows it.
    if (ATask.Frecast_media && ASt->codecpar->codec_type != ACodec->type)
      ASt->codecpar->codec_type = ACodec->type;
    return 0;
  }
  if (AHWAccel != AV_HWDEVICE_TYPE_NONE) {
    // Every decoder for the codec id is scanned; the first with a hardware configuration for the
    // device type is taken.
    void *it = nullptr;
    while (const AVCodec *c = ff::av_codec_iterate(&it)) {
      if (c->id != ASt->codecpar->codec_id || !ff::av_codec_is_decoder(c))
        continue;
      for (int j = 0; const AVCodecHWConfig *config = ff::avcodec_get_hw_config(c, j); j++)
        if (config->device_type == AHWAccel) {
          ff::av_log(ALogCtx, AV_LOG_VERBOSE, "Selecting decoder '%s' because of requested hwaccel method %s\n",
                     c->name, ff::av_hwdevice_get_type_name(AHWAccel));
          ACodec = c;
          return 0;
        }
    }
  }
  // May give none; StreamUse then refuses decoding for the stream.
  ACodec = ff::avcodec_find_decoder(ASt->codecpar->codec_id);
  return 0;
}

// Reads -hwaccel, -hwaccel_output_format and -hwaccel_device for one video stream into ds; 0 or
// AVERROR(EINVAL) for an unknown method or format.
int ParseHWAccel(TOptionsContext &o, TDemuxStream &ds, AVFormatContext *AIc) {
  AVStream *st = ds.st;
  const char *hwaccel = nullptr;
  const char *outputFormat = nullptr;
  MatchPerStream(&ds, o.hwaccels, AIc, st, hwaccel);
  MatchPerStream(&ds, o.hwaccel_output_formats, AIc, st, outputFormat);
  // Old method names without an output format get one set, with a warning.
  if (!outputFormat && hwaccel && (!strcmp(hwaccel, "cuvid") || !strcmp(hwaccel, "qsv"))) {
    const char *fmt = !strcmp(hwaccel, "cuvid") ? "cuda" : "qsv";
    ff::av_log(&ds, AV_LOG_WARNING,
               "WARNING: defaulting hwaccel_output_format to %s for compatibility with old commandlines. This "
               "behaviour is DEPRECATED and will be removed in the future. Please explicitly set "
               "\"-hwaccel_output_format %s\".\n",
               fmt, fmt);
    ds.hwaccel_output_format = !strcmp(fmt, "cuda") ? AV_PIX_FMT_CUDA : AV_PIX_FMT_QSV;
  } else if (!outputFormat && hwaccel && !strcmp(hwaccel, "mediacodec")) {
    ds.hwaccel_output_format = AV_PIX_FMT_MEDIACODEC;
  } else if (outputFormat) {
    // An explicit output format overrides these defaults.
    ds.hwaccel_output_format = ff::av_get_pix_fmt(outputFormat);
    if (ds.hwaccel_output_format == AV_PIX_FMT_NONE) {
      ff::av_log(&ds, AV_LOG_FATAL, "Unrecognised hwaccel output format: %s\n", outputFormat);
      return AVERROR(EINVAL);
    }
  }
  if (hwaccel) {
    // These method names are handled as the cuda device type.
    if (!strcmp(hwaccel, "nvdec") || !strcmp(hwaccel, "cuvid"))
      hwaccel = "cuda";
    if (!strcmp(hwaccel, "none"))
      ds.hwaccel_id = HWACCEL_NONE;
    else if (!strcmp(hwaccel, "auto"))
      ds.hwaccel_id = HWACCEL_AUTO;
    else {
      AVHWDeviceType type = ff::av_hwdevice_find_type_by_name(hwaccel);
      if (type == AV_HWDEVICE_TYPE_NONE) {
        ff::av_log(&ds, AV_LOG_FATAL, "Unrecognized hwaccel: %s.\n", hwaccel);
        ff::av_log(&ds, AV_LOG_FATAL, "Supported hwaccels: ");
        for (type = ff::av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); type != AV_HWDEVICE_TYPE_NONE;
             type = ff::av_hwdevice_iterate_types(type))
          ff::av_log(&ds, AV_LOG_FATAL, "%s ", ff::av_hwdevice_get_type_name(type));
        ff::av_log(&ds, AV_LOG_FATAL, "\n");
        return AVERROR(EINVAL);
      }
      // Any other name must be a device type known to the library.
      ds.hwaccel_id = HWACCEL_GENERIC;
      ds.hwaccel_device_type = type;
    }
  }
  const char *device = nullptr;
  MatchPerStream(&ds, o.hwaccel_devices, AIc, st, device);
  if (device)
    ds.hwaccel_device = device;
  return 0;
}

// A codec tag: a number in any base, or up to four characters packed little-endian.
uint32_t ParseCodecTag(const char *ATag) {
  char *tail = nullptr;
  unsigned long value = strtoul(ATag, &tail, 0);
  if (tail != ATag && !*tail)
    return uint32_t(value);
  uint32_t tag = 0;
  for (int i = 0; i < 4 && ATag[i]; i++)
    tag |= uint32_t(uint8_t(ATag[i])) << (8 * i);
  return tag;
}

// Builds the TDemuxStream for one container stream from the per-stream options, adds it to the
// file and records which codec options were used; fails on any invalid option value.
int AddStream(TCustomFFmpeg &ATask, TOptionsContext &o, TDemuxer &d, AVStream *st, TAVDict &AOptsUsed) {
  AVFormatContext *ic = d.ctx;
  AVCodecParameters *par = st->codecpar;
  auto owned = std::make_unique<TDemuxStream>();
  TDemuxStream &ds = *owned;
  ds.file_ = &d;
  ds.index = int32_t(st->index);
  ds.st = st;
  const char *typeName = ff::av_get_media_type_string(par->codec_type);
  // Example: video stream 1 of file 0 coded as h264 is named "vist#0:1/h264".
  ds.SetName(FormatText("%cist#%d:%d/%s", typeName ? typeName[0] : '?', d.index, st->index,
                        ff::avcodec_get_name(par->codec_id))
                 .c_str());
  ds.dec_name = FormatText("%d:%d", d.index, st->index);
  // Both lists grow together, so the position in streams equals st->index.
  d.streams.push_back(&ds);
  d.owned_streams.push_back(std::move(owned));
  // The library skips the stream until a consumer uses it; StreamUse then applies
  // user_set_discard.
  st->discard = AVDISCARD_ALL; // until a consumer uses it
  ds.user_set_discard = AVDISCARD_NONE;

  MatchPerStream(&ds, o.ts_scale, ic, st, ds.ts_scale);
  MatchPerStream(&ds, o.autorotate, ic, st, ds.autorotate);

  const char *cropping = nullptr;
  MatchPerStream(&ds, o.apply_cropping, ic, st, cropping);
  if (cropping) {
    // The position found is stored as apply_cropping: 0 none, 1 all, 2 codec, 3 container.
    static const char *const Names[] = {"none", "all", "codec", "container"};
    int found = -1;
    for (int i = 0; i < 4; i++)
      if (!strcmp(cropping, Names[i]))
        found = i;
    if (found < 0) {
      ff::av_log(&ds, AV_LOG_ERROR, "Invalid apply_cropping value '%s'.\n", cropping);
      return AVERROR(EINVAL);
    }
    ds.apply_cropping = found;
  }

  const char *tag = nullptr;
  MatchPerStream(&ds, o.codec_tags, ic, st, tag);
  if (tag)
    par->codec_tag = ParseCodecTag(tag);

  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    double rotation = NAN;
    int32_t hflip = -1, vflip = -1;
    MatchPerStream(&ds, o.display_rotations, ic, st, rotation);
    MatchPerStream(&ds, o.display_hflips, ic, st, hflip);
    MatchPerStream(&ds, o.display_vflips, ic, st, vflip);
    // Any of rotation, horizontal or vertical flip makes a display matrix in the coded side data.
    if (!std::isnan(rotation) || hflip >= 0 || vflip >= 0) {
      AVPacketSideData *sd = ff::av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data,
                                                         AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9, 0);
      if (!sd) {
        ff::av_log(&ds, AV_LOG_FATAL, "Failed to generate a display matrix!\n");
        return AVERROR(ENOMEM);
      }
      auto *matrix = reinterpret_cast<int32_t *>(sd->data);
      // The rotation is negated before it is set; when only flips are given the angle is zero.
      ff::av_display_rotation_set(matrix, std::isnan(rotation) ? -0.0 : -rotation);
      ff::av_display_matrix_flip(matrix, hflip > 0, vflip > 0);
    }
    // Hardware acceleration is read for video streams only.
    int ret = ParseHWAccel(o, ds, ic);
    if (ret < 0)
      return ret;
  }

  // Only a generic hwaccel names a device type for choosing the decoder.
  int ret = ChooseDecoder(ATask, o, &ds, ic, st, ds.avdec,
                          ds.hwaccel_id == HWACCEL_GENERIC ? ds.hwaccel_device_type : AV_HWDEVICE_TYPE_NONE);
  if (ret < 0)
    return ret;
  // The codec options that apply to this stream and decoder go to decoder_opts; used keys are
  // gathered in AOptsUsed for the check after all streams.
  ret = FilterCodecOptions(o.g->codec_opts.get(), par->codec_id, ic, st, ds.avdec, ds.decoder_opts, &AOptsUsed);
  if (ret < 0)
    return ret;

  MatchPerStream(&ds, o.reinit_filters, ic, st, ds.reinit_filters);

  // -vn, -an, -sn, -dn: the stream stays listed, but StreamUse refuses to bind it.
  if ((o.video_disable && par->codec_type == AVMEDIA_TYPE_VIDEO) ||
      (o.audio_disable && par->codec_type == AVMEDIA_TYPE_AUDIO) ||
      (o.subtitle_disable && par->codec_type == AVMEDIA_TYPE_SUBTITLE) ||
      (o.data_disable && par->codec_type == AVMEDIA_TYPE_DATA))
    ds.user_set_discard = AVDISCARD_ALL;
  const char *discard = nullptr;
  MatchPerStream(&ds, o.discard, ic, st, discard);
  if (discard) {
    // -discard takes the named values of the codec option "skip_frame".
    const AVClass *codecClass = ff::avcodec_get_class();
    const AVOption *option =
        ff::av_opt_find(&codecClass, "skip_frame", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
    int value = 0;
    if (!option || ff::av_opt_eval_int(&codecClass, option, discard, &value) < 0) {
      ff::av_log(&ds, AV_LOG_ERROR, "Error parsing discard %s.\n", discard);
      return AVERROR(EINVAL);
    }
    ds.user_set_discard = value;
  }

  if (o.bitexact)
    ff::av_dict_set(ds.decoder_opts.addr(), "flags", "+bitexact", AV_DICT_APPEND);
  // "all" and "codec" make the decoder crop; "container" leaves cropping to the filter input.
  ff::av_dict_set(ds.decoder_opts.addr(), "apply_cropping", ds.apply_cropping == 1 || ds.apply_cropping == 2 ? "1" : "0",
                  0);
  // An attached picture is one frame, so frame threading is switched off for it.
  if (st->disposition & AV_DISPOSITION_ATTACHED_PIC)
    ff::av_dict_set(ds.decoder_opts.addr(), "thread_type", "-frame", 0);

  switch (par->codec_type) {
  case AVMEDIA_TYPE_VIDEO: {
    const char *rate = nullptr;
    MatchPerStream(&ds, o.frame_rates, ic, st, rate);
    // -r on the input; DtsUpdate and the filter input then use this rate.
    if (rate && ff::av_parse_video_rate(&ds.framerate, rate) < 0) {
      ff::av_log(&ds, AV_LOG_ERROR, "Error parsing framerate %s.\n", rate);
      return AVERROR(EINVAL);
    }
    MatchPerStream(&ds, o.top_field_first, ic, st, ds.top_field_first);
    break;
  }
  case AVMEDIA_TYPE_AUDIO: {
    const char *layout = nullptr;
    MatchPerStream(&ds, o.audio_ch_layouts, ic, st, layout);
    if (layout) {
      AVChannelLayout wanted{};
      if (ff::av_channel_layout_from_string(&wanted, layout) < 0) {
        ff::av_log(&ds, AV_LOG_ERROR, "Error parsing channel layout %s.\n", layout);
        return AVERROR(EINVAL);
      }
      // A layout whose channel count differs from a known stream count is an error.
      if (par->ch_layout.nb_channels > 0 && par->ch_layout.nb_channels != wanted.nb_channels) {
        ff::av_log(&ds, AV_LOG_ERROR, "Specified channel layout '%s' has %d channels, but input has %d channels.\n",
                   layout, wanted.nb_channels, par->ch_layout.nb_channels);
        ff::av_channel_layout_uninit(&wanted);
        return AVERROR(EINVAL);
      }
      ff::av_channel_layout_uninit(&par->ch_layout);
      par->ch_layout = wanted;
    } else {
      // Without -ch_layout, a stream with only a channel count gets the default layout for that
      // count when it has at most -guess_layout_max channels.
      int32_t guessMax = INT_MAX;
      MatchPerStream(&ds, o.guess_layout_max, ic, st, guessMax);
      if (par->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && par->ch_layout.nb_channels > 0 &&
          par->ch_layout.nb_channels <= guessMax) {
        ff::av_channel_layout_default(&par->ch_layout, par->ch_layout.nb_channels);
        // The warning shows only when a default layout exists for that count.
        if (par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
          char text[128];
          ff::av_channel_layout_describe(&par->ch_layout, text, sizeof(text));
          ff::av_log(&ds, AV_LOG_WARNING, "Guessed Channel Layout: %s\n", text);
        }
      }
    }
    break;
  }
  case AVMEDIA_TYPE_DATA:
  case AVMEDIA_TYPE_SUBTITLE: {
    MatchPerStream(&ds, o.fix_sub_duration, ic, st, ds.fix_sub_duration);
    const char *canvas = nullptr;
    MatchPerStream(&ds, o.canvas_sizes, ic, st, canvas);
    // -canvas_size sets the size subtitles are drawn onto.
    if (canvas && ff::av_parse_video_size(&par->width, &par->height, canvas) < 0) {
      ff::av_log(&ds, AV_LOG_FATAL, "Invalid canvas size: %s.\n", canvas);
      return AVERROR(EINVAL);
    }
    break;
  }
  default:
    break;
  }

  const char *bsfs = nullptr;
  MatchPerStream(&ds, o.bitstream_filters, ic, st, bsfs);
  if (bsfs) {
    AVBSFContext *bsf = nullptr;
    ret = ff::av_bsf_list_parse_str(bsfs, &bsf);
    // The chain is kept even when parsing fails, so whatever was made is freed with the stream.
    ds.bsf.reset(bsf);
    if (ret < 0) {
      ff::av_log(&ds, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", bsfs, AVErrorText(ret).c_str());
      return ret;
    }
    ret = ff::avcodec_parameters_copy(ds.bsf->par_in, par);
    if (ret < 0)
      return ret;
    // Packets reach the chain in the stream's time base after DemuxSend rescales them.
    ds.bsf->time_base_in = st->time_base;
    ret = ff::av_bsf_init(ds.bsf.get());
    if (ret < 0) {
      ff::av_log(&ds, AV_LOG_ERROR, "Error initializing bitstream filters: %s\n", AVErrorText(ret).c_str());
      return ret;
    }
  }

  ds.par = ff::avcodec_parameters_alloc();
  // ds.par describes what consumers get: the chain's output when there is one.
  if (!ds.par || ff::avcodec_parameters_copy(ds.par, ds.bsf ? ds.bsf->par_out : par) < 0) {
    ff::av_log(&ds, AV_LOG_ERROR, "Error exporting stream parameters.\n");
    return AVERROR(ENOMEM);
  }
  // The container's sample aspect ratio, when it has one, is the one decoded pictures get.
  if (ds.par->codec_type == AVMEDIA_TYPE_VIDEO && st->sample_aspect_ratio.num)
    ds.par->sample_aspect_ratio = st->sample_aspect_ratio;
  // DtsUpdate checks the descriptor for field-coded streams.
  ds.codec_desc = ff::avcodec_descriptor_get(ds.par->codec_id);
  return 0;
}

// A file name from a media file's own tag is written only as a plain name in the
// current folder: no folders, no way up, no protocol ("pipe:1").
bool PlainFileName(const char *AName) {
  // Example: "a/b" and "../x" are rejected, "cover.jpg" passes when FileUrlPath accepts it.
  return *AName && !strchr(AName, '/') && !strstr(AName, "..") && FileUrlPath(AName);
}

// Writes a stream's extradata to AFilename or, when empty, to the name in its "filename" tag; any
// failure is fatal for the task.
int DumpAttachment(TCustomFFmpeg &ATask, TDemuxStream &ds, const char *AFilename) {
  const AVStream *st = ds.st;
  if (!st->codecpar->extradata_size) {
    ff::av_log(&ds, AV_LOG_FATAL, "No extradata to dump.\n");
    return AVERROR(EINVAL);
  }
  std::string filename = AFilename;
  if (filename.empty()) {
    const AVDictionaryEntry *e = ff::av_dict_get(st->metadata, "filename", nullptr, 0);
    if (!e) {
      ff::av_log(&ds, AV_LOG_FATAL, "No filename specified and no 'filename' tag\n");
      return AVERROR(EINVAL);
    }
    if (!PlainFileName(e->value)) {
      ff::av_log(&ds, AV_LOG_FATAL,
                 "The attachment's 'filename' tag '%s' is not a plain file name; give the file name with "
                 "-dump_attachment.\n",
                 e->value);
      return AVERROR(EINVAL);
    }
    filename = e->value;
  }
  // An existing file is overwritten only when -y or the user says so.
  int ret = CheckOutputOverwrite(ATask, filename.c_str(), false);
  if (ret < 0)
    return ret;
  AVIOContext *out = nullptr;
  // Opened with the task's write interrupt callback, so a stop or time-out ends a write that
  // waits.
  ATask.StampWrite();
  ret = ff::avio_open2(&out, filename.c_str(), AVIO_FLAG_WRITE, &ATask.FWriteCallback, nullptr);
  if (ret < 0) {
    ff::av_log(&ds, AV_LOG_FATAL, "Could not open file %s for writing.\n", filename.c_str());
    return ret;
  }
  ff::avio_write(out, st->codecpar->extradata, st->codecpar->extradata_size);
  ff::avio_flush(out);
  // The first error is kept: a write error wins over the one from closing.
  ret = out->error;
  int err = ff::avio_closep(&out);
  if (ret >= 0)
    ret = err;
  if (ret < 0) {
    ff::av_log(&ds, AV_LOG_FATAL, "Error writing attachment to '%s': %s\n", filename.c_str(), AVErrorText(ret).c_str());
    unlink(filename.c_str()); // no half-written file stays behind
    return ret;
  }
  ff::av_log(&ds, AV_LOG_INFO, "Wrote attachment (%d bytes) to '%s'\n", st->codecpar->extradata_size,
             filename.c_str());
  return 0;
}

// Logs per-stream and total statistics; nothing when reading never started.
void CloseDemuxer(TDemuxer &d) {
  if (!d.read_started)
    return;
  ff::av_log(&d, AV_LOG_VERBOSE, "Input file #%d (%s):\n", d.index, d.ctx ? d.ctx->url : "");
  uint64_t totalPackets = 0, totalSize = 0;
  for (size_t i = 0; i < d.streams.size(); i++) {
    const TDemuxStream &ds = d.Stream(i);
    // par is null for a stream whose AddStream failed before its parameters were copied.
    const AVMediaType type = ds.par ? ds.par->codec_type : AVMEDIA_TYPE_UNKNOWN;
    totalPackets += ds.nb_packets;
    totalSize += ds.data_size;
    // Totals include every stream; discarded ones and attachments get no line.
    if (ds.discard || type == AVMEDIA_TYPE_ATTACHMENT)
      continue;
    const char *typeName = ff::av_get_media_type_string(type);
    ff::av_log(&d, AV_LOG_VERBOSE, "  Input stream #%d:%d (%s): ", d.index, ds.index, typeName ? typeName : "unknown");
    ff::av_log(&d, AV_LOG_VERBOSE, "%" PRIu64 " packets read (%" PRIu64 " bytes); ", ds.nb_packets, ds.data_size);
    if (ds.decoding_needed && ds.decoder) {
      const TDecoder &dec = *ds.decoder;
      ff::av_log(&d, AV_LOG_VERBOSE, "%" PRIu64 " frames decoded; %" PRIu64 " decode errors",
                 uint64_t(dec.frames_decoded), uint64_t(dec.decode_errors));
      if (type == AVMEDIA_TYPE_AUDIO)
        ff::av_log(&d, AV_LOG_VERBOSE, " (%" PRIu64 " samples)", uint64_t(dec.samples_decoded));
      ff::av_log(&d, AV_LOG_VERBOSE, "; ");
    }
    ff::av_log(&d, AV_LOG_VERBOSE, "\n");
  }
  ff::av_log(&d, AV_LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) demuxed\n", totalPackets, totalSize);
}

} // namespace

void TInputFileClose::operator()(TInputFile *AFile) const {
  if (!AFile)
    return;
  // The file is taken back as the TDemuxer OpenInputFile made and deleted at the end of this call,
  // after its statistics are logged.
  std::unique_ptr<TDemuxer> d(static_cast<TDemuxer *>(AFile));
  CloseDemuxer(*d);
}

// Opens AFilename with the options in o and appends it to the task's inputs; 0 or a negative
// error, with nothing added on failure.
int OpenInputFile(TCustomFFmpeg &ATask, TOptionsContext &o, const char *AFilename) {
  AFilename = StdStreamUrl(AFilename);
  auto d = std::make_unique<TDemuxer>();
  d->task = &ATask;
  // The position the file takes in Finput_files once it is complete.
  d->index = int32_t(ATask.Finput_files.size());
  d->sch = ATask.Fsch;
  d->SetName(FormatText("in#%d", d->index).c_str());
  void *log = d.get();

  // duration
  if (o.stop_time != INT64_MAX && o.recording_time != INT64_MAX) {
    o.stop_time = INT64_MAX;
    ff::av_log(log, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
  }
  // -to becomes a duration from -ss: -ss 5 -to 12 gives 7 s.
  if (o.stop_time != INT64_MAX && o.recording_time == INT64_MAX) {
    const int64_t start = o.start_time == AV_NOPTS_VALUE ? 0 : o.start_time;
    if (o.stop_time <= start) {
      ff::av_log(log, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
      return AVERROR(EINVAL);
    }
    o.recording_time = o.stop_time - start;
  }

  // format
  const AVInputFormat *iformat = nullptr;
  bool registered = false;
  if (o.format) {
    // Demuxers registered with the engine are looked up before the library's own.
    iformat = FindDemuxer(o.format->c_str());
    registered = iformat != nullptr;
    if (!iformat)
      iformat = ff::av_find_input_format(o.format->c_str());
    if (!iformat) {
      ff::av_log(log, AV_LOG_FATAL, "Unknown input format: '%s'\n", o.format->c_str());
      return AVERROR(EINVAL);
    }
  }

  AVFormatContext *ic = ff::avformat_alloc_context();
  if (!ic)
    return AVERROR(ENOMEM);
  // Frees the context on early returns until it is handed to avformat_open_input.
  std::unique_ptr<AVFormatContext, TFormatClose> icOwner(ic);
  if (registered)
    SetCustomFormatContextClass(ic);

  // demuxer options from per-stream values
  AVDictionary **formatOpts = o.g->format_opts.addr();
  // The last per-stream value of each option becomes a demuxer option, for formats that read raw
  // data and need it.
  if (o.audio_sample_rate.nb_opt())
    ff::av_dict_set(formatOpts, "sample_rate", LastValueText(o.audio_sample_rate).c_str(), 0);
  // A channel count n is passed as the layout "nC"; a given -ch_layout set next overrides it.
  if (o.audio_channels.nb_opt() && FormatHasOption(iformat, "ch_layout"))
    ff::av_dict_set(formatOpts, "ch_layout", (LastValueText(o.audio_channels) + "C").c_str(), 0);
  if (o.audio_ch_layouts.nb_opt() && FormatHasOption(iformat, "ch_layout"))
    ff::av_dict_set(formatOpts, "ch_layout", LastValueText(o.audio_ch_layouts).c_str(), 0);
  if (o.frame_rates.nb_opt() && FormatHasOption(iformat, "framerate"))
    ff::av_dict_set(formatOpts, "framerate", LastValueText(o.frame_rates).c_str(), 0);
  if (o.frame_sizes.nb_opt())
    ff::av_dict_set(formatOpts, "video_size", LastValueText(o.frame_sizes).c_str(), 0);
  if (o.frame_pix_fmts.nb_opt())
    ff::av_dict_set(formatOpts, "pixel_format", LastValueText(o.frame_pix_fmts).c_str(), 0);
  if (o.sample_fmts.nb_opt())
    ff::av_dict_set(formatOpts, "sample_fmt", LastValueText(o.sample_fmts).c_str(), 0);

  // forced decoders
  struct {
    char letter;
    AVMediaType type;
    const AVCodec **codec;
    AVCodecID *id;
  } forced[] = {{'v', AVMEDIA_TYPE_VIDEO, &ic->video_codec, &ic->video_codec_id},
                {'a', AVMEDIA_TYPE_AUDIO, &ic->audio_codec, &ic->audio_codec_id},
                {'s', AVMEDIA_TYPE_SUBTITLE, &ic->subtitle_codec, &ic->subtitle_codec_id},
                {'d', AVMEDIA_TYPE_DATA, &ic->data_codec, &ic->data_codec_id}};
  int err = 0;
  // A forced decoder for a type letter is set on the context for probing.
  for (auto &f : forced) {
    const char *name = OptMatchPerType(o.codec_names, f.letter);
    if (!name)
      continue;
    const AVCodec *codec = nullptr;
    int ret = FindCodecByName(ATask, log, name, f.type, false, codec);
    if (ret < 0) {
      // The first error is kept and reported after all types were tried; AVERROR_EOF is not kept.
      if (!err && ret != AVERROR_EOF)
        err = ret;
      continue;
    }
    *f.codec = codec;
    *f.id = codec->id;
  }
  if (err < 0)
    return err;

  // Reads return EAGAIN instead of waiting; DemuxerThread sleeps and retries.
  ic->flags |= AVFMT_FLAG_NONBLOCK;
  if (o.bitexact)
    ic->flags |= AVFMT_FLAG_BITEXACT;
  ic->interrupt_callback = ATask.FReadCallback;
  // Set only when the user did not, and removed after opening so the unused-option check does not
  // see it.
  const bool scanAllPmtsSet = !ff::av_dict_get(*formatOpts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  if (scanAllPmtsSet)
    ff::av_dict_set(formatOpts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);

  // pipes and FIFOs are read through the engine's polling reader
  d->reader = PollReaderFor(ATask, AFilename);
  if (d->reader) {
    ic->pb = d->reader->IO();
    if (!ic->pb)
      return AVERROR(ENOMEM);
    // The library then leaves the reading context to the reader.
    ic->flags |= AVFMT_FLAG_CUSTOM_IO;
  }

  ATask.StampRead();
  ic = icOwner.release(); // avformat_open_input frees the context when it fails
  int ret = ff::avformat_open_input(&ic, AFilename, iformat, formatOpts);
  if (ret < 0) {
    ff::av_log(log, AV_LOG_ERROR, "Error opening input: %s\n", AVErrorText(ret).c_str());
    if (ret == AVERROR_PROTOCOL_NOT_FOUND)
      ff::av_log(log, AV_LOG_ERROR, "Did you mean file:%s?\n", AFilename);
    return ret;
  }
  d->ctx = ic;
  d->SetName(FormatText("in#%d/%s", d->index, ic->iformat->name).c_str());
  if (scanAllPmtsSet)
    ff::av_dict_set(formatOpts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  RemoveAVOptions(o.g->format_opts, o.g->codec_opts.get());
  // Any demuxer option still unused after opening is an error.
  if ((ret = CheckAVOptionsUsed(o.g->format_opts.get())) < 0)
    return ret;

  // forced decoder ids for probing
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    const AVCodec *codec = nullptr;
    if ((ret = ChooseDecoder(ATask, o, log, ic, ic->streams[i], codec)) < 0)
      return ret;
  }

  if (o.find_stream_info) {
    // Per-stream codec options for probing; the dictionaries are released to the call and freed
    // after it.
    std::vector<TAVDict> streamOpts;
    if ((ret = FindStreamInfoOptions(ic, o.g->codec_opts.get(), streamOpts)) < 0)
      return ret;
    if (ATask.FOnBeforeFindStreamInfo)
      ATask.FOnBeforeFindStreamInfo(&ATask, ic);
    std::vector<AVDictionary *> raw;
    for (TAVDict &opts : streamOpts)
      raw.push_back(opts.release());
    ATask.StampRead();
    ret = ff::avformat_find_stream_info(ic, raw.empty() ? nullptr : raw.data());
    for (AVDictionary *&opts : raw)
      ff::av_dict_free(&opts);
    if (ret < 0) {
      ff::av_log(log, AV_LOG_FATAL, "could not find codec parameters\n");
      // A probing failure is fatal only when the file has no streams.
      if (ic->nb_streams == 0)
        return ret;
    }
  }

  // start
  if (o.start_time != AV_NOPTS_VALUE && o.start_time_eof != AV_NOPTS_VALUE) {
    ff::av_log(log, AV_LOG_WARNING, "Cannot use -ss and -sseof both, using -ss\n");
    o.start_time_eof = AV_NOPTS_VALUE;
  }
  if (o.start_time_eof != AV_NOPTS_VALUE) {
    if (o.start_time_eof >= 0) {
      ff::av_log(log, AV_LOG_ERROR, "-sseof value must be negative; aborting\n");
      return AVERROR(EINVAL);
    }
    // Example: duration 60 s and -sseof -10 give -ss 50 s.
    if (ic->duration > 0) {
      o.start_time = o.start_time_eof + ic->duration;
      if (o.start_time < 0) {
        ff::av_log(log, AV_LOG_WARNING, "-sseof value seeks to before start of file; ignored\n");
        o.start_time = AV_NOPTS_VALUE;
      }
    } else
      ff::av_log(log, AV_LOG_WARNING, "Cannot use -sseof, file duration not known\n");
  }
  int64_t timestamp = o.start_time == AV_NOPTS_VALUE ? 0 : o.start_time;
  // The task keeps the longest remaining input duration.
  if (ic->duration > 0 && ic->duration - timestamp > ATask.FInputDuration)
    ATask.FInputDuration = ic->duration - timestamp;
  // Unless -seek_timestamp, -ss counts from the file's start.
  if (!o.seek_timestamp && ic->start_time != AV_NOPTS_VALUE)
    timestamp += ic->start_time;
  if (o.start_time != AV_NOPTS_VALUE) {
    int64_t seekTo = timestamp;
    // Formats that do not seek by pts get a target 3/23 s (130434 µs) earlier when any stream has
    // delayed video.
    if (!(ic->iformat->flags & AVFMT_SEEK_TO_PTS))
      for (unsigned i = 0; i < ic->nb_streams; i++)
        if (ic->streams[i]->codecpar->video_delay) {
          seekTo -= 3 * AV_TIME_BASE / 23;
          break;
        }
    ATask.StampRead();
    if (ff::avformat_seek_file(ic, -1, INT64_MIN, seekTo, seekTo, 0) < 0)
      ff::av_log(log, AV_LOG_WARNING, "could not seek to position %0.3f\n", double(timestamp) / AV_TIME_BASE);
  }

  // file settings
  d->start_time = o.start_time;
  d->recording_time = o.recording_time;
  d->input_sync_ref = o.input_sync_ref;
  d->input_ts_offset = o.input_ts_offset;
  // Without -copyts the output starts at zero: file start 1.4 s and -ss 10 give an offset of -11.4
  // s. With -copyts only -start_at_zero removes the file start. -itsoffset is added in every case.
  d->ts_offset = o.input_ts_offset -
                 (ATask.Fcopy_ts ? (ATask.Fstart_at_zero && ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0)
                                 : timestamp);
  d->start_time_effective = ic->start_time;
  d->accurate_seek = o.accurate_seek;
  d->loop = o.loop;
  d->nb_streams_warn = int32_t(ic->nb_streams);

  float readrate = o.readrate;
  if (readrate < 0) {
    ff::av_log(log, AV_LOG_ERROR, "Option -readrate is %0.3f; it must be non-negative.\n", double(readrate));
    return AVERROR(EINVAL);
  }
  // -re means a read rate of 1 unless -readrate was given, which then wins.
  if (o.rate_emu) {
    if (readrate != 0) {
      ff::av_log(log, AV_LOG_WARNING, "Both -readrate and -re set. Using -readrate %0.3f.\n", double(readrate));
    } else {
      readrate = 1.0f;
      d->rate_emu = true;
      ATask.Frate_emu_on_the_fly = 1;
    }
  }
  d->readrate = readrate;
  if (readrate != 0) {
    // A burst of 0.5 s when none is given.
    d->readrate_initial_burst = o.readrate_initial_burst != 0 ? o.readrate_initial_burst : 0.5;
    if (d->readrate_initial_burst < 0) {
      ff::av_log(log, AV_LOG_ERROR, "Option -readrate_initial_burst is %0.3f; it must be non-negative.\n",
                 d->readrate_initial_burst);
      return AVERROR(EINVAL);
    }
  } else if (o.readrate_initial_burst != 0) {
    ff::av_log(log, AV_LOG_WARNING,
               "Option -readrate_initial_burst ignored since neither -readrate nor -re were given\n");
  }

  // streams
  TAVDict optsUsed;
  // Each container stream gets a TDemuxStream, so indexes match.
  for (unsigned i = 0; i < ic->nb_streams; i++)
    if ((ret = AddStream(ATask, o, *d, ic->streams[i], optsUsed)) < 0)
      return ret;
  ff::av_dump_format(ic, d->index, AFilename, 0);
  // Codec options no stream used are an error.
  if ((ret = CheckCodecOptionsUsed(o.g->codec_opts.get(), optsUsed.get(), log, true)) < 0)
    return ret;

  // the input is complete: it joins the task and the scheduler
  ret = SchAddDemux(ATask.Fsch, DemuxerThread, d.get());
  if (ret < 0)
    return ret;
  d->sch_idx = ret;
  TDemuxer &demuxer = *d;
  // The task owns the file from here; the reference stays valid for the attachments.
  ATask.Finput_files.emplace_back(d.release());

  // attachments; the input is listed already, so the overwrite check protects it
  for (const TSpecifierOpt &opt : o.dump_attachment.opt)
    for (unsigned i = 0; i < ic->nb_streams; i++) {
      if (ic->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT)
        continue;
      // A positive result means the specifier matches this stream.
      ret = CheckStreamSpecifier(ic, ic->streams[i], opt.specifier.c_str());
      if (ret < 0)
        return ret;
      if (ret == 0)
        continue;
      if ((ret = DumpAttachment(ATask, demuxer.Stream(i), opt.str.c_str())) < 0)
        return ret;
    }
  return 0;
}

namespace {

// Creates the stream's decoder (first use for decoding) and connects it to the stream.
int CreateStreamDecoder(TDemuxer &d, TDemuxStream &ds) {
  const bool isAudio = ds.par->codec_type == AVMEDIA_TYPE_AUDIO;
  TDecoderOptions opts;
  // DEC_TS_UNRELIABLE comes from formats without timestamps; DEC_SEND_END_TS only for looped
  // audio; DEC_TOP_FIELD_FIRST when -top has a non-negative value.
  opts.flags = (ds.fix_sub_duration ? DEC_FIX_SUB_DURATION : 0) |
               ((d.ctx->iformat->flags & AVFMT_NOTIMESTAMPS) ? DEC_TS_UNRELIABLE : 0) |
               // a looped input starts each pass where the decoded audio ended
               (d.loop && isAudio ? DEC_SEND_END_TS : 0) | (ds.top_field_first >= 0 ? DEC_TOP_FIELD_FIRST : 0);
  opts.top_field_first = ds.top_field_first;
  // A forced -r is passed with its flag; otherwise the stream's average rate.
  if (ds.framerate.num) {
    opts.flags |= DEC_FRAMERATE_FORCED;
    opts.framerate = ds.framerate;
  } else
    opts.framerate = ds.st->avg_frame_rate;
  opts.name = ds.dec_name;
  opts.log_parent = &ds;
  opts.codec = ds.avdec;
  opts.par = ds.par;
  opts.time_base = ds.st->time_base;
  opts.hwaccel_id = ds.hwaccel_id;
  opts.hwaccel_device_type = ds.hwaccel_device_type;
  opts.hwaccel_device = ds.hwaccel_device;
  opts.hwaccel_output_format = ds.hwaccel_output_format;

  ds.decoded_params.reset(ff::av_frame_alloc());
  if (!ds.decoded_params)
    return AVERROR(ENOMEM);
  // DecoderInit takes the used keys out of decoder_opts and fills decoded_params with the decoded
  // format.
  int ret = DecoderInit(Task(d), d.sch, ds.decoder_opts.addr(), opts, ds.decoder, ds.decoded_params.get());
  if (ret < 0)
    return ret;
  ds.sch_idx_dec = ret;
  // The stream's scheduler output feeds the decoder's input.
  ret = SchConnect(d.sch, SchNode{SCH_NODE_DEMUX, uint32_t(d.sch_idx), uint32_t(ds.sch_idx_stream)},
                   SchNode{SCH_NODE_DEC, uint32_t(ds.sch_idx_dec), 0});
  if (ret < 0)
    return ret;
  // From now on TimestampFixup leaves the pass end to the decoded audio.
  d.have_audio_dec |= isAudio;
  return 0;
}

// Binds a consumer: the stream's packets (stream copy) or its decoder's frames of view
// AVs (decoding; none: the base view).
int StreamUse(TDemuxStream &ds, bool ADecode, const TViewSpecifier *AVs, SchNode &ASource) {
  TDemuxer &d = ds.Demuxer();
  // Streams disabled by -vn and the like, or by -discard all, cannot be bound.
  if (ds.user_set_discard == AVDISCARD_ALL) {
    ff::av_log(&ds, AV_LOG_ERROR, "Cannot %s a disabled input stream\n", ADecode ? "decode" : "streamcopy");
    return AVERROR(EINVAL);
  }
  if (ADecode && !ds.avdec) {
    ff::av_log(&ds, AV_LOG_ERROR, "Decoding requested, but no decoder found for: %s\n",
               ff::avcodec_get_name(ds.par->codec_id));
    return AVERROR(EINVAL);
  }
  // The scheduler output is made once and shared by all consumers.
  if (ds.sch_idx_stream < 0) {
    int ret = SchAddDemuxStream(d.sch, unsigned(d.sch_idx));
    if (ret < 0)
      return ret;
    ds.sch_idx_stream = ret;
  }
  // First use: the library reads the stream with the user's discard level, and it counts toward
  // nb_streams_used.
  if (ds.discard) {
    ds.discard = false;
    ds.st->discard = AVDiscard(ds.user_set_discard);
    d.nb_streams_used++;
  }
  if (!ADecode) {
    ds.streamcopy_needed = true;
    ASource = SchNode{SCH_NODE_DEMUX, uint32_t(d.sch_idx), uint32_t(ds.sch_idx_stream)};
    return 0;
  }
  // The decoder is made once; later bindings reuse it.
  if (ds.sch_idx_dec < 0) {
    int ret = CreateStreamDecoder(d, ds);
    if (ret < 0)
      return ret;
  }
  ds.decoding_needed = true;
  // Video decoders can carry several views, so the output is chosen by AVs.
  if (ds.par->codec_type == AVMEDIA_TYPE_VIDEO)
    return DecoderRequestView(*ds.decoder, AVs, ASource);
  ASource = SchNode{SCH_NODE_DEC, uint32_t(ds.sch_idx_dec), 0};
  return 0;
}

} // namespace

// Binds without a view: the base view when decoding.
int InputStreamUse(TInputStream &AIst, bool ADecode, SchNode &ASource) {
  return StreamUse(static_cast<TDemuxStream &>(AIst), ADecode, nullptr, ASource);
}

// For formats with discontinuous timestamps, the start used becomes the earliest start of the
// streams in use; the file offsets follow it. Runs after streams are bound, since it reads their
// discard state.
void CorrectInputStartTimes(TCustomFFmpeg &ATask) {
  for (TInputFilePtr &f : ATask.Finput_files) {
    AVFormatContext *is = f->ctx;
    f->start_time_effective = is->start_time;
    if (is->start_time == AV_NOPTS_VALUE || !(is->iformat->flags & AVFMT_TS_DISCONT))
      continue;
    int64_t newStart = INT64_MAX;
    for (unsigned i = 0; i < is->nb_streams; i++) {
      const AVStream *st = is->streams[i];
      if (st->discard == AVDISCARD_ALL || st->start_time == AV_NOPTS_VALUE)
        continue;
      newStart = std::min(newStart, ff::av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q));
    }
    // no stream in use gives nothing to correct by
    if (newStart == INT64_MAX)
      continue;
    // No difference means nothing to change.
    const int64_t diff = newStart - is->start_time;
    if (!diff)
      continue;
    ff::av_log(f.get(), AV_LOG_VERBOSE, "Correcting start time of Input #%d by %" PRId64 " us.\n", f->index, diff);
    f->start_time_effective = newStart;
    // -copyts without -start_at_zero keeps the original timeline and its offset.
    if (ATask.Fcopy_ts && !ATask.Fstart_at_zero)
      continue;
    if (ATask.Fcopy_ts)
      f->ts_offset = -newStart;
    else {
      // the seek target is the file's start plus -ss
      const int64_t seekStart = is->start_time + (f->start_time != AV_NOPTS_VALUE ? f->start_time : 0);
      // Example: file start 1.0 s, streams in use start at 1.5 s, no -ss: the later of 1.0 and 1.5
      // s gives an offset of -1.5 s before -itsoffset.
      f->ts_offset = -std::max(seekStart, newStart);
    }
    f->ts_offset += f->input_ts_offset;
  }
}

// -isync: shifts a file's offset so its start lines up with the referenced file's; fails on a
// missing reference or -copyts without -start_at_zero.
int ApplySyncOffsets(TCustomFFmpeg &ATask) {
  const int count = int(ATask.Finput_files.size());
  for (int i = 0; i < count; i++) {
    TInputFile &self = *ATask.Finput_files[i];
    // -1 and a file referring to itself need nothing.
    if (self.input_sync_ref == -1 || self.input_sync_ref == i)
      continue;
    if (self.input_sync_ref >= count || self.input_sync_ref < -1) {
      ff::av_log(nullptr, AV_LOG_FATAL, "-isync for input %d references non-existent input %d.\n", i,
                 self.input_sync_ref);
      return AVERROR(EINVAL);
    }
    if (ATask.Fcopy_ts && !ATask.Fstart_at_zero) {
      ff::av_log(nullptr, AV_LOG_FATAL, "Use of -isync requires that start_at_zero be set if copyts is set.\n");
      return AVERROR(EINVAL);
    }
    const TInputFile &ref = *ATask.Finput_files[self.input_sync_ref];
    // A reference that is itself synced to another file is not followed.
    if (ref.input_sync_ref != -1 && ref.input_sync_ref != self.input_sync_ref) {
      ff::av_log(nullptr, AV_LOG_INFO, "-isync for input %d references a resynced input %d. Sync not set.\n", i,
                 self.input_sync_ref);
      continue;
    }
    if (self.ctx->start_time == AV_NOPTS_VALUE || ref.ctx->start_time == AV_NOPTS_VALUE) {
      ff::av_log(nullptr, AV_LOG_WARNING,
                 "Unable to identify start times for Inputs #%d and %d both. No sync adjustment made.\n", i,
                 self.input_sync_ref);
      continue;
    }
    const int64_t selfSeek = self.start_time == AV_NOPTS_VALUE ? 0 : self.start_time;
    const int64_t refSeek = ref.start_time == AV_NOPTS_VALUE ? 0 : ref.start_time;
    // Example: own effective start 2 s, reference 1 s, no -ss and no -itsoffset on the reference:
    // the offset grows by 1 s.
    const int64_t adjustment = (self.start_time_effective - ref.start_time_effective) +
                               (ATask.Fcopy_ts ? 0 : selfSeek - refSeek) + ref.input_ts_offset;
    self.ts_offset += adjustment;
    ff::av_log(nullptr, AV_LOG_INFO, "Adjusted ts offset for Input #%d by %" PRId64 " us to sync with Input #%d.\n", i,
               adjustment, self.input_sync_ref);
  }
  return 0;
}

// Switches -re pacing for every input at once while running.
void SetInputsRateEmu(TCustomFFmpeg &ATask, bool AOn) {
  if (AOn) {
    // the time already demuxed must not be caught up with by waiting
    bool done = false;
    for (size_t i = 0; i < ATask.Finput_files.size() && !done; i++) {
      auto &d = static_cast<TDemuxer &>(*ATask.Finput_files[i]);
      for (size_t j = 0; j < d.streams.size() && !done; j++) {
        // The first stream found, over all files, with a demuxed DTS sets the correction: its
        // progress past the file's pacing reference is subtracted, which ReadRateSleep then adds
        // to the elapsed time.
        int64_t ts = d.Stream(j).last_dts;
        if (ts == AV_NOPTS_VALUE)
          continue;
        const int64_t ref = d.pacing_ref;
        if (ref != AV_NOPTS_VALUE)
          ts -= ref;
        ATask.FRateEmuCorrection -= ts;
        done = true;
      }
    }
  } else {
    // Switching off moves each file's pacing reference to the current DTS of its first stream that
    // has one.
    for (TInputFilePtr &f : ATask.Finput_files) {
      auto &d = static_cast<TDemuxer &>(*f);
      for (size_t j = 0; j < d.streams.size(); j++) {
        const int64_t ts = d.Stream(j).last_dts;
        if (ts != AV_NOPTS_VALUE) {
          d.pacing_ref = ts;
          break;
        }
      }
    }
  }
  for (TInputFilePtr &f : ATask.Finput_files) {
    auto &d = static_cast<TDemuxer &>(*f);
    d.rate_emu = AOn;
    // Rate 1 when on, 0 when off, for every input alike.
    d.readrate = AOn ? 1.0f : 0.0f;
  }
}

// Binds the stream's decoder output to a filter input and fills AOpts with the frame rate,
// cropping, subtitle canvas, fallback format, trims and flags.
int InputStreamFilterAdd(TInputStream &AIst, TInputFilter &AIfp, bool ASimple, const TViewSpecifier *AVs,
                         TInputFilterOptions &AOpts, SchNode &ASource) {
  auto &ds = static_cast<TDemuxStream &>(AIst);
  TDemuxer &d = ds.Demuxer();
  TCustomFFmpeg &task = Task(d);
  int ret = StreamUse(ds, true, AVs, ASource);
  if (ret < 0)
    return ret;
  ds.filters.push_back(&AIfp);

  const AVCodecParameters *par = ds.par;
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    // A forced -r makes the input constant-rate; otherwise the rate is guessed from the container
    // and stream.
    if (ds.framerate.num > 0 && ds.framerate.den > 0) {
      AOpts.framerate = ds.framerate;
      AOpts.flags |= INPUT_CFR;
    } else
      AOpts.framerate = ff::av_guess_frame_rate(d.ctx, ds.st, nullptr);
    // cropping given by the container; the codec's own is applied by the decoder
    const AVPacketSideData *sd =
        ff::av_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data, AV_PKT_DATA_FRAME_CROPPING);
    // Four little-endian 32-bit values: top, bottom, left, right.
    if (sd && sd->size >= sizeof(uint32_t) * 4) {
      AOpts.crop_top = AV_RL32(sd->data + 0);
      AOpts.crop_bottom = AV_RL32(sd->data + 4);
      AOpts.crop_left = AV_RL32(sd->data + 8);
      AOpts.crop_right = AV_RL32(sd->data + 12);
      // Cropping is flagged only for "all" or "container", and only when some edge is non-zero.
      if ((ds.apply_cropping == 1 || ds.apply_cropping == 3) &&
          (AOpts.crop_top | AOpts.crop_bottom | AOpts.crop_left | AOpts.crop_right))
        AOpts.flags |= INPUT_CROP;
    }
  } else if (par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    // the canvas: -canvas_size or the stream's size, else the largest video of the file,
    // else PAL's
    AOpts.sub2video_width = par->width;
    AOpts.sub2video_height = par->height;
    if (!(AOpts.sub2video_width && AOpts.sub2video_height))
      for (size_t i = 0; i < d.streams.size(); i++) {
        const AVCodecParameters *other = d.Stream(i).par;
        if (other->codec_type == AVMEDIA_TYPE_VIDEO) {
          AOpts.sub2video_width = std::max(AOpts.sub2video_width, other->width);
          AOpts.sub2video_height = std::max(AOpts.sub2video_height, other->height);
        }
      }
    // Example: a subtitle stream with no size in a file without video gets 720x576.
    if (!(AOpts.sub2video_width && AOpts.sub2video_height)) {
      AOpts.sub2video_width = std::max(AOpts.sub2video_width, 720);
      AOpts.sub2video_height = std::max(AOpts.sub2video_height, 576);
    }
    // The first subtitle drawn onto video makes the file send heartbeats.
    if (!d.pkt_heartbeat && !(d.pkt_heartbeat = TAVPacketPtr(ff::av_packet_alloc())))
      return AVERROR(ENOMEM);
    ds.have_sub2video = true;
  }

  // what the filter input assumes when its stream ends before the first frame
  if (!AOpts.fallback && !(AOpts.fallback = TAVFramePtr(ff::av_frame_alloc())))
    return AVERROR(ENOMEM);
  AVFrame *fallback = AOpts.fallback.get();
  const AVFrame *params = ds.decoded_params.get();
  // Properties, format, size, rate and layout of the decoded parameters become the fallback.
  if ((ret = ff::av_frame_copy_props(fallback, params)) < 0)
    return ret;
  fallback->format = params->format;
  fallback->width = params->width;
  fallback->height = params->height;
  fallback->sample_rate = params->sample_rate;
  if ((ret = ff::av_channel_layout_copy(&fallback->ch_layout, &params->ch_layout)) < 0)
    return ret;

  // the file's -ss / -t as trims, on the timeline the demuxer gives the frames
  int64_t tsOffset = 0;
  if (task.Fcopy_ts) {
    tsOffset = d.start_time == AV_NOPTS_VALUE ? 0 : d.start_time;
    if (!task.Fstart_at_zero && d.ctx->start_time != AV_NOPTS_VALUE)
      tsOffset += d.ctx->start_time;
  }
  // The start trim applies only with -ss and accurate seeking.
  AOpts.trim_start_us = d.start_time == AV_NOPTS_VALUE || !d.accurate_seek ? AV_NOPTS_VALUE : tsOffset;
  // Example with -copyts, -ss 10, file start 2 s and -t 5: offset 12 s, end trim at 17 s.
  AOpts.trim_end_us = d.recording_time == INT64_MAX ? INT64_MAX : SatAdd(d.recording_time, tsOffset);

  AOpts.name = ds.dec_name;
  // Autorotate and filter re-initialisation are on unless set to 0.
  if (ds.autorotate)
    AOpts.flags |= INPUT_AUTOROTATE;
  if (ds.reinit_filters)
    AOpts.flags |= INPUT_REINIT;
  return 0;
}
