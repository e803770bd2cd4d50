/*
 * Builds and runs filter graphs that sit between decoders, input streams or other graphs on one
 * side and encoders on the other. FilterGraphCreate parses a description only to learn its
 * unlinked pads, and the Bind functions connect each pad through the scheduler. CheckGraphOutputs
 * must run after every graph is created, because it binds the complex inputs and rejects any
 * unbound output. Each graph then runs FilterThread, which holds frames back until every input
 * knows its parameters, builds the library graph, and rebuilds it when an input's parameters
 * change. Finished frames are pulled from the sinks, converted to the output frame rate for video,
 * and sent on; commands reach the thread through a locked queue.
 */
#include "FFmpegFilter.h"

#include "AVFilterStubs.h"
#include "CmdUtils.h"
#include "FFLog.h"
#include "FFmpeg.h"
#include "FFmpegDec.h"
#include "FFmpegDemux.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <deque>

namespace {

// ---- Owners of library objects ----

struct TAVFilterGraphFree {
  // Each deleter below passes the library's free call the address of its own parameter copy, so
  // the call may clear that copy without touching the owning unique_ptr.
  void operator()(AVFilterGraph *AGraph) const { ff::avfilter_graph_free(&AGraph); }
};
using TAVFilterGraphPtr = std::unique_ptr<AVFilterGraph, TAVFilterGraphFree>;

struct TInOutFree {
  void operator()(AVFilterInOut *AInOut) const { ff::avfilter_inout_free(&AInOut); }
};
using TInOutPtr = std::unique_ptr<AVFilterInOut, TInOutFree>;

struct TSegmentFree {
  void operator()(AVFilterGraphSegment *ASeg) const { ff::avfilter_graph_segment_free(&ASeg); }
};
using TSegmentPtr = std::unique_ptr<AVFilterGraphSegment, TSegmentFree>;

struct TBufferRefFree {
  void operator()(AVBufferRef *ARef) const { ff::av_buffer_unref(&ARef); }
};
using TBufferRefPtr = std::unique_ptr<AVBufferRef, TBufferRefFree>;

// Releases memory the library allocated, through av_free, which pairs with the library's own
// allocator.
struct TAVFreeDeleter {
  void operator()(void *APtr) const { ff::av_free(APtr); }
};

// A channel layout owned by a record (uninitialised with the record).
struct TChannelLayout {
  // Copying is deleted because a memberwise copy would share any allocated channel map and release
  // it twice when both records are destroyed.
  AVChannelLayout layout{};
  TChannelLayout() = default;
  TChannelLayout(const TChannelLayout &) = delete;
  TChannelLayout &operator=(const TChannelLayout &) = delete;
  ~TChannelLayout() { ff::av_channel_layout_uninit(&layout); }
};

// ---- Records ----

// Frame-rate conversion of one video output (filtering thread only).
struct TFpsConversion {
  TAVFramePtr last_frame;                  // the frame repeated by duplication
  int64_t frame_number = 0;                // frames sent so far
  int64_t frames_prev_hist[3] = {0, 0, 0}; // repeats of the previous frame, newest first
  // Set when the previous frame got no copy at all; on the next call VideoSyncProcess either
  // counts it as a drop or treats its first copy as new rather than a duplicate.
  bool last_dropped = false;
  // A key frame was dropped, so the next frame sent by OutputFrame gets the key flag instead.
  bool dropped_keyframe = false;
  // The duplicate total above which a warning is logged; it grows tenfold after each warning, so
  // warnings come at 1000, 10000, 100000 and so on.
  uint64_t dup_warning = 1000;
  int32_t vsync_method = VSYNC_PASSTHROUGH;
  AVRational framerate{0, 1};
  AVRational framerate_max{0, 1};
  // Rates the encoder accepts, or null for any; ChooseOutputTimeBase snaps the chosen rate to the
  // nearest entry.
  const AVRational *framerate_supported = nullptr;
  // When nonzero, the chosen rate is reduced so that its numerator and denominator stay within
  // this bound.
  int framerate_clip = 0;
};

struct TFilterGraphState;

struct TSub2Video {
  TAVFramePtr frame; // the canvas
  // Time of the canvas's last push, in the input's time base, so that heartbeats never push at or
  // before it.
  int64_t last_pts = AV_NOPTS_VALUE;
  // End of the shown subtitle; INT64_MAX once a blank canvas with no end has been pushed.
  int64_t end_pts = AV_NOPTS_VALUE;
  // True until the first canvas of the current graph is pushed; ConfigureInputVideo sets it again
  // for each rebuilt graph.
  bool initialize = true;
};

struct TInputFilterState : TInputFilter {
  int index = 0;
  // Set once by whichever Bind function connects the input; each of them asserts that it was still
  // zero.
  int32_t bound = 0;
  std::string linklabel;
  AVMediaType type_ = AVMEDIA_TYPE_UNKNOWN;    // of the graph pad
  // Differs from type_ only when a subtitle stream feeds a video pad through the sub2video canvas.
  AVMediaType type_src = AVMEDIA_TYPE_UNKNOWN; // of what feeds it
  TInputFilterOptions opts;
  AVFilterContext *filter = nullptr; // buffer source of the current library graph
  // Current parameters; format -1 until known.
  int format = -1;
  int width = 0, height = 0;
  AVRational sample_aspect_ratio{0, 1};
  int color_space = AVCOL_SPC_UNSPECIFIED;
  int color_range = AVCOL_RANGE_UNSPECIFIED;
  int sample_rate = 0;
  TChannelLayout ch_layout;
  AVRational time_base{0, 1};
  TBufferRefPtr hw_frames_ctx;
  // Copied from the last frame's side data. "present" says whether that frame carried a matrix,
  // and "applied" says whether the configured graph already rotates by it.
  int32_t displaymatrix[9] = {};
  bool displaymatrix_present = false;
  bool displaymatrix_applied = false;
  // Frames held back until every input of the graph knows its format.
  std::deque<TAVFramePtr> frame_queue;
  TSub2Video sub2video;
};

struct TOutputFilterState : TOutputFilter {
  // Position in the graph's ofilters; also the scheduler's output index and this output's slot in
  // eof_out.
  int index = 0;
  std::string log_name;
  // What the output feeds ("<file>:<stream>", or "fg:<graph>:<input>"); names the
  // output's filter instances. The public name stays the graph's description of the link.
  std::string bound_name;
  AVFilterContext *filter = nullptr; // buffer sink of the current library graph
  // Wanted values (-1 / unspecified / 0: any, then the list applies); after each
  // configuration they hold what the sink chose, so that a rebuilt graph keeps them.
  int format = -1;
  // Each list ends at the "none" value of its kind (AV_PIX_FMT_NONE, unspecified, 0), which is
  // where AppendChoice stops reading.
  const int *formats = nullptr;
  int width = 0, height = 0;
  int color_space = AVCOL_SPC_UNSPECIFIED;
  const int *color_spaces = nullptr;
  int color_range = AVCOL_RANGE_UNSPECIFIED;
  const int *color_ranges = nullptr;
  int sample_rate = 0;
  const int *sample_rates = nullptr;
  TChannelLayout ch_layout;
  // Ends at an entry with zero channels.
  const AVChannelLayout *ch_layouts = nullptr;
  AVRational sample_aspect_ratio{0, 1};
  // The time base frames leave in. Once ChooseOutputTimeBase sets the lock from the first real
  // frame, later rebuilds no longer overwrite it.
  AVRational tb_out{0, 1};
  bool tb_out_locked = false;
  // In microseconds; subtracted from every output pts after rescaling.
  int64_t ts_offset = 0;
  // AV_NOPTS_VALUE for the start and INT64_MAX for the duration mean no limit; with both unset,
  // InsertTrim adds no filter.
  int64_t trim_start_us = AV_NOPTS_VALUE;
  int64_t trim_duration_us = INT64_MAX;
  int32_t flags = 0;
  TAVDict sws_opts, swr_opts;
  // A numerator of -1 asks for the demuxer's time base, -2 for the frame's filter time base, and a
  // positive one gives the base itself; anything else lets the rate decide.
  AVRational enc_timebase{0, 0};
  // In tb_out units. For video it is the pts of the next copy sent; for audio, the end of the last
  // frame sent.
  int64_t next_pts = 0;
  bool got_frame = false; // this output produced a frame
  bool to_graph = false;  // it feeds another graph's input
  TFpsConversion fps;
};

// A filter command waiting for the filtering thread.
struct TFilterCommand {
  std::string target, command, arg;
  double time = -1; // seconds; negative: now
  // False sends the command to only the first matching filter; SendCommand refuses that for timed
  // commands.
  bool all_filters = true;
};

struct TFilterGraphState : TFilterGraph {
  std::string log_name;
  std::string graph_desc;
  bool is_simple = false;
  // Taken from the task and forced on by an output's OUTPUT_DISABLE_CONVERT flag; when set, the
  // library inserts no automatic conversion filters.
  bool disable_conversions = false;
  // The graph makes frames without input (a source filter or apad), so ReadFrames advances it one
  // request at a time.
  bool have_sources = false;
  // Recomputed by each configuration; OutputStep uses it to decide whether the decoder's sample
  // depth still holds.
  bool is_meta = false;
  std::string nb_threads; // -filter_threads of the stream (simple graphs)
  Scheduler *sch = nullptr;
  // The index SchAddFilterGraph returned, used in every scheduler call for this graph.
  unsigned sch_idx = 0;
  std::vector<std::unique_ptr<TInputFilterState>> ifilters;
  std::vector<std::unique_ptr<TOutputFilterState>> ofilters;
  // Commands from the task's threads, taken by the filtering thread in order.
  TMutex command_lock;
  std::deque<TFilterCommand> commands GUARDED_BY(command_lock);
};

// The filtering thread's state.
struct TFilterGraphThread {
  TAVFilterGraphPtr graph; // none until configured
  TAVFramePtr frame;       // received from the scheduler
  TAVFramePtr frame_enc;   // taken from a sink
  TAVFramePtr frame_out;   // copies sent to an encoder
  // One byte per input and per output, set to 1 once that side has ended.
  std::vector<uint8_t> eof_in, eof_out;
  bool got_frame = false; // some output produced a frame
  unsigned next_in = 0;   // input wanted next; the input count: none
  // Counts the eof_out slots set through MarkOutputDone; when it reaches the output count,
  // ReadFrames stops.
  int nb_outputs_done = 0;
};

// These casts hold because every TFilterGraph and TOutputFilter is created in this file as its
// state type.
TFilterGraphState &State(TFilterGraph &AGraph) { return static_cast<TFilterGraphState &>(AGraph); }
TOutputFilterState &State(TOutputFilter &AOutput) { return static_cast<TOutputFilterState &>(AOutput); }

// The logging context is the object itself, read back as its base type so that log lines carry its
// log_name.
const char *GraphItemName(void *ACtx) { return State(*static_cast<TFilterGraph *>(ACtx)).log_name.c_str(); }
const char *OutputItemName(void *ACtx) { return State(*static_cast<TOutputFilter *>(ACtx)).log_name.c_str(); }
const AVClass GFilterGraphClass = MakeAVClass("FilterGraph", GraphItemName, nullptr);
const AVClass GOutputFilterClass = MakeAVClass("OutputFilter", OutputItemName, nullptr);

const char *TypeName(AVMediaType AType) {
  const char *s = ff::av_get_media_type_string(AType);
  return s ? s : "unknown";
}

// Describes into a 256-byte buffer first. The describe call returns the size it needs, so a longer
// text is described again into a string of that size and then cut at the terminator.
std::string LayoutText(const AVChannelLayout &ALayout) {
  char buf[256];
  int n = ff::av_channel_layout_describe(&ALayout, buf, sizeof(buf));
  if (n < 0)
    return std::string();
  if (size_t(n) <= sizeof(buf))
    return buf;
  std::string big(size_t(n), '\0');
  ff::av_channel_layout_describe(&ALayout, big.data(), big.size());
  big.resize(strlen(big.c_str()));
  return big;
}

TCustomFFmpeg &Task(const TFilterGraph &AGraph) { return *AGraph.Owner; }

// True for a graph without inputs, which is how a graph of sources only gets configured at once in
// FilterThreadLoop.
bool HasAllInputFormats(const TFilterGraphState &AFg) {
  for (const auto &ifp : AFg.ifilters)
    if (ifp->format < 0)
      return false;
  return true;
}

SchNode FilterIn(const TFilterGraphState &AFg, unsigned AInput) {
  return SchNode{SCH_NODE_FILTER_IN, AFg.sch_idx, AInput};
}

// ---- Parsing a description ----

// The whole file APath for a binary option. 0 or a negative error (logged).
int ReadBinaryFile(void *ALogCtx, const char *APath, std::vector<uint8_t> &AData) {
  AVIOContext *raw = nullptr;
  int ret = ff::avio_open2(&raw, APath, AVIO_FLAG_READ, nullptr, nullptr);
  if (ret < 0) {
    ff::av_log(ALogCtx, AV_LOG_ERROR, "Cannot open file \"%s\": %s\n", APath, AVErrorText(ret).c_str());
    return ret;
  }
  TAVIOPtr io(raw);
  int64_t size = ff::avio_size(io.get());
  // A negative size means the size is unknown, and avio_read takes an int length, so both cases
  // are refused.
  if (size < 0 || size > INT_MAX) {
    ff::av_log(ALogCtx, AV_LOG_ERROR, "Cannot obtain size of file %s\n", APath);
    return AVERROR(EIO);
  }
  AData.resize(size_t(size));
  // An empty file reads nothing and succeeds with empty data.
  ret = size ? ff::avio_read(io.get(), AData.data(), int(size)) : 0;
  if (ret != size) {
    ff::av_log(ALogCtx, AV_LOG_ERROR, "Error reading file %s\n", APath);
    return ret < 0 ? ret : AVERROR(EIO);
  }
  return 0;
}

// One option of a filter in a description. A key "/name" that the filter does not know
// as such loads the value of option "name" from the file the value names.
int ApplyFilterOption(void *ALogCtx, AVFilterContext *AFilter, const char *AKey, const char *AValue) {
  // The key is first tried as given, searching the filter's child objects too.
  int ret = ff::av_opt_set(AFilter, AKey, AValue, AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0)
    return 0;
  const AVOption *o = nullptr;
  // Only an option that was not found and whose key starts with '/' takes the file route; any
  // other failure is reported under the key as given.
  if (ret == AVERROR_OPTION_NOT_FOUND && AKey[0] == '/')
    o = ff::av_opt_find(AFilter, AKey + 1, nullptr, 0, AV_OPT_SEARCH_CHILDREN);
  if (o) {
    const char *key = AKey + 1;
    // Binary options receive the file's raw bytes; all other types receive its text, parsed as if
    // it had been written in the description.
    if (o->type == AV_OPT_TYPE_BINARY) {
      std::vector<uint8_t> data;
      ret = ReadBinaryFile(ALogCtx, AValue, data);
      if (ret >= 0)
        ret = ff::av_opt_set_bin(AFilter, key, data.data(), int(data.size()), AV_OPT_SEARCH_CHILDREN);
      else {
        ff::av_log(ALogCtx, AV_LOG_ERROR, "Error loading value for option \"%s\" from file \"%s\"\n", key, AValue);
        return ret;
      }
    } else {
      TOptString text = ReadFileToString(AValue);
      if (!text) {
        ff::av_log(ALogCtx, AV_LOG_ERROR, "Error loading value for option \"%s\" from file \"%s\"\n", key, AValue);
        return AVERROR(EIO);
      }
      ret = ff::av_opt_set(AFilter, key, text->c_str(), AV_OPT_SEARCH_CHILDREN);
    }
    if (ret >= 0)
      return 0;
    // From here on the error message names the option without its '/'.
    AKey = key;
  }
  ff::av_log(ALogCtx, AV_LOG_ERROR, "Error applying option \"%s\" to filter \"%s\": %s\n", AKey, AFilter->filter->name,
             AVErrorText(ret).c_str());
  return ret;
}

// Parses ADesc into AGraph: creates the filters, gives the filters that take a device a
// reference to AHWDevice (when given), applies the options and links what the
// description links; AInputs and AOutputs receive the unlinked pads.
int ParseGraph(void *ALogCtx, AVFilterGraph *AGraph, const std::string &ADesc, TInOutPtr &AInputs, TInOutPtr &AOutputs,
               AVBufferRef *AHWDevice) {
  AVFilterGraphSegment *rawSeg = nullptr;
  int ret = ff::avfilter_graph_segment_parse(AGraph, ADesc.c_str(), 0, &rawSeg);
  if (ret < 0)
    return ret;
  TSegmentPtr seg(rawSeg);
  // Filters are created but not yet initialised, so the device reference and the options can still
  // be given before the apply step.
  if ((ret = ff::avfilter_graph_segment_create_filters(seg.get(), 0)) < 0)
    return ret;
  // Only filters flagged as taking a device get their own reference; the filters already belong to
  // the graph, so returning early leaks nothing.
  if (AHWDevice)
    for (unsigned i = 0; i < AGraph->nb_filters; i++) {
      AVFilterContext *f = AGraph->filters[i];
      if (!(f->filter->flags & AVFILTER_FLAG_HWDEVICE))
        continue;
      f->hw_device_ctx = ff::av_buffer_ref(AHWDevice);
      if (!f->hw_device_ctx)
        return AVERROR(ENOMEM);
    }
  for (size_t c = 0; c < seg->nb_chains; c++) {
    AVFilterChain *chain = seg->chains[c];
    for (size_t j = 0; j < chain->nb_filters; j++) {
      AVFilterParams *p = chain->filters[j];
      ENGINE_ASSERT(p->filter);
      const AVDictionaryEntry *e = nullptr;
      while ((e = ff::av_dict_iterate(p->opts, e)))
        if ((ret = ApplyFilterOption(ALogCtx, p->filter, e->key, e->value)) < 0)
          return ret;
      // Emptied once applied here, so the later apply step has none of these options left to
      // apply.
      ff::av_dict_free(&p->opts);
    }
  }
  AVFilterInOut *inputs = nullptr, *outputs = nullptr;
  // The apply step initialises and links the filters. The unlinked pads are handed to the caller's
  // owners even when it fails, so they are freed either way.
  ret = ff::avfilter_graph_segment_apply(seg.get(), 0, &inputs, &outputs);
  AInputs.reset(inputs);
  AOutputs.reset(outputs);
  return ret;
}

// The display name of an unlinked pad: the filter's name, with the pad's name when the
// filter has several pads on that side.
std::string DescribeFilterLink(const AVFilterInOut &AInOut, bool AInput) {
  const AVFilterContext *ctx = AInOut.filter_ctx;
  const AVFilterPad *pads = AInput ? ctx->input_pads : ctx->output_pads;
  unsigned count = AInput ? ctx->nb_inputs : ctx->nb_outputs;
  // For example, a filter with two inputs and an unlinked second pad is shown as its name, a colon
  // and that pad's name.
  if (count > 1)
    return FormatText("%s:%s", ctx->filter->name, ff::avfilter_pad_get_name(pads, AInOut.pad_idx));
  return ctx->filter->name;
}

// ---- Building the library graph ----

// Creates filter AName (instance name AInstance) with AArgs after *ALast and makes it the
// last one.
int InsertFilter(AVFilterContext *&ALast, int &APad, const char *AName, const char *AInstance, const char *AArgs) {
  // Creates and initialises the filter with AArgs in one call, then links ALast's pad APad to its
  // first input. On failure ALast and APad stay unchanged.
  AVFilterContext *ctx = nullptr;
  int ret =
      ff::avfilter_graph_create_filter(&ctx, ff::avfilter_get_by_name(AName), AInstance, AArgs, nullptr, ALast->graph);
  if (ret < 0)
    return ret;
  if ((ret = ff::avfilter_link(ALast, unsigned(APad), ctx, 0)) < 0)
    return ret;
  ALast = ctx;
  APad = 0;
  return 0;
}

int InsertTrim(void *ALogCtx, int64_t AStart, int64_t ADuration, AVFilterContext *&ALast, int &APad,
               const std::string &AName) {
  // With neither limit set, the chain is left as it is.
  if (ADuration == INT64_MAX && AStart == AV_NOPTS_VALUE)
    return 0;
  AVMediaType type = ff::avfilter_pad_get_type(ALast->output_pads, APad);
  const char *name = type == AVMEDIA_TYPE_VIDEO ? "trim" : "atrim";
  const AVFilter *trim = ff::avfilter_get_by_name(name);
  if (!trim) {
    ff::av_log(ALogCtx, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", name);
    return AVERROR_FILTER_NOT_FOUND;
  }
  // Allocated without initialising, so that the integer microsecond options can be set before
  // avfilter_init_str.
  AVFilterContext *ctx = ff::avfilter_graph_alloc_filter(ALast->graph, trim, AName.c_str());
  if (!ctx)
    return AVERROR(ENOMEM);
  int ret = 0;
  if (ADuration != INT64_MAX)
    ret = ff::av_opt_set_int(ctx, "durationi", ADuration, AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0 && AStart != AV_NOPTS_VALUE)
    ret = ff::av_opt_set_int(ctx, "starti", AStart, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    ff::av_log(ctx, AV_LOG_ERROR, "Error configuring the %s filter\n", name);
    return ret;
  }
  if ((ret = ff::avfilter_init_str(ctx, nullptr)) < 0)
    return ret;
  if ((ret = ff::avfilter_link(ALast, unsigned(APad), ctx, 0)) < 0)
    return ret;
  ALast = ctx;
  APad = 0;
  return 0;
}

int ConfigureInputVideo(TFilterGraphState &AFg, AVFilterGraph *AGraph, TInputFilterState &AIfp,
                        const AVFilterInOut &AIn) {
  // A rebuilt graph starts a fresh canvas: the next heartbeat or subtitle pushes a new picture
  // rather than a repeat.
  if (AIfp.type_src == AVMEDIA_TYPE_SUBTITLE) {
    AIfp.sub2video.last_pts = AV_NOPTS_VALUE;
    AIfp.sub2video.end_pts = AV_NOPTS_VALUE;
    AIfp.sub2video.initialize = true;
  }
  AVRational sar = AIfp.sample_aspect_ratio;
  // A zero denominator means the aspect ratio is unknown, which the source is told as 0/1.
  if (!sar.den)
    sar = AVRational{0, 1};
  std::string args = FormatText("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d:colorspace=%d:range=%d",
                                AIfp.width, AIfp.height, AIfp.format, AIfp.time_base.num, AIfp.time_base.den, sar.num,
                                sar.den, AIfp.color_space, AIfp.color_range);
  const AVRational fr = AIfp.opts.framerate;
  // The frame rate is passed only when both parts are nonzero.
  if (fr.num && fr.den)
    args += FormatText(":frame_rate=%d/%d", fr.num, fr.den);
  std::string name = FormatText("graph %d input from stream %s", AFg.index, AIfp.opts.name.c_str());
  int ret = ff::avfilter_graph_create_filter(&AIfp.filter, ff::avfilter_get_by_name("buffer"), name.c_str(),
                                             args.c_str(), nullptr, AGraph);
  if (ret < 0)
    return ret;
  // The hardware frames context cannot travel in the argument string, so it goes through the
  // parameters struct; that struct only borrows the reference and is released with av_free.
  std::unique_ptr<AVBufferSrcParameters, TAVFreeDeleter> par(ff::av_buffersrc_parameters_alloc());
  if (!par)
    return AVERROR(ENOMEM);
  par->hw_frames_ctx = AIfp.hw_frames_ctx.get();
  if ((ret = ff::av_buffersrc_parameters_set(AIfp.filter, par.get())) < 0)
    return ret;

  AVFilterContext *last = AIfp.filter;
  int pad = 0;
  if (AIfp.opts.flags & INPUT_CROP) {
    // With left 10, right 6, top 4 and bottom 2 this gives "w=iw-10-6:h=ih-4-2:x=10:y=4".
    std::string crop = FormatText("w=iw-%u-%u:h=ih-%u-%u:x=%u:y=%u", AIfp.opts.crop_left, AIfp.opts.crop_right,
                                  AIfp.opts.crop_top, AIfp.opts.crop_bottom, AIfp.opts.crop_left, AIfp.opts.crop_top);
    if ((ret = InsertFilter(last, pad, "crop", "crop", crop.c_str())) < 0)
      return ret;
  }
  AIfp.displaymatrix_applied = false;
  const AVPixFmtDescriptor *desc = ff::av_pix_fmt_desc_get(AVPixelFormat(AIfp.format));
  ENGINE_ASSERT(desc);
  // Skipped for hardware-accelerated pixel formats; without a matrix, GetRotation receives null.
  if ((AIfp.opts.flags & INPUT_AUTOROTATE) && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
    const int32_t *m = AIfp.displaymatrix;
    const double theta = GetRotation(AIfp.displaymatrix_present ? m : nullptr);
    // Each case accepts an angle within one degree. At 90 and 270 the sign of m[3] picks between a
    // plain transpose and a flipping one.
    if (std::fabs(theta - 90) < 1.0) {
      ret = InsertFilter(last, pad, "transpose", "transpose", m[3] > 0 ? "cclock_flip" : "clock");
    } else if (std::fabs(theta - 180) < 1.0) {
      if (m[0] < 0)
        ret = InsertFilter(last, pad, "hflip", "hflip", nullptr);
      if (ret >= 0 && m[4] < 0)
        ret = InsertFilter(last, pad, "vflip", "vflip", nullptr);
    } else if (std::fabs(theta - 270) < 1.0) {
      ret = InsertFilter(last, pad, "transpose", "transpose", m[3] < 0 ? "clock_flip" : "cclock");
    } else if (std::fabs(theta) > 1.0) {
      std::string angle = FormatText("%f*PI/180", theta);
      ret = InsertFilter(last, pad, "rotate", "rotate", angle.c_str());
    } else if (m[4] < 0) {
      ret = InsertFilter(last, pad, "vflip", "vflip", nullptr);
    }
    if (ret < 0)
      return ret;
    // Set only once every filter is in place. Frames sent to this graph then lose their matrix,
    // because the picture already carries the rotation.
    AIfp.displaymatrix_applied = true;
  }
  // The trim filter comes last, right before the link into the graph's own pad.
  if ((ret = InsertTrim(&AFg.class_, AIfp.opts.trim_start_us, AIfp.opts.trim_end_us, last, pad,
                        "trim_in_" + AIfp.opts.name)) < 0)
    return ret;
  return ff::avfilter_link(last, unsigned(pad), AIn.filter_ctx, unsigned(AIn.pad_idx));
}

int ConfigureInputAudio(TFilterGraphState &AFg, AVFilterGraph *AGraph, TInputFilterState &AIfp,
                        const AVFilterInOut &AIn) {
  const char *fmtName = ff::av_get_sample_fmt_name(AVSampleFormat(AIfp.format));
  std::string args = FormatText("time_base=%d/%d:sample_rate=%d:sample_fmt=%s", AIfp.time_base.num, AIfp.time_base.den,
                                AIfp.sample_rate, fmtName ? fmtName : "none");
  const AVChannelLayout &layout = AIfp.ch_layout.layout;
  // A valid layout with a known order is passed by name; otherwise only the count is passed, for
  // example ":channels=2".
  if (ff::av_channel_layout_check(&layout) && layout.order != AV_CHANNEL_ORDER_UNSPEC)
    args += ":channel_layout=" + LayoutText(layout);
  else
    args += FormatText(":channels=%d", layout.nb_channels);
  std::string name = FormatText("graph_%d_in_%s", AFg.index, AIfp.opts.name.c_str());
  int ret = ff::avfilter_graph_create_filter(&AIfp.filter, ff::avfilter_get_by_name("abuffer"), name.c_str(),
                                             args.c_str(), nullptr, AGraph);
  if (ret < 0)
    return ret;
  AVFilterContext *last = AIfp.filter;
  int pad = 0;
  if ((ret = InsertTrim(&AFg.class_, AIfp.opts.trim_start_us, AIfp.opts.trim_end_us, last, pad,
                        "trim for input stream " + AIfp.opts.name)) < 0)
    return ret;
  return ff::avfilter_link(last, unsigned(pad), AIn.filter_ctx, unsigned(AIn.pad_idx));
}

// Appends "key=value:" for the wanted value, or "key=a|b|c:" for the list; nothing when
// neither is set.
template <class TName>
void AppendChoice(std::string &AText, const char *AKey, int AValue, int ANone, const int *AList, TName AName) {
  // A wanted value wins over the list. With AValue equal to ANone and a list {a, b, ANone}, the
  // result is "key=name(a)|name(b):".
  if (AValue != ANone) {
    AText += FormatText("%s=%s:", AKey, AName(AValue).c_str());
    return;
  }
  if (!AList || *AList == ANone)
    return;
  AText += AKey;
  AText += '=';
  for (const int *p = AList; *p != ANone; p++) {
    if (p != AList)
      AText += '|';
    AText += AName(*p);
  }
  AText += ':';
}

int ConfigureOutputVideo(TFilterGraphState &AFg, AVFilterGraph *AGraph, TOutputFilterState &AOfp,
                         const AVFilterInOut &AOut) {
  AVFilterContext *last = AOut.filter_ctx;
  int pad = AOut.pad_idx;
  // The chain runs from the graph's unlinked output through an optional scale, format and trim to
  // the sink.
  std::string name = "out_" + AOfp.bound_name;
  int ret = ff::avfilter_graph_create_filter(&AOfp.filter, ff::avfilter_get_by_name("buffersink"), name.c_str(),
                                             nullptr, nullptr, AGraph);
  if (ret < 0)
    return ret;

  // Scales only when a size is wanted and autoscaling is on; the sws options follow as
  // ":key=value" pairs, for example "1280:720:key=value".
  if ((AOfp.width || AOfp.height) && (AOfp.flags & OUTPUT_AUTOSCALE)) {
    std::string args = FormatText("%d:%d", AOfp.width, AOfp.height);
    const AVDictionaryEntry *e = nullptr;
    while ((e = ff::av_dict_iterate(AOfp.sws_opts.get(), e)))
      args += FormatText(":%s=%s", e->key, e->value);
    name = "scaler_out_" + AOfp.bound_name;
    if ((ret = InsertFilter(last, pad, "scale", name.c_str(), args.c_str())) < 0)
      return ret;
  }

  // Up to three keys go into one format filter; an empty text adds none.
  std::string formats;
  AppendChoice(formats, "pix_fmts", AOfp.format, AV_PIX_FMT_NONE, AOfp.formats,
               [](int v) { return std::string(UnknownIfNull(ff::av_get_pix_fmt_name(AVPixelFormat(v)))); });
  AppendChoice(formats, "color_spaces", AOfp.color_space, AVCOL_SPC_UNSPECIFIED, AOfp.color_spaces,
               [](int v) { return std::string(UnknownIfNull(ff::av_color_space_name(AVColorSpace(v)))); });
  AppendChoice(formats, "color_ranges", AOfp.color_range, AVCOL_RANGE_UNSPECIFIED, AOfp.color_ranges,
               [](int v) { return std::string(UnknownIfNull(ff::av_color_range_name(AVColorRange(v)))); });
  if (!formats.empty() && (ret = InsertFilter(last, pad, "format", "format", formats.c_str())) < 0)
    return ret;

  if ((ret = InsertTrim(&AFg.class_, AOfp.trim_start_us, AOfp.trim_duration_us, last, pad, "trim_out_" + AOfp.bound_name)) <
      0)
    return ret;
  return ff::avfilter_link(last, unsigned(pad), AOfp.filter, 0);
}

int ConfigureOutputAudio(TFilterGraphState &AFg, AVFilterGraph *AGraph, TOutputFilterState &AOfp,
                         const AVFilterInOut &AOut) {
  AVFilterContext *last = AOut.filter_ctx;
  int pad = AOut.pad_idx;
  std::string name = "out_" + AOfp.bound_name;
  // Allocated and initialised separately so that all_channel_counts is set first, which lets the
  // sink take any channel count.
  AOfp.filter = ff::avfilter_graph_alloc_filter(AGraph, ff::avfilter_get_by_name("abuffersink"), name.c_str());
  if (!AOfp.filter)
    return AVERROR(ENOMEM);
  int ret = ff::av_opt_set_int(AOfp.filter, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0 || (ret = ff::avfilter_init_str(AOfp.filter, nullptr)) < 0)
    return ret;

  std::string args;
  AppendChoice(args, "sample_fmts", AOfp.format, AV_SAMPLE_FMT_NONE, AOfp.formats,
               [](int v) { return std::string(UnknownIfNull(ff::av_get_sample_fmt_name(AVSampleFormat(v)))); });
  AppendChoice(args, "sample_rates", AOfp.sample_rate, 0, AOfp.sample_rates, [](int v) { return std::to_string(v); });
  // A fixed layout wins over the list. The list is joined with '|' and stops at the first entry
  // without channels.
  if (ff::av_channel_layout_check(&AOfp.ch_layout.layout)) {
    args += "channel_layouts=" + LayoutText(AOfp.ch_layout.layout) + ":";
  } else if (AOfp.ch_layouts && AOfp.ch_layouts->nb_channels) {
    args += "channel_layouts=";
    for (const AVChannelLayout *p = AOfp.ch_layouts; p->nb_channels; p++)
      args += (p == AOfp.ch_layouts ? "" : "|") + LayoutText(*p);
    args += ':';
  }
  if (!args.empty()) {
    name = "format_out_" + AOfp.bound_name;
    if ((ret = InsertFilter(last, pad, "aformat", name.c_str(), args.c_str())) < 0)
      return ret;
  }

  // The padding filter makes frames on its own, so the graph is then paced like one with sources.
  if (!AOfp.apad.empty()) {
    ff::av_log(&AOfp.class_, AV_LOG_INFO, "%s is forwarded to lavfi similarly to -af %s=%s.\n", "-apad", "apad",
               AOfp.apad.c_str());
    if ((ret = InsertFilter(last, pad, "apad", "apad", AOfp.apad.c_str())) < 0)
      return ret;
    AFg.have_sources = true;
  }

  if ((ret = InsertTrim(&AFg.class_, AOfp.trim_start_us, AOfp.trim_duration_us, last, pad,
                        "trim for output " + AOfp.bound_name)) < 0)
    return ret;
  return ff::avfilter_link(last, unsigned(pad), AOfp.filter, 0);
}

// Only metadata filters, sinks and buffer sources: the frames' data stays untouched.
bool GraphIsMeta(const AVFilterGraph *AGraph) {
  for (unsigned i = 0; i < AGraph->nb_filters; i++) {
    const AVFilterContext *f = AGraph->filters[i];
    const bool bufferSource =
        f->nb_inputs == 0 && (strcmp(f->filter->name, "buffer") == 0 || strcmp(f->filter->name, "abuffer") == 0);
    if (!((f->filter->flags & AVFILTER_FLAG_METADATA_ONLY) || f->nb_outputs == 0 || bufferSource))
      return false;
  }
  return true;
}

void CleanupGraph(TFilterGraphState &AFg, TFilterGraphThread &AFgt) {
  // The pointers into the old graph are cleared before it is freed. SendEofToGraph reads a null
  // input filter as "no graph".
  for (auto &ifp : AFg.ifilters)
    ifp->filter = nullptr;
  for (auto &ofp : AFg.ofilters)
    ofp->filter = nullptr;
  AFgt.graph.reset();
}

int Sub2VideoFrame(TInputFilterState &AIfp, AVFrame *AFrame, bool ABuffering);

// Hands a held frame to its buffer source in the input's time base.
int PushHeldFrame(TInputFilterState &AIfp, AVFrame *AFrame) {
  if (AIfp.type_src == AVMEDIA_TYPE_SUBTITLE)
    return Sub2VideoFrame(AIfp, AFrame, false);
  // A held frame keeps the time base it arrived with; when that base is invalid, its timestamps
  // are taken as already in the input's base.
  if (AFrame->time_base.num > 0 && AFrame->time_base.den > 0) {
    AFrame->pts = ff::av_rescale_q(AFrame->pts, AFrame->time_base, AIfp.time_base);
    AFrame->duration = ff::av_rescale_q(AFrame->duration, AFrame->time_base, AIfp.time_base);
  }
  AFrame->time_base = AIfp.time_base;
  if (AIfp.displaymatrix_applied)
    ff::av_frame_remove_side_data(AFrame, AV_FRAME_DATA_DISPLAYMATRIX);
  return ff::av_buffersrc_add_frame(AIfp.filter, AFrame);
}

int ConfigureFilterGraphInner(TFilterGraphState &AFg, TFilterGraphThread &AFgt) {
  TCustomFFmpeg &task = Task(AFg);
  // Any previous graph is torn down first, so a failure further on leaves no filters behind.
  CleanupGraph(AFg, AFgt);
  AFgt.graph.reset(ff::avfilter_graph_alloc());
  if (!AFgt.graph)
    return AVERROR(ENOMEM);
  AVFilterGraph *graph = AFgt.graph.get();
  int ret;
  if (AFg.is_simple) {
    TOutputFilterState &ofp = *AFg.ofilters[0];
    // For a simple graph the task-wide setting wins, then the stream's own -filter_threads, then
    // the task's default.
    const std::string threads = task.Ffilter_nbthreads
                                    ? *task.Ffilter_nbthreads
                                    : (!AFg.nb_threads.empty() ? AFg.nb_threads : task.DefaultThreads());
    if ((ret = ff::av_opt_set(graph, "threads", threads.c_str(), 0)) < 0)
      return ret;
    // The sws options become the graph's default for the scalers it inserts itself; the swr
    // options go to the automatic resamplers the same way.
    if (!ofp.sws_opts.empty() &&
        (ret = ff::av_dict_get_string(ofp.sws_opts.get(), &graph->scale_sws_opts, '=', ':')) < 0)
      return ret;
    if (!ofp.swr_opts.empty()) {
      char *args = nullptr;
      if ((ret = ff::av_dict_get_string(ofp.swr_opts.get(), &args, '=', ':')) < 0)
        return ret;
      std::unique_ptr<char, TAVFreeDeleter> owned(args);
      if ((ret = ff::av_opt_set(graph, "aresample_swr_opts", args, 0)) < 0)
        return ret;
    }
  } else {
    const int32_t share = task.FThreadShare;
    // A negative share becomes 0, which leaves the thread count to the library.
    graph->nb_threads = task.Ffilter_complex_nbthreads ? task.Ffilter_complex_nbthreads : std::max(share, 0);
  }

  TBufferRefPtr hwDevice(task.FHWDevices.HWDeviceForFilter());
  TInOutPtr inputs, outputs;
  if ((ret = ParseGraph(&AFg.class_, graph, AFg.graph_desc, inputs, outputs, hwDevice.get())) < 0)
    return ret;

  // The unlinked inputs come back in the order in which FilterGraphCreate numbered ifilters from
  // the same description, so index i names the same pad.
  size_t i = 0;
  for (AVFilterInOut *cur = inputs.get(); cur; cur = cur->next, i++) {
    ENGINE_ASSERT(i < AFg.ifilters.size());
    TInputFilterState &ifp = *AFg.ifilters[i];
    ret = ifp.type_ == AVMEDIA_TYPE_VIDEO ? ConfigureInputVideo(AFg, graph, ifp, *cur)
                                          : ConfigureInputAudio(AFg, graph, ifp, *cur);
    if (ret < 0)
      return ret;
  }
  i = 0;
  for (AVFilterInOut *cur = outputs.get(); cur; cur = cur->next, i++) {
    ENGINE_ASSERT(i < AFg.ofilters.size());
    TOutputFilterState &ofp = *AFg.ofilters[i];
    ret = ofp.type_ == AVMEDIA_TYPE_VIDEO ? ConfigureOutputVideo(AFg, graph, ofp, *cur)
                                          : ConfigureOutputAudio(AFg, graph, ofp, *cur);
    if (ret < 0)
      return ret;
  }

  // Must be set before avfilter_graph_config, which is where the conversions would be inserted.
  if (AFg.disable_conversions)
    ff::avfilter_graph_set_auto_convert(graph, AVFILTER_AUTO_CONVERT_NONE);
  if ((ret = ff::avfilter_graph_config(graph, nullptr)) < 0)
    return ret;
  AFg.is_meta = GraphIsMeta(graph);

  // What the sinks chose is kept, so that a rebuilt graph produces the same.
  for (auto &ofp : AFg.ofilters) {
    AVFilterContext *sink = ofp->filter;
    ofp->format = ff::av_buffersink_get_format(sink);
    ofp->width = ff::av_buffersink_get_w(sink);
    ofp->height = ff::av_buffersink_get_h(sink);
    ofp->color_space = ff::av_buffersink_get_colorspace(sink);
    ofp->color_range = ff::av_buffersink_get_color_range(sink);
    // tentative timing, used only when the output never produces a frame
    if (!ofp->tb_out_locked) {
      AVRational fr = ff::av_buffersink_get_frame_rate(sink);
      if (ofp->fps.framerate.num <= 0 && ofp->fps.framerate.den <= 0 && fr.num > 0 && fr.den > 0)
        ofp->fps.framerate = fr;
      ofp->tb_out = ff::av_buffersink_get_time_base(sink);
    }
    ofp->sample_aspect_ratio = ff::av_buffersink_get_sample_aspect_ratio(sink);
    ofp->sample_rate = ff::av_buffersink_get_sample_rate(sink);
    // The previous layout is released before the sink's layout replaces it.
    ff::av_channel_layout_uninit(&ofp->ch_layout.layout);
    if ((ret = ff::av_buffersink_get_ch_layout(sink, &ofp->ch_layout.layout)) < 0)
      return ret;
  }

  // Frames held while some input lacked its format now go in, in arrival order, before any new
  // frame.
  for (auto &ifp : AFg.ifilters)
    while (!ifp->frame_queue.empty()) {
      TAVFramePtr held = std::move(ifp->frame_queue.front());
      ifp->frame_queue.pop_front();
      if ((ret = PushHeldFrame(*ifp, held.get())) < 0)
        return ret;
    }

  bool haveInputEof = false;
  // Inputs that ended before this graph existed get their end now.
  for (size_t n = 0; n < AFg.ifilters.size(); n++)
    if (AFgt.eof_in[n]) {
      TInputFilterState &ifp = *AFg.ifilters[n];
      ret = ifp.type_src == AVMEDIA_TYPE_SUBTITLE ? Sub2VideoFrame(ifp, nullptr, false)
                                                  : ff::av_buffersrc_add_frame(ifp.filter, nullptr);
      if (ret < 0)
        return ret;
      haveInputEof = true;
    }
  if (haveInputEof) {
    // the end has to travel to the outputs
    ret = ff::avfilter_graph_request_oldest(graph);
    if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
      return ret;
  }
  return 0;
}

int ConfigureFilterGraph(TFilterGraphState &AFg, TFilterGraphThread &AFgt) {
  // On failure the half-built graph is removed, so the next frame or end tries the configuration
  // again from scratch.
  int ret = ConfigureFilterGraphInner(AFg, AFgt);
  if (ret < 0)
    CleanupGraph(AFg, AFgt);
  return ret;
}

// ---- Sub2video ----

void Sub2VideoPush(TInputFilterState &AIfp, int64_t APts) {
  AVFrame *frame = AIfp.sub2video.frame.get();
  AIfp.sub2video.last_pts = frame->pts = APts;
  // KEEP_REF leaves the canvas with this input so that heartbeats can push it again. EOF is
  // ignored because it only means the input is already closed.
  int ret = ff::av_buffersrc_add_frame_flags(AIfp.filter, frame, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
  if (ret < 0 && ret != AVERROR_EOF)
    ff::av_log(nullptr, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n", AVErrorText(ret).c_str());
}

void Sub2VideoDrawRect(const TFilterGraph &AGraph, AVFrame &ACanvas, const AVSubtitleRect &ARect) {
  if (ARect.type != SUBTITLE_BITMAP) {
    FFLogWorker().Log(AGraph.Owner, llWarning, "sub2video: non-bitmap subtitle");
    return;
  }
  // Written as x > width - w so that x + w cannot overflow; for example, a 100-wide rectangle at x
  // 900 on a 960-wide canvas is refused.
  if (ARect.x < 0 || ARect.y < 0 || ARect.w < 0 || ARect.h < 0 || ARect.x > ACanvas.width - ARect.w ||
      ARect.y > ACanvas.height - ARect.h) {
    FFLogWorker().Log(AGraph.Owner, llWarning, "sub2video: rectangle (%d %d %d %d) overflowing %d %d", ARect.x, ARect.y,
                      ARect.w, ARect.h, ACanvas.width, ACanvas.height);
    return;
  }
  const uint8_t *src = ARect.data[0];
  uint32_t pal[256];
  // The rectangle is 8-bit indices into a 256-entry palette; each index becomes a 4-byte colour on
  // the RGB32 canvas.
  memcpy(pal, ARect.data[1], sizeof(pal));
  uint8_t *dst = ACanvas.data[0] + ptrdiff_t(ARect.y) * ACanvas.linesize[0] + ptrdiff_t(ARect.x) * 4;
  for (int y = 0; y < ARect.h; y++) {
    for (int x = 0; x < ARect.w; x++)
      memcpy(dst + ptrdiff_t(x) * 4, &pal[src[x]], 4);
    dst += ACanvas.linesize[0];
    src += ARect.linesize[0];
  }
}

void Sub2VideoUpdate(TInputFilterState &AIfp, int64_t AHeartbeatPts, const AVSubtitle *ASub) {
  TSub2Video &s = AIfp.sub2video;
  int64_t pts, endPts;
  if (ASub) {
    // The subtitle's pts is in microseconds and its display times in milliseconds; for example,
    // pts 5,000,000 and start 500 give 5,500,000 µs before rescaling.
    pts = ff::av_rescale_q(ASub->pts + int64_t(ASub->start_display_time) * 1000, AV_TIME_BASE_Q, AIfp.time_base);
    endPts = ff::av_rescale_q(ASub->pts + int64_t(ASub->end_display_time) * 1000, AV_TIME_BASE_Q, AIfp.time_base);
  } else {
    // the first heartbeat starts the (empty) picture; later, the previous one's end
    pts = s.initialize ? AHeartbeatPts : s.end_pts;
    endPts = INT64_MAX;
  }
  AVFrame *frame = s.frame.get();
  // A fresh buffer is taken each time, so drawing never touches a picture already handed to the
  // graph.
  ff::av_frame_unref(frame);
  frame->width = AIfp.width;
  frame->height = AIfp.height;
  frame->format = AIfp.format;
  frame->colorspace = AVColorSpace(AIfp.color_space);
  frame->color_range = AVColorRange(AIfp.color_range);
  if (ff::av_frame_get_buffer(frame, 0) < 0) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
    return;
  }
  // Every byte is cleared, so the picture outside the rectangles is zero.
  memset(frame->data[0], 0, size_t(frame->height) * size_t(frame->linesize[0]));
  if (ASub)
    for (unsigned i = 0; i < ASub->num_rects; i++)
      Sub2VideoDrawRect(*AIfp.graph, *frame, *ASub->rects[i]);
  Sub2VideoPush(AIfp, pts);
  // The next heartbeat at or past this end replaces the picture with a blank one.
  s.end_pts = endPts;
  s.initialize = false;
}

void Sub2VideoHeartbeat(TInputFilterState &AIfp, int64_t APts, AVRational ATb) {
  TSub2Video &s = AIfp.sub2video;
  // subtitles are usually muxed ahead of the other streams
  const int64_t pts = ff::av_rescale_q(APts, ATb, AIfp.time_base) - 1;
  // For example, with last_pts 100 and end_pts 200, a heartbeat at 150 repushes the canvas at 149.
  // A heartbeat at 250 gives 249, which is at or past 200, so a blank canvas is pushed at 200.
  if (pts <= s.last_pts)
    return;
  if (pts >= s.end_pts || s.initialize)
    Sub2VideoUpdate(AIfp, pts + 1, nullptr);
  else
    Sub2VideoPush(AIfp, pts);
}

// A subtitle, a heartbeat (frame without data) or the end (none) of a sub2video input.
int Sub2VideoFrame(TInputFilterState &AIfp, AVFrame *AFrame, bool ABuffering) {
  // With no graph yet, subtitles and heartbeats are queued and replayed later through
  // PushHeldFrame. An end arriving here is dropped, because FilterThreadLoop records it in eof_in.
  if (ABuffering) {
    if (!AFrame)
      return 0;
    TAVFramePtr held(ff::av_frame_alloc());
    if (!held)
      return AVERROR(ENOMEM);
    ff::av_frame_move_ref(held.get(), AFrame);
    AIfp.frame_queue.push_back(std::move(held));
    return 0;
  }
  // A heartbeat frame carries no data, only a pts and a time base.
  if (AFrame && !AFrame->buf[0]) {
    Sub2VideoHeartbeat(AIfp, AFrame->pts, AFrame->time_base);
    return 0;
  }
  if (!AFrame) {
    // a shown picture with a known end is cleared at that end
    if (!AIfp.sub2video.initialize && AIfp.sub2video.end_pts < INT64_MAX)
      Sub2VideoUpdate(AIfp, INT64_MAX, nullptr);
    return ff::av_buffersrc_add_frame(AIfp.filter, nullptr);
  }
  // A zero size keeps the canvas size from before.
  AIfp.width = AFrame->width ? AFrame->width : AIfp.width;
  AIfp.height = AFrame->height ? AFrame->height : AIfp.height;
  // The subtitle itself lives in the data of the frame's first buffer; the heartbeat pts is unused
  // when a subtitle is given.
  Sub2VideoUpdate(AIfp, INT64_MIN, reinterpret_cast<const AVSubtitle *>(AFrame->buf[0]->data));
  return 0;
}

// ---- Frame-rate conversion and output ----

double AdjustFramePts(const TOutputFilterState &AOfp, AVFrame *AFrame) {
  double exact = double(AV_NOPTS_VALUE);
  const AVRational tbDst = AOfp.tb_out;
  if (AFrame->pts != AV_NOPTS_VALUE) {
    const AVRational tbSrc = AFrame->time_base;
    const int log2Den = int(std::bit_width(uint32_t(std::max(tbDst.den, 1)))) - 1;
    const int extra = std::clamp(29 - log2Den, 0, 16);
    AVRational tb = tbDst;
    tb.den <<= extra;
    exact = double(ff::av_rescale_q(AFrame->pts, tbSrc, tb) - ff::av_rescale_q(AOfp.ts_offset, AV_TIME_BASE_Q, tb));
    exact /= double(1 << extra);
    // never exactly half-way, so that rounding does not depend on the platform
    if (exact != double(std::llrint(exact)))
      exact += (exact > 0 ? 1.0 : -1.0) / double(1 << 17);
    AFrame->pts = ff::av_rescale_q(AFrame->pts, tbSrc, tbDst) - ff::av_rescale_q(AOfp.ts_offset, AV_TIME_BASE_Q, tbDst);
    AFrame->time_base = tbDst;
  }
  if (Task(*AOfp.graph).Fdebug_ts)
    ff::av_log(AOfp.graph, AV_LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n",
               TimestampText(AFrame->pts).c_str(), TimestampTimeText(AFrame->pts, tbDst).c_str(), exact, tbDst.num,
               tbDst.den);
  return exact;
}

// The middle value: for {2, 0, 1}, max(min(2,0), min(2,1)) gives 1.
int64_t Median3(const int64_t AValues[3]) {
  return std::max(std::min(AValues[0], AValues[1]), std::min(std::max(AValues[0], AValues[1]), AValues[2]));
}

// The drop counter is atomic; the task's flag asks for the dup/drop totals to be shown.
void CountDrop(TOutputFilterState &AOfp) {
  AOfp.nb_frames_drop.fetch_add(1);
  Task(*AOfp.graph).FShowDupOrDrop = true;
}

// How often to send AFrame (ANb) and, before it, the previous frame (ANbPrev); none:
// the flush at the end of the output.
void VideoSyncProcess(TOutputFilterState &AOfp, AVFrame *AFrame, int64_t &ANb, int64_t &ANbPrev) {
  TFpsConversion &fps = AOfp.fps;
  TCustomFFmpeg &task = Task(*AOfp.graph);
  void *logCtx = &AOfp.class_;
  if (!AFrame) {
    ANb = ANbPrev = Median3(fps.frames_prev_hist);
  } else {
    // The duration in tb_out units: 1001 in 1/30000 into 1/25 gives about 0.834.
    double duration = double(AFrame->duration) * av_q2d(AFrame->time_base) / av_q2d(AOfp.tb_out);
    double sync = AdjustFramePts(AOfp, AFrame);
    // delta0: drift between where the frame is and where it would fall in the output
    double delta0 = sync - double(AOfp.next_pts);
    double delta = delta0 + duration;
    ANbPrev = 0;
    ANb = 1;
    // A frame that starts before next_pts but ends after it is clipped to start at next_pts,
    // keeping only the part that lies ahead; passthrough and drop modes keep their timestamps.
    if (delta0 < 0 && delta > 0 && fps.vsync_method != VSYNC_PASSTHROUGH && fps.vsync_method != VSYNC_DROP) {
      if (delta0 < -0.6)
        ff::av_log(logCtx, AV_LOG_VERBOSE, "Past duration %f too large\n", -delta0);
      else
        ff::av_log(logCtx, AV_LOG_DEBUG, "Clipping frame in rate conversion by %f\n", -delta0);
      sync = double(AOfp.next_pts);
      duration += delta0;
      delta0 = 0;
    }
    switch (fps.vsync_method) {
    case VSYNC_VSCFR:
      // At the start of the output, a gap before the first frame is skipped by moving next_pts to
      // the frame instead of filling it.
      if (fps.frame_number == 0 && delta0 >= 0.5) {
        ff::av_log(logCtx, AV_LOG_DEBUG, "Not duplicating %d initial frames\n", int(std::lrint(delta0)));
        delta = duration;
        delta0 = 0;
        AOfp.next_pts = std::llrint(sync);
      }
      [[fallthrough]];
    case VSYNC_CFR:
      // With next_pts 10 and sync 12.0 at duration 1: delta0 is 2 and delta is 3, so ANb = 3 and
      // ANbPrev = llrint(1.4) = 1, giving one copy of the previous frame and two of this one at
      // pts 10, 11 and 12. With sync 7.8, delta is -1.2 and the frame is dropped.
      if (task.Fframe_drop_threshold != 0 && delta < task.Fframe_drop_threshold && fps.frame_number)
        ANb = 0;
      else if (delta < -1.1)
        ANb = 0;
      else if (delta > 1.1) {
        ANb = std::llrint(delta);
        if (delta0 > 1.1)
          ANbPrev = std::llrint(delta0 - 0.6);
      }
      // Each copy of a constant-rate output lasts one tick of tb_out.
      AFrame->duration = 1;
      break;
    case VSYNC_VFR:
      // A variable-rate output drops a frame that falls well behind, and jumps next_pts forward to
      // a frame that lies well ahead.
      if (delta <= -0.6)
        ANb = 0;
      else if (delta > 0.6)
        AOfp.next_pts = std::llrint(sync);
      AFrame->duration = std::llrint(duration);
      break;
    default: // VSYNC_PASSTHROUGH, VSYNC_DROP
      AOfp.next_pts = std::llrint(sync);
      AFrame->duration = std::llrint(duration);
      break;
    }
    // A constant-rate output keeps the input's duration: a gap in the input is filled
    // with copies of the frame before it, however long, unless it lies beyond any real
    // timestamp error. Such a gap is not filled: the output goes on from this frame's
    // time. (Dropping the frame instead would drop every later one too, as each lies
    // even further ahead.)
    if (double(ANb) > 30.0 * double(task.Fdts_error_threshold)) {
      ff::av_log(logCtx, AV_LOG_ERROR, "%" PRId64 " frame duplication too large, skipping\n", ANb - 1);
      AOfp.next_pts = std::llrint(sync);
      ANb = 1;
      ANbPrev = 0;
    } else if (ANb > int64_t(30 * task.Fdts_delta_threshold)) {
      ff::av_log(logCtx, AV_LOG_WARNING, "Filling a gap of %.3f s in the input with %" PRId64 " repeated frames\n",
                 double(ANb - 1) * av_q2d(AOfp.tb_out), ANb - 1);
    }
  }

  // Shifts the history right, [a, b, c] to [new, a, b], keeping only the last three values.
  std::copy_backward(fps.frames_prev_hist, fps.frames_prev_hist + 2, fps.frames_prev_hist + 3);
  fps.frames_prev_hist[0] = ANbPrev;

  // The previous frame was held back and gets no copy now either, so it is finally counted as a
  // drop.
  if (ANbPrev == 0 && fps.last_dropped) {
    CountDrop(AOfp);
    ff::av_log(logCtx, AV_LOG_VERBOSE, "*** dropping frame %" PRId64 " at ts %" PRId64 "\n", fps.frame_number,
               fps.last_frame->pts);
  }
  // Copies that show a frame for the first time are not duplicates. In the 3-and-1 example, with
  // no earlier drop, prevCopy is 0 and newCopy is 1, so 2 duplicates are counted.
  const int64_t prevCopy = (ANbPrev && fps.last_dropped) ? 1 : 0;
  const int64_t newCopy = ANb > ANbPrev ? 1 : 0;
  if (ANb > prevCopy + newCopy) {
    const uint64_t before = AOfp.nb_frames_dup.fetch_add(uint64_t(ANb - prevCopy - newCopy));
    task.FShowDupOrDrop = true;
    ff::av_log(logCtx, AV_LOG_VERBOSE, "*** %" PRId64 " dup!\n", ANb - 1);
    if (before > fps.dup_warning) {
      ff::av_log(logCtx, AV_LOG_WARNING, "More than %" PRIu64 " frames duplicated\n", fps.dup_warning);
      fps.dup_warning *= 10;
    }
  }
  // A frame whose copies all went to the previous frame (ANb equal to ANbPrev) is itself held
  // back.
  fps.last_dropped = ANb == ANbPrev && AFrame;
  fps.dropped_keyframe |= fps.last_dropped && (AFrame->flags & AV_FRAME_FLAG_KEY);
}

void MarkOutputDone(TOutputFilterState &AOfp, TFilterGraphThread &AFgt) {
  // Idempotent, so an output is counted once however many times it ends.
  if (!AFgt.eof_out[size_t(AOfp.index)]) {
    AFgt.eof_out[size_t(AOfp.index)] = 1;
    AFgt.nb_outputs_done++;
  }
}

// The output ends; one that never produced a frame first sends an empty frame with its
// parameters, so that its encoder can still open.
int CloseOutput(TOutputFilterState &AOfp, TFilterGraphThread &AFgt) {
  TFilterGraphState &fg = State(*AOfp.graph);
  int ret;
  // An output that produced nothing sends a data-less frame carrying its negotiated parameters and
  // frame rate.
  if (!AOfp.got_frame) {
    TAVFramePtr frame(ff::av_frame_alloc());
    if (!frame)
      return AVERROR(ENOMEM);
    frame->time_base = AOfp.tb_out;
    frame->format = AOfp.format;
    frame->width = AOfp.width;
    frame->height = AOfp.height;
    frame->sample_aspect_ratio = AOfp.sample_aspect_ratio;
    frame->sample_rate = AOfp.sample_rate;
    if (AOfp.ch_layout.layout.nb_channels &&
        (ret = ff::av_channel_layout_copy(&frame->ch_layout, &AOfp.ch_layout.layout)) < 0)
      return ret;
    TFrameData *fd = FrameDataWritable(frame.get());
    if (!fd)
      return AVERROR(ENOMEM);
    fd->frame_rate_filter = AOfp.fps.framerate;
    ff::av_log(&AOfp.class_, AV_LOG_WARNING, "No filtered frames for output stream, trying to initialize anyway.\n");
    if ((ret = SchFilterSend(fg.sch, fg.sch_idx, unsigned(AOfp.index), frame.get())) < 0)
      return ret;
  }
  if (AOfp.to_graph) {
    // another graph's input learns from this frame that it ended, and when (a closed
    // queue stream alone tells it nothing)
    TAVFramePtr end(ff::av_frame_alloc());
    if (!end)
      return AVERROR(ENOMEM);
    end->opaque = reinterpret_cast<void *>(FRAME_MARK_EOF);
    end->pts = AOfp.next_pts;
    end->time_base = AOfp.tb_out;
    if ((ret = SchFilterSend(fg.sch, fg.sch_idx, unsigned(AOfp.index), end.get())) < 0 && ret != AVERROR_EOF)
      return ret;
  }
  // eof_out is set before the end is sent, so OutputStep discards any frame a sink still returns
  // for this output.
  AFgt.eof_out[size_t(AOfp.index)] = 1;
  ret = SchFilterSend(fg.sch, fg.sch_idx, unsigned(AOfp.index), nullptr);
  return ret == AVERROR_EOF ? 0 : ret;
}

// Sends AFrame (none: the end) to the output's consumer, converting video to the output
// frame rate.
int OutputFrame(TOutputFilterState &AOfp, TFilterGraphThread &AFgt, AVFrame *AFrame) {
  TFilterGraphState &fg = State(*AOfp.graph);
  AVFrame *prev = AOfp.fps.last_frame.get();
  const bool video = AOfp.type_ == AVMEDIA_TYPE_VIDEO;
  int64_t nb = AFrame ? 1 : 0, nbPrev = 0;
  // The flush runs rate conversion only once some output of the graph has produced a frame;
  // otherwise nb stays 0 and nothing repeats.
  if (video && (AFrame || AFgt.got_frame))
    VideoSyncProcess(AOfp, AFrame, nb, nbPrev);

  for (int64_t i = 0; i < nb; i++) {
    AVFrame *out;
    int ret;
    if (video) {
      // The first nbPrev copies repeat the previous frame, as long as it holds data; a flush whose
      // previous frame is empty stops the loop.
      AVFrame *in = (i < nbPrev && prev->buf[0]) ? prev : AFrame;
      if (!in)
        break;
      out = AFgt.frame_out.get();
      if ((ret = ff::av_frame_ref(out, in)) < 0)
        return ret;
      // Video copies are stamped consecutively from next_pts, which goes up by one per copy.
      out->pts = AOfp.next_pts;
      if (AOfp.fps.dropped_keyframe) {
        out->flags |= AV_FRAME_FLAG_KEY;
        AOfp.fps.dropped_keyframe = false;
      }
    } else {
      // Audio keeps its own timing, rescaled to tb_out minus ts_offset; a frame without pts
      // continues where the last one ended. For example, 1024 samples at 48000 Hz in tb_out
      // 1/48000 last 1024.
      AFrame->pts = AFrame->pts == AV_NOPTS_VALUE ? AOfp.next_pts
                                                  : ff::av_rescale_q(AFrame->pts, AFrame->time_base, AOfp.tb_out) -
                                                        ff::av_rescale_q(AOfp.ts_offset, AV_TIME_BASE_Q, AOfp.tb_out);
      AFrame->time_base = AOfp.tb_out;
      AFrame->duration = ff::av_rescale_q(AFrame->nb_samples, AVRational{1, AFrame->sample_rate}, AOfp.tb_out);
      AOfp.next_pts = AFrame->pts + AFrame->duration;
      out = AFrame;
    }
    ret = SchFilterSend(fg.sch, fg.sch_idx, unsigned(AOfp.index), out);
    if (ret < 0) {
      // A rejected send ends this output. EOF from the consumer is a normal end, not an error.
      ff::av_frame_unref(out);
      MarkOutputDone(AOfp, AFgt);
      return ret == AVERROR_EOF ? 0 : ret;
    }
    if (video) {
      AOfp.fps.frame_number++;
      AOfp.next_pts++;
      // only the first copy of a key frame stays one
      if (i == nbPrev && AFrame)
        AFrame->flags &= ~AV_FRAME_FLAG_KEY;
    }
    AFgt.got_frame = true;
    AOfp.got_frame = true;
  }

  // The sent frame becomes the frame that later duplication repeats; AFrame is left empty, so the
  // caller's unref afterwards frees nothing.
  if (AFrame && prev) {
    ff::av_frame_unref(prev);
    ff::av_frame_move_ref(prev, AFrame);
  }
  if (!AFrame)
    return CloseOutput(AOfp, AFgt);
  return 0;
}

int ChooseOutputTimeBase(TOutputFilterState &AOfp, AVFrame *AFrame) {
  TFpsConversion &fps = AOfp.fps;
  AVRational tb{0, 0};
  const TFrameData *fd = FrameDataReadOnly(AFrame);
  if (!fd)
    return AVERROR(ENOMEM);
  const int requested = AOfp.enc_timebase.num;
  // Example: a requested {-1, 0} takes the decoder's time base and fails when it is unknown.
  if (requested == -1) {
    if (fd->dec_tb.num <= 0 || fd->dec_tb.den <= 0) {
      ff::av_log(&AOfp.class_, AV_LOG_ERROR, "Demuxing timebase not available - cannot use it for encoding\n");
      return AVERROR(EINVAL);
    }
    tb = fd->dec_tb;
  } else if (requested == -2) {
    tb = AFrame->time_base;
  } else if (requested > 0) {
    tb = AOfp.enc_timebase;
  }

  if (AOfp.type_ == AVMEDIA_TYPE_AUDIO) {
    // Audio defaults to one tick per sample, for example 1/44100.
    if (!tb.num)
      tb = AVRational{1, AFrame->sample_rate};
  } else {
    AVRational fr = fps.framerate;
    // An unset output rate falls back to the rate the sink reports.
    if (!fr.num) {
      AVRational sinkFr = ff::av_buffersink_get_frame_rate(AOfp.filter);
      if (sinkFr.num > 0 && sinkFr.den > 0)
        fr = sinkFr;
    }
    if (fps.vsync_method == VSYNC_CFR || fps.vsync_method == VSYNC_VSCFR) {
      if (!fr.num && !fps.framerate_max.num) {
        fr = AVRational{25, 1};
        ff::av_log(&AOfp.class_, AV_LOG_WARNING,
                   "No information about the input framerate is available. Falling back to a default value of 25fps. "
                   "Use the -r option if you want a different framerate.\n");
      }
      // The maximum rate caps a faster or unknown rate.
      if (fps.framerate_max.num && (av_q2d(fr) > av_q2d(fps.framerate_max) || !fr.den))
        fr = fps.framerate_max;
    }
    if (fr.num > 0) {
      if (fps.framerate_supported)
        fr = fps.framerate_supported[ff::av_find_nearest_q_idx(fr, fps.framerate_supported)];
      if (fps.framerate_clip)
        ff::av_reduce(&fr.num, &fr.den, fr.num, fr.den, fps.framerate_clip);
    }
    // Without a requested base, video uses the inverse rate, for example 30000/1001 gives
    // 1001/30000, and then falls back to the frame's own base.
    if (!(tb.num > 0 && tb.den > 0))
      tb = av_inv_q(fr);
    if (!(tb.num > 0 && tb.den > 0))
      tb = AFrame->time_base;
    fps.framerate = fr;
  }
  AOfp.tb_out = tb;
  AOfp.tb_out_locked = true;
  return 0;
}

// Takes one frame from the output's sink. 1 when no frame is left, 0 after a frame, or a
// negative error.
int OutputStep(TOutputFilterState &AOfp, TFilterGraphThread &AFgt, AVFrame *AFrame) {
  TFilterGraphState &fg = State(*AOfp.graph);
  // NO_REQUEST only takes what the sink already holds; ReadFrames drives the requests itself.
  int ret = ff::av_buffersink_get_frame_flags(AOfp.filter, AFrame, AV_BUFFERSINK_FLAG_NO_REQUEST);
  // The sink's first EOF flushes this output's conversion and closes it; later EOFs and EAGAIN
  // just report that nothing is left.
  if (ret == AVERROR_EOF && !AFgt.eof_out[size_t(AOfp.index)]) {
    ret = OutputFrame(AOfp, AFgt, nullptr);
    return ret < 0 ? ret : 1;
  }
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
    return 1;
  if (ret < 0) {
    ff::av_log(&fg.class_, AV_LOG_WARNING, "Error in retrieving a frame from the filtergraph: %s\n",
               AVErrorText(ret).c_str());
    return ret;
  }
  // A frame from an output that has already ended is discarded, but the caller keeps draining.
  if (AFgt.eof_out[size_t(AOfp.index)]) {
    ff::av_frame_unref(AFrame);
    return 0;
  }
  AFrame->time_base = ff::av_buffersink_get_time_base(AOfp.filter);
  if (Task(fg).Fdebug_ts)
    ff::av_log(&fg.class_, AV_LOG_INFO, "filter_raw -> pts:%s pts_time:%s time_base:%d/%d\n",
               TimestampText(AFrame->pts).c_str(), TimestampTimeText(AFrame->pts, AFrame->time_base).c_str(),
               AFrame->time_base.num, AFrame->time_base.den);
  // The first real frame fixes the output time base for the rest of the run.
  if (!AOfp.tb_out_locked && (ret = ChooseOutputTimeBase(AOfp, AFrame)) < 0) {
    ff::av_log(&AOfp.class_, AV_LOG_ERROR, "Could not choose an output time base\n");
    ff::av_frame_unref(AFrame);
    return ret;
  }
  TFrameData *fd = FrameDataWritable(AFrame);
  if (!fd) {
    ff::av_frame_unref(AFrame);
    return AVERROR(ENOMEM);
  }
  fd->wallclock[LATENCY_PROBE_FILTER_POST] = ff::av_gettime_relative();
  // the decoder's sample depth holds only for data the graph left untouched
  if (!fg.is_meta)
    fd->bits_per_raw_sample = 0;
  if (AOfp.type_ == AVMEDIA_TYPE_VIDEO) {
    // a frame without duration lasts one frame of the sink's rate
    if (!AFrame->duration) {
      // For example, a sink rate of 25 in a time base of 1/12800 gives a duration of 512.
      AVRational fr = ff::av_buffersink_get_frame_rate(AOfp.filter);
      if (fr.num > 0 && fr.den > 0)
        AFrame->duration = ff::av_rescale_q(1, av_inv_q(fr), AFrame->time_base);
    }
    fd->frame_rate_filter = AOfp.fps.framerate;
  }
  ret = OutputFrame(AOfp, AFgt, AFrame);
  ff::av_frame_unref(AFrame);
  return ret < 0 ? ret : 0;
}

// The input whose buffer source was asked most often for frames it did not have.
unsigned ChooseInput(const TFilterGraphState &AFg, const TFilterGraphThread &AFgt) {
  // Ties keep the earlier input. Ended inputs are skipped, and the input count comes back when
  // every input has ended.
  unsigned best = unsigned(AFg.ifilters.size());
  unsigned bestRequests = 0;
  for (unsigned i = 0; i < AFg.ifilters.size(); i++) {
    if (AFgt.eof_in[i])
      continue;
    unsigned requests = ff::av_buffersrc_get_nb_failed_requests(AFg.ifilters[i]->filter);
    if (best == AFg.ifilters.size() || requests > bestRequests) {
      best = i;
      bestRequests = requests;
    }
  }
  return best;
}

// Takes every frame the graph can produce now and chooses the input to ask for next.
int ReadFrames(TFilterGraphState &AFg, TFilterGraphThread &AFgt) {
  // With no graph, the first input that neither knows its format nor has ended is asked for next.
  if (!AFgt.graph) {
    for (unsigned i = 0; i < AFg.ifilters.size(); i++)
      if (AFg.ifilters[i]->format < 0 && !AFgt.eof_in[i]) {
        AFgt.next_in = i;
        return 0;
      }
    // every input knows its format or ended, so a graph exists
    ENGINE_ASSERT(false);
    return AVERROR_BUG;
  }
  bool didStep = false;
  while (AFgt.nb_outputs_done < int(AFg.ofilters.size())) {
    // EAGAIN means the graph needs input; any other failure, EOF included, ends the graph.
    int ret = ff::avfilter_graph_request_oldest(AFgt.graph.get());
    if (ret == AVERROR(EAGAIN)) {
      AFgt.next_in = ChooseInput(AFg, AFgt);
      break;
    }
    if (ret < 0) {
      if (ret == AVERROR_EOF)
        ff::av_log(&AFg.class_, AV_LOG_VERBOSE, "Filtergraph returned EOF, finishing\n");
      else
        ff::av_log(&AFg.class_, AV_LOG_ERROR, "Error requesting a frame from the filtergraph: %s\n",
                   AVErrorText(ret).c_str());
      return ret;
    }
    // Reset to the input count, "no input wanted", until a later EAGAIN picks one.
    AFgt.next_in = unsigned(AFg.ifilters.size());
    // a graph with its own sources is paced by the scheduler, one step at a time
    if (didStep && AFg.have_sources)
      return 0;
    // Each sink is drained until OutputStep reports that nothing is left.
    for (auto &ofp : AFg.ofilters) {
      ret = 0;
      while (ret == 0)
        if ((ret = OutputStep(*ofp, AFgt, AFgt.frame_enc.get())) < 0)
          return ret;
    }
    didStep = true;
  }
  return AFgt.nb_outputs_done == int(AFg.ofilters.size()) ? AVERROR_EOF : 0;
}

// ---- Feeding the graph ----

enum : unsigned {
  // Bits of SendFrameToGraph's reasons; ReinitReason turns them into text.
  REINIT_AUDIO = 1,
  REINIT_VIDEO = 2,
  REINIT_MATRIX = 4,
  REINIT_HWACCEL = 8,
};

int ParametersFromFrame(TInputFilterState &AIfp, const AVFrame *AFrame) {
  // The reference is released for av_buffer_replace, which needs the raw pointer, and then owned
  // again whatever the result.
  AVBufferRef *hw = AIfp.hw_frames_ctx.release();
  int ret = ff::av_buffer_replace(&hw, AFrame->hw_frames_ctx);
  AIfp.hw_frames_ctx.reset(hw);
  if (ret < 0)
    return ret;
  // Audio counts in samples, a constant-rate input in frames of its forced rate, and anything else
  // keeps the frame's base.
  AIfp.time_base = AIfp.type_ == AVMEDIA_TYPE_AUDIO ? AVRational{1, AFrame->sample_rate}
                   : (AIfp.opts.flags & INPUT_CFR)  ? av_inv_q(AIfp.opts.framerate)
                                                    : AFrame->time_base;
  AIfp.format = AFrame->format;
  AIfp.width = AFrame->width;
  AIfp.height = AFrame->height;
  AIfp.sample_aspect_ratio = AFrame->sample_aspect_ratio;
  AIfp.color_space = AFrame->colorspace;
  AIfp.color_range = AFrame->color_range;
  AIfp.sample_rate = AFrame->sample_rate;
  if ((ret = ff::av_channel_layout_copy(&AIfp.ch_layout.layout, &AFrame->ch_layout)) < 0)
    return ret;
  const AVFrameSideData *sd = ff::av_frame_get_side_data(AFrame, AV_FRAME_DATA_DISPLAYMATRIX);
  if (sd)
    memcpy(AIfp.displaymatrix, sd->data, sizeof(AIfp.displaymatrix));
  AIfp.displaymatrix_present = sd != nullptr;
  return 0;
}

std::string ReinitReason(unsigned AReasons, const AVFrame *AFrame) {
  std::string reason;
  if (AReasons & REINIT_AUDIO)
    reason += FormatText("audio parameters changed to %d Hz, ", AFrame->sample_rate) + LayoutText(AFrame->ch_layout) +
              FormatText(", %s, ", UnknownIfNull(ff::av_get_sample_fmt_name(AVSampleFormat(AFrame->format))));
  if (AReasons & REINIT_VIDEO)
    reason += FormatText("video parameters changed to %s(%s, %s), %dx%d, ",
                         UnknownIfNull(ff::av_get_pix_fmt_name(AVPixelFormat(AFrame->format))),
                         UnknownIfNull(ff::av_color_range_name(AFrame->color_range)),
                         UnknownIfNull(ff::av_color_space_name(AFrame->colorspace)), AFrame->width, AFrame->height);
  if (AReasons & REINIT_MATRIX)
    reason += "display matrix changed, ";
  if (AReasons & REINIT_HWACCEL)
    reason += "hwaccel changed, ";
  // Drops the trailing ", "; for matrix and hwaccel bits together the result is "display matrix
  // changed, hwaccel changed".
  if (reason.size() > 1)
    reason.resize(reason.size() - 2);
  return reason;
}

int SendFrameToGraph(TFilterGraphState &AFg, TFilterGraphThread &AFgt, TInputFilterState &AIfp, AVFrame *AFrame) {
  unsigned reasons = 0;
  if (AIfp.type_ == AVMEDIA_TYPE_AUDIO) {
    // The first frame always differs here, because format is still -1, so its parameters are
    // recorded.
    if (AIfp.format != AFrame->format || AIfp.sample_rate != AFrame->sample_rate ||
        ff::av_channel_layout_compare(&AIfp.ch_layout.layout, &AFrame->ch_layout))
      reasons |= REINIT_AUDIO;
  } else if (AIfp.format != AFrame->format || AIfp.width != AFrame->width || AIfp.height != AFrame->height ||
             AIfp.color_space != AFrame->colorspace || AIfp.color_range != AFrame->color_range) {
    reasons |= REINIT_VIDEO;
  }
  if (const AVFrameSideData *sd = ff::av_frame_get_side_data(AFrame, AV_FRAME_DATA_DISPLAYMATRIX)) {
    if (!AIfp.displaymatrix_present || memcmp(sd->data, AIfp.displaymatrix, sizeof(AIfp.displaymatrix)) != 0)
      reasons |= REINIT_MATRIX;
  } else if (AIfp.displaymatrix_present) {
    reasons |= REINIT_MATRIX;
  }
  // Without INPUT_REINIT a running graph ignores these changes. The hardware check comes after
  // this on purpose, so a change of device context still forces a rebuild.
  if (!(AIfp.opts.flags & INPUT_REINIT) && AFgt.graph)
    reasons = 0;
  if (bool(AIfp.hw_frames_ctx) != bool(AFrame->hw_frames_ctx) ||
      (AIfp.hw_frames_ctx && AIfp.hw_frames_ctx->data != AFrame->hw_frames_ctx->data))
    reasons |= REINIT_HWACCEL;

  int ret;
  if (reasons && (ret = ParametersFromFrame(AIfp, AFrame)) < 0)
    return ret;

  if (reasons || !AFgt.graph) {
    // While another input still lacks its format, the frame is queued and no graph is built.
    if (!HasAllInputFormats(AFg)) {
      TAVFramePtr held(ff::av_frame_alloc());
      if (!held)
        return AVERROR(ENOMEM);
      ff::av_frame_move_ref(held.get(), AFrame);
      AIfp.frame_queue.push_back(std::move(held));
      return 0;
    }
    if (AFgt.graph) {
      // what the old graph still holds comes out first
      if ((ret = ReadFrames(AFg, AFgt)) < 0)
        return ret;
      std::string reason = ReinitReason(reasons, AFrame);
      if (reason.empty())
        ff::av_log(&AFg.class_, AV_LOG_INFO, "Reconfiguring filter graph\n");
      else
        ff::av_log(&AFg.class_, AV_LOG_INFO, "Reconfiguring filter graph because %s\n", reason.c_str());
    }
    if ((ret = ConfigureFilterGraph(AFg, AFgt)) < 0) {
      ff::av_log(&AFg.class_, AV_LOG_ERROR, "Error reinitializing filters!\n");
      return ret;
    }
  }

  // Frames enter in the input's time base, so a frame from the parameters recorded above is
  // rescaled here.
  AFrame->pts = ff::av_rescale_q(AFrame->pts, AFrame->time_base, AIfp.time_base);
  AFrame->duration = ff::av_rescale_q(AFrame->duration, AFrame->time_base, AIfp.time_base);
  AFrame->time_base = AIfp.time_base;
  if (AIfp.displaymatrix_applied)
    ff::av_frame_remove_side_data(AFrame, AV_FRAME_DATA_DISPLAYMATRIX);
  TFrameData *fd = FrameDataWritable(AFrame);
  if (!fd)
    return AVERROR(ENOMEM);
  fd->wallclock[LATENCY_PROBE_FILTER_PRE] = ff::av_gettime_relative();

  ret = ff::av_buffersrc_add_frame_flags(AIfp.filter, AFrame, AV_BUFFERSRC_FLAG_PUSH);
  if (ret < 0) {
    // On failure the frame is released here. EOF is not logged, because the source is already
    // closed; the caller finishes the input.
    ff::av_frame_unref(AFrame);
    if (ret != AVERROR_EOF)
      ff::av_log(&AFg.class_, AV_LOG_ERROR, "Error while filtering: %s\n", AVErrorText(ret).c_str());
  }
  return ret;
}

int SendEofToGraph(TFilterGraphState &AFg, TFilterGraphThread &AFgt, TInputFilterState &AIfp, int64_t APts,
                   AVRational ATb) {
  // A second end for the same input is ignored.
  if (AFgt.eof_in[size_t(AIfp.index)])
    return 0;
  AFgt.eof_in[size_t(AIfp.index)] = 1;
  int ret;
  if (AIfp.filter) {
    // The end pts is rescaled to the input's base when its own base is valid, keeping the minimum
    // and maximum values as they are.
    if (ATb.num > 0 && ATb.den > 0)
      APts = ff::av_rescale_q_rnd(APts, ATb, AIfp.time_base, AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    return ff::av_buffersrc_close(AIfp.filter, APts, AV_BUFFERSRC_FLAG_PUSH);
  }
  // The input never configured a graph. The fallback frame, filled by a graph output or by the
  // decoder, gives the parameters, and the graph is built once every input knows its format.
  if (AIfp.format < 0) {
    // never configured: the parameters the decoder announced stand in for a frame
    const AVFrame *fb = AIfp.opts.fallback.get();
    if (fb) {
      AIfp.format = fb->format;
      AIfp.sample_rate = fb->sample_rate;
      AIfp.width = fb->width;
      AIfp.height = fb->height;
      AIfp.sample_aspect_ratio = fb->sample_aspect_ratio;
      AIfp.color_space = fb->colorspace;
      AIfp.color_range = fb->color_range;
      AIfp.time_base = fb->time_base;
      if ((ret = ff::av_channel_layout_copy(&AIfp.ch_layout.layout, &fb->ch_layout)) < 0)
        return ret;
    }
    if (AIfp.format >= 0 && HasAllInputFormats(AFg) && (ret = ConfigureFilterGraph(AFg, AFgt)) < 0) {
      ff::av_log(&AFg.class_, AV_LOG_ERROR, "Error initializing filters!\n");
      return ret;
    }
  }
  // Still unknown, for example a decoder whose empty fallback was never filled, the input cannot
  // join the graph.
  if (AIfp.format < 0) {
    ff::av_log(&AFg.class_, AV_LOG_ERROR, "Cannot determine format of input stream %s after EOF\n",
               AIfp.opts.name.c_str());
    return AVERROR_INVALIDDATA;
  }
  return 0;
}

void SendCommand(TFilterGraphState &AFg, AVFilterGraph *AGraph, const TFilterCommand &ACmd) {
  // A negative time runs the command at once and logs the filters' reply.
  if (ACmd.time < 0) {
    char response[4096] = "";
    int ret = ff::avfilter_graph_send_command(AGraph, ACmd.target.c_str(), ACmd.command.c_str(), ACmd.arg.c_str(),
                                              response, sizeof(response), ACmd.all_filters ? 0 : AVFILTER_CMD_FLAG_ONE);
    ff::av_log(&AFg.class_, AV_LOG_INFO, "Command reply for stream %d: ret:%d res:\n%s\n", AFg.index, ret, response);
  } else if (!ACmd.all_filters) {
    ff::av_log(&AFg.class_, AV_LOG_ERROR,
               "Queuing commands only on filters supporting the specific command is unsupported\n");
  } else {
    // A timed command runs when the graph reaches that time in seconds.
    int ret = ff::avfilter_graph_queue_command(AGraph, ACmd.target.c_str(), ACmd.command.c_str(), ACmd.arg.c_str(), 0,
                                               ACmd.time);
    if (ret < 0)
      ff::av_log(&AFg.class_, AV_LOG_ERROR, "Queuing command failed with error %s\n", AVErrorText(ret).c_str());
  }
}

// Applies the commands that arrived since the last call, in their order. Until the graph
// is configured they wait: a command sent as the task starts is not lost.
void TakeCommands(TFilterGraphState &AFg, TFilterGraphThread &AFgt) {
  // With no graph yet, commands stay queued and are not lost.
  if (!AFgt.graph)
    return;
  std::deque<TFilterCommand> pending;
  {
    TLock g(AFg.command_lock);
    // The queue is swapped out under the lock, so SendCommand runs without holding it and senders
    // are not blocked meanwhile.
    pending.swap(AFg.commands);
  }
  for (const TFilterCommand &cmd : pending)
    SendCommand(AFg, AFgt.graph.get(), cmd);
}

int FilterThreadLoop(TFilterGraphState &AFg, TFilterGraphThread &AFgt) {
  const unsigned nbInputs = unsigned(AFg.ifilters.size());
  int ret;
  // Only possible right away for a graph without inputs; otherwise ReadFrames only picks the first
  // input that lacks a format.
  if (HasAllInputFormats(AFg)) {
    // for example a graph of sources only
    if ((ret = ConfigureFilterGraph(AFg, AFgt)) < 0) {
      ff::av_log(&AFg.class_, AV_LOG_ERROR, "Error configuring filter graph: %s\n", AVErrorText(ret).c_str());
      return ret;
    }
    AFgt.next_in = nbInputs;
  } else if ((ret = ReadFrames(AFg, AFgt)) < 0) {
    return ret;
  }

  for (;;) {
    unsigned input = AFgt.next_in;
    AVFrame *frame = AFgt.frame.get();
    // Asks for next_in and learns in input which input the frame came from; the input count means
    // the command queue.
    ret = SchFilterReceive(AFg.sch, AFg.sch_idx, &input, frame);
    if (ret == AVERROR_EOF) {
      ff::av_log(&AFg.class_, AV_LOG_VERBOSE, "Filtering thread received EOF\n");
      break;
    }
    // every round takes the pending commands: a graph of sources only never receives
    // the command frames that announce them
    TakeCommands(AFg, AFgt);
    if (ret != AVERROR(EAGAIN)) {
      if (ret < 0)
        return ret;
      const intptr_t mark = reinterpret_cast<intptr_t>(frame->opaque);
      // The wake frame from FilterGraphSendCommand; the commands themselves were taken just above.
      if (input == nbInputs) {
        ENGINE_ASSERT(mark == FRAME_MARK_SEND_COMMAND);
        ff::av_frame_unref(frame);
        continue;
      }
      TInputFilterState &ifp = *AFg.ifilters[input];
      if (ifp.type_src == AVMEDIA_TYPE_SUBTITLE) {
        // A subtitle input carries data either in a buffer or as a heartbeat mark; anything else
        // is its end.
        const bool data = frame->buf[0] || mark == FRAME_MARK_SUB_HEARTBEAT;
        if (!data) {
          if (AFgt.eof_in[input])
            ret = 0;
          else {
            // without a graph the end waits in eof_in for the configuration
            AFgt.eof_in[input] = 1;
            ret = AFgt.graph ? Sub2VideoFrame(ifp, nullptr, false) : 0;
          }
        } else {
          // With no graph yet, the subtitle is queued rather than drawn.
          ret = Sub2VideoFrame(ifp, frame, !AFgt.graph);
        }
      } else if (frame->buf[0]) {
        ret = SendFrameToGraph(AFg, AFgt, ifp, frame);
      } else if (mark == FRAME_MARK_EOF) {
        ret = SendEofToGraph(AFg, AFgt, ifp, frame->pts, frame->time_base);
      } else {
        // the parameters of a graph output that never produced a frame: they stand in
        // for frames should the input end without any
        ret = 0;
        if (ifp.format < 0 && ifp.opts.fallback) {
          ff::av_frame_unref(ifp.opts.fallback.get());
          ff::av_frame_move_ref(ifp.opts.fallback.get(), frame);
        }
      }
      ff::av_frame_unref(frame);
      // The input no longer takes data; the scheduler stops feeding it, and the loop goes on with
      // the others.
      if (ret == AVERROR_EOF) {
        ff::av_log(&AFg.class_, AV_LOG_VERBOSE, "Input %u no longer accepts new data\n", input);
        SchFilterReceiveFinish(AFg.sch, AFg.sch_idx, input);
        continue;
      }
      if (ret < 0)
        return ret;
    }
    ret = ReadFrames(AFg, AFgt);
    if (ret == AVERROR_EOF) {
      ff::av_log(&AFg.class_, AV_LOG_VERBOSE, "All consumers returned EOF\n");
      break;
    }
    if (ret < 0) {
      ff::av_log(&AFg.class_, AV_LOG_ERROR, "Error sending frames to consumers: %s\n", AVErrorText(ret).c_str());
      return ret;
    }
  }

  // After the loop, each output still open is flushed and closed; with no graph there is nothing
  // to flush.
  for (auto &ofp : AFg.ofilters) {
    if (AFgt.eof_out[size_t(ofp->index)] || !AFgt.graph)
      continue;
    if ((ret = OutputFrame(*ofp, AFgt, nullptr)) < 0)
      return ret;
  }
  return 0;
}

int FilterThread(void *AArg) {
  // The scheduler was handed the base pointer, so it is cast back the same way.
  TFilterGraphState &fg = *static_cast<TFilterGraphState *>(static_cast<TFilterGraph *>(AArg));
  // "fc0" for a complex graph, "vf0:1" for the simple graph of output stream 0:1
  std::string threadName = fg.log_name;
  // For example, "fc#0" becomes "fc0".
  threadName.erase(std::remove(threadName.begin(), threadName.end(), '#'), threadName.end());
  SetThreadName(threadName);
  TFilterGraphThread fgt;
  fgt.frame.reset(ff::av_frame_alloc());
  fgt.frame_enc.reset(ff::av_frame_alloc());
  fgt.frame_out.reset(ff::av_frame_alloc());
  if (!fgt.frame || !fgt.frame_enc || !fgt.frame_out)
    return AVERROR(ENOMEM);
  // One end flag per input and per output, all still open.
  fgt.eof_in.assign(fg.ifilters.size(), 0);
  fgt.eof_out.assign(fg.ofilters.size(), 0);
  int ret = FilterThreadLoop(fg, fgt);
  CleanupGraph(fg, fgt);
  // the end of the outputs is normal
  return ret == AVERROR_EOF ? 0 : ret;
}

// ---- Binding ----

int BindInputToStream(TInputFilterState &AIfp, TInputStream &AIst, const TViewSpecifier *AVs) {
  TFilterGraphState &fg = State(*AIfp.graph);
  ENGINE_ASSERT(!AIfp.bound);
  AIfp.bound = 1;
  const AVMediaType srcType = AIst.par->codec_type;
  // A subtitle stream may feed a video pad through the canvas; any other mismatch is refused.
  if (AIfp.type_ != srcType && !(AIfp.type_ == AVMEDIA_TYPE_VIDEO && srcType == AVMEDIA_TYPE_SUBTITLE)) {
    ff::av_log(&fg.class_, AV_LOG_ERROR, "Tried to connect %s stream to %s filtergraph input\n", TypeName(srcType),
               TypeName(AIfp.type_));
    return AVERROR(EINVAL);
  }
  AIfp.type_src = srcType;
  // Allocated empty; for a stream it stays empty unless something later fills it.
  AIfp.opts.fallback.reset(ff::av_frame_alloc());
  if (!AIfp.opts.fallback)
    return AVERROR(ENOMEM);
  SchNode src;
  int ret = InputStreamFilterAdd(AIst, AIfp, fg.is_simple, AVs, AIfp.opts, src);
  if (ret < 0)
    return ret;
  if ((ret = SchConnect(fg.sch, src, FilterIn(fg, unsigned(AIfp.index)))) < 0)
    return ret;
  // A subtitle input's parameters are known at once: the configured canvas size, RGB32 and
  // microseconds. So it never holds a graph back.
  if (AIfp.type_src == AVMEDIA_TYPE_SUBTITLE) {
    AIfp.sub2video.frame.reset(ff::av_frame_alloc());
    if (!AIfp.sub2video.frame)
      return AVERROR(ENOMEM);
    AIfp.width = AIfp.opts.sub2video_width;
    AIfp.height = AIfp.opts.sub2video_height;
    // the rectangles' palettes may differ, so the canvas holds plain colours
    AIfp.format = AV_PIX_FMT_RGB32;
    AIfp.time_base = AV_TIME_BASE_Q;
    ff::av_log(&fg.class_, AV_LOG_VERBOSE, "sub2video: using %dx%d canvas\n", AIfp.width, AIfp.height);
  }
  return 0;
}

int BindInputToDecoder(TInputFilterState &AIfp, TDecoder &ADec, const TViewSpecifier *AVs) {
  TFilterGraphState &fg = State(*AIfp.graph);
  ENGINE_ASSERT(!AIfp.bound);
  AIfp.bound = 1;
  if (AIfp.type_ != ADec.type_) {
    ff::av_log(&fg.class_, AV_LOG_ERROR, "Tried to connect %s decoder to %s filtergraph input\n", TypeName(ADec.type_),
               TypeName(AIfp.type_));
    return AVERROR(EINVAL);
  }
  AIfp.type_src = AIfp.type_;
  // an empty fallback: a decoder that never decodes leaves the format unknown
  AIfp.opts.fallback.reset(ff::av_frame_alloc());
  if (!AIfp.opts.fallback)
    return AVERROR(ENOMEM);
  SchNode src;
  int ret = DecoderFilterAdd(ADec, AIfp.opts, AVs, src);
  if (ret < 0)
    return ret;
  return SchConnect(fg.sch, src, FilterIn(fg, unsigned(AIfp.index)));
}

int BindInputToGraphOutput(TInputFilterState &AIfp, TFilterGraphState &ASrc, TOutputFilterState &AOfp) {
  TFilterGraphState &fg = State(*AIfp.graph);
  ENGINE_ASSERT(!AIfp.bound && !AOfp.bound);
  AIfp.bound = 1;
  if (AIfp.type_ != AOfp.type_) {
    ff::av_log(&fg.class_, AV_LOG_ERROR, "Tried to connect %s output to %s input\n", TypeName(AOfp.type_),
               TypeName(AIfp.type_));
    return AVERROR(EINVAL);
  }
  AIfp.type_src = AIfp.type_;
  AIfp.opts.fallback.reset(ff::av_frame_alloc());
  if (!AIfp.opts.fallback)
    return AVERROR(ENOMEM);
  AOfp.bound = 1;
  AOfp.to_graph = true;
  // For example, input 0 of graph 1 gives "fg:1:0".
  AOfp.bound_name = FormatText("fg:%d:%d", fg.index, AIfp.index);
  AOfp.log_name += "." + AOfp.bound_name;
  return SchConnect(fg.sch, SchNode{SCH_NODE_FILTER_OUT, ASrc.sch_idx, unsigned(AOfp.index)},
                    FilterIn(fg, unsigned(AIfp.index)));
}

// The first input stream of AType that nothing uses yet and the user did not disable.
TInputStream *FindUnusedStream(TCustomFFmpeg &ATask, AVMediaType AType) {
  // A stream whose st->discard is AVDISCARD_ALL is taken as unused; streams whose discard the user
  // set to AVDISCARD_ALL are skipped.
  for (TInputStream *ist = ATask.NextInputStream(nullptr); ist; ist = ATask.NextInputStream(ist))
    if (ist->par->codec_type == AType && ist->st->discard == AVDISCARD_ALL && ist->user_set_discard != AVDISCARD_ALL)
      return ist;
  return nullptr;
}

int BindComplexInput(TFilterGraphState &AFg, TInputFilterState &AIfp) {
  TCustomFFmpeg &task = Task(AFg);
  void *logCtx = &AFg.class_;
  const char *desc = AFg.graph_desc.c_str();
  const AVMediaType type = AIfp.type_;
  TViewSpecifier vs;
  TInputStream *ist = nullptr;
  int ret;
  const char *label = AIfp.linklabel.c_str();

  // "dec:1" binds decoder 1; for video, the text after an optional ':' is a view specifier.
  if (!AIfp.linklabel.empty() && strncmp(label, "dec:", 4) == 0) {
    char *p = nullptr;
    // strtol with base 0 also reads hex and octal indices.
    long decIdx = strtol(label + 4, &p, 0);
    if (decIdx < 0 || size_t(decIdx) >= task.Fdecoders.size()) {
      ff::av_log(logCtx, AV_LOG_ERROR, "Invalid decoder index %d in filtergraph description %s\n", int(decIdx), desc);
      return AVERROR(EINVAL);
    }
    if (type == AVMEDIA_TYPE_VIDEO) {
      const char *spec = *p == ':' ? p + 1 : p;
      if ((ret = ParseViewSpecifier(spec, vs)) < 0)
        return ret;
    }
    ret = BindInputToDecoder(AIfp, *task.Fdecoders[size_t(decIdx)], &vs);
    if (ret < 0)
      ff::av_log(logCtx, AV_LOG_ERROR, "Error binding a decoder to filtergraph input %s\n", AIfp.name.c_str());
    return ret;
  }

  // A label names, in order of preference, an unbound output of another graph and then an input
  // stream.
  if (!AIfp.linklabel.empty()) {
    // an unbound output of another graph with this label
    for (size_t g = 0; g < task.Ffiltergraphs.size(); g++) {
      TFilterGraphState &src = State(*task.Ffiltergraphs[g]);
      if (&src == &AFg)
        continue;
      for (auto &ofp : src.ofilters) {
        if (ofp->bound || ofp->linklabel != AIfp.linklabel)
          continue;
        ff::av_log(logCtx, AV_LOG_VERBOSE, "Binding input with label '%s' to filtergraph output %d:%d\n", label, int(g),
                   ofp->index);
        ret = BindInputToGraphOutput(AIfp, src, *ofp);
        if (ret < 0)
          ff::av_log(logCtx, AV_LOG_ERROR, "Error binding filtergraph input %s\n", label);
        return ret;
      }
    }

    // an input stream: file index, then a stream specifier
    char *p = nullptr;
    // For example, "0:v:1" takes file 0 and the specifier "v:1".
    long fileIdx = strtol(label, &p, 0);
    if (fileIdx < 0 || size_t(fileIdx) >= task.Finput_files.size()) {
      ff::av_log(logCtx, AV_LOG_FATAL, "Invalid file index %d in filtergraph description %s.\n", int(fileIdx), desc);
      return AVERROR(EINVAL);
    }
    TInputFile &file = *task.Finput_files[size_t(fileIdx)];
    TStreamSpecifier ss;
    if ((ret = ParseStreamSpecifier(ss, *p == ':' ? p + 1 : p, true, logCtx)) < 0) {
      ff::av_log(logCtx, AV_LOG_ERROR, "Invalid stream specifier: %s\n", p);
      return ret;
    }
    if (type == AVMEDIA_TYPE_VIDEO) {
      const char *spec = ss.remainder ? ss.remainder->c_str() : "";
      if ((ret = ParseViewSpecifier(spec, vs)) < 0)
        return ret;
    }
    for (TInputStream *candidate : file.streams) {
      const AVMediaType st = candidate->st->codecpar->codec_type;
      // Subtitle streams also qualify for video pads; the first matching stream wins.
      if (st != type && !(st == AVMEDIA_TYPE_SUBTITLE && type == AVMEDIA_TYPE_VIDEO))
        continue;
      if (MatchStreamSpecifier(ss, file.ctx, candidate->st, logCtx)) {
        ist = candidate;
        break;
      }
    }
    if (!ist) {
      ff::av_log(logCtx, AV_LOG_FATAL, "Stream specifier '%s' in filtergraph description %s matches no streams.\n", p,
                 desc);
      return AVERROR(EINVAL);
    }
    ff::av_log(logCtx, AV_LOG_VERBOSE, "Binding input with label '%s' to input stream %d:%d\n", label,
               ist->file_->index, ist->index);
  } else {
    // An unlabeled pad takes the first unused stream of its type.
    ist = FindUnusedStream(task, type);
    if (!ist) {
      ff::av_log(logCtx, AV_LOG_FATAL, "Cannot find a matching stream for unlabeled input pad %s\n", AIfp.name.c_str());
      return AVERROR(EINVAL);
    }
    ff::av_log(logCtx, AV_LOG_VERBOSE, "Binding unlabeled input %d to input stream %d:%d\n", AIfp.index,
               ist->file_->index, ist->index);
  }

  ret = BindInputToStream(AIfp, *ist, &vs);
  if (ret < 0)
    ff::av_log(logCtx, AV_LOG_ERROR, "Error binding an input stream to complex filtergraph input %s.\n",
               AIfp.name.c_str());
  return ret;
}

// The layout for an output that asked for AWanted: kept unless it only gives a channel
// count, then the encoder's first layout with that count, else the default one.
int SetChannelLayout(TOutputFilterState &AOfp, const AVChannelLayout *AAllowed, const AVChannelLayout &AWanted) {
  AVChannelLayout &dst = AOfp.ch_layout.layout;
  ff::av_channel_layout_uninit(&dst);
  if (AWanted.order != AV_CHANNEL_ORDER_UNSPEC)
    return ff::av_channel_layout_copy(&dst, &AWanted);
  if (AAllowed)
    for (const AVChannelLayout *p = AAllowed; p->nb_channels; p++)
      if (p->nb_channels == AWanted.nb_channels)
        return ff::av_channel_layout_copy(&dst, p);
  // No layout in the list had that count, so the default layout for it is used.
  ff::av_channel_layout_default(&dst, AWanted.nb_channels);
  return 0;
}

} // namespace

// ---- Public routines ----

void TFilterGraphFree::operator()(TFilterGraph *AGraph) const {
  // Deleted through the state type, so the state's members are destroyed with it.
  std::unique_ptr<TFilterGraphState> owned(static_cast<TFilterGraphState *>(AGraph));
}

int FilterGraphCreate(TCustomFFmpeg &ATask, TOutputStream *ASimpleTarget, const std::string &ADesc, Scheduler *ASch) {
  auto owned = std::make_unique<TFilterGraphState>();
  TFilterGraphState &fg = *owned;
  fg.class_ = &GFilterGraphClass;
  fg.Owner = &ATask;
  fg.graph_desc = ADesc;
  fg.disable_conversions = !ATask.Fauto_conversion_filters;
  fg.sch = ASch;
  // The task or the output stream owns the graph from here on, even if creation fails further
  // down.
  if (ASimpleTarget) {
    fg.index = -1;
    ASimpleTarget->fg_simple.reset(owned.release());
  } else {
    fg.index = int32_t(ATask.Ffiltergraphs.size());
    ATask.Ffiltergraphs.emplace_back(owned.release());
  }
  // A simple graph is named "fc#-1" until SimpleFilterGraphInit renames it.
  fg.log_name = FormatText("fc#%d", fg.index);

  // this graph only tells the kinds of the inputs and outputs
  TAVFilterGraphPtr graph(ff::avfilter_graph_alloc());
  if (!graph)
    return AVERROR(ENOMEM);
  graph->nb_threads = 1;
  TInOutPtr inputs, outputs;
  int ret = ParseGraph(&fg.class_, graph.get(), ADesc, inputs, outputs, nullptr);
  if (ret < 0)
    return ret;

  for (unsigned i = 0; i < graph->nb_filters; i++) {
    const AVFilter *f = graph->filters[i]->filter;
    // A filter with no inputs that cannot take them dynamically, or apad, makes frames on its own.
    if ((!ff::avfilter_filter_pad_count(f, 0) && !(f->flags & AVFILTER_FLAG_DYNAMIC_INPUTS)) ||
        strcmp(f->name, "apad") == 0) {
      fg.have_sources = true;
      break;
    }
  }

  for (AVFilterInOut *cur = inputs.get(); cur; cur = cur->next) {
    auto ifp = std::make_unique<TInputFilterState>();
    ifp->graph = &fg;
    ifp->index = int(fg.ifilters.size());
    ifp->linklabel = cur->name ? cur->name : "";
    ifp->type_ = ff::avfilter_pad_get_type(cur->filter_ctx->input_pads, cur->pad_idx);
    ifp->name = DescribeFilterLink(*cur, true);
    fg.inputs.push_back(ifp.get());
    fg.ifilters.push_back(std::move(ifp));
    // The pad is already listed when the check fails; the graph's owner frees it.
    if (fg.ifilters.back()->type_ != AVMEDIA_TYPE_VIDEO && fg.ifilters.back()->type_ != AVMEDIA_TYPE_AUDIO) {
      ff::av_log(&fg.class_, AV_LOG_FATAL, "Only video and audio filters supported currently.\n");
      return AVERROR(ENOSYS);
    }
  }

  for (AVFilterInOut *cur = outputs.get(); cur; cur = cur->next) {
    auto ofp = std::make_unique<TOutputFilterState>();
    ofp->class_ = &GOutputFilterClass;
    ofp->graph = &fg;
    ofp->index = int(fg.ofilters.size());
    ofp->type_ = ff::avfilter_pad_get_type(cur->filter_ctx->output_pads, cur->pad_idx);
    ofp->linklabel = cur->name ? cur->name : "";
    ofp->name = DescribeFilterLink(*cur, false);
    // The first letter of the type and the index, for example "vo0" or "ao1".
    ofp->log_name = FormatText("%co%d", TypeName(ofp->type_)[0], ofp->index);
    if (ofp->type_ == AVMEDIA_TYPE_VIDEO) {
      ofp->fps.last_frame.reset(ff::av_frame_alloc());
      if (!ofp->fps.last_frame)
        return AVERROR(ENOMEM);
    }
    fg.outputs.push_back(ofp.get());
    fg.ofilters.push_back(std::move(ofp));
  }

  if (fg.ofilters.empty()) {
    ff::av_log(&fg.class_, AV_LOG_FATAL, "A filtergraph has zero outputs, this is not supported\n");
    return AVERROR(ENOSYS);
  }

  // The scheduler runs FilterThread with the base pointer that FilterThread casts back.
  ret = SchAddFilterGraph(ASch, unsigned(fg.ifilters.size()), unsigned(fg.ofilters.size()), FilterThread,
                          static_cast<TFilterGraph *>(&fg));
  if (ret < 0)
    return ret;
  fg.sch_idx = unsigned(ret);
  return 0;
}

int SimpleFilterGraphInit(TInputStream &AIst, TOutputStream &AOst, const std::string &ADesc, Scheduler *ASch,
                          unsigned AEncIdx, const TOutputFilterOptions &AOpts) {
  TCustomFFmpeg &task = *AOst.file_->task;
  int ret = FilterGraphCreate(task, &AOst, ADesc, ASch);
  if (ret < 0)
    return ret;
  TFilterGraphState &fg = State(*AOst.fg_simple);
  fg.is_simple = true;
  fg.log_name = FormatText("%cf%s", TypeName(AOst.type_)[0], AOpts.name.c_str());
  // A simple graph needs exactly one input and one output to connect a single stream to a single
  // encoder.
  if (fg.ifilters.size() != 1 || fg.ofilters.size() != 1) {
    ff::av_log(&fg.class_, AV_LOG_ERROR,
               "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. However, it had %d input(s) "
               "and %d output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.\n",
               ADesc.c_str(), int(fg.ifilters.size()), int(fg.ofilters.size()));
    return AVERROR(EINVAL);
  }
  if (fg.ofilters[0]->type_ != AOst.type_) {
    ff::av_log(&fg.class_, AV_LOG_ERROR, "Filtergraph has a %s output, cannot connect it to %s output stream\n",
               TypeName(fg.ofilters[0]->type_), TypeName(AOst.type_));
    return AVERROR(EINVAL);
  }
  if ((ret = BindInputToStream(*fg.ifilters[0], AIst, &AOpts.vs)) < 0)
    return ret;
  if ((ret = BindOutputToStream(*fg.ofilters[0], AOst, AEncIdx, AOpts)) < 0)
    return ret;
  if (!AOpts.nb_threads.empty())
    fg.nb_threads = AOpts.nb_threads;
  return 0;
}

int CheckGraphOutputs(TCustomFFmpeg &ATask) {
  // Every graph's inputs are bound before outputs are checked, because binding an input can bind
  // another graph's output.
  for (TFilterGraphPtr &g : ATask.Ffiltergraphs) {
    TFilterGraphState &fg = State(*g);
    for (auto &ifp : fg.ifilters) {
      if (ifp->bound)
        continue;
      int ret = BindComplexInput(fg, *ifp);
      if (ret < 0)
        return ret;
    }
  }
  for (TFilterGraphPtr &g : ATask.Ffiltergraphs) {
    TFilterGraphState &fg = State(*g);
    for (auto &ofp : fg.ofilters)
      if (!ofp->bound) {
        ff::av_log(&fg.class_, AV_LOG_FATAL, "Filter '%s' has output %d (%s) unconnected\n", ofp->name.c_str(),
                   ofp->index, ofp->linklabel.empty() ? "unlabeled" : ofp->linklabel.c_str());
        return AVERROR(EINVAL);
      }
  }
  return 0;
}

int BindOutputToStream(TOutputFilter &AOfp, TOutputStream &AOst, unsigned AEncIdx, const TOutputFilterOptions &AOpts) {
  TOutputFilterState &ofp = State(AOfp);
  TFilterGraphState &fg = State(*AOfp.graph);
  ENGINE_ASSERT(!ofp.bound);
  ENGINE_ASSERT(!AOpts.enc || AOpts.enc->type == ofp.type_);
  ofp.bound = 1;
  AOst.filter = &AOfp;
  ofp.flags = AOpts.flags;
  ofp.ts_offset = AOpts.ts_offset;
  ofp.enc_timebase = AOpts.output_tb;
  ofp.trim_start_us = AOpts.trim_start_us;
  ofp.trim_duration_us = AOpts.trim_duration_us;
  ofp.bound_name = AOpts.name;
  int ret;
  // The options are copied, so the caller's dictionaries stay the caller's.
  if ((ret = ff::av_dict_copy(ofp.sws_opts.addr(), AOpts.sws_opts, 0)) < 0 ||
      (ret = ff::av_dict_copy(ofp.swr_opts.addr(), AOpts.swr_opts, 0)) < 0)
    return ret;
  if ((ofp.flags & OUTPUT_AUDIO_24BIT) &&
      (ret = ff::av_dict_set(ofp.swr_opts.addr(), "output_sample_bits", "24", 0)) < 0)
    return ret;
  // a simple graph has one output: the graph's name says all
  ofp.log_name = fg.is_simple ? fg.log_name : ofp.log_name + "." + ofp.bound_name;

  if (ofp.type_ == AVMEDIA_TYPE_VIDEO) {
    ofp.width = AOpts.width;
    ofp.height = AOpts.height;
    // Each value either fixes one choice or, when left unset, passes the encoder's list on to the
    // sink.
    if (AOpts.format != AV_PIX_FMT_NONE)
      ofp.format = AOpts.format;
    else
      ofp.formats = AOpts.formats;
    if (AOpts.color_space != AVCOL_SPC_UNSPECIFIED)
      ofp.color_space = AOpts.color_space;
    else
      ofp.color_spaces = AOpts.color_spaces;
    if (AOpts.color_range != AVCOL_RANGE_UNSPECIFIED)
      ofp.color_range = AOpts.color_range;
    else
      ofp.color_ranges = AOpts.color_ranges;
    if (ofp.flags & OUTPUT_DISABLE_CONVERT)
      fg.disable_conversions = true;
    TFpsConversion &fps = ofp.fps;
    fps.vsync_method = AOpts.vsync_method;
    fps.framerate = AOst.frame_rate;
    fps.framerate_max = AOst.max_frame_rate;
    // A forced rate or the absence of an encoder leaves the rate unconstrained.
    fps.framerate_supported = AOst.force_fps || !AOpts.enc ? nullptr : AOpts.frame_rates;
    // MPEG-4 Part 2 allows no larger time base denominator
    if (AOpts.enc && AOpts.enc->id == AV_CODEC_ID_MPEG4)
      fps.framerate_clip = 65535;
    fps.dup_warning = 1000;
  } else if (ofp.type_ == AVMEDIA_TYPE_AUDIO) {
    if (AOpts.format != AV_SAMPLE_FMT_NONE)
      ofp.format = AOpts.format;
    else
      ofp.formats = AOpts.formats;
    if (AOpts.sample_rate)
      ofp.sample_rate = AOpts.sample_rate;
    else
      ofp.sample_rates = AOpts.sample_rates;
    // A wanted layout is resolved now; otherwise the list is handed on to aformat.
    if (AOpts.ch_layout.nb_channels) {
      if ((ret = SetChannelLayout(ofp, AOpts.ch_layouts, AOpts.ch_layout)) < 0)
        return ret;
    } else {
      ofp.ch_layouts = AOpts.ch_layouts;
    }
  }
  // The output feeds encoder AEncIdx through the scheduler.
  return SchConnect(fg.sch, SchNode{SCH_NODE_FILTER_OUT, fg.sch_idx, unsigned(ofp.index)},
                    SchNode{SCH_NODE_ENC, AEncIdx, 0});
}

void FilterGraphSendCommand(TFilterGraph &AGraph, double ATime, const std::string &ATarget, const std::string &ACommand,
                            const std::string &AArg, bool AAllFilters) {
  TFilterGraphState &fg = State(AGraph);
  // A command that cannot be queued is dropped silently, and the caller gets no error.
  try {
    TLock g(fg.command_lock);
    fg.commands.push_back(TFilterCommand{ATarget, ACommand, AArg, ATime, AAllFilters});
  } catch (const std::bad_alloc &) {
    return;
  }
  // Wakes a thread that waits for input. The caller never waits: when the graph's queue
  // is full the thread has work anyway and takes the command on its next round.
  TAVFramePtr wake(ff::av_frame_alloc());
  if (!wake)
    return;
  // The mark lets FilterThreadLoop recognise the wake frame and discard it.
  wake->opaque = reinterpret_cast<void *>(FRAME_MARK_SEND_COMMAND);
  SchFilterCommand(fg.sch, fg.sch_idx, wake.get());
}
