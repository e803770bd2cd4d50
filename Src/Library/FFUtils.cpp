/*
 * Collects the pack's shared helpers: a queue of calls handed from any thread to the main thread,
 * waits that let the main thread keep serving that queue, text formatting for errors, times, sizes
 * and codec names, UTF-8 repair and Latin-1 conversion, owners of library memory, the program
 * folder, picture helpers and a registry of the pack's own muxers and demuxers. CallInMainThread
 * queues a record and blocks until ProcessMainThreadCalls, run on the main thread, marks it done;
 * TMainThreadCondition bumps an event count so WaitServingMainThreadUntil wakes for either a call
 * or a notification. FMainLock guards the call queue, the wakeup and that count; FRegistryLock
 * guards both format lists.
 */
#include "FFUtils.h"
#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"

#include <chrono>
#include <cstdarg>
#include <ctime>
#include <deque>
#include <exception>
#include <pthread.h>
#include <climits>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One queued call, shared by the waiting caller and the main thread; Error carries a thrown
// exception back, and Done is set under FMainLock.
struct TMainCall {
  std::function<void()> Method;
  std::exception_ptr Error;
  bool Done = false;
};

// The queue of calls waiting for the main thread; FMainLock guards every field.
TMutex FMainLock;
TCondition FMainQueued; // a call was queued
TCondition FMainDone;   // a call finished
std::deque<std::shared_ptr<TMainCall>> FMainCalls GUARDED_BY(FMainLock);
// Copied under FMainLock and called outside it after each queued call, so an event loop sleeping
// elsewhere can be made to run ProcessMainThreadCalls.
std::function<void()> FMainWakeup GUARDED_BY(FMainLock);
// Counts the notifications of TMainThreadCondition: a main thread waiting in
// WaitServingMainThreadUntil wakes when it changes (or a call is queued).
uint64_t FMainConditionEvents GUARDED_BY(FMainLock) = 0;

// An all-blank text gives "". Example: "  ab \n" has b = 2 and last non-blank 3, so substr(2, 2)
// gives "ab".
std::string Trim(const std::string &AText) {
  const char *blanks = " \t\r\n\v\f";
  size_t b = AText.find_first_not_of(blanks);
  if (b == std::string::npos)
    return "";
  return AText.substr(b, AText.find_last_not_of(blanks) - b + 1);
}

// Seconds east of UTC for that moment, taken from tm_gmtoff; 0 when localtime_r fails.
long LocalUTCOffset(time_t ATime) {
  tm local{};
  return localtime_r(&ATime, &local) ? local.tm_gmtoff : 0;
}

// Length of the well-formed UTF-8 sequence at AText (at most ARemain bytes), 0 when
// the bytes there do not start one (overlong forms, surrogates and code points above
// U+10FFFF are not well-formed).
size_t UTF8SequenceLength(const unsigned char *AText, size_t ARemain) {
  unsigned char c = AText[0];
  if (c < 0x80)
    return 1;
  size_t len;
  // The second-byte range is narrowed per lead byte: E0 needs A0 or more (no overlong 3-byte
  // forms), ED stops at 9F (no surrogates), F0 needs 90 (no overlong 4-byte forms), F4 stops at 8F
  // (nothing above U+10FFFF); C0 and C1 are never leads.
  unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
  if (c >= 0xC2 && c <= 0xDF)
    len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0)
      lo = 0xA0;
    else if (c == 0xED)
      hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0)
      lo = 0x90;
    else if (c == 0xF4)
      hi = 0x8F;
  } else
    return 0;
  // ARemain is tested first, so a sequence cut off at the end of the text gives 0 without reading
  // past it.
  if (ARemain < len || AText[1] < lo || AText[1] > hi)
    return 0;
  for (size_t i = 2; i < len; i++)
    if ((AText[i] & 0xC0) != 0x80)
      return 0;
  return len;
}

// ---- Format registry ----

// FRegistryLock guards both lists (the helpers below are called with it held); the records
// themselves are immutable.
TMutex FRegistryLock;
std::vector<const AVOutputFormat *> FMuxers GUARDED_BY(FRegistryLock);
std::vector<const AVInputFormat *> FDemuxers GUARDED_BY(FRegistryLock);

// A pointer already in the list returns its existing index instead of being added again; indices
// stay valid because records are only appended. Null gives AVERROR(EINVAL).
template <class T> int RegisterFormat(std::vector<const T *> &AList, const T *AFormat) REQUIRES(FRegistryLock) {
  if (!AFormat)
    return AVERROR(EINVAL);
  for (size_t i = 0; i < AList.size(); i++)
    if (AList[i] == AFormat)
      return int(i);
  AList.push_back(AFormat);
  return int(AList.size() - 1);
}

// First record whose name matches exactly, case included; records without a name are skipped, and
// a null name finds nothing.
template <class T> const T *FindFormat(const std::vector<const T *> &AList, const char *AName) REQUIRES(FRegistryLock) {
  if (!AName)
    return nullptr;
  for (const T *f : AList)
    if (f->name && strcmp(f->name, AName) == 0)
      return f;
  return nullptr;
}

template <class T>
const T *IterateFormats(const std::vector<const T *> &AList, void **AOpaque) REQUIRES(FRegistryLock) {
  // *AOpaque holds the next index as a pointer value and must start as null; each call returns
  // record i and stores i + 1, and the end gives null without advancing.
  uintptr_t i = reinterpret_cast<uintptr_t>(*AOpaque);
  if (i >= AList.size())
    return nullptr;
  *AOpaque = reinterpret_cast<void *>(i + 1);
  return AList[i];
}

// The log prefix name: the demuxer's name for an input context, else the muxer's, else "NULL".
const char *CustomItemName(void *AContext) {
  auto *s = static_cast<AVFormatContext *>(AContext);
  if (s->iformat)
    return s->iformat->name;
  if (s->oformat)
    return s->oformat->name;
  return "NULL";
}

// Any context without an input format, including one with neither format, counts as a muxer.
AVClassCategory CustomCategory(void *AContext) {
  return static_cast<AVFormatContext *>(AContext)->iformat ? AV_CLASS_CATEGORY_DEMUXER : AV_CLASS_CATEGORY_MUXER;
}

// Children in order: the private data (only when the format has a private class), then the I/O
// context when it has a class; passing the I/O context back ends the walk.
void *CustomChildNext(void *AObj, void *APrev) {
  auto *s = static_cast<AVFormatContext *>(AObj);
  if (!APrev && s->priv_data &&
      ((s->iformat && s->iformat->priv_class) || (s->oformat && s->oformat->priv_class)))
    return s->priv_data;
  if (s->pb && s->pb->av_class && APrev != s->pb)
    return s->pb;
  return nullptr;
}

// Private classes of the registered muxers, then of the registered demuxers; *AIter
// counts the records passed.
const AVClass *CustomChildClassIterate(void **AIter) {
  // Records without a private class are skipped and the index is left just past the class
  // returned. Example: muxers [A without class, B with class], demuxers [C with class]: calls
  // return B (iter 2), C (iter 3), then null.
  uintptr_t i = reinterpret_cast<uintptr_t>(*AIter);
  TLock g(FRegistryLock);
  const AVClass *c = nullptr;
  while (!c && i < FMuxers.size() + FDemuxers.size()) {
    c = i < FMuxers.size() ? FMuxers[i]->priv_class : FDemuxers[i - FMuxers.size()]->priv_class;
    i++;
  }
  *AIter = reinterpret_cast<void *>(i);
  return c;
}

// The class SetCustomFormatContextClass puts on a format context of the pack's formats; it has no
// options of its own, and its child callbacks lead option and log code to the private data and the
// I/O context.
const AVClass FCustomFormatContextClass = {
    .class_name = "CustomFormatContext",
    .item_name = CustomItemName,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
    .log_level_offset_offset = 0,
    .parent_log_context_offset = 0,
    .category = AV_CLASS_CATEGORY_MUXER,
    .get_category = CustomCategory,
    .query_ranges = nullptr,
    .child_next = CustomChildNext,
    .child_class_iterate = CustomChildClassIterate,
};

} // namespace

// ---- Main thread ----

bool IsMainThread() { return gettid() == getpid(); }

// Thread names hold at most 15 characters plus the terminator, so a longer name is cut instead of
// being refused.
void SetThreadName(const std::string &AName) { pthread_setname_np(pthread_self(), AName.substr(0, 15).c_str()); }

// On the main thread the method runs at once, so the main thread never waits for itself; any other
// thread blocks until the main thread processes the call, and an exception it raised is rethrown
// here.
void CallInMainThread(const std::function<void()> &AMethod) {
  if (IsMainThread()) {
    AMethod();
    return;
  }
  auto call = std::make_shared<TMainCall>();
  call->Method = AMethod;
  std::function<void()> wakeup;
  {
    TLock g(FMainLock);
    FMainCalls.push_back(call);
    wakeup = FMainWakeup;
  }
  FMainQueued.notify_all();
  if (wakeup)
    wakeup();
  // The error moves to this thread before the main thread may drop the call record, so
  // the exception object is released on this thread only.
  std::exception_ptr error;
  {
    TLock g(FMainLock);
    // FMainDone is notified for every finished call, so each waiter tests only its own Done.
    FMainDone.wait(g, [&] { return call->Done; });
    error = std::move(call->Error);
  }
  if (error)
    std::rethrow_exception(error);
}

// Calls run one at a time in queue order with no lock held, so a call may itself queue calls,
// which this same loop then runs; returns how many ran.
int ProcessMainThreadCalls() {
  int n = 0;
  for (;;) {
    std::shared_ptr<TMainCall> call;
    {
      TLock g(FMainLock);
      if (FMainCalls.empty())
        break;
      call = FMainCalls.front();
      FMainCalls.pop_front();
    }
    try {
      call->Method();
    } catch (...) {
      call->Error = std::current_exception();
    }
    {
      TLock g(FMainLock);
      // Done is set under FMainLock before the notification, so a waiter cannot test the flag and
      // then miss the wakeup.
      call->Done = true;
    }
    FMainDone.notify_all();
    n++;
  }
  return n;
}

// Waits up to ATimeoutMs for a queued call, then runs whatever is queued; 0 when nothing came.
int WaitAndProcessMainThreadCalls(int ATimeoutMs) {
  {
    TLock g(FMainLock);
    FMainQueued.wait_for(g, std::chrono::milliseconds(ATimeoutMs),
                         []() REQUIRES(FMainLock) { return !FMainCalls.empty(); });
  }
  return ProcessMainThreadCalls();
}

void SetMainThreadWakeup(std::function<void()> AWakeup) {
  TLock g(FMainLock);
  FMainWakeup = std::move(AWakeup);
}

// ---- Texts ----

std::string FormatTextV(const char *AFormat, va_list AArgs) {
  // vsnprintf consumes the argument list, so the measuring pass uses a copy and the writing pass
  // the original; n <= 0 covers an empty result and a format error.
  va_list copy;
  va_copy(copy, AArgs);
  int n = vsnprintf(nullptr, 0, AFormat, copy);
  va_end(copy);
  if (n <= 0)
    return "";
  std::string s(size_t(n), '\0');
  // n + 1 lets vsnprintf write its terminating zero into the string's own terminator slot.
  vsnprintf(s.data(), size_t(n) + 1, AFormat, AArgs);
  return s;
}

// ---- Owners of library memory ----------------------------------------------------------

void TAVFreeDeleter::operator()(void *APtr) const { ff::av_free(APtr); }
void TAVPacketFree::operator()(AVPacket *APacket) const { ff::av_packet_free(&APacket); }
void TAVFrameFree::operator()(AVFrame *AFrame) const { ff::av_frame_free(&AFrame); }
void TCodecContextFree::operator()(AVCodecContext *ACtx) const { ff::avcodec_free_context(&ACtx); }

std::string FormatText(const char *AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  std::string s = FormatTextV(AFormat, args);
  va_end(args);
  return s;
}

std::string QuoteCommandArg(const std::string &AArg, bool AAlways) {
  if (!AAlways && !AArg.empty() && AArg.find_first_of(" \t\"") == std::string::npos)
    return AArg;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : AArg) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others stay.
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled.
  out.append(2 * slashes, '\\');
  return out + "\"";
}

std::string AVErrorText(int ACode) {
  // -1 and an unbound av_strerror both get the numeric text; other messages longer than the buffer
  // are cut.
  if (ACode == -1 || !ff::av_strerror)
    return FormatText("Error number %d occurred", ACode);
  char buf[64];
  ff::av_strerror(ACode, buf, sizeof(buf));
  return buf;
}

std::string SystemErrorText(int AError) {
  char buf[256];
  // The GNU strerror_r is used: its result is the text to return, which need not be in buf.
  return strerror_r(AError, buf, sizeof(buf));
}

std::string TimestampText(int64_t ATimestamp) {
  return ATimestamp == AV_NOPTS_VALUE ? "NOPTS" : std::to_string(ATimestamp);
}

std::string TimestampTimeText(int64_t ATimestamp, AVRational ATimeBase) {
  char buf[AV_TS_MAX_STRING_SIZE] = {};
  ff::av_ts_make_time_string2(buf, ATimestamp, ATimeBase);
  return buf;
}

// ATime is in microseconds. Example: 3723456789 plus 5000 is 3723461789, giving hours 1, minutes
// 2, seconds 3 and milliseconds 461: "01:02:03.461". The addition is skipped near INT64_MAX so it
// cannot overflow.
std::string TimeText(int64_t ATime) {
  if (ATime == AV_NOPTS_VALUE)
    return "N/A";
  const char *sign = "";
  if (ATime < 0) {
    sign = "-";
    ATime = -ATime;
  }
  if (ATime <= INT64_MAX - 5000)
    ATime += 5000;
  return FormatText("%s%.2lld:%.2d:%.2d.%.3d", sign, (long long)(ATime / 3600000000), int(ATime / 60000000 % 60),
                int(ATime / 1000000 % 60), int(ATime / 1000 % 1000));
}

std::string TimeText(int64_t ATimestamp, AVRational ATimeBase) {
  // Timestamps are rescaled to microseconds unless already in AV_TIME_BASE; NOPTS passes through
  // and prints "N/A".
  if (ATimestamp != AV_NOPTS_VALUE && !(ATimeBase.num == 1 && ATimeBase.den == AV_TIME_BASE))
    ATimestamp = ff::av_rescale_q(ATimestamp, ATimeBase, AVRational{1, AV_TIME_BASE});
  return TimeText(ATimestamp);
}

// Microseconds per frame: 25/1 gives 1000000 * 1 / 25 = 40000; a zero numerator or non-positive
// denominator falls back to 40000.
int64_t FrameInterval(AVRational ARate) {
  if (ARate.num != 0 && ARate.den > 0)
    return int64_t(1000000) * ARate.den / ARate.num;
  return 40000;
}

// Limits are strict: 1024 prints "1024 Byte", 1025 "1.00 KB", and exactly 1048576 "1024.00 KB";
// negative sizes print as bytes.
std::string SizeText(int64_t ABytes) {
  if (ABytes > 1073741824)
    return FormatText("%.2f GB", double(ABytes) / 1073741824.0);
  if (ABytes > 1048576)
    return FormatText("%.2f MB", double(ABytes) / 1048576.0);
  if (ABytes <= 1024)
    return FormatText("%lld Byte", (long long)ABytes);
  return FormatText("%.2f KB", double(ABytes) / 1024.0);
}

std::string MediaTypeName(int AMediaType) {
  static const char *const names[] = {"Video", "Audio", "Data", "Subtitle", "Attachment"};
  // Indexed by the library's media type order from 0; -1 and anything past attachments give
  // "Unknown".
  return AMediaType >= 0 && AMediaType < 5 ? names[AMediaType] : "Unknown";
}

std::string PictureTypeName(int APictureType) {
  static const char *const names[] = {"Intra",           "Predicted",           "Bi-dir predicted", "S(GMC)-VOP MPEG4",
                                      "Switching Intra", "Switching Predicted", "BI type"};
  // Picture types start at 1, so 0 (none) and values above 7 give "Unknown".
  return APictureType >= 1 && APictureType <= 7 ? names[APictureType - 1] : "Unknown";
}

// The codec descriptor is tried first; without one a warning is logged and the registered encoder
// or decoder is used. With ALongName the trimmed long name is added as "name(long name)".
std::string CodecName(const AVCodecParameters *APar, bool AEncoder, bool ALongName) {
  if (!APar || APar->codec_id == AV_CODEC_ID_NONE)
    return "none";
  std::string name, longName;
  if (const AVCodecDescriptor *desc = ff::avcodec_descriptor_get(APar->codec_id)) {
    name = desc->name;
    longName = desc->long_name ? desc->long_name : "";
  } else {
    ff::av_log(nullptr, AV_LOG_WARNING, "Codec 0x%x is not in the full list.\n", unsigned(APar->codec_id));
    const AVCodec *codec =
        AEncoder ? ff::avcodec_find_encoder(APar->codec_id) : ff::avcodec_find_decoder(APar->codec_id);
    if (!codec)
      return "unknown_codec";
    name = codec->name;
    longName = codec->long_name ? codec->long_name : "";
  }
  longName = Trim(longName);
  if (ALongName && !longName.empty())
    name += "(" + longName + ")";
  return name;
}

std::string DictValue(const AVDictionary *ADict, const char *AKey, bool AFromUTF8, const std::string &ADefault) {
  // Exact, case-sensitive key match; the first entry is used, and a missing key gives ADefault.
  const AVDictionaryEntry *e = ff::av_dict_get(ADict, AKey, nullptr, AV_DICT_MATCH_CASE);
  if (!e)
    return ADefault;
  return AFromUTF8 ? FromUTF8(e->value) : FromLatin1(e->value);
}

std::string TimeZoneText() { return TimeZoneText(LocalUTCOffset(time(nullptr))); }

std::string TimeZoneText(long AUTCOffset) {
  if (AUTCOffset == 0)
    return "UTC";
  long a = AUTCOffset < 0 ? -AUTCOffset : AUTCOffset;
  // Example: 19800 seconds gives "UTC+05:30", -3600 gives "UTC-01:00"; leftover seconds are
  // dropped.
  return FormatText("%s%s%.2d:%.2d", "UTC", AUTCOffset > 0 ? "+" : "-", int(a / 3600), int(a % 3600 / 60));
}

double UnixToLocalDateTime(int64_t AUnixSeconds) {
  return UnixToLocalDateTime(AUnixSeconds, LocalUTCOffset(time_t(AUnixSeconds)));
}

double UnixToLocalDateTime(int64_t AUnixSeconds, long AUTCOffset) {
  // Days as a fraction, shifted by the offset and by 25569. Example: 0 seconds with offset 3600
  // gives 25569 + 1/24, about 25569.0417.
  return double(AUnixSeconds) / 86400.0 + double(AUTCOffset) / 86400.0 + 25569.0;
}

// ---- Program text and UTF-8 ----

std::string FromUTF8(const char *AText) {
  if (!AText)
    return "";
  auto *p = reinterpret_cast<const unsigned char *>(AText);
  size_t n = strlen(AText);
  std::string s;
  s.reserve(n);
  // Each byte that starts no well-formed sequence is replaced by U+FFFD and scanning resumes at
  // the next byte. Example: "a\xC3(" gives a, U+FFFD and (, because ( is no continuation byte.
  for (size_t i = 0; i < n;) {
    size_t len = UTF8SequenceLength(p + i, n - i);
    if (len == 0) {
      s += "\xEF\xBF\xBD";
      i++;
    } else {
      s.append(AText + i, len);
      i += len;
    }
  }
  return s;
}

std::string FromLatin1(const char *AText) {
  std::string s;
  if (!AText)
    return s;
  for (auto *p = reinterpret_cast<const unsigned char *>(AText); *p; p++) {
    if (*p < 0x80)
      s += char(*p);
    else {
      // A Latin-1 byte becomes the code point of the same value: 0xE9 gives 0xC0 | 3 = C3, then
      // 0x80 | 0x29 = A9.
      s += char(0xC0 | (*p >> 6));
      s += char(0x80 | (*p & 0x3F));
    }
  }
  return s;
}

// ---- Files and environment ----

TFilePtr FOpenUTF8(const char *APath, const char *AMode) {
  if (!APath || !AMode)
    return nullptr;
  // The path bytes reach fopen unchanged; a null path or mode gives a null file.
  return TFilePtr(fopen(APath, AMode));
}

TAVText GetEnvUTF8(const char *AName) {
  const char *value = AName ? getenv(AName) : nullptr;
  // Copied with av_strdup so the owner frees it with the library; null when the name is null or
  // unset.
  return TAVText(value ? ff::av_strdup(value) : nullptr);
}

int64_t FileSize(const std::string &APath) {
  struct stat st;
  // -1 for a path that cannot be examined or that is not a regular file, such as a folder or
  // device.
  if (stat(APath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  return int64_t(st.st_size);
}

namespace {
// The working folder the process started in (empty when it had none), against which a
// relative program path is resolved: the program may change folders later.
const std::string FStartFolder = [] {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string();
}();
} // namespace

std::string ProgramFolder() {
  char buf[PATH_MAX];
  // readlink does not terminate its result, so only the n bytes it returned are used.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string file = n > 0 ? std::string(buf, size_t(n)) : "";
  if (file.empty()) {
    // Without /proc (a sandbox, a chroot): the path the program file was started by,
    // relative to the folder the process started in. Never the current folder, which
    // anyone may have chosen.
    const auto *started = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    std::string path;
    if (started && *started == '/')
      path = started;
    else if (started && *started && !FStartFolder.empty())
      path = FStartFolder + "/" + started;
    // realpath resolves links and dot segments; its result is allocated with malloc and freed
    // here.
    if (char *real = path.empty() ? nullptr : realpath(path.c_str(), nullptr)) {
      file = real;
      free(real);
    }
    if (file.empty())
      throw std::runtime_error("Cannot find the program's folder: /proc/self/exe cannot be read and the program path '" +
                               std::string(started ? started : "") + "' cannot be resolved");
  }
  // The folder keeps its trailing slash: "/opt/app/bin/prog" gives "/opt/app/bin/".
  return file.substr(0, file.rfind('/') + 1);
}

// ---- Picture records ----

void PictureCopy(TAVPicture &ADst, const TAVPicture &ASrc, AVPixelFormat AFormat, int AWidth, int AHeight) {
  ff::av_image_copy(ADst.data, ADst.linesize, const_cast<const uint8_t **>(ASrc.data), ASrc.linesize, AFormat,
                    AWidth, AHeight);
}

int PictureFill(TAVPicture &APicture, const uint8_t *ABuffer, AVPixelFormat AFormat, int AWidth, int AHeight) {
  APicture = TAVPicture{};
  // The record is cleared first so planes the format lacks stay null; alignment 1 leaves no
  // padding after rows. Returns the byte size or a negative error.
  return ff::av_image_fill_arrays(APicture.data, APicture.linesize, ABuffer, AFormat, AWidth, AHeight, 1);
}

int PictureSize(AVPixelFormat AFormat, int AWidth, int AHeight) {
  // Uses the same alignment 1 as PictureFill, so a buffer of this size fits a picture filled from
  // it.
  return ff::av_image_get_buffer_size(AFormat, AWidth, AHeight, 1);
}

// ---- Pack format registry ----

int RegisterMuxer(const AVOutputFormat *AFormat) {
  // Each registry function holds FRegistryLock only for its one lookup or change.
  TLock g(FRegistryLock);
  return RegisterFormat(FMuxers, AFormat);
}
int RegisterDemuxer(const AVInputFormat *AFormat) {
  TLock g(FRegistryLock);
  return RegisterFormat(FDemuxers, AFormat);
}
const AVOutputFormat *FindMuxer(const char *AName) {
  TLock g(FRegistryLock);
  return FindFormat(FMuxers, AName);
}
const AVInputFormat *FindDemuxer(const char *AName) {
  TLock g(FRegistryLock);
  return FindFormat(FDemuxers, AName);
}
const AVOutputFormat *IterateMuxers(void **AOpaque) {
  TLock g(FRegistryLock);
  return IterateFormats(FMuxers, AOpaque);
}
const AVInputFormat *IterateDemuxers(void **AOpaque) {
  TLock g(FRegistryLock);
  return IterateFormats(FDemuxers, AOpaque);
}
const AVClass *CustomFormatContextClass() { return &FCustomFormatContextClass; }

void SetCustomFormatContextClass(AVFormatContext *AContext) {
  // Options are freed under the old class, which knows their layout, before the class is swapped
  // and defaults applied under the new one.
  ff::av_opt_free(AContext);
  AContext->av_class = &FCustomFormatContextClass;
  ff::av_opt_set_defaults(AContext);
}

// ---- Engine exception ----

FFmpegException::FFmpegException(void *AContext, int ALevel, const std::string &AMessage)
    : std::runtime_error(AMessage) {
  // Building the exception already writes its trimmed message to the library log at ALevel, when
  // av_log is bound, whether or not it is thrown.
  if (ff::av_log)
    ff::av_log(AContext, ALevel, "%s\n", Trim(AMessage).c_str());
}

FFmpegException FFmpegException::CreateFmt(void *AContext, int ALevel, const char *AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  std::string msg = FormatTextV(AFormat, args);
  va_end(args);
  return FFmpegException(AContext, ALevel, msg);
}

void TMainThreadCondition::notify_one() noexcept {
  TCondition::notify_one();
  {
    TLock g(FMainLock);
    // The count changes under FMainLock, and FMainQueued is then woken, so a main thread waiting
    // in WaitServingMainThreadUntil retests its condition.
    FMainConditionEvents++;
  }
  FMainQueued.notify_all();
}

void TMainThreadCondition::notify_all() noexcept {
  TCondition::notify_all();
  {
    TLock g(FMainLock);
    FMainConditionEvents++;
  }
  FMainQueued.notify_all();
}

bool WaitServingMainThreadUntil(TMutex &ALock, TMainThreadCondition &ACond,
                                std::chrono::steady_clock::time_point ADeadline, const std::function<bool()> &ADone) {
  // A deadline of time_point::max means waiting with no time limit.
  const bool forever = ADeadline == std::chrono::steady_clock::time_point::max();
  if (!IsMainThread()) {
    // Other threads never serve calls and wait on the condition itself.
    TLock lock(ALock);
    if (forever) {
      ACond.wait(lock, ADone);
      return true;
    }
    return ACond.wait_until(lock, ADeadline, ADone);
  }
  // The main thread waits for a queued call or any notification of such a condition. The
  // event count is read before ADone is tested: a notification after the test changes it.
  for (;;) {
    uint64_t events;
    {
      TLock g(FMainLock);
      events = FMainConditionEvents;
    }
    {
      TLock lock(ALock);
      if (ADone())
        return true;
    }
    // A processed call may have made ADone true, so the loop tests it again before sleeping.
    if (ProcessMainThreadCalls() > 0)
      continue;
    TLock g(FMainLock);
    auto woken = [&]() REQUIRES(FMainLock) { return !FMainCalls.empty() || FMainConditionEvents != events; };
    if (forever)
      FMainQueued.wait(g, woken);
    else if (!FMainQueued.wait_until(g, ADeadline, woken)) {
      // FMainLock is released before ALock is taken, so ADone is never tested with FMainLock held;
      // at the deadline the last test decides the result.
      g.unlock();
      TLock lock(ALock);
      return ADone();
    }
  }
}

void WaitServingMainThread(TMutex &ALock, TMainThreadCondition &ACond, const std::function<bool()> &ADone) {
  // Waits with no deadline, so its result is always true and is ignored.
  WaitServingMainThreadUntil(ALock, ACond, std::chrono::steady_clock::time_point::max(), ADone);
}
