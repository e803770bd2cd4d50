// Media clips for the tests and benchmarks, made at run time by the loaded libraries: a
// clip of any container the libraries can write, with video (a moving pattern and the
// frame's own number drawn into every picture), audio (a tone per channel), text
// subtitles, a data stream and attachments, container and stream tags, chapters and
// dispositions; and a summary of a media file read back (streams, packets, timestamps,
// tags, chapters) so that a test can compare a task's input and output.
// Threads: every call is independent and may run on any thread once the engine's
// libraries are loaded; nothing is shared between calls. Ownership: results are plain
// values; every library object lives inside one call.
#pragma once

#include "AVUtilStubs.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

using TTagMap = std::map<std::string, std::string>;

// Tags and flags of one stream of a clip.
struct TClipStreamTags {
  std::string language;  // "language" tag; none when empty
  int disposition = 0;   // AV_DISPOSITION_* bits
  TTagMap metadata;      // further stream tags
};

struct TClipVideo {
  std::string codec;             // encoder name; empty: the container's default video encoder
  int width = 320, height = 240;
  AVRational frame_rate{25, 1};
  int gop = 12;                  // key-frame interval in frames
  int max_b_frames = -1;         // -1: the encoder's default
  std::string pix_fmt;           // empty: the first format of the encoder that can be drawn
  // Above 1: frames whose number n has n % skip_every == skip_every / 2 are left out, so
  // the stream has gaps in its timing (variable frame rate); the others keep their times.
  int skip_every = 0;
  int64_t bit_rate = 0;          // 0: the encoder's default
  TTagMap options;               // encoder options (libx264 gets preset=ultrafast unless set)
  TClipStreamTags tags;
};

struct TClipAudio {
  std::string codec;             // encoder name; empty: the container's default audio encoder
  int sample_rate = 44100;
  int channels = 2;
  int64_t bit_rate = 0;          // 0: the encoder's default
  TTagMap options;
  TClipStreamTags tags;
};

// One cue per second ("Cue <n>", shown for 0.9 s), encoded by a text subtitle encoder.
struct TClipSubtitle {
  std::string codec;             // "subrip", "ass", "mov_text", "webvtt", "text"; empty: the container's default
  TClipStreamTags tags;
};

// One small KLV packet every 200 ms.
struct TClipData {
  std::string codec = "klv"; // codec descriptor name
  TClipStreamTags tags;
};

// An attachment stream (matroska): its bytes travel as the stream's extradata.
struct TClipAttachment {
  std::string filename = "notes.txt";
  std::string mimetype = "text/plain";
  std::string data = "attachment of a test clip";
};

struct TClipChapter {
  int64_t start_ms = 0, end_ms = 0;
  std::string title;
};

// Everything one clip holds. Streams are written in this order: video, audio, subtitle,
// data, attachment.
struct TClipSpec {
  std::string format;            // muxer name or file extension ("mkv"); empty: from the file name
  double duration = 2.0;         // seconds of media in one pass
  // The encoded clip is written this many times back to back, timestamps continuing
  // (a large file at the cost of encoding one pass); frame numbers restart each pass.
  int repeat = 1;
  std::vector<TClipVideo> video;
  std::vector<TClipAudio> audio;
  std::vector<TClipSubtitle> subtitles;
  std::vector<TClipData> data;
  std::vector<TClipAttachment> attachments;
  TTagMap metadata;              // container tags
  std::vector<TClipChapter> chapters;
  TTagMap format_options;        // muxer options ("movflags", ...)
};

// A spec with one video and one audio stream: the given encoders (empty: the container's
// default ones) and, when AWidth and AHeight are given, that picture size.
TClipSpec AVClipSpec(double ADuration = 2.0, const std::string &AVideoCodec = "", const std::string &AAudioCodec = "",
                     int AWidth = 0, int AHeight = 0);

// Writes the clip to APath. 0, or a negative library error code with a message in
// AErrMsg (when given); a failed clip leaves no file behind.
int MakeMediaClip(const std::string &APath, const TClipSpec &ASpec, std::string *AErrMsg = nullptr);

// The frame number drawn into a picture by MakeMediaClip: two bands at the top, the
// number's 16 bits and their complement. Works on any scale of the picture, after lossy
// coding, on 8-bit planar YUV or gray pictures (the luma plane is read) and on packed
// 8-bit RGB pictures. -1 when the picture carries no readable number.
int ClipFrameNumber(const uint8_t *APlane, int ALinesize, int AWidth, int AHeight, int APixelStride = 1);
int ClipFrameNumber(const AVFrame *AFrame);

// ---- Reading a file back ----

struct TPacketSummary {
  int64_t pts, dts, duration;
  int size;
  bool key;
};

// One decoded picture (ReadMediaSummary with decoding).
struct TFrameSummary {
  int64_t pts;                   // best-effort timestamp, stream time base
  int width, height;
  int number;                    // ClipFrameNumber, -1 when none is drawn
  bool key;
  // The picture's luma scaled down to ThumbWidth x ThumbHeight (area averages), rows
  // top to bottom: enough to tell whether something was drawn into a part of it.
  std::vector<uint8_t> thumb;
  static constexpr int ThumbWidth = 16, ThumbHeight = 12;
};

struct TStreamSummary {
  int index = 0;
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  std::string codec;             // codec name ("none" for none)
  AVRational time_base{0, 1};
  int width = 0, height = 0;
  AVRational avg_frame_rate{0, 1};
  int sample_rate = 0, channels = 0;
  int extradata_size = 0;
  int disposition = 0;
  std::string language;
  TTagMap metadata;              // every tag, "language" included
  // Packets in read order; the counts and timestamps below are taken from them.
  std::vector<TPacketSummary> packets;
  int64_t key_packets = 0;
  int64_t bytes = 0;
  uint64_t data_hash = 0;        // FNV-1a over every packet's payload in read order
  int64_t first_pts = AV_NOPTS_VALUE, last_pts = AV_NOPTS_VALUE;
  int64_t first_dts = AV_NOPTS_VALUE, last_dts = AV_NOPTS_VALUE;
  // Smallest pts and largest pts + duration over all packets (stream time base).
  int64_t min_pts = AV_NOPTS_VALUE, end_pts = AV_NOPTS_VALUE;
  // end_pts - min_pts in seconds (0 without timestamps).
  double Duration() const;
  // Formats from the stream information ("" when unknown): the pixel or sample format
  // the decoder delivers and the channel layout's description.
  std::string pix_fmt, sample_fmt, ch_layout;

  // Filled only when decoding was asked for (-1 otherwise): frames the decoder gave
  // (subtitles for subtitle streams), audio samples, and packets or frames the decoder
  // refused (send or receive errors).
  int64_t decoded_frames = -1, decoded_samples = -1, decode_errors = -1;
  std::vector<TFrameSummary> frames; // video, in output order
  std::vector<std::string> texts;    // subtitles: the text of every rectangle, in order
};

struct TChapterSummary {
  AVRational time_base{0, 1};
  int64_t start = 0, end = 0;
  std::string title;
};

struct TMediaSummary {
  std::string format;            // the demuxer's name
  int64_t duration = AV_NOPTS_VALUE; // µs, as the demuxer reports it
  TTagMap metadata;
  std::vector<TStreamSummary> streams;
  std::vector<TChapterSummary> chapters;
  // Streams of AType in file order.
  std::vector<const TStreamSummary *> OfType(AVMediaType AType) const;
  // Several lines: the file, then one line per stream and chapter (for failure messages).
  std::string Describe() const;
};

// Opens APath, reads its stream information and every packet (with ADecode, also decodes
// every stream that has a decoder). 0, or a negative library error code with a message
// in AErrMsg (when given); decoding errors are counted, not failures.
int ReadMediaSummary(const std::string &APath, TMediaSummary &ASummary, std::string *AErrMsg = nullptr,
                     bool ADecode = false);
