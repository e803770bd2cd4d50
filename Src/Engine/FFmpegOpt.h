// The engine's option vocabulary: the per-task option table, the per-file options
// context, the values of the global options, the top-level parse of a task's command
// line, the per-stream lookups of option values, and the option handlers with the
// helpers that file opening shares (codec lookup by name, the overwrite check, view
// specifiers, frame-rate modes).
// Threads: everything here runs on the thread that parses the task's command line; a
// task's table and option values belong to that task and are never shared. An options
// context owns every value written into it and lives for one parse step. The overwrite
// question is process-wide (a program has one user to ask): set it while no task is
// being parsed; it is called on the parsing thread with no lock held.
#pragma once

#include "CmdUtils.h"
#include "FFmpegHeader.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Video sync methods (chosen at output setup, applied by the frame-rate conversion).
enum TVideoSyncMethod : int32_t {
  VSYNC_AUTO = -1,
  VSYNC_PASSTHROUGH = 0,
  VSYNC_CFR = 1,
  VSYNC_VFR = 2,
  VSYNC_VSCFR = 3,
  VSYNC_DROP = 4,
};

// Flags of -abort_on.
enum : int32_t {
  ABORT_ON_FLAG_EMPTY_OUTPUT = 1,
  ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM = 2,
};

// One -map entry: an input stream, or (linklabel set) a complex filter graph output.
struct TStreamMap {
  int32_t disabled = 0;
  int32_t file_index = 0;
  int32_t stream_index = 0;
  TOptString linklabel;
  TViewSpecifier vs;
};

class TEngineOptions;

// The options collected for one group (the global group, an input, an output or a
// loopback decoder). Field defaults are those of a freshly created context.
struct TOptionsContext {
  // The head every options context starts with (log class "VarnelObject", the task as
  // owner, the pass-through options collected while parsing, the help routine).
  TDefaultOptions def;
  TEngineOptions *task;
  // The group being applied; file opening reads its pass-through dictionaries.
  TOptionGroup *g = nullptr;

  // Input and output files.
  TOptString format;                           // -f
  TSpecifierOptList codec_names;               // -c, -codec, -acodec, -vcodec, -scodec, -dcodec
  TSpecifierOptList presets;                   // -pre, -apre, -vpre, -spre, -fpre
  TSpecifierOptList metadata_map;              // -map_metadata
  int32_t chapters_input_file = INT_MAX;       // -map_chapters; INT_MAX = automatic
  int64_t recording_time = INT64_MAX;          // -t
  int64_t stop_time = INT64_MAX;               // -to
  int64_t limit_filesize = INT64_MAX;          // -fs
  int64_t start_time = AV_NOPTS_VALUE;         // -ss
  int64_t start_time_eof = AV_NOPTS_VALUE;     // -sseof
  int32_t seek_timestamp = 0;                  // -seek_timestamp
  int32_t accurate_seek = 1;                   // -accurate_seek
  int32_t input_sync_ref = -1;                 // -isync
  int64_t input_ts_offset = 0;                 // -itsoffset
  TSpecifierOptList ts_scale;                  // -itsscale
  TSpecifierOptList metadata;                  // -metadata
  TSpecifierOptList program;                   // -program
  TSpecifierOptList stream_groups;             // -stream_group
  int32_t rate_emu = 0;                        // -re
  float readrate = 0;                          // -readrate
  double readrate_initial_burst = 0;           // -readrate_initial_burst
  int32_t shortest = 0;                        // -shortest
  float shortest_buf_duration = 10.0f;         // -shortest_buf_duration
  int32_t bitexact = 0;                        // -bitexact
  TSpecifierOptList copy_initial_nonkeyframes; // -copyinkf
  TSpecifierOptList copy_prior_start;          // -copypriorss
  TSpecifierOptList max_frames;                // -frames, -aframes, -vframes, -dframes
  TSpecifierOptList codec_tags;                // -tag, -atag, -vtag, -stag
  TSpecifierOptList qscale;                    // -q, -qscale
  TSpecifierOptList filters;                   // -filter, -af, -vf
  TSpecifierOptList filter_scripts;            // -filter_script
  TSpecifierOptList reinit_filters;            // -reinit_filter
  TSpecifierOptList dump_attachment;           // -dump_attachment
  int32_t loop = 0;                            // -stream_loop
  TSpecifierOptList discard;                   // -discard
  TSpecifierOptList disposition;               // -disposition
  int32_t thread_queue_size = 0;               // -thread_queue_size; 0 = automatic
  int32_t find_stream_info = 1;                // -find_stream_info
  TSpecifierOptList bits_per_raw_sample;       // -bits_per_raw_sample
  TSpecifierOptList enc_stats_pre;             // -stats_enc_pre
  TSpecifierOptList enc_stats_post;            // -stats_enc_post
  TSpecifierOptList mux_stats;                 // -stats_mux_pre
  TSpecifierOptList enc_stats_pre_fmt;         // -stats_enc_pre_fmt
  TSpecifierOptList enc_stats_post_fmt;        // -stats_enc_post_fmt
  TSpecifierOptList mux_stats_fmt;             // -stats_mux_pre_fmt

  // Video.
  TSpecifierOptList frame_rates;                // -r
  TSpecifierOptList max_frame_rates;            // -fpsmax
  TSpecifierOptList frame_sizes;                // -s
  TSpecifierOptList frame_aspect_ratios;        // -aspect
  TSpecifierOptList frame_pix_fmts;             // -pix_fmt
  TSpecifierOptList display_rotations;          // -display_rotation
  TSpecifierOptList display_hflips;             // -display_hflip
  TSpecifierOptList display_vflips;             // -display_vflip
  int32_t video_disable = 0;                    // -vn
  TSpecifierOptList rc_overrides;               // -rc_override
  TSpecifierOptList passes;                     // -pass
  TSpecifierOptList passlogfiles;               // -passlogfile
  TSpecifierOptList intra_matrices;             // -intra_matrix
  TSpecifierOptList inter_matrices;             // -inter_matrix
  TSpecifierOptList chroma_intra_matrices;      // -chroma_intra_matrix
  TSpecifierOptList fps_mode;                   // -fps_mode
  TSpecifierOptList force_fps;                  // -force_fps
  TSpecifierOptList forced_key_frames;          // -force_key_frames
  TSpecifierOptList hwaccels;                   // -hwaccel
  TSpecifierOptList hwaccel_devices;            // -hwaccel_device
  TSpecifierOptList hwaccel_output_formats;     // -hwaccel_output_format
  TSpecifierOptList autorotate;                 // -autorotate
  TSpecifierOptList autoscale;                  // -autoscale
  TSpecifierOptList apply_cropping;             // -apply_cropping
  TSpecifierOptList fix_sub_duration_heartbeat; // -fix_sub_duration_heartbeat
  TSpecifierOptList top_field_first;            // -top

  // Audio.
  TSpecifierOptList audio_sample_rate; // -ar
  TSpecifierOptList audio_channels;    // -ac
  int32_t audio_disable = 0;           // -an
  TSpecifierOptList apad;              // -apad
  TSpecifierOptList sample_fmts;       // -sample_fmt
  TSpecifierOptList audio_ch_layouts;  // -channel_layout, -ch_layout
  TSpecifierOptList guess_layout_max;  // -guess_layout_max

  // Subtitles and data.
  int32_t subtitle_disable = 0;       // -sn
  TSpecifierOptList fix_sub_duration; // -fix_sub_duration
  TSpecifierOptList canvas_sizes;     // -canvas_size
  int32_t data_disable = 0;           // -dn

  // Muxing.
  float mux_max_delay = 0.7f;                    // -muxdelay
  float mux_preload = 0;                         // -muxpreload
  TSpecifierOptList time_bases;                  // -time_base
  TSpecifierOptList enc_time_bases;              // -enc_time_base
  TSpecifierOptList bitstream_filters;           // -bsf
  TSpecifierOptList max_muxing_queue_size;       // -max_muxing_queue_size
  TSpecifierOptList muxing_queue_data_threshold; // -muxing_queue_data_threshold

  std::vector<TStreamMap> stream_maps;  // -map
  std::vector<std::string> attachments; // -attach
  TAVDict streamid;                     // -streamid: output stream index -> stream id

  explicit TOptionsContext(TEngineOptions &ATask);
  TOptionsContext(const TOptionsContext &) = delete;
  TOptionsContext &operator=(const TOptionsContext &) = delete;
};

// The option state of a task: its option table, the values of the global options, and
// the stage operations that the top-level parse and the handlers call. The task object
// derives from it and implements the stages (input and output opening, loopback
// decoders, filter graphs, hardware devices); a test can implement them to inspect each
// options context at the point where the file would be opened.
class TEngineOptions : public TBaseFFmpeg {
public:
  TEngineOptions();
  ~TEngineOptions() override;

  // This task's table, ended by an entry without a name. Global entries point into
  // this object.
  const TOptionDef *OptionDef() const { return FOptionDef.data(); }

  // Values of the global options, with their defaults at task creation.
  int32_t Ffile_overwrite = 0;             // -y
  int32_t Fno_file_overwrite = 0;          // -n
  int32_t Fignore_unknown_streams = 0;     // -ignore_unknown
  int32_t Fcopy_unknown_streams = 0;       // -copy_unknown
  int32_t Frecast_media = 0;               // -recast_media
  float Fdts_delta_threshold = 10.0f;      // -dts_delta_threshold, seconds
  float Fdts_error_threshold = 108000.0f;  // -dts_error_threshold, seconds
  int32_t Fvideo_sync_method = VSYNC_AUTO; // -vsync
  float Fframe_drop_threshold = 0;         // -frame_drop_threshold
  int32_t Fdo_hex_dump = 0;                // -hex
  int32_t Fdo_pkt_dump = 0;                // -dump
  int32_t Fcopy_ts = 0;                    // -copyts
  int32_t Fstart_at_zero = 0;              // -start_at_zero
  int32_t Fcopy_tb = -1;                   // -copytb
  int32_t Fdebug_ts = 0;                   // -debug_ts
  int32_t Fexit_on_error = 0;              // -xerror
  int32_t Fabort_on_flags = 0;             // -abort_on
  int32_t Fprint_stats = -1;               // -stats; -1 = not set
  float Fmax_error_rate = 2.0f / 3;        // -max_error_rate
  TOptString Ffilter_nbthreads;            // -filter_threads
  int32_t Ffilter_complex_nbthreads = 0;   // -filter_complex_threads
  int32_t Fvstats_version = 2;             // -vstats_version
  int32_t Fauto_conversion_filters = 1;    // -auto_conversion_filters
  int64_t Fstats_period = 500000;          // -stats_period, microseconds
  // The progress period as a running task reads it; the encoder component may change it
  // from its own thread while the task runs (SetStatsPeriod).
  int64_t StatsPeriod() { return std::atomic_ref(Fstats_period).load(); }
  void SetStatsPeriod(int64_t AValue) { std::atomic_ref(Fstats_period).store(AValue); }
  TOptString Fvstats_filename;             // -vstats, -vstats_file
  TAVIOPtr Fprogress_avio;                 // -progress

  // Stages of the top-level parse, in the order they are called. Each returns 0 or a
  // negative error; the options context is released right after the call.
  virtual int OpenInputFile(TOptionsContext &o, const char *AFilename) = 0;
  virtual int OpenOutputFile(TOptionsContext &o, const char *AFilename) = 0;
  virtual int CreateLoopbackDecoder(TOptionsContext &o, const char *AArg) = 0;
  virtual int BindFilterGraphs() = 0;
  virtual void CorrectInputStartTimes() = 0;
  virtual int ApplySyncOffsets() = 0;

  // The inputs opened so far (read by -map, -target and the overwrite check).
  virtual int InputFileCount() const = 0;
  virtual AVFormatContext *InputFileContext(int AFile) const = 0;
  // The user disabled the stream (-vn, -an, -sn, -dn or -discard all).
  virtual bool InputStreamUserDisabled(int AFile, int AStream) const = 0;

  // Handler targets: a complex filter graph from its description (-filter_complex,
  // -lavfi), hardware devices, the SDP file name, the video hook's pixel depth (raises
  // an exception for a depth the converter refuses).
  virtual int CreateFilterGraph(const std::string &AGraphDesc) = 0;
  virtual int InitHWDevice(const char *AArg) = 0;
  virtual int InitQSVDevice(const char *AArg) = 0;
  virtual int SetFilterHWDevice(const char *AArg) = 0;
  virtual int SetSdpFile(const char *AFilename) = 0;
  virtual void SetVideoHookBitsPixel(int AValue) = 0;

private:
  std::vector<TOptionDef> FOptionDef;
};

// Parses a task's command line: splits it into groups, applies the global options, and
// opens every input, output and loopback decoder through the task's stages, then binds
// the filter graphs and settles the input timings. 0, AVERROR_EXIT (help or a listing
// was shown) or a negative error ("Error %s: %s" logged at fatal level). The task's table
// is checked first (CheckOptions): a table that breaks the flag rules is an assertion.
int ParseEngineCommandLine(TEngineOptions &ATask, int AArgc, char **AArgv);

// The engine's help routine kept in every options context.
void EngineShowHelp(void *AOptCtx, const char *AOpt, const char *AArg);

// The text value whose specifier is exactly AMediaType ('v', 'a', 's', 'd'), or null.
const char *OptMatchPerType(const TSpecifierOptList &AList, char AMediaType);

// The value of the last entry of AList that matches stream ASt of AS; AOut is left as it
// is when none matches. Several matches log the "Multiple ... options" warning to ALogCtx.
void MatchPerStream(void *ALogCtx, const TSpecifierOptList &AList, AVFormatContext *AS, AVStream *ASt,
                    const char *&AOut);
void MatchPerStream(void *ALogCtx, const TSpecifierOptList &AList, AVFormatContext *AS, AVStream *ASt, int32_t &AOut);
void MatchPerStream(void *ALogCtx, const TSpecifierOptList &AList, AVFormatContext *AS, AVStream *ASt, int64_t &AOut);
void MatchPerStream(void *ALogCtx, const TSpecifierOptList &AList, AVFormatContext *AS, AVStream *ASt, double &AOut);

// The encoder (AEncoder) or decoder named AName, or of the codec descriptor so named,
// which must be of AType unless the task allows recasting. 0, AVERROR(EINVAL),
// AVERROR_ENCODER_NOT_FOUND or AVERROR_DECODER_NOT_FOUND.
int FindCodecByName(const TEngineOptions &ATask, void *ALogCtx, const char *AName, AVMediaType AType, bool AEncoder,
                    const AVCodec *&ACodec);

// Asks the user whether the existing file AFile may be overwritten; true: overwrite.
using TOverwriteQuestion = std::function<bool(const std::string &AFile)>;
// Sets the question asked when neither -y nor -n decides (none: nobody can be asked). A
// console program on a terminal sets it before it adds tasks.
void SetOverwriteQuestion(TOverwriteQuestion AQuestion);

// The overwrite rule for AUrl, a file of the "file" protocol that is to be written (other
// protocols always may be): when it exists, -y (AYes) overwrites, -n (ANo) refuses;
// with neither, the question decides, and without a question AOverwriteUnasked does.
// 0, AVERROR(EEXIST) for a refusal, AVERROR(EINVAL) for both -y and -n (logged).
int CheckOverwrite(bool AYes, bool ANo, const char *AUrl, bool AOverwriteUnasked);

// Checks that output AUrl may be written: the overwrite rule (an output file nobody was
// asked about is overwritten unless AOverwriteUnasked is false), an input that is the
// same file (same name, or the same device and inode: "./a", links). 0 or a negative error.
int CheckOutputOverwrite(const TEngineOptions &ATask, const char *AUrl, bool AOverwriteUnasked = true);

// The local path of a URL of the "file" protocol ("file:" prefix removed), or null for
// any other protocol.
const char *FileUrlPath(const char *AUrl);

// Reads a view specifier (vidx:n, view:n, view:all, vpos:left|right) at APos, which is
// advanced past it. An empty text gives VIEW_SPECIFIER_TYPE_NONE. 0 or AVERROR(EINVAL).
int ParseViewSpecifier(const char *&APos, TViewSpecifier &AVs);

// Reads a frame-rate mode word into AValue. In the global form (-vsync) an unknown word
// keeps AValue, and a still automatic value reads the word as a number. AFileIndex and
// AStreamIndex name the stream in the message. 0 or a negative error.
int ParseFrameRateMode(TEngineOptions &ATask, const char *AArg, int32_t &AValue, int AFileIndex, int AStreamIndex,
                       bool AGlobal);
