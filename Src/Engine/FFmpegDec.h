// Decoding: one decoder per decoded input stream (created when a consumer first asks
// the stream for frames) and the loopback decoders of -dec, which decode what one of
// the task's own encoders produces. Each decoder runs on a scheduler thread of its own:
// it takes packets from its demuxer (or encoder), decodes them, repairs timestamps,
// and sends the frames to the filter graphs and encoders bound to it, ending with a
// frame that carries the time at which its stream ends.
//
// Threads: creation, opening (loopback decoders open on their first packet, on their
// own thread) and binding run on the task's parsing thread; afterwards the decoder
// thread alone touches the decoder's state. The counters in TDecoder are atomics read
// by the progress report and the input statistics. The codec's get-format and
// get-buffer callbacks run on the codec's threads and touch only the view map.
// Ownership: a stream decoder is owned by its input stream, a loopback decoder by the
// task (Fdecoders); a decoder owns its codec context, frames and packets.
//
// What leaves a decoder on its outputs:
// - video and audio frames with their timestamps repaired, in their own time base
//   (audio: 1/sample rate, duration = sample count), the opaque word cleared;
// - decoded subtitles as frames whose first buffer holds an AVSubtitle (a deep copy that
//   the buffer frees; FrameSubtitle reads it), pts = the subtitle's pts in µs, time base
//   AV_TIME_BASE_Q, width and height those of the decoder;
// - subtitle heartbeats: frames without data marked FRAME_MARK_SUB_HEARTBEAT (pts and
//   time base only);
// - at the end, on every output, a frame without data marked FRAME_MARK_EOF whose pts
//   (in its time base) is where the stream ends, AV_NOPTS_VALUE when no frame came.
#pragma once

#include "FFmpegHeader.h"
#include "FFmpegSched.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct TOptionsContext;
struct TInputFilterOptions;

// Decoder flags (TDecoderOptions::flags).
enum : int32_t {
  DEC_FIX_SUB_DURATION = 0x01, // -fix_sub_duration
  DEC_TS_UNRELIABLE = 0x02,    // the input format has no reliable timestamps
  DEC_FRAMERATE_FORCED = 0x04, // -r on the input
  DEC_TOP_FIELD_FIRST = 0x08,  // -top: the field order of every frame is TDecoderOptions::top_field_first
  DEC_SEND_END_TS = 0x10,      // the scheduler wants the end timestamp (synchronised inputs)
  DEC_BITEXACT = 0x20,
};

// What the opener hands to a decoder.
struct TDecoderOptions {
  int32_t flags = 0;
  std::string name;                    // "%d:%d" (file:stream) for stream decoders
  void *log_parent = nullptr;          // object named as parent in log lines
  const AVCodec *codec = nullptr;
  const AVCodecParameters *par = nullptr;
  AVRational time_base{0, 1};          // packet time base
  AVRational framerate{0, 1};
  int32_t top_field_first = 0;         // with DEC_TOP_FIELD_FIRST: 1 top field first, 0 bottom
  THWAccelID hwaccel_id = HWACCEL_NONE;
  AVHWDeviceType hwaccel_device_type = AV_HWDEVICE_TYPE_NONE;
  std::string hwaccel_device;          // empty: none
  AVPixelFormat hwaccel_output_format = AV_PIX_FMT_NONE;
};

// The part of a decoder that other stages read. Starts with its log class ("Decoder",
// item name "dec:<codec>").
struct TDecoder {
  const AVClass *class_ = nullptr;
  AVMediaType type_ = AVMEDIA_TYPE_UNKNOWN;
  std::vector<uint8_t> subtitle_header;    // the codec's after opening (subtitle encoders copy it)
  std::atomic<uint64_t> frames_decoded{0};
  std::atomic<uint64_t> samples_decoded{0};
  std::atomic<uint64_t> decode_errors{0};
};

// Creates and opens a stream decoder into ADec and registers its scheduler node.
// ADecOpts: the stream's decoder options (used keys removed, the rest is an error).
// AParamOut, when given, receives the decoded format (audio: sample format, rate,
// layout; video: pixel format, size, aspect ratio, colour space and range; always the
// packet time base). Returns the scheduler index of the decoder or a negative error.
int DecoderInit(TCustomFFmpeg &ATask, Scheduler *ASch, AVDictionary **ADecOpts, const TDecoderOptions &AOpts,
                TDecoderPtr &ADec, AVFrame *AParamOut);
// -dec FILE:STREAM: appends a loopback decoder to ATask.Fdecoders fed by that output
// stream's encoder. 0 or a negative error.
int DecoderCreateLoopback(TCustomFFmpeg &ATask, TOptionsContext &o, const char *AArg);
// A filter-graph input fed by ADec (a loopback decoder): names the input "dec<index>"
// in AOpts and returns the decoder output for the view in ASource.
int DecoderFilterAdd(TDecoder &ADec, TInputFilterOptions &AOpts, const TViewSpecifier *AVs, SchNode &ASource);
// The decoder output that carries view AVs (none: the base view). 0 or a negative error.
int DecoderRequestView(TDecoder &ADec, const TViewSpecifier *AVs, SchNode &ASource);
// Position of a loopback decoder in the task's list (-1 for stream decoders).
int DecoderIndex(const TDecoder &ADec);

// Puts a deep copy of ASub into AFrame (which must be empty) as described above.
// 0 or AVERROR(ENOMEM).
int SubtitleWrapFrame(AVFrame *AFrame, const AVSubtitle &ASub);
// The subtitle a decoded-subtitle frame carries; none for frames without data.
inline AVSubtitle *FrameSubtitle(const AVFrame *AFrame) {
  return AFrame->buf[0] ? reinterpret_cast<AVSubtitle *>(AFrame->buf[0]->data) : nullptr;
}
