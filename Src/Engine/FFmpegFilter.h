// Filter graphs: building the graph records from -vf/-af/-filter (simple graphs, one per
// encoded output stream) and -filter_complex (complex graphs of the task), binding their
// inputs to decoded input streams, loopback decoders and other graphs' outputs and their
// outputs to encoders, (re)building the library graph from them (buffer sources with
// the exact input parameters, the user's description, and per-output chains that
// convert to what the encoder accepts), and the filtering thread of each graph: it
// feeds the graph, rebuilds it when an input's parameters change, converts video to the
// output frame rate (duplicating and dropping frames), draws subtitles onto a canvas
// for video inputs fed by subtitles, carries filter commands, and sends the results to
// the encoders.
//
// Threads: creation and binding run on the task's parsing thread; while the task runs,
// each graph's filtering thread alone touches its library graph and conversion state.
// The duplicate and drop counters are atomics read by the progress report. Filter
// commands wait in the graph's record under its command lock; a command frame through
// the scheduler's command channel wakes the thread, which takes them every round.
// Ownership: a simple graph is owned by its output stream (fg_simple), a complex graph
// by the task (Ffiltergraphs); a graph owns its inputs and outputs; the links to input
// streams, decoders and output streams are not owners.
#pragma once

#include "FFmpegHeader.h"
#include "FFmpegSched.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Input flags (TInputFilterOptions::flags).
enum : int32_t {
  INPUT_AUTOROTATE = 0x01,
  INPUT_REINIT = 0x02,
  INPUT_CFR = 0x04,
  INPUT_CROP = 0x08,
};
// Output flags (TOutputFilterOptions::flags).
enum : int32_t {
  OUTPUT_DISABLE_CONVERT = 0x01,
  OUTPUT_AUDIO_24BIT = 0x02,
  OUTPUT_AUTOSCALE = 0x04,
};

// Filled by whoever feeds a graph input (the input stream, a loopback decoder).
struct TInputFilterOptions {
  int64_t trim_start_us = AV_NOPTS_VALUE;
  int64_t trim_end_us = INT64_MAX;
  std::string name;
  AVRational framerate{0, 1};
  unsigned crop_top = 0, crop_bottom = 0, crop_left = 0, crop_right = 0;
  int32_t sub2video_width = 0, sub2video_height = 0;
  int32_t flags = 0;
  // Parameters used when the input ends before any frame arrived (the decoder's
  // parameters-out frame, or those a feeding graph output sends when it has no frame);
  // owned.
  TAVFramePtr fallback;
};

// Given by output setup for the graph output that feeds an encoder. The lists point
// into the encoder's own tables (or are none) and end as the library's lists end.
struct TOutputFilterOptions {
  std::string name;                          // the output stream's, "%d:%d"
  const AVCodec *enc = nullptr;
  int32_t format = -1;                       // pixel or sample format; -1 any
  int32_t width = 0, height = 0;
  int32_t color_space = AVCOL_SPC_UNSPECIFIED;
  int32_t color_range = AVCOL_RANGE_UNSPECIFIED;
  int32_t vsync_method = -1;                 // TVideoSyncMethod, resolved
  int32_t sample_rate = 0;
  AVChannelLayout ch_layout{};               // not owned by the options (copied on binding)
  const int *formats = nullptr;
  const AVRational *frame_rates = nullptr;
  const int *sample_rates = nullptr;
  const AVChannelLayout *ch_layouts = nullptr;
  const int *color_spaces = nullptr;
  const int *color_ranges = nullptr;
  const AVDictionary *sws_opts = nullptr;    // copied on binding
  const AVDictionary *swr_opts = nullptr;
  std::string nb_threads;                    // -filter_threads of the stream, or empty
  int64_t ts_offset = 0;                     // µs
  AVRational output_tb{0, 0};                // requested; {-1,0} "demux", {-2,0} "filter"
  int64_t trim_start_us = AV_NOPTS_VALUE;
  int64_t trim_duration_us = INT64_MAX;
  int32_t flags = 0;
  TViewSpecifier vs;                         // view of the mapped stream
};

// A graph (log name "fc#<index>", or "<type letter>f<stream>" for simple graphs).
struct TFilterGraph {
  const AVClass *class_ = nullptr;
  int32_t index = -1;                        // in Ffiltergraphs; -1 for simple graphs
  std::vector<TInputFilter *> inputs;        // owned by the graph's state
  std::vector<TOutputFilter *> outputs;
  TCustomFFmpeg *Owner = nullptr;
};

struct TInputFilter {
  TFilterGraph *graph = nullptr;
  std::string name;                          // display name
};

struct TOutputFilter {
  const AVClass *class_ = nullptr;
  TFilterGraph *graph = nullptr;
  std::string name;
  int32_t bound = 0;
  std::string linklabel;                     // from the description, or empty
  std::string apad;                          // -apad arguments, or empty
  AVMediaType type_ = AVMEDIA_TYPE_UNKNOWN;
  // Written by the filtering thread, read by the progress report.
  std::atomic<uint64_t> nb_frames_dup{0};
  std::atomic<uint64_t> nb_frames_drop{0};
};

// A complex graph from ADesc appended to ATask.Ffiltergraphs (ASimpleTarget none), or a
// simple graph stored in ASimpleTarget->fg_simple. 0 or a negative error.
int FilterGraphCreate(TCustomFFmpeg &ATask, TOutputStream *ASimpleTarget, const std::string &ADesc, Scheduler *ASch);
// The simple graph of AOst, fed by AIst, feeding encoder node AEncIdx.
int SimpleFilterGraphInit(TInputStream &AIst, TOutputStream &AOst, const std::string &ADesc, Scheduler *ASch,
                          unsigned AEncIdx, const TOutputFilterOptions &AOpts);
// Binds every unbound input of every complex graph, then fails on the first output
// that is still unbound (after all outputs were opened).
int CheckGraphOutputs(TCustomFFmpeg &ATask);
// Binds AOfp (a complex graph's output, or a simple graph's) to AOst and encoder node
// AEncIdx.
int BindOutputToStream(TOutputFilter &AOfp, TOutputStream &AOst, unsigned AEncIdx, const TOutputFilterOptions &AOpts);
// Hands a filter command to the graph's thread (any thread; never waits). ATime < 0:
// now, else the time in seconds at which the graph applies it. Commands that come before
// the graph is configured wait for it. Allocation failures drop the command.
void FilterGraphSendCommand(TFilterGraph &AGraph, double ATime, const std::string &ATarget, const std::string &ACommand,
                            const std::string &AArg, bool AAllFilters);
