// Helpers shared by the whole pack: the root object class of log senders, main-thread
// calls, texts for library values, UTF-8 file and environment access, picture records,
// the pack's own registry of extra muxers and demuxers, and the engine's exception.
// Threads: the text helpers build a new value per call and may run on any thread; the
// format registry takes its own lock; main-thread calls are queued by any thread and
// served by the host (a Qt program, a console program, a test) from its main loop with
// ProcessMainThreadCalls; the main-thread queue's lock is the innermost of the pack (a
// TMainThreadCondition's notification takes it under whatever lock its caller holds).
// Helpers that call the media libraries need avutil (and, where named, avcodec/avformat)
// loaded. Ownership: results are owned values; library memory
// handed out comes in a TAVText/TAVMem owner, packets, frames and codec contexts in
// TAVPacketPtr/TAVFramePtr/TCodecContextPtr, C streams in a TFilePtr.
// An installed header: it names the libraries' public types only, never their entry-point
// slots (the *Stubs.h modules), so a program that includes it builds without the slots.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "ThreadAnnotations.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
}

// Root of the pack's objects that appear as the sender of events and log lines.
class TObject {
public:
  virtual ~TObject() = default;
  virtual std::string ClassName() const = 0;
  // The component's name; objects that are not components return "".
  virtual std::string ComponentName() const { return ""; }
  virtual bool IsComponent() const { return false; }
};

// ---- Assertions -------------------------------------------------------------------

// A broken internal invariant: raises std::logic_error "Assertion failed: <condition>
// (<module file>, line <n>)". PACK_ASSERT is the one assertion of the whole pack; the
// engine's ENGINE_ASSERT is this same check.
[[noreturn]] inline void PackAssertFailed(const char *AExpr, const char *AFile, int ALine) {
  const char *slash = std::strrchr(AFile, '/');
  throw std::logic_error(std::string("Assertion failed: ") + AExpr + " (" + (slash ? slash + 1 : AFile) + ", line " +
                         std::to_string(ALine) + ")");
}
#define PACK_ASSERT(cond) ((cond) ? (void)0 : PackAssertFailed(#cond, __FILE__, __LINE__))

// ---- Main thread ------------------------------------------------------------------

// True on the process's main thread (the thread whose id is the process id).
bool IsMainThread();

// Names the calling thread after its role (what top -H, perf and debuggers show); the
// system keeps the first 15 bytes.
void SetThreadName(const std::string &AName);

// Runs AMethod on the main thread and waits until it has run; on the main thread it
// runs at once. The caller must not hold a lock that the main thread may wait for.
// Exceptions raised by AMethod are passed back to the caller.
void CallInMainThread(const std::function<void()> &AMethod);

// Serves queued main-thread calls; call it on the main thread from the host's loop.
// Returns the number of calls run.
int ProcessMainThreadCalls();

// Waits on the main thread up to ATimeoutMs for a queued call, then serves the queue.
// Lets a main thread that waits for workers keep serving their calls.
int WaitAndProcessMainThreadCalls(int ATimeoutMs);

// A condition variable the main thread may wait on while it serves its queued calls
// (WaitServingMainThread): every notification also wakes such a wait, so the main thread
// waits for the event or a call, never in time slices.
class TMainThreadCondition : public TCondition {
public:
  void notify_one() noexcept;
  void notify_all() noexcept;
};

// Waits until ADone (tested with ALock held: a lambda marked REQUIRES(ALock)) is true. On
// the main thread the queued main-thread calls are served meanwhile (with ALock released),
// so a worker that hands a call to the main thread while it waits cannot dead-lock it; a
// queued call or a notification of ACond wakes the wait.
void WaitServingMainThread(TMutex &ALock, TMainThreadCondition &ACond, const std::function<bool()> &ADone)
    EXCLUDES(ALock);
// The same up to ADeadline: true when ADone held, false when the deadline came first.
bool WaitServingMainThreadUntil(TMutex &ALock, TMainThreadCondition &ACond,
                                std::chrono::steady_clock::time_point ADeadline, const std::function<bool()> &ADone)
    EXCLUDES(ALock);

// The host's wake-up: called (from any thread) whenever a call is queued, so that an
// event loop can schedule ProcessMainThreadCalls. Set it once at start-up.
void SetMainThreadWakeup(std::function<void()> AWakeup);

// ---- Owners of library and C memory -------------------------------------------------

struct TAVFreeDeleter {
  void operator()(void *APtr) const;
};
// Memory allocated by the libraries (av_malloc and relatives), freed with av_free.
template <class T> using TAVMem = std::unique_ptr<T, TAVFreeDeleter>;
using TAVText = TAVMem<char>;

// Library packets, frames and codec contexts, freed with av_packet_free, av_frame_free
// and avcodec_free_context.
struct TAVPacketFree {
  void operator()(AVPacket *APacket) const;
};
struct TAVFrameFree {
  void operator()(AVFrame *AFrame) const;
};
struct TCodecContextFree {
  void operator()(AVCodecContext *ACtx) const;
};
using TAVPacketPtr = std::unique_ptr<AVPacket, TAVPacketFree>;
using TAVFramePtr = std::unique_ptr<AVFrame, TAVFrameFree>;
using TCodecContextPtr = std::unique_ptr<AVCodecContext, TCodecContextFree>;

struct TFileCloser {
  void operator()(FILE *AFile) const { fclose(AFile); }
};
// A C stream, closed with fclose.
using TFilePtr = std::unique_ptr<FILE, TFileCloser>;

// ---- Texts ------------------------------------------------------------------------------

// printf-style formatting into a new text.
std::string FormatText(const char *AFormat, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char *AFormat, va_list AArgs);
// One argument of a task's command line written so that the split of a command text
// (the engine's SplitCommandString) gives it back unchanged: as it is when it needs no
// quoting (unless AAlways), else in double quotes with quotes and the backslashes before
// them escaped. An application quotes file names with it when it builds a command line.
std::string QuoteCommandArg(const std::string &AArg, bool AAlways = false);


// The library's message for an error code (at most 63 characters); -1 gives
// "Error number -1 occurred" without asking the library.
std::string AVErrorText(int ACode);
// The system's message for an errno value (strerror's text, safe with threads).
std::string SystemErrorText(int AError);
// "NOPTS" for AV_NOPTS_VALUE, else the decimal value.
std::string TimestampText(int64_t ATimestamp);
// The timestamp in seconds of ATimeBase, as the library writes it ("NOPTS" when unset).
std::string TimestampTimeText(int64_t ATimestamp, AVRational ATimeBase);
// "hh:mm:ss.zzz" of a time in microseconds (5 ms added, then truncated), "N/A" for
// AV_NOPTS_VALUE; a negative time gets a leading "-".
std::string TimeText(int64_t ATime);
// The same for a timestamp in ATimeBase.
std::string TimeText(int64_t ATimestamp, AVRational ATimeBase);
// Microseconds per frame of a frame rate; 40000 (25 frames per second) for an unusable rate.
int64_t FrameInterval(AVRational ARate);
// "%d Byte", "%.2f KB", "%.2f MB" or "%.2f GB".
std::string SizeText(int64_t ABytes);
// "Video", "Audio", "Data", "Subtitle", "Attachment" or "Unknown".
std::string MediaTypeName(int AMediaType);
// "Intra", "Predicted", "Bi-dir predicted", ... or "Unknown".
std::string PictureTypeName(int APictureType);
// Name of the codec of APar ("none" for no codec), with "(long name)" appended when
// ALongName and the long name is not blank. A codec without descriptor logs "Codec 0x%x
// is not in the full list." at warning level and falls back to the encoder's (AEncoder)
// or decoder's name, else "unknown_codec". Needs avcodec.
std::string CodecName(const AVCodecParameters *APar, bool AEncoder, bool ALongName);
// Value of the entry with exactly the key AKey (case matters); ADefault when absent.
// AFromUTF8 decodes it as UTF-8, otherwise its bytes are taken as 8-bit characters.
std::string DictValue(const AVDictionary *ADict, const char *AKey, bool AFromUTF8, const std::string &ADefault = "");
// "UTC", or "UTC+hh:mm" / "UTC-hh:mm" for the local time zone now.
std::string TimeZoneText();
// The same for an offset east of UTC in seconds (tm_gmtoff): 7200 gives "UTC+02:00".
std::string TimeZoneText(long AUTCOffset);
// Local date-time (days since 1899-12-30, fraction = time of day) of a Unix time.
double UnixToLocalDateTime(int64_t AUnixSeconds);
// The same with an explicit offset east of UTC in seconds.
double UnixToLocalDateTime(int64_t AUnixSeconds, long AUTCOffset);

// ---- Program text and UTF-8 -----------------------------------------------------------
// Program text is UTF-8 on this platform; the libraries' texts are UTF-8 too.

// Library text as program text: null gives "", invalid UTF-8 sequences become U+FFFD.
std::string FromUTF8(const char *AText);
// Program text for the libraries (unchanged).
inline const std::string &ToUTF8(const std::string &AText) { return AText; }
// 8-bit characters (ISO 8859-1) as program text.
std::string FromLatin1(const char *AText);

// ---- Files and environment ----------------------------------------------------------

// Opens a C stream on a UTF-8 path with a UTF-8 mode (as fopen); null on failure.
TFilePtr FOpenUTF8(const char *APath, const char *AMode);
// The value of the environment variable AName as library-allocated text; null when
// the variable is not set (or memory runs out).
TAVText GetEnvUTF8(const char *AName);
// Size of an existing regular file, -1 when there is none.
int64_t FileSize(const std::string &APath);
// Folder of the running program file, with a trailing "/": from /proc/self/exe, or
// without /proc from the path the program was started by (resolved against the folder
// the process started in). Throws std::runtime_error when neither tells.
std::string ProgramFolder();

// ---- Picture records --------------------------------------------------------------------

// Plane pointers and line sizes of one picture (the first four are used by the helpers).
struct TAVPicture {
  uint8_t *data[AV_NUM_DATA_POINTERS];
  int linesize[AV_NUM_DATA_POINTERS];
};

// Copies the planes of ASrc into ADst.
void PictureCopy(TAVPicture &ADst, const TAVPicture &ASrc, AVPixelFormat AFormat, int AWidth, int AHeight);
// Points APicture into ABuffer (alignment 1); the buffer size or a negative error code.
int PictureFill(TAVPicture &APicture, const uint8_t *ABuffer, AVPixelFormat AFormat, int AWidth, int AHeight);
// Bytes of a picture stored with alignment 1, or a negative error code.
int PictureSize(AVPixelFormat AFormat, int AWidth, int AHeight);

// ---- Number scanning for the engine's text parsers ------------------------------------

// Length of the leading run of AText made of characters of ASet.
inline size_t SkipChars(const char *AText, const char *ASet) { return strspn(AText, ASet); }
// Unsigned number at AText (leading blanks, optional sign, "0x" for bases 0 and 16);
// AEnd receives the position after it.
inline unsigned long long ScanUInt64(const char *AText, char **AEnd, int ABase) { return strtoull(AText, AEnd, ABase); }

// ---- Pack format registry -------------------------------------------------------------
// Extra muxers and demuxers that the engine consults before the library's own. Records
// are owned by whoever registers them and must live until the process ends. A muxer
// record must be a complete library output format: the public AVOutputFormat followed
// by the library's private part (TFFOutputFormat below), as the library reads that part
// when it creates a context on the format. Demuxer records must likewise be complete
// library input formats (for example one that the library itself returns).

// The private part of a libavformat 61 output format, after the public record. The
// library does not publish it; its layout must match the loaded libavformat exactly.
struct TFFOutputFormat {
  AVOutputFormat p;
  int priv_data_size;
  int flags_internal;
  int (*write_header)(AVFormatContext *);
  int (*write_packet)(AVFormatContext *, AVPacket *);
  int (*write_trailer)(AVFormatContext *);
  int (*interleave_packet)(AVFormatContext *, AVPacket *, int AFlush, int AHasPacket);
  int (*query_codec)(AVCodecID, int AStdCompliance);
  void (*get_output_timestamp)(AVFormatContext *, int AStream, int64_t *ADts, int64_t *AWall);
  int (*control_message)(AVFormatContext *, int AType, void *AData, size_t ADataSize);
  int (*write_uncoded_frame)(AVFormatContext *, int AStreamIndex, AVFrame **AFrame, unsigned AFlags);
  int (*get_device_list)(AVFormatContext *, struct AVDeviceInfoList *);
  int (*init)(AVFormatContext *);
  void (*deinit)(AVFormatContext *);
  int (*check_bitstream)(AVFormatContext *, AVStream *, const AVPacket *);
};
// Values of TFFOutputFormat::flags_internal.
constexpr int FF_OFMT_FLAG_ALLOW_FLUSH = 1 << 1;
constexpr int FF_OFMT_FLAG_MAX_ONE_OF_EACH = 1 << 2;
constexpr int FF_OFMT_FLAG_ONLY_DEFAULT_CODECS = 1 << 3;

// Appends AFormat unless it is already listed; its index (AVERROR(EINVAL) for null).
int RegisterMuxer(const AVOutputFormat *AFormat);
int RegisterDemuxer(const AVInputFormat *AFormat);
// The first record whose name equals AName exactly; null for none or a null name.
const AVOutputFormat *FindMuxer(const char *AName);
const AVInputFormat *FindDemuxer(const char *AName);
// The record at the position *AOpaque (null at the start), advancing it; null after
// the last one.
const AVOutputFormat *IterateMuxers(void **AOpaque);
const AVInputFormat *IterateDemuxers(void **AOpaque);
// The "CustomFormatContext" log class of format contexts that use a registered format.
const AVClass *CustomFormatContextClass();
// Gives a context created on a registered format the "CustomFormatContext" class, so
// that the format's private options resolve: the context's options are freed, the
// class replaced and the (class's) defaults set again.
void SetCustomFormatContextClass(AVFormatContext *AContext);

// ---- Engine exception ---------------------------------------------------------------

// The engine's own failures and impossible states; the message is its only state.
class FFmpegException : public std::runtime_error {
public:
  explicit FFmpegException(const std::string &AMessage) : std::runtime_error(AMessage) {}
  // Also logs the trimmed message and a line feed on AContext at ALevel (av_log).
  FFmpegException(void *AContext, int ALevel, const std::string &AMessage);
  // Formats the message (printf rules), then as above.
  static FFmpegException CreateFmt(void *AContext, int ALevel, const char *AFormat, ...)
      __attribute__((format(printf, 3, 4)));
};
