// The decoder component: opens one media input outside any transcoding task, describes it
// (container facts, programs, streams, metadata and a multi-line information text), and,
// in TRIRovider, decodes one video stream into pictures and bitmaps (through a filter graph
// of its own: the user's video filters and automatic rotation) and one audio stream into
// resampled interleaved blocks, seeks by time or byte and steps by frames and key frames.
//
// Threads: a decoder belongs to one thread at a time and has no lock; every operation runs
// synchronously on the caller's thread and starts no thread of the component's own (its
// codecs run the libraries' frame threads, DecoderThreads). Only OnBeforeFindStreamInfo
// may move: with TriggerEventInMainThread it runs on the main thread (CallInMainThread)
// while the caller waits, so a worker thread may call LoadFile as long as the main thread
// serves its queued calls. A task's decoders (TFFmpeg::GetDecoder) are detached by the
// task's thread when the task closes its inputs: read them while the task does not run.
//
// Ownership: a context opened by LoadFile is the component's and is closed by CloseFile
// and the destructor; a context given through SetFileHandle stays its owner's and is never
// closed here (information only; decoding and seeking refuse it). The component owns its
// decoder contexts, frames, filter graph, resampler, picture and audio buffers and its
// format converter. The loader and the log worker are process-wide and never freed here.
// Failures never raise (except the guards named below): they return false or an empty
// value and leave the message in LastErrMsg, which is also logged.
#pragma once

#include "FFBaseComponent.h"
#include "FFUtils.h"
#include "FormatConvert.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

struct AVFilterContext;
struct AVFilterGraph;
struct SwrContext;

// ---- Information records ------------------------------------------------------------

struct TFileStreamInfo {
  int64_t StartTime = AV_NOPTS_VALUE; // µs
  int64_t Duration = -1;              // µs; -1 unknown
  int32_t BitRate = -1;
  int32_t Year = -1;
  int32_t Track = -1;
  std::string Title, Author, Copyright, Comment, Album, Genre;
};

// StartTime and Duration are in the stream's time base, the *Scaled values in µs; -1 unknown.
struct TAudioStreamInfo {
  std::string Language, CodecName;
  int64_t StartTime = -1, StartTimeScaled = -1, Duration = -1, DurationScaled = -1;
  int32_t BitRate = -1, Channels = -1, SampleRate = -1;
  AVSampleFormat SampleFormat = AV_SAMPLE_FMT_NONE;
};

struct TVideoStreamInfo {
  std::string Language, CodecName;
  int64_t StartTime = -1, StartTimeScaled = -1, Duration = -1, DurationScaled = -1;
  int32_t BitRate = -1, Height = -1, Width = -1;
  float SampleAspectRatio = -1.0f, DisplayAspectRatio = -1.0f;
  AVRational SAR{0, 1}, DAR{0, 1};
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  AVRational FrameRate{0, 1};
  double Rotation = 0; // degrees
};

struct TSubtitleStreamInfo {
  std::string Language, CodecName;
  int32_t SubFormat = -1; // 0 bitmap, 1 text, -1 unknown
};

// The library's program record, copied whole (its stream list stays the library's and is
// valid while the file is open).
using TAVProgram = AVProgram;

// ---- Decoding records -----------------------------------------------------------------

// The current picture. PTS in µs from the stream's start; OriginalDTS/OriginalPTS in the
// stream's time base. Picture points into Buffer, which the component owns.
struct TFrameInfo {
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  int32_t Width = -1, Height = -1;
  bool IsKeyFrame = false, IsInterlaced = false, IsTopFieldFirst = false;
  AVPictureType PictureType = AV_PICTURE_TYPE_NONE;
  int64_t PTS = AV_NOPTS_VALUE, OriginalDTS = AV_NOPTS_VALUE, OriginalPTS = AV_NOPTS_VALUE;
  int32_t StreamIndex = -1;
  int64_t Position = -1;
  bool Ready = false;
  TAVPicture Picture{};
  uint8_t *Buffer = nullptr; // owned by the component
  int32_t Size = 0;
  AVFrame *Frame = nullptr;  // the frame the picture was copied from; the component's
};

// The current audio block: interleaved samples of the desired format, rate and channels.
struct TWaveInfo {
  int32_t Channels = 0, SampleRate = 0;
  AVSampleFormat SampleFormat = AV_SAMPLE_FMT_NONE;
  int32_t BytesPerSample = 0, BytesPerSecond = 0;
  int64_t PTS = AV_NOPTS_VALUE, OriginalDTS = AV_NOPTS_VALUE, OriginalPTS = AV_NOPTS_VALUE;
  int32_t StreamIndex = -1;
  bool Ready = false;
  uint8_t *Buffer = nullptr; // inside the component's audio buffer
  int32_t Size = 0;
  int64_t Duration = AV_NOPTS_VALUE; // µs
};

enum TDecodeType { dtBoth, dtVideo, dtAudio };
enum TDecodeResult { drVideo, drAudio, drError };
// Seek flags; as a number the bits of AVSEEK_FLAG_BACKWARD, _BYTE, _ANY and _FRAME.
enum TSeekFlag : uint32_t { sfBackward = 1, sfByte = 2, sfAny = 4, sfFrame = 8 };
using TSeekFlags = uint32_t;

class TCustomDecoder;
// Raised after the input was opened and before its streams are probed.
using TDecoderFindStreamInfoEvent = std::function<void(TCustomDecoder *ASender, AVFormatContext *AFormatContext)>;

struct TFormatContextClose {
  void operator()(AVFormatContext *AContext) const;
};
struct TFilterGraphClose {
  void operator()(AVFilterGraph *AGraph) const;
};
struct TSwrFree {
  void operator()(SwrContext *AContext) const;
};

// ---- Opening and information -------------------------------------------------------------

class TCustomDecoder : public TFFBaseComponent {
public:
  TCustomDecoder();
  ~TCustomDecoder() override;
  std::string ClassName() const override { return "TCustomDecoder"; }

  // The process-wide loader's EngineLibraries, loaded from the folder APath as the
  // encoder component's LoadAVLib does (FFEncode.h tells which folder an application
  // names); the components share them.
  bool LoadAVLib(const std::string &APath);
  bool AVLibLoaded() const;
  void UnloadAVLib();

  // Opens and probes AFileName with the option string AOptions ("-f fmt", library options
  // of formats and codecs). False with LastErrMsg; a failure leaves no file open. Raises
  // "Library %s not loaded." without the libraries.
  bool LoadFile(const std::string &AFileName, const std::string &AOptions = "");
  virtual void CloseFile();
  AVFormatContext *FileHandle() const { return FFileHandle; }
  // A context opened elsewhere (information only; never closed here); none detaches.
  virtual void SetFileHandle(AVFormatContext *AValue);

  bool IsAudioStream(int AStreamIndex);
  bool IsVideoStream(int AStreamIndex);
  bool IsSubtitleStream(int AStreamIndex);
  // A negative index means the first stream of that type.
  TAVProgram GetProgrames(int AIndex);
  TAudioStreamInfo GetAudioStreamInfos(int AIndex);
  TVideoStreamInfo GetVideoStreamInfos(int AIndex);
  TSubtitleStreamInfo GetSubtitleStreamInfos(int AIndex);

  // The name the file was opened with, byte for byte (names need not be UTF-8).
  std::string FileName();
  int64_t FileSize() const { return FFileSize; }
  std::string FormatName();
  std::string FormatLongName();
  int StreamCount() const { return FStreamCount; }
  int ProgramCount() const { return FProgramCount; }
  int AudioStreamCount() const { return FAudioStreamCount; }
  int VideoStreamCount() const { return FVideoStreamCount; }
  int SubtitleStreamCount() const { return FSubtitleStreamCount; }
  int FirstAudioStreamIndex() const { return FFirstAudioStreamIndex; }
  int FirstVideoStreamIndex() const { return FFirstVideoStreamIndex; }
  int FirstSubtitleStreamIndex() const { return FFirstSubtitleStreamIndex; }
  // The metadata texts as the file holds them (control characters included).
  TFileStreamInfo FileStreamInfo();
  // The description for people: every text taken from the file is made safe to show
  // (bytes that are not UTF-8 become U+FFFD, control characters "?").
  std::string FileInfoText();
  // The same description for programs, as one JSON object (shape in docs/roderuz-json.md):
  // the texts as the file holds them (bytes that are not UTF-8 become U+FFFD), times in
  // seconds, unknown values null.
  std::string FileInfoJson();
  TAudioStreamInfo FirstAudioStreamInfo() { return GetAudioStreamInfos(-1); }
  TVideoStreamInfo FirstVideoStreamInfo() { return GetVideoStreamInfos(-1); }
  TSubtitleStreamInfo FirstSubtitleStreamInfo() { return GetSubtitleStreamInfos(-1); }
  const std::string &LastErrMsg() const { return FLastErrMsg; }

  bool GetLongCodecName() const { return FGetLongCodecName; }
  void SetGetLongCodecName(bool AValue) { FGetLongCodecName = AValue; }
  bool UTF8Metadata() const { return FUTF8Metadata; }
  void SetUTF8Metadata(bool AValue) { FUTF8Metadata = AValue; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool AValue) { FTriggerEventInMainThread = AValue; }
  void SetOnBeforeFindStreamInfo(TDecoderFindStreamInfoEvent AValue) { FOnBeforeFindStreamInfo = std::move(AValue); }
  const std::string &CmdOptions() const { return FCmdOptions; }

  // The help routine of the decoder's options context: usage, the option sections and
  // the libraries' decoding options, logged at info level.
  static void ShowDecoderUsage(void *AOptCtx, const char *AOpt, const char *AArg);

protected:
  // With AAutorotate the option table also holds "autorotate", stored there.
  TCustomDecoder(int32_t *AAutorotate);
  virtual void UpdateFileInfo();
  // Hook of LoadFile's last step (scaler flags of the parsed options, or negative).
  virtual void FileOpened(int /*ASwsFlags*/) {}
  // Stores the message in LastErrMsg and logs it at the TLogLevel of the library level.
  void ReportError(int ALevel, const std::string &AText);
  void ReportErrorFmt(int ALevel, const char *AFormat, ...) __attribute__((format(printf, 3, 4)));
  bool ParseOptions(const std::string &AOptions);
  // Size of the open input as UpdateFileInfo computes it.
  int64_t ComputeFileSize() const;
  // Reports "file not loaded." (warning) when there is no file.
  bool CheckFile();
  static int ReadInterrupt(void *AOpaque);

  AVFormatContext *FFileHandle = nullptr;
  bool FOwnHandle = false;
  std::string FLastErrMsg;
  int64_t FFileSize = -1;
  int FStreamCount = -1, FProgramCount = -1, FAudioStreamCount = -1, FVideoStreamCount = -1,
      FSubtitleStreamCount = -1;
  int FFirstAudioStreamIndex = -1, FFirstVideoStreamIndex = -1, FFirstSubtitleStreamIndex = -1;
  bool FTriggerEventInMainThread = true;
  bool FGetLongCodecName = true;
  bool FUTF8Metadata = true;
  int64_t FLastRead = 0; // µs of av_gettime_relative; INT64_MAX: no time-out
  // The option parse of LoadFile: its options context, option table and the values the
  // table sets (FFDecode.cpp).
  struct TOptionState;
  const std::unique_ptr<TOptionState> FOptionState;
  TDecoderFindStreamInfoEvent FOnBeforeFindStreamInfo;

private:
  bool IsStreamOfType(int AStreamIndex, AVMediaType AType);
  void UninitOptions();
  int ParseArguments();
  void BuildFileInfo(std::vector<std::string> &ALines);
  // The codec text of stream AIndex as the libraries describe it ("h264 (High), yuv420p, ...").
  std::string StreamCodecText(int AIndex);
  void DumpStream(std::vector<std::string> &ALines, int AIndex, bool AInGroup);
  void DumpStreamGroup(std::vector<std::string> &ALines, int AIndex, std::vector<bool> &AShown);
  void MetadataBlock(std::vector<std::string> &ALines, const std::string &AIndent, const AVDictionary *ADict);
  // Checks the stream index for a getter of type AType ("audio", "video", "subtitle");
  // the index to use, or -1 after reporting.
  int CheckStreamIndex(int AIndex, AVMediaType AType);
  void FillStreamTimes(AVStream *ASt, int64_t &AStart, int64_t &AStartScaled, int64_t &ADuration,
                       int64_t &ADurationScaled);

};

// ---- Decoding, pictures and seeking -----------------------------------------------------

class TRIRovider : public TCustomDecoder {
public:
  TRIRovider();
  ~TRIRovider() override;
  std::string ClassName() const override { return "TRIRovider"; }

  void CloseFile() override;

  // The next picture of a video stream (negative: the selected one, else the first).
  bool Decode(int AStreamIndex = -1);
  // The next picture or audio block of the default streams.
  TDecodeResult Decode(TDecodeType AType);
  // Audio read on its own passes over the video packets in between: the next picture then
  // comes from the next key frame (use Decode(dtBoth) to have both).
  bool DecodeAudio(int AStreamIndex = -1);
  // Takes up to ACount bytes of the current audio block (decoding the next one when it is
  // used up); without a buffer only counts. -1 when nothing more can be decoded.
  int ReadAudio(uint8_t *ABuffer, int ACount, int AStreamIndex = -1);

  // APTS in µs (or bytes with sfByte).
  virtual bool Seek(int64_t APTS, TSeekFlags ASeekFlags = 0);
  // The first picture whose PTS (µs from the stream's start) is at least APTS, key frame
  // or not: decoding starts at a key frame before the time (a seek, checked by the first
  // picture it gives and taken further back when it landed late, at last from the first
  // byte; an input that cannot seek is read on when the time lies ahead). The pictures
  // before it are decoded but not copied. False at the end of the stream or on failure.
  bool DecodeAt(int64_t APTS, int AStreamIndex = -1);
  int64_t GetPosition();
  int64_t Position() { return GetPosition(); }
  // The steps answer the adjacent key frame or picture in presentation order, whatever the
  // container's seeking precision. The next key frame: decoding goes on from the current
  // picture; none follows: false with the end-of-stream message, and the current picture
  // stays. The previous key frame or picture: found by decoding from a checked seek before
  // the current picture (never to the end of the file); none before it: the first picture
  // again, true.
  bool DecodeNextKeyFrame(int AStreamIndex = -1);
  bool DecodePreviousKeyFrame(int AStreamIndex = -1);
  bool DecodePreviousFrame(int AStreamIndex = -1);

  // The current picture into ABitmap (of BitmapBitsPixel bits); false with the message.
  bool CopyToBitmap(TBitmap &ABitmap);
  const tagBITMAP *GetBitmapPtr();
  int BitmapBitsPixel() const { return FFormatConv.BitsPixel(); }
  void SetBitmapBitsPixel(int AValue) { FFormatConv.SetBitsPixel(AValue); }

  bool Eof() const { return FEOF; }
  const TFrameInfo &FrameInfo() const { return FPicture; }
  const TWaveInfo &WaveInfo() const { return FWaveInfo; }
  const std::string &VideoFilters() const { return Fvfilters; }
  void SetVideoFilters(const std::string &AValue) { Fvfilters = AValue; }
  int DesireAudioChannels() const { return FDesireAudioChannels; }
  void SetDesireAudioChannels(int AValue);
  int DesireAudioSampleRate() const { return FDesireAudioSampleRate; }
  void SetDesireAudioSampleRate(int AValue);
  // Output sample format (AV_SAMPLE_FMT_S16 by default). The blocks are interleaved: a
  // planar or unknown format is refused with a message and the format stays.
  AVSampleFormat DesireAudioSampleFormat() const { return FDesireAudioSampleFormat; }
  void SetDesireAudioSampleFormat(AVSampleFormat AValue);
  // Threads of each decoder the component opens after the change, unless the options of
  // LoadFile name them (-threads): 0 (the default) sizes them for the machine.
  int DecoderThreads() const { return FDecoderThreads; }
  void SetDecoderThreads(int AValue) { FDecoderThreads = AValue < 0 ? 0 : AValue; }

  // The input side of the resampler.
  struct TAudioParam {
    AVChannelLayout ch_layout{};
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    int32_t sample_rate = -1;
    std::unique_ptr<SwrContext, TSwrFree> swr_ctx;
    int32_t st_idx = -1;
  };

protected:
  void FileOpened(int ASwsFlags) override;
  virtual void FreeResampler();

private:
  bool CheckOwnHandle();
  // The stream a selection names (ADesired: the selected one of that type), or -1 after
  // reporting.
  int SelectStream(int AIndex, AVMediaType AType, int ADesired);
  // CheckOwnHandle and the image2 refusal of Seek.
  bool CanSeek();
  // Reports the seek failure (error); false.
  bool SeekFailed(int64_t APTS, TSeekFlags ASeekFlags);
  // Seek without the checks and the report: flushes the decoders and the resampler,
  // forgets the picture; the library's code.
  int SeekTo(int64_t APTS, TSeekFlags ASeekFlags);
  // Positions the input so that the first picture decoded lies at or before APTS (or is
  // the stream's first) and decodes it (see DecodeAt): 1 a picture, 0 the end came
  // first, -1 failed (reported).
  int SeekBefore(int64_t APTS, int64_t AStoreFrom, const char *AOperation);
  // The current picture's time, else the one before, else the duration.
  int64_t CurrentTime() const;
  // AFound := the time of the last picture (AKeyFrame: key frame) before ABefore, found by
  // decoding from a checked seek before it; AV_NOPTS_VALUE when there is none. False on
  // failure (reported).
  bool ScanBefore(int64_t ABefore, bool AKeyFrame, const char *AOperation, int64_t &AFound);
  bool StepBack(bool AKeyFrame, int AStreamIndex);
  // With AWanted, the video decoder decodes key frames only (where the pictures' times
  // allow it); the setting before.
  AVDiscard SkipToKeyFrames(bool AWanted);
  int SelectVideoStream(int AIndex);
  int SelectAudioStream(int AIndex);
  AVCodecContext *OpenVideoCodec(int AIndex);
  AVCodecContext *OpenAudioCodec(int AIndex);
  AVCodecContext *OpenCodec(int AIndex, bool AVideo);
  // avcodec_send_packet with the messages; the code (0 or negative).
  int SendPacket(AVCodecContext *AContext, const AVPacket *APacket, bool &ASent);
  // One picture from the video decoder through the filter graph, stored when its PTS is at
  // least AStoreFrom (always for AV_NOPTS_VALUE): 1 decoded, 0 the decoder needs more
  // input, AVERROR_EOF drained (the graph flushed too), other negative codes on errors.
  // FDecodedPTS/FDecodedKey describe it, as the graph gives it.
  int ReceivePicture(int64_t AStoreFrom);
  // Describes a picture of ReceivePicture (times in ATimeBase) and stores it as asked; 1.
  int TakePicture(AVFrame *AFrame, AVRational ATimeBase, int64_t AStoreFrom);
  // Sends FPacket to the video decoder (after a seek, nothing before a key frame): 0 or
  // the refusal's code.
  int SendVideoPacket();
  // The next picture of the selected video stream. AOperation names the call in messages.
  bool NextPicture(const char *AOperation, int64_t AStoreFrom);
  int DecodeAudioPacket(AVCodecContext *AContext, const AVPacket *APacket);
  int ResampleAudio(int AOffset, const AVFrame *AFrame);
  // Resamples into FResampledBuffer (AIn null: drains); bytes, or a negative code.
  int Convert(const uint8_t *const *AIn, int AInCount, int AOutCount);
  int DrainResampler(int AOffset);
  int AppendAudio(int AOffset, const uint8_t *ASource, int ABytes);
  // Reads the next packet into FPacket: 1 a packet, 0 the input just ended (the flush
  // was prepared), -1 failed (reported).
  int ReadPacket(const char *AOperation);
  int ConfigureVideoFilters(AVStream *ASt, const AVFrame *AFrame);
  int InsertRotationFilter(AVFilterContext *&ALast, const char *AName, const char *AArgs);
  void StorePicture(AVFrame *AFrame);
  void ResetPicture();
  void ResetWaveInfo();
  void FreeFilterGraph();
  bool StillImage() const;
  // µs from the stream's start of a picture whose pts is in ATimeBase.
  int64_t PictureTime(const AVFrame *AFrame, AVRational ATimeBase) const;

  TCodecContextPtr FVideoCodec;
  int FVideoStreamIndex = -1;
  TFormatConverter FFormatConv;
  int FDesireVideoIndex = -1;
  TAVFramePtr FDecodedFrame, FFilteredFrame;
  TAVPacketPtr FPacket;
  bool FEOF = false;
  bool FEOFpkt = false;
  TFrameInfo FPicture;
  TAVMem<uint8_t> FPictureBuffer;
  AVFrame *FPictureFrame = nullptr; // FDecodedFrame or FFilteredFrame, whichever was stored
  int64_t FLastPTS = AV_NOPTS_VALUE;
  std::string Fvfilters;
  std::string Flast_vfilters;
  AVFilterContext *Fbuffersink_ctx = nullptr, *Fbuffersrc_ctx = nullptr;
  std::unique_ptr<AVFilterGraph, TFilterGraphClose> Ffilter_graph;
  TWaveInfo FWaveInfo;
  int FDesireAudioChannels = 2;
  int FDesireAudioSampleRate = 44100;
  AVSampleFormat FDesireAudioSampleFormat = AV_SAMPLE_FMT_S16;
  AVChannelLayout FDesireChannelLayout{};
  int FDesireAudioIndex = -1;
  TCodecContextPtr FAudioCodec;
  int FAudioStreamIndex = -1;
  TAVFramePtr FAudioDecodedFrame;
  TAVMem<uint8_t> FAudioBuffer;
  int FAudioSize = 0;
  uint8_t *FResampledBuffer = nullptr; // grown with av_fast_malloc, freed with av_free
  unsigned FResampledSize = 0;
  TAudioParam FAudioParam;
  int FRemainsAudioSize = 0;
  AVRational FFrameRate{0, 0};
  int FSeekIndex = -1;
  int32_t Fautorotate = 1;
  int FDecoderThreads = 0;
  AVPixelFormat FFilterVideoFormat = AV_PIX_FMT_NONE;
  bool FDrainVideo = false; // the video decoder may hold more pictures for the last packet
  bool FWaitKey = false;    // after a seek: no packet goes to the video decoder before a key frame
  bool FFresh = false;      // nothing was read since the file was opened
  bool FGraphFlushed = false; // the end was sent into the filter graph
  // Pictures given since the file was opened or sought to its first byte (-1: after any
  // other seek); the times of a stream without timestamps.
  int64_t FPictureCount = -1;
  bool FCountedTimes = false; // a picture had no time of its own
  int64_t FDecodedPTS = AV_NOPTS_VALUE; // µs, of the picture decoded last (stored or not)
  bool FDecodedKey = false;
  int FGraphWidth = 0, FGraphHeight = 0, FGraphFormat = -1; // pictures the graph was built for
};
