/*
 * Writes an output file from packets that the scheduler hands to MuxerThread: stream-copy packets
 * are first cut by the output's -ss/-t, key packets may drive subtitle heartbeats, then optional
 * output bitstream filters and an optional sync queue run before FixTimestamps and
 * av_interleaved_write_frame. MuxerInit readies the bitstream filters and writes the header, which
 * must happen before any packet is written; OfWriteTrailer ends a run by writing the trailer,
 * logging statistics and checking for empty output. TOutputFileFree releases the record, writing a
 * pending trailer and removing an incomplete file only when this muxer created it and was its last
 * holder. The holders are counted process-wide per device and inode in GOpenOutputs, under its
 * lock; filesize is an atomic that the progress report reads while the muxer thread writes it.
 */
#include "FFmpegMux.h"

#include "FFLog.h"
#include "FFmpeg.h"
#include "FFmpegEnc.h"
#include "FFmpegOpt.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <utility>

namespace {

// Formats flagged AVFMT_NOFILE do their own I/O; only for the others does this stage open, flush,
// close and perhaps remove a file through pb.
bool WritesThroughFile(const AVFormatContext *AFc) { return !(AFc->oformat->flags & AVFMT_NOFILE); }

using TFileId = std::pair<uint64_t, uint64_t>; // device, inode
TMutex GOpenOutputsLock;
// Keys come from stat, so two names of one file (hard or symbolic links) share one count;
// ReleaseOutputFile tells from it whether a muxer was the file's last holder.
std::map<TFileId, int> GOpenOutputs GUARDED_BY(GOpenOutputsLock); // holders per file

// Whether APath names a regular file itself, not a link, device, FIFO or folder.
bool IsRegularFile(const char *APath) {
  struct stat st;
  // lstat does not follow links, so a symbolic link to a regular file answers false; a null path
  // answers false too.
  return APath && lstat(APath, &st) == 0 && S_ISREG(st.st_mode);
}

bool FileIdOf(const char *APath, TFileId &AId) {
  struct stat st;
  // stat follows links, so the id is that of the file a link points to.
  if (!APath || stat(APath, &st) != 0)
    return false;
  AId = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  return true;
}

// Bytes written to the file so far, -1 when unknown.
int64_t CurrentFileSize(const AVFormatContext *AFc) {
  // A zero seek from the current point returns the current write position; formats without pb
  // answer -1.
  return AFc->pb ? ff::avio_seek(AFc->pb, 0, SEEK_CUR) : -1;
}

// ---- Writing one packet ----

// Timestamps in the stream's time base, repaired where they break the muxer's order. 0,
// or AVERROR(EINVAL) for a non-monotonic DTS under -xerror.
int FixTimestamps(TMuxer &AMux, TMuxStream &AMs, AVPacket *APkt) {
  AVStream *st = AMs.st;
  const int sampleRate = AMs.par_in->sample_rate;
  // With ts_drop both timestamps are cleared first, so every repair below skips the packet.
  if (AMs.ts_drop)
    APkt->pts = APkt->dts = AV_NOPTS_VALUE;
  // Copied audio: av_rescale_delta keeps the last output timestamp in ts_rescale_delta_last so
  // that rounding from the packet's time base does not build up from packet to packet; the frame
  // duration comes from the packet size, or frame_size when the size tells nothing.
  if (AMs.type_ == AVMEDIA_TYPE_AUDIO && !AMs.enc && sampleRate > 0) { // audio stream copy
    int duration = ff::av_get_audio_frame_duration2(AMs.par_in, APkt->size);
    if (!duration)
      duration = AMs.par_in->frame_size;
    if (APkt->dts != AV_NOPTS_VALUE) {
      APkt->dts = ff::av_rescale_delta(APkt->time_base, APkt->dts, AVRational{1, sampleRate}, duration,
                                       &AMs.ts_rescale_delta_last, st->time_base);
      APkt->pts = APkt->dts;
    }
    // the packet keeps its own duration; the frame's only steers the timestamps' rounding
    APkt->duration = ff::av_rescale_q(APkt->duration, APkt->time_base, st->time_base);
  } else
    ff::av_packet_rescale_ts(APkt, APkt->time_base, st->time_base);
  // From here on the packet's timestamps are in the stream's time base.
  APkt->time_base = st->time_base;

  // A format that stores no timestamps takes any order, so no repair is needed.
  if (AMux.ctx->oformat->flags & AVFMT_NOTIMESTAMPS)
    return 0;
  // A DTS after its PTS cannot be right; both become the median. Example: pts 100, dts 120,
  // last_mux_dts 104 sort to {100, 105, 120}, so both become 105; with no last DTS both become the
  // PTS, the smaller.
  if (APkt->dts != AV_NOPTS_VALUE && APkt->pts != AV_NOPTS_VALUE && APkt->dts > APkt->pts) {
    ff::av_log(st, AV_LOG_WARNING, "Invalid DTS: %" PRId64 " PTS: %" PRId64 ", replacing by guess\n", APkt->dts,
               APkt->pts);
    // the median of pts, dts and last_mux_dts + 1 (a missing last DTS counts as the smallest)
    int64_t guess = APkt->pts; // min(pts, dts)
    if (AMs.last_mux_dts != AV_NOPTS_VALUE) {
      int64_t v[3] = {APkt->pts, APkt->dts, AMs.last_mux_dts + 1};
      std::sort(v, v + 3);
      guess = v[1];
    }
    APkt->pts = APkt->dts = guess;
  }
  if ((AMs.type_ == AVMEDIA_TYPE_AUDIO || AMs.type_ == AVMEDIA_TYPE_VIDEO || AMs.type_ == AVMEDIA_TYPE_SUBTITLE) &&
      APkt->dts != AV_NOPTS_VALUE && AMs.last_mux_dts != AV_NOPTS_VALUE) {
    // Strict formats need DTS to grow by at least 1; AVFMT_TS_NONSTRICT allows a repeat. Example:
    // last 200, strict, dts 199 gives max 201, a gap of 2, logged at debug level for audio and
    // warning for video.
    const int64_t max = AMs.last_mux_dts + !(AMux.ctx->oformat->flags & AVFMT_TS_NONSTRICT);
    if (APkt->dts < max) {
      const bool exitOnError = AMux.task->Fexit_on_error;
      int level = max - APkt->dts > 2 || AMs.type_ == AVMEDIA_TYPE_VIDEO ? AV_LOG_WARNING : AV_LOG_DEBUG;
      if (exitOnError)
        level = AV_LOG_ERROR;
      ff::av_log(&AMs, level, "Non-monotonic DTS; previous: %" PRId64 ", current: %" PRId64 "; ", AMs.last_mux_dts,
                 APkt->dts);
      if (exitOnError) {
        ff::av_log(&AMs, AV_LOG_FATAL, "aborting.\n");
        return AVERROR(EINVAL);
      }
      ff::av_log(&AMs, level,
                 "changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n", max);
      // AV_NOPTS_VALUE is INT64_MIN, so an unset PTS fails this test and stays unset while DTS is
      // raised.
      if (APkt->pts >= APkt->dts)
        APkt->pts = std::max(APkt->pts, max);
      APkt->dts = max;
    }
  }
  return 0;
}

// Writes APkt (taken over) of AMs. AVERROR_EOF when -fs is reached.
int WritePacket(TMuxer &AMux, TMuxStream &AMs, AVPacket *APkt) {
  AVFormatContext *fc = AMux.ctx;
  // The size is read before writing, so -fs stops at the first packet after the limit is passed;
  // an unknown size (-1) never reaches it. Hitting it marks the whole file done.
  const int64_t size = CurrentFileSize(fc);
  if (size >= 0)
    AMux.filesize = size;
  if (AMux.limit_filesize != INT64_MAX && size >= AMux.limit_filesize) {
    ff::av_packet_unref(APkt);
    AMux.done = true;
    return AVERROR_EOF;
  }
  int ret = FixTimestamps(AMux, AMs, APkt);
  if (ret < 0) {
    ff::av_packet_unref(APkt);
    return ret;
  }
  // The repaired DTS is stored, so the next packet is checked against what the muxer really got.
  if (APkt->dts != AV_NOPTS_VALUE)
    AMs.last_mux_dts = APkt->dts;
  if (AMux.task->Fdebug_ts)
    ff::av_log(&AMs, AV_LOG_INFO,
               "muxer <- pts:%s pts_time:%s dts:%s dts_time:%s duration:%s duration_time:%s size:%d latency(%s)\n",
               TimestampText(APkt->pts).c_str(), TimestampTimeText(APkt->pts, APkt->time_base).c_str(),
               TimestampText(APkt->dts).c_str(), TimestampTimeText(APkt->dts, APkt->time_base).c_str(),
               TimestampText(APkt->duration).c_str(), TimestampTimeText(APkt->duration, APkt->time_base).c_str(),
               APkt->size, "");
  AMs.data_size_mux += uint64_t(std::max(APkt->size, 0));
  // fetch_add returns the count before this packet, so the first packet is number 0 in the
  // statistics line.
  const uint64_t number = AMs.packets_written.fetch_add(1);
  // On arrival stream_index indexes sch_streams; the muxer needs the output stream's own index.
  APkt->stream_index = AMs.index;
  if (AMs.stats.io)
    EncStatsWritePacket(AMs, AMs.stats, APkt, number);

  // Stamped right before the blocking write, so the write time-out counts from here.
  AMux.task->StampWrite();
  ret = ff::av_interleaved_write_frame(fc, APkt);
  ff::av_packet_unref(APkt);
  // Refreshed after the write for the progress report, which reads filesize from another thread.
  if (const int64_t now = CurrentFileSize(fc); now >= 0)
    AMux.filesize = now;
  if (ret < 0) {
    ff::av_log(&AMs, AV_LOG_ERROR,
               "Error submitting a packet to the muxer: %s\nPlease check error log message(reported by ROVuvevu) to "
               "find out more detail information.\n",
               AVErrorText(ret).c_str());
    return ret;
  }
  return 0;
}

// Hands APkt of AMs (none: the stream ends) to the sync queue or writes it. AVERROR_EOF
// when the stream (AMs.finished) or the whole file (AMux.done) takes no more packets.
int SubmitPacket(TMuxer &AMux, TMuxStream &AMs, AVPacket *APkt) {
  // A stream outside the sync queue is written at once; its end only marks it finished.
  if (AMs.sq_idx_mux < 0) {
    if (!APkt) {
      AMs.finished = true;
      return AVERROR_EOF;
    }
    return WritePacket(AMux, AMs, APkt);
  }
  SyncQueue *sq = AMux.sq_mux.get();
  // An empty item tells the queue that this stream has ended.
  int ret = SyncQueueSend(sq, unsigned(AMs.sq_idx_mux), APkt ? TSyncQueueItem(APkt) : TSyncQueueItem());
  if (ret < 0) {
    if (APkt)
      ff::av_packet_unref(APkt);
    // The queue answers EOF on send when it takes no more from this stream.
    if (ret == AVERROR_EOF)
      AMs.finished = true;
    return ret;
  }
  // The stream is finished, but the queue may now release packets of other streams, so the loop
  // below still drains it.
  if (!APkt)
    AMs.finished = true;
  for (;;) {
    // -1 receives from any stream; a non-negative answer is the index into sq_streams and the
    // packet lands in the reused sq_pkt, which WritePacket unrefs.
    ret = SyncQueueReceive(sq, -1, TSyncQueueItem(AMux.sq_pkt.get()));
    if (ret == AVERROR(EAGAIN))
      break;
    // EOF from the queue means every stream in it is done, so the whole file is.
    if (ret == AVERROR_EOF) {
      AMux.done = true;
      return ret;
    }
    if (ret < 0)
      return ret;
    ret = WritePacket(AMux, *AMux.sq_streams[size_t(ret)], AMux.sq_pkt.get());
    if (ret < 0)
      return ret;
  }
  return AMs.finished ? AVERROR_EOF : 0;
}

// Output bitstream filters of AMs, then submission.
int FilterPacket(TMuxer &AMux, TMuxStream &AMs, AVPacket *APkt) {
  AVBSFContext *bsf = AMs.bsf_ctx.get();
  if (APkt) {
    // MuxerInit set time_base_in to the stream's time base before initializing the filter.
    ff::av_packet_rescale_ts(APkt, APkt->time_base, bsf->time_base_in);
    APkt->time_base = bsf->time_base_in;
  }
  // A null packet flushes the filters; the drain below then ends in AVERROR_EOF, which is passed
  // on as the end of the stream.
  int ret = ff::av_bsf_send_packet(bsf, APkt);
  if (ret < 0) {
    if (APkt)
      ff::av_packet_unref(APkt);
    ff::av_log(&AMs, AV_LOG_ERROR, "Error %s: %s\n", "submitting a packet for bitstream filtering",
               AVErrorText(ret).c_str());
    return ret;
  }
  for (;;) {
    AVPacket *out = AMs.bsf_pkt.get();
    ret = ff::av_bsf_receive_packet(bsf, out);
    if (ret == AVERROR(EAGAIN))
      return 0;
    if (ret == AVERROR_EOF)
      return SubmitPacket(AMux, AMs, nullptr);
    if (ret < 0) {
      ff::av_log(&AMs, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s\n", AVErrorText(ret).c_str());
      return ret;
    }
    // MuxerInit also made time_base_out the stream's time base, so FixTimestamps rescales nothing
    // here.
    out->time_base = bsf->time_base_out;
    if ((ret = SubmitPacket(AMux, AMs, out)) < 0)
      return ret;
  }
}

// Stream-copy cut rules: 1 keep, 0 drop, AVERROR_EOF the stream has reached its end.
int StreamCopyCut(TMuxer &AMux, TMuxStream &AMs, AVPacket *APkt) {
  // dts_est comes from the demuxer in µs; without the record every test on ref below is skipped.
  const TFrameData *fd = APkt->opaque_ref ? reinterpret_cast<const TFrameData *>(APkt->opaque_ref->data) : nullptr;
  const int64_t ref = fd ? fd->dts_est : AV_NOPTS_VALUE;
  const int64_t start = AMux.start_time == AV_NOPTS_VALUE ? 0 : AMux.start_time;
  // Example: -ss 10 s and -t 5 s give start 10000000 and recording_time 5000000; a packet with ref
  // 15000000 ends the stream instead of being dropped.
  if (AMux.recording_time != INT64_MAX && ref != AV_NOPTS_VALUE && ref >= start + AMux.recording_time)
    return AVERROR_EOF;
  // These drop rules hold only until the first packet is kept; after that every packet passes
  // until the end.
  if (!AMs.streamcopy_started) {
    if (!(APkt->flags & AV_PKT_FLAG_KEY) && !AMs.copy_initial_nonkeyframes)
      return 0;
    // Without -copypriorss the PTS, or failing that ref, in µs must not be before ts_copy_start.
    if (!AMs.copy_prior_start) {
      const int64_t ts =
          APkt->pts != AV_NOPTS_VALUE ? ff::av_rescale_q(APkt->pts, APkt->time_base, AV_TIME_BASE_Q) : ref;
      if (ts != AV_NOPTS_VALUE && ts < AMs.ts_copy_start)
        return 0;
    }
    if (AMux.start_time != AV_NOPTS_VALUE && ref != AV_NOPTS_VALUE && ref < AMux.start_time)
      return 0;
  }
  // Timestamps shift so that the output's -ss lands at zero. Example: -ss 2 s in time base 1/1000
  // gives offset 2000, so pts 2500 becomes 500.
  const int64_t offset = ff::av_rescale_q(start, AV_TIME_BASE_Q, APkt->time_base);
  if (APkt->pts != AV_NOPTS_VALUE)
    APkt->pts -= offset;
  if (APkt->dts == AV_NOPTS_VALUE) {
    if (ref != AV_NOPTS_VALUE)
      APkt->dts = ff::av_rescale_q(ref, AV_TIME_BASE_Q, APkt->time_base);
  } else if (AMs.type_ == AVMEDIA_TYPE_AUDIO)
    APkt->pts = APkt->dts - offset; // audio keeps PTS equal to DTS
  if (APkt->dts != AV_NOPTS_VALUE)
    APkt->dts -= offset;
  AMs.streamcopy_started = true;
  return 1;
}

// One packet of AMs (none: the stream ended upstream).
int ProcessPacket(TMuxer &AMux, TMuxStream &AMs, AVPacket *APkt) {
  // The cut rules apply only to streams without an encoder.
  if (APkt && !AMs.enc) {
    int ret = StreamCopyCut(AMux, AMs, APkt);
    if (ret == 0) {
      ff::av_packet_unref(APkt);
      return 0;
    }
    // A packet past the end is dropped and the stream ends here, flushing its bitstream filters or
    // sync queue.
    if (ret == AVERROR_EOF) {
      ff::av_packet_unref(APkt);
      APkt = nullptr;
    }
  }
  // key packets time the subtitle decoders that fix durations by this stream
  if (APkt && AMs.fix_sub_duration_heartbeat && (APkt->flags & AV_PKT_FLAG_KEY)) {
    // Sent while the packet is still held, before filtering or writing consumes it.
    int ret = SchMuxSubHeartbeat(AMux.task->Fsch, unsigned(AMux.sch_idx), unsigned(AMs.sch_idx), APkt);
    if (ret < 0) {
      ff::av_packet_unref(APkt);
      return ret;
    }
  }
  return AMs.bsf_ctx ? FilterPacket(AMux, AMs, APkt) : SubmitPacket(AMux, AMs, APkt);
}

} // namespace

int MuxerThread(void *AArg) {
  TMuxer &mux = *static_cast<TMuxer *>(AArg);
  Scheduler *sch = mux.task->Fsch;
  SetThreadName(FormatText("mux%d:%s", mux.index, mux.ctx->oformat->name));
  // One packet serves every receive; it is unref'd after each one.
  TAVPacketPtr pkt(ff::av_packet_alloc());
  if (!pkt)
    return AVERROR(ENOMEM);
  for (;;) {
    int ret = SchMuxReceive(sch, unsigned(mux.sch_idx), pkt.get());
    const int stream = pkt->stream_index;
    // A negative stream index from the scheduler means no stream is left.
    if (stream < 0) {
      ff::av_log(&mux, AV_LOG_VERBOSE, "All streams finished\n");
      return 0;
    }
    if (ret < 0 && ret != AVERROR_EOF)
      return ret;
    TMuxStream &ms = *mux.sch_streams.at(size_t(stream));
    AVPacket *p = nullptr;
    if (ret >= 0) {
      p = pkt.get();
      p->flags &= ~AV_PKT_FLAG_TRUSTED;
      // A packet without a time base takes its source input stream's.
      if (!p->time_base.num && ms.ist)
        p->time_base = ms.ist->st->time_base;
    }
    // AVERROR_EOF from the scheduler with a stream index means that stream ended, so p stays null
    // and the end runs through the stages.
    ret = ProcessPacket(mux, ms, p);
    ff::av_packet_unref(pkt.get());
    // One stream ended while the file goes on: the scheduler is told, and the other streams keep
    // going.
    if (ret == AVERROR_EOF && ms.finished && !mux.done) {
      SchMuxReceiveFinish(sch, unsigned(mux.sch_idx), unsigned(stream));
      continue;
    }
    if (ret == AVERROR_EOF) {
      ff::av_log(&mux, AV_LOG_VERBOSE, "Muxer returned EOF\n");
      return 0;
    }
    // EPIPE is kept in write_error: FinishFile then writes no trailer and OfWriteTrailer returns
    // it, while this thread itself ends with success.
    if (ret == AVERROR(EPIPE)) {
      // The reader went away: this output ends, the task's other outputs go on.
      ff::av_log(&mux, AV_LOG_ERROR, "Error muxing a packet: %s; the other outputs go on\n", AVErrorText(ret).c_str());
      mux.write_error = ret;
      mux.done = true;
      return 0;
    }
    if (ret < 0) {
      ff::av_log(&mux, AV_LOG_ERROR, "Error muxing a packet\n");
      return ret;
    }
  }
}

int MuxerInit(void *AArg) {
  TMuxer &mux = *static_cast<TMuxer *>(AArg);
  AVFormatContext *fc = mux.ctx;
  // Each filter takes the stream's parameters and time base as its input, and its output
  // parameters and time base become the stream's; this must precede the header, which is written
  // from them.
  for (auto &ms : mux.mux_streams) {
    AVBSFContext *bsf = ms->bsf_ctx.get();
    if (!bsf)
      continue;
    int ret = ff::avcodec_parameters_copy(bsf->par_in, ms->st->codecpar);
    if (ret >= 0) {
      bsf->time_base_in = ms->st->time_base;
      ret = ff::av_bsf_init(bsf);
    }
    if (ret >= 0)
      ret = ff::avcodec_parameters_copy(ms->st->codecpar, bsf->par_out);
    if (ret < 0) {
      ff::av_log(ms.get(), AV_LOG_ERROR, "Error initializing bitstream filter: %s\n", AVErrorText(ret).c_str());
      return ret;
    }
    ms->st->time_base = bsf->time_base_out;
  }
  // Stamped before the blocking header write, so the write time-out counts from here.
  mux.task->StampWrite();
  int ret = ff::avformat_write_header(fc, mux.opts.addr());
  if (ret < 0) {
    ff::av_log(&mux, AV_LOG_ERROR, "Could not write header (incorrect codec parameters ?): %s\n",
               AVErrorText(ret).c_str());
    return ret;
  }
  // Only a written header lets FinishFile write a trailer and OfWriteTrailer succeed.
  mux.header_written = true;
  if (const int64_t size = CurrentFileSize(fc); size >= 0)
    mux.filesize = size;
  ff::av_dump_format(fc, mux.index, fc->url, 1);
  mux.task->Fnb_output_dumped.fetch_add(1);
  return 0;
}

namespace {

// Writes the trailer once and closes the file's I/O. 0 or the first error.
int FinishFile(TMuxer &AMux) {
  AVFormatContext *fc = AMux.ctx;
  int ret = 0;
  // a reader that went away takes no trailer
  if (AMux.header_written && !AMux.trailer_written && !AMux.write_error) {
    // Set before the call, so a later FinishFile from the release does not write a trailer a
    // second time, even after a failed one.
    AMux.trailer_written = true;
    AMux.task->StampWrite();
    ret = ff::av_write_trailer(fc);
    if (ret < 0)
      ff::av_log(&AMux, AV_LOG_ERROR, "Error writing trailer: %s\n", AVErrorText(ret).c_str());
    if (fc->pb) {
      // avio_size can fail; the write position then stands in for the size.
      const int64_t size = ff::avio_size(fc->pb);
      AMux.filesize = size >= 0 ? size : CurrentFileSize(fc);
    }
  }
  // bytes_out is read before the close; TOutputFileFree compares it with the file's size before
  // removing it.
  if (fc->pb && WritesThroughFile(fc)) {
    ff::avio_flush(fc->pb);
    AMux.bytes_out = fc->pb->bytes_written;
    int err = ff::avio_closep(&fc->pb);
    // A close error equal to the recorded write error is not logged again.
    if (err < 0 && err != AMux.write_error) {
      ff::av_log(&AMux, AV_LOG_ERROR, "Error closing file: %s\n", AVErrorText(err).c_str());
      if (ret >= 0)
        ret = err;
    }
  }
  return ret;
}

void LogStatistics(TMuxer &AMux) {
  uint64_t totalPackets = 0, totalSize = 0, video = 0, audio = 0, subtitle = 0, other = 0, extradata = 0;
  ff::av_log(&AMux, AV_LOG_VERBOSE, "Output file #%d (%s):\n", AMux.index, AMux.url.c_str());
  for (auto &ms : AMux.mux_streams) {
    const uint64_t packets = ms->packets_written.load();
    const char *type = ff::av_get_media_type_string(ms->type_);
    std::string encoded;
    if (ms->enc) {
      encoded = FormatText("%" PRIu64 " frames encoded", ms->frames_encoded.load());
      if (ms->type_ == AVMEDIA_TYPE_AUDIO)
        encoded += FormatText(" (%" PRIu64 " samples)", ms->samples_encoded.load());
      encoded += "; ";
    }
    ff::av_log(&AMux, AV_LOG_VERBOSE,
               "  Output stream #%d:%d (%s): %s%" PRIu64 " packets muxed (%" PRIu64 " bytes); \n", AMux.index,
               ms->index, type ? type : "unknown", encoded.c_str(), packets, ms->data_size_mux);
    totalPackets += packets;
    totalSize += ms->data_size_mux;
    // Extradata counts as global headers.
    extradata += uint64_t(std::max(ms->st->codecpar->extradata_size, 0));
    switch (ms->type_) {
    case AVMEDIA_TYPE_VIDEO:
      video += ms->data_size_mux;
      break;
    case AVMEDIA_TYPE_AUDIO:
      audio += ms->data_size_mux;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      subtitle += ms->data_size_mux;
      break;
    default:
      other += ms->data_size_mux;
      break;
    }
  }
  ff::av_log(&AMux, AV_LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) muxed\n", totalPackets,
             totalSize);
  const int64_t fileSize = AMux.filesize.load();
  std::string overhead = "unknown";
  // Overhead is the share of the file beyond the packet payload. Example: a 1050000-byte file with
  // 1000000 bytes of packets gives 5.000000%; no payload, an unknown size or a file smaller than
  // the payload gives "unknown".
  if (totalSize && fileSize >= 0 && uint64_t(fileSize) >= totalSize)
    overhead = FormatText("%f%%", double(uint64_t(fileSize) - totalSize) * 100.0 / double(totalSize));
  ff::av_log(&AMux, AV_LOG_INFO,
             "video:%1.0fKiB audio:%1.0fKiB subtitle:%1.0fKiB other streams:%1.0fKiB global headers:%1.0fKiB "
             "muxing overhead: %s\n",
             double(video) / 1024.0, double(audio) / 1024.0, double(subtitle) / 1024.0, double(other) / 1024.0,
             double(extradata) / 1024.0, overhead.c_str());
}

// Releases what a stream holds besides its own members: the pass-1 log is closed here,
// after the encoder thread that wrote it has ended.
void FreeStream(TMuxStream &AMs) {
  if (AMs.logfile2pass && fclose(AMs.logfile2pass))
    ff::av_log(&AMs, AV_LOG_ERROR, "Error closing logfile, loss of information possible\n");
  AMs.logfile2pass = nullptr;
  AMs.fg_simple.reset();
  AMs.enc.reset();
  if (AMs.enc_ctx)
    ff::av_freep(&AMs.enc_ctx->stats_in); // the codec leaves the pass-2 log to its owner
  AMs.enc_ctx.reset();
}

int CheckEmptyOutput(TMuxer &AMux) {
  const int32_t abortOn = AMux.task->Fabort_on_flags;
  int ret = 0;
  uint64_t total = 0;
  // Nothing written is expected when every encoder runs a first pass of two.
  bool firstPassOnly = true;
  for (auto &ms : AMux.mux_streams) {
    total += ms->data_size_mux;
    // Only PASS1 without PASS2 counts as a first pass; streams without a codec context leave the
    // flag as it is. The flag only chooses whether the hint follows the warning.
    if (ms->enc_ctx && (ms->enc_ctx->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) != AV_CODEC_FLAG_PASS1)
      firstPassOnly = false;
    // Every empty stream is logged before the result is returned.
    if ((abortOn & ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM) && !ms->packets_written.load()) {
      ff::av_log(ms.get(), AV_LOG_FATAL, "Empty output stream\n");
      ret = AVERROR(EINVAL);
    }
  }
  if (!total) {
    const bool fatal = abortOn & ABORT_ON_FLAG_EMPTY_OUTPUT;
    ff::av_log(&AMux, fatal ? AV_LOG_FATAL : AV_LOG_WARNING, "Output file is empty, nothing was encoded%s\n",
               firstPassOnly ? "" : "(check -ss / -t / -frames parameters if used)");
    if (fatal && ret >= 0)
      ret = AVERROR(EINVAL);
  }
  return ret;
}

} // namespace

int OfWriteTrailer(TOutputFile &AFile) {
  TMuxer &mux = static_cast<TMuxer &>(AFile);
  // Without a header no trailer can be written.
  if (!mux.header_written) {
    ff::av_log(&mux, AV_LOG_ERROR,
               "Nothing was written into output file, because at least one of its streams received no packets.\n");
    return AVERROR(EINVAL);
  }
  int ret = FinishFile(mux);
  // Statistics are logged even when finishing failed.
  LogStatistics(mux);
  // A reader that went away ends the file with that error; the empty-output checks are skipped.
  if (mux.write_error)
    return mux.write_error;
  int err = CheckEmptyOutput(mux);
  // EOF from finishing counts as success; the empty-output checks then give the result.
  if (ret >= 0 || ret == AVERROR_EOF)
    ret = err < 0 ? err : 0;
  return ret;
}

int OfOpenFile(TOutputFile &AFile) {
  TMuxer &mux = static_cast<TMuxer &>(AFile);
  AVFormatContext *fc = mux.ctx;
  // Nothing to open for formats doing their own I/O or when pb is already open.
  if (!WritesThroughFile(fc) || fc->pb)
    return 0;
  // -n also refuses a file that appeared after the parse's check (which asked any
  // question there was to ask)
  int ret = mux.task->Fno_file_overwrite ? CheckOverwrite(false, true, fc->url, false) : 0;
  if (ret < 0)
    return ret;
  // Only a name that held nothing before may later be removed as this task's file.
  const char *path = FileUrlPath(fc->url);
  struct stat st;
  // A name counts as new only when lstat reports ENOENT; a non-file URL (no path) or any other
  // error counts as existing, so such a name is never removed.
  const bool existed = !path || lstat(path, &st) == 0 || errno != ENOENT;
  mux.task->StampWrite();
  ret = ff::avio_open2(&fc->pb, fc->url, AVIO_FLAG_WRITE, &fc->interrupt_callback, mux.opts.addr());
  if (ret < 0) {
    ff::av_log(&mux, AV_LOG_ERROR, "Error opening output %s: %s\n", fc->url, AVErrorText(ret).c_str());
    ff::av_log(nullptr, AV_LOG_ERROR, "Error opening output file %s.\n", mux.url.c_str());
    return ret;
  }
  // Only a regular file that appeared with this open counts as created here.
  mux.file_created = !existed && IsRegularFile(path);
  HoldOutputFile(mux, path);
  return 0;
}

void HoldOutputFile(TMuxer &AMux, const char *APath) {
  TFileId id;
  // A muxer holds its file once; an id that stat cannot give leaves it unheld, so its file is
  // never removed.
  if (AMux.file_held || !FileIdOf(APath, id))
    return;
  TLock lock(GOpenOutputsLock);
  GOpenOutputs[id]++;
  AMux.file_held = true;
  AMux.file_dev = id.first;
  AMux.file_ino = id.second;
}

bool ReleaseOutputFile(TMuxer &AMux, const char *APath) {
  if (!AMux.file_held)
    return false;
  AMux.file_held = false;
  const TFileId id{AMux.file_dev, AMux.file_ino};
  bool last;
  {
    TLock lock(GOpenOutputsLock);
    auto it = GOpenOutputs.find(id);
    // A missing entry counts as last.
    last = it == GOpenOutputs.end() || --it->second == 0;
    if (it != GOpenOutputs.end() && it->second == 0)
      GOpenOutputs.erase(it);
  }
  TFileId now;
  // True only for the last holder when the path still names the same device and inode; a file put
  // in its place since then answers false.
  return last && FileIdOf(APath, now) && now == id;
}

void TOutputFileFree::operator()(TOutputFile *AFile) const {
  if (!AFile)
    return;
  // The record is deleted as the TMuxer it was created as when this scope ends.
  std::unique_ptr<TMuxer> mux(static_cast<TMuxer *>(AFile));
  // The queue and the lists of links go first; mux_streams owns the streams.
  mux->sq_mux.reset();
  mux->streams.clear();
  mux->sch_streams.clear();
  mux->sq_streams.clear();
  for (auto &ms : mux->mux_streams) {
    // An exception from one stream stops freeing the rest; it is logged, not thrown on.
    try {
      FreeStream(*ms);
    } catch (const std::exception &e) {
      FFLogWorker().Log(mux->task, llError, "ost_free() exception: %s", e.what());
      break;
    }
  }
  mux->mux_streams.clear();
  mux->opts.reset();
  AVFormatContext *fc = mux->ctx;
  if (!fc)
    return;
  // A written header always gets its trailer, even when the run never reached its end
  // phase; a file this task created stays only when it holds a complete output. Whatever
  // was there before the task (a file, a link, a device) stays, and so does a file that
  // holds more than this task wrote there without a header: another writer's (the same
  // output named by a task that ran).
  FinishFile(*mux);
  // Formats doing their own I/O give no path, so nothing is removed for them.
  const char *path = WritesThroughFile(fc) ? FileUrlPath(fc->url) : nullptr;
  const bool alone = ReleaseOutputFile(*mux, path);
  if (alone && mux->file_created && IsRegularFile(path)) {
    const int64_t size = FileSize(path);
    // Example: created here, no header, bytes_out 4096 and a 4096-byte file: removed; an 8192-byte
    // file holds more than this task wrote and stays. An empty file is always removed.
    if (size == 0 || (size > 0 && !mux->header_written && size <= mux->bytes_out)) {
      if (remove(path) == 0)
        ff::av_log(mux.get(), AV_LOG_VERBOSE, "Removed incomplete output file %s\n", path);
    }
  }
  ff::avformat_free_context(fc);
  mux->ctx = nullptr;
}

int WriteSDP(TBaseFFmpeg *ATask, const char *AFileName) {
  TCustomFFmpeg *task = dynamic_cast<TCustomFFmpeg *>(ATask);
  ENGINE_ASSERT(task);
  std::vector<AVFormatContext *> rtp;
  // Only outputs in the rtp format go into the SDP.
  for (TOutputFilePtr &of : task->Foutput_files)
    if (!strcmp(of->ctx->oformat->name, "rtp"))
      rtp.push_back(of->ctx);
  if (rtp.empty()) {
    ff::av_log(nullptr, AV_LOG_ERROR, "No output streams in the SDP.\n");
    return AVERROR(EINVAL);
  }
  // av_sdp_create writes NUL-terminated text into the fixed buffer; the resize below trims it to
  // the text's length.
  std::string sdp(16384, '\0');
  int ret = ff::av_sdp_create(rtp.data(), int(rtp.size()), sdp.data(), int(sdp.size()));
  if (ret < 0)
    return ret;
  sdp.resize(strlen(sdp.c_str()));
  if (!AFileName) {
    ff::av_log(nullptr, AV_LOG_INFO, "SDP:\n%s\n", sdp.c_str());
    return 0;
  }
  AVIOContext *io = nullptr;
  task->StampWrite();
  ret = ff::avio_open2(&io, AFileName, AVIO_FLAG_WRITE, &task->FWriteCallback, nullptr);
  if (ret < 0) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Failed to open sdp file '%s'\n", AFileName);
    return ret;
  }
  TAVIOPtr owner(io);
  task->StampWrite();
  ff::avio_write(io, reinterpret_cast<const unsigned char *>(sdp.data()), int(sdp.size()));
  // Released from its owner so that the close's result can be returned.
  AVIOContext *closing = owner.release();
  return ff::avio_closep(&closing);
}

int OfStreamInit(TOutputFile &AFile, TOutputStream &AOst) {
  TMuxer &mux = static_cast<TMuxer &>(AFile);
  TMuxStream &ms = static_cast<TMuxStream &>(AOst);
  // Streams without a codec context keep their parameters as they are.
  if (const AVCodecContext *enc = ms.enc_ctx.get()) {
    AVStream *st = ms.st;
    // the encoder's time base unless -time_base chose one
    if (st->time_base.num <= 0 || st->time_base.den <= 0)
      ff::av_reduce(&st->time_base.num, &st->time_base.den, enc->time_base.num, enc->time_base.den, INT_MAX);
    // a rate nobody knows stays unset (0/0): NUT writes it into its header
    st->avg_frame_rate = enc->framerate.num ? enc->framerate : AVRational{0, 0};
    st->sample_aspect_ratio = enc->sample_aspect_ratio;
    // the source's duration as a hint: some muxers size their headers from it
    if (st->duration <= 0 && ms.ist && ms.ist->st->duration > 0)
      st->duration = ff::av_rescale_q(ms.ist->st->duration, ms.ist->st->time_base, st->time_base);
    // par_in takes the encoder's parameters and the stream gets a copy of them.
    int ret = ff::avcodec_parameters_from_context(ms.par_in, enc);
    if (ret >= 0)
      ret = ff::avcodec_parameters_copy(st->codecpar, ms.par_in);
    if (ret < 0) {
      ff::av_log(&ms, AV_LOG_FATAL, "Error initializing the output stream codec parameters.\n");
      return ret;
    }
  }
  // A stream without a scheduler index is done here; the others tell the scheduler they are ready.
  return ms.sch_idx < 0 ? 0 : SchMuxStreamReady(mux.task->Fsch, unsigned(mux.sch_idx), unsigned(ms.sch_idx));
}
