/*
 * Implements the frame output adapter and its five muxers. Each format's write_header parses the
 * output URL as a decimal address, finds the live adapter there in a process-wide registry, stores
 * that adapter's address and serial in the output's private data, and publishes the output's
 * TOutputFrameInfo through the adapter. Write_packet, write_trailer and deinit look the adapter up
 * again by address and serial on each call, so an adapter that was destroyed, or replaced by a new
 * one at the same address, is no longer reached. Every lookup raises the adapter's FCalls under
 * the registry lock and lowers it afterward, and the destructor erases the registry entry before
 * it waits for FCalls to reach zero. Handlers are copied out of their slots under the adapter's
 * event lock and run outside that lock, and any exception they raise becomes AVERROR_EXTERNAL.
 */
#include "FrameOutput.h"

#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLog.h"
#include "FFUtils.h"

#include <cinttypes>
#include <cstring>
#include <exception>
#include <unordered_map>

// Live adapters by address. One lock guards the map and every adapter's FCalls, so that
// an output can take hold of an adapter and its destructor can wait for that hold.
struct TFrameOutputAccess {
  // These are function-local statics, so the lock, the condition and the map are built on first
  // use, whatever order the process initializes its globals in.
  static std::mutex &Lock() {
    static std::mutex lock;
    return lock;
  }
  // Release signals this when an adapter's FCalls drops to zero; the destructor waits on it with
  // Lock() held.
  static std::condition_variable &Released() {
    static std::condition_variable cond;
    return cond;
  }
  // The map is keyed by the adapter's address as an integer, which is the number Address() prints
  // in decimal.
  static std::unordered_map<uintptr_t, TFrameOutputAdapter *> &Live() {
    static std::unordered_map<uintptr_t, TFrameOutputAdapter *> live;
    return live;
  }

  // The live adapter at AAddress (with ASerial when not 0), held until Release; none when
  // there is no such adapter.
  static TFrameOutputAdapter *Acquire(uintptr_t AAddress, uint64_t ASerial) {
    std::lock_guard<std::mutex> g(Lock());
    auto it = Live().find(AAddress);
    // A serial of 0 matches any adapter. Only WriteHeader asks that way, because it does not know
    // the serial yet, and FNextSerial starts at 1 so no adapter has serial 0.
    if (it == Live().end() || (ASerial != 0 && it->second->FSerial != ASerial))
      return nullptr;
    // FCalls is raised under the same lock the destructor erases the entry with, so once the entry
    // is gone no new hold can appear.
    it->second->FCalls++;
    return it->second;
  }
  static void Release(TFrameOutputAdapter *AAdapter) {
    std::lock_guard<std::mutex> g(Lock());
    // The wakeup is sent with the lock held, and the waiting destructor checks FCalls == 0 again
    // before it returns.
    if (--AAdapter->FCalls == 0)
      Released().notify_all();
  }

  // Copies of the event slots, taken under the adapter's event lock.
  static std::shared_ptr<const TAdapterNotifyEvent> HeaderEvent(TFrameOutputAdapter &AAdapter) {
    // The handler is returned as a shared copy, so it keeps running on its own function object
    // even if a setter or the destructor empties the slot meanwhile.
    std::lock_guard<std::mutex> g(AAdapter.FEventLock);
    return AAdapter.FOnWriteHeader;
  }
  static std::shared_ptr<const TWriteFrameEvent> FrameEvent(TFrameOutputAdapter &AAdapter) {
    std::lock_guard<std::mutex> g(AAdapter.FEventLock);
    return AAdapter.FOnWriteFrame;
  }
  static std::shared_ptr<const TAdapterNotifyEvent> CloseEvent(TFrameOutputAdapter &AAdapter) {
    std::lock_guard<std::mutex> g(AAdapter.FEventLock);
    return AAdapter.FOnWriteClose;
  }
  static void SetFrameInfo(TFrameOutputAdapter &AAdapter, POutputFrameInfo AInfo) { AAdapter.FFrameInfo = AInfo; }
  // Clears FrameInfo when it still describes AInfo's output.
  static void ClearFrameInfo(TFrameOutputAdapter &AAdapter, POutputFrameInfo AInfo) {
    // compare_exchange_strong writes the current value into AInfo when the values differ, but
    // AInfo is only a local copy here; info that belongs to another output is left in place.
    AAdapter.FFrameInfo.compare_exchange_strong(AInfo, nullptr);
  }
  static uint64_t Serial(const TFrameOutputAdapter &AAdapter) { return AAdapter.FSerial; }
};

namespace {

using Access = TFrameOutputAccess;

// Counting starts at 1 so that 0 can mean any serial in Acquire.
std::atomic<uint64_t> FNextSerial{1};

// Private data of one output: the info first, then which adapter it names.
struct TFrameOutputPriv {
  // The info comes first, and its address is what FrameInfo() hands out. The whole struct lives in
  // the context's priv_data, sized by priv_data_size in MakeFormat.
  TOutputFrameInfo Info;
  uintptr_t Address;
  uint64_t Serial;
};

// This is valid only for a context of one of the formats below, whose priv_data has this type.
TFrameOutputPriv &Priv(AVFormatContext *AContext) { return *static_cast<TFrameOutputPriv *>(AContext->priv_data); }

// Holds the adapter of an output for the length of one event.
class THold {
public:
  // A missing adapter, or one with a different serial, leaves FAdapter null; every caller checks
  // Get() before it uses the adapter.
  explicit THold(const TFrameOutputPriv &APriv) : FAdapter(Access::Acquire(APriv.Address, APriv.Serial)) {}
  ~THold() {
    if (FAdapter)
      Access::Release(FAdapter);
  }
  // Copying is deleted because a copy would call Release a second time for one Acquire.
  THold(const THold &) = delete;
  THold &operator=(const THold &) = delete;
  TFrameOutputAdapter *Get() const { return FAdapter; }

private:
  TFrameOutputAdapter *FAdapter;
};

// Runs one handler; an exception it raises stays out of the libraries' C frames: it is
// logged on the context and becomes AVERROR_EXTERNAL.
template <class F> int GuardedEvent(AVFormatContext *AContext, const char *AEvent, F &&ACall) {
  // Both catch clauses fall through to AVERROR_EXTERNAL, so no exception crosses into the
  // library's C callers.
  try {
    ACall();
    return 0;
  } catch (const std::exception &e) {
    ff::av_log(AContext, AV_LOG_ERROR, "FrameOutputAdapter %s raised an exception: %s\n", AEvent, e.what());
  } catch (...) {
    ff::av_log(AContext, AV_LOG_ERROR, "FrameOutputAdapter %s raised an exception\n", AEvent);
  }
  return AVERROR_EXTERNAL;
}

// The whole URL as an unsigned 64-bit decimal number; false for anything else (signs,
// blanks, other characters, overflow).
bool ParseAddress(const char *AText, uint64_t &AValue) {
  // "12345" gives 12345, while "-1", "0x10", " 7" and "" all give false.
  if (!AText || !*AText)
    return false;
  AValue = 0;
  for (const char *p = AText; *p; p++) {
    if (*p < '0' || *p > '9')
      return false;
    const unsigned digit = unsigned(*p - '0');
    // The overflow test runs before the multiply. "18446744073709551615" is accepted, but
    // "18446744073709551616" fails at its last digit because 1844674407370955161 > (UINT64_MAX -
    // 6) / 10 = 1844674407370955160.
    if (AValue > (UINT64_MAX - digit) / 10)
      return false;
    AValue = AValue * 10 + digit;
  }
  return true;
}

int WriteHeader(AVFormatContext *AContext) {
  TFrameOutputPriv &priv = Priv(AContext);
  uint64_t address = 0;
  if (!ParseAddress(AContext->url, address)) {
    ff::av_log(AContext, AV_LOG_ERROR,
               "Could not parse FrameOutputAdapter: \"%s\", it should be address of FrameOutputAdapter\n",
               AContext->url ? AContext->url : "");
    return AVERROR(EINVAL);
  }
  // Serial 0 takes whichever adapter is live at that address now, and its serial is then stored
  // for all later calls of this output.
  THold hold({{}, uintptr_t(address), 0});
  // Where uintptr_t is narrower than 64 bits, a number that does not fit would land on another
  // address, so it is refused even if that address holds a live adapter.
  TFrameOutputAdapter *adapter = address == uint64_t(uintptr_t(address)) ? hold.Get() : nullptr;
  if (!adapter) {
    ff::av_log(AContext, AV_LOG_ERROR, "Invalid FrameOutputAdapter\n");
    return AVERROR(EINVAL);
  }
  priv.Address = uintptr_t(address);
  priv.Serial = Access::Serial(*adapter);
  // Format, width and height come from the first stream's codec parameters. FrameNumber starts at
  // 0, and Packet stays null until a packet arrives.
  const AVCodecParameters *par = AContext->streams[0]->codecpar;
  priv.Info = {AContext, par->format, par->width, par->height, 0, nullptr};
  // The info is published before OnWriteHeader runs, so the handler can read FrameInfo(). A
  // failing handler has it taken back at once.
  Access::SetFrameInfo(*adapter, &priv.Info);
  auto handler = Access::HeaderEvent(*adapter);
  const int ret = handler ? GuardedEvent(AContext, "OnWriteHeader", [&] { (*handler)(adapter); }) : 0;
  if (ret < 0)
    Access::ClearFrameInfo(*adapter, &priv.Info);
  return ret;
}

int WritePacket(AVFormatContext *AContext, AVPacket *APacket) {
  TFrameOutputPriv &priv = Priv(AContext);
  // The counter advances before the lookup, so FrameNumber is 1 in the first OnWriteFrame and
  // still advances for packets that no handler sees.
  priv.Info.FrameNumber++;
  THold hold(priv);
  if (!hold.Get()) {
    ff::av_log(AContext, AV_LOG_ERROR, "Invalid FrameOutputAdapter\n");
    return AVERROR(EINVAL);
  }
  auto handler = Access::FrameEvent(*hold.Get());
  if (!handler)
    return 0;
  // Packet is set only for the handler's call and reset afterward, so FrameInfo() never shows a
  // packet from an earlier call.
  priv.Info.Packet = APacket;
  const int ret = GuardedEvent(AContext, "OnWriteFrame", [&] { (*handler)(hold.Get(), &priv.Info); });
  priv.Info.Packet = nullptr;
  return ret;
}

int WriteTrailer(AVFormatContext *AContext) {
  TFrameOutputPriv &priv = Priv(AContext);
  THold hold(priv);
  // A vanished adapter does not make the trailer fail.
  if (!hold.Get())
    return 0;
  auto handler = Access::CloseEvent(*hold.Get());
  const int ret = handler ? GuardedEvent(AContext, "OnWriteClose", [&] { (*handler)(hold.Get()); }) : 0;
  // The info is cleared even when the close handler failed, so FrameInfo() is null after the
  // trailer.
  Access::ClearFrameInfo(*hold.Get(), &priv.Info);
  return ret;
}

// Runs when the library lets go of an output, also one that never got its trailer.
void Deinit(AVFormatContext *AContext) {
  // Deinit covers outputs that stop after the header without a trailer. After a trailer, the
  // compare-exchange finds nothing of this output's and changes nothing.
  TFrameOutputPriv &priv = Priv(AContext);
  THold hold(priv);
  if (hold.Get())
    Access::ClearFrameInfo(*hold.Get(), &priv.Info);
}

TFFOutputFormat MakeFormat(const char *AName, const char *ALongName, const char *AMimeType, const char *AExtensions,
                           AVCodecID AVideoCodec) {
  // The record is zero-initialized, so every callback and field not set here stays null or 0.
  TFFOutputFormat f{};
  f.p.name = AName;
  f.p.long_name = ALongName;
  f.p.mime_type = AMimeType;
  f.p.extensions = AExtensions;
  f.p.audio_codec = AV_CODEC_ID_NONE;
  f.p.video_codec = AVideoCodec;
  f.p.subtitle_codec = AV_CODEC_ID_NONE;
  // AVFMT_NOFILE keeps the library from opening the URL, which is only an address.
  // AVFMT_NOTIMESTAMPS means packets need no timestamps.
  f.p.flags = AVFMT_NOFILE | AVFMT_NOTIMESTAMPS;
  f.priv_data_size = sizeof(TFrameOutputPriv);
  f.flags_internal = FF_OFMT_FLAG_MAX_ONE_OF_EACH;
  f.write_header = WriteHeader;
  f.write_packet = WritePacket;
  f.write_trailer = WriteTrailer;
  f.deinit = Deinit;
  return f;
}

// These records last for the whole process, and RegisterMuxer receives pointers into them.
const TFFOutputFormat FFormats[] = {
    MakeFormat("rawh263", "raw H.263 video format", nullptr, "h263", AV_CODEC_ID_H263),
    MakeFormat("rawh264", "raw H.264 video format", nullptr, "h264", AV_CODEC_ID_H264),
    MakeFormat("rawmjpeg", "raw MJPEG video", "video/x-mjpeg", "mjpg,mjpeg", AV_CODEC_ID_MJPEG),
    MakeFormat("rawyuv", "raw YUV video format", nullptr, "yuv", AV_CODEC_ID_RAWVIDEO),
    MakeFormat("rawrgb", "raw RGB video format", nullptr, "rgb", AV_CODEC_ID_RAWVIDEO),
};

} // namespace

// The serial is drawn first. Inserting under the registry lock makes the adapter reachable through
// its Address() as soon as the constructor ends.
TFrameOutputAdapter::TFrameOutputAdapter() : FSerial(FNextSerial.fetch_add(1)) {
  std::lock_guard<std::mutex> g(Access::Lock());
  Access::Live()[uintptr_t(this)] = this;
}

TFrameOutputAdapter::~TFrameOutputAdapter() {
  {
    // The slots are emptied first, so an event that starts after this point finds no handler. A
    // handler that is already running keeps its own copy and is waited for below.
    std::lock_guard<std::mutex> g(FEventLock);
    FOnWriteHeader.reset();
    FOnWriteFrame.reset();
    FOnWriteClose.reset();
  }
  std::unique_lock<std::mutex> g(Access::Lock());
  Access::Live().erase(uintptr_t(this));
  // wait() releases the registry lock while it blocks. Since the entry is already erased, no new
  // hold can start, and the wait ends when the last running event returns.
  Access::Released().wait(g, [this] { return FCalls == 0; });
}

// This is the decimal form of this pointer, exactly the text ParseAddress accepts; an adapter at
// 0x7f00 gives "32512".
std::string TFrameOutputAdapter::Address() const { return std::to_string(uint64_t(uintptr_t(this))); }

void TFrameOutputAdapter::SetOnWriteHeader(TAdapterNotifyEvent AValue) {
  // An empty function is stored as a null slot, so the events only need to test the pointer. The
  // shared_ptr is built before the lock is taken.
  auto slot = AValue ? std::make_shared<const TAdapterNotifyEvent>(std::move(AValue)) : nullptr;
  std::lock_guard<std::mutex> g(FEventLock);
  FOnWriteHeader = std::move(slot);
}

void TFrameOutputAdapter::SetOnWriteFrame(TWriteFrameEvent AValue) {
  auto slot = AValue ? std::make_shared<const TWriteFrameEvent>(std::move(AValue)) : nullptr;
  std::lock_guard<std::mutex> g(FEventLock);
  FOnWriteFrame = std::move(slot);
}

void TFrameOutputAdapter::SetOnWriteClose(TAdapterNotifyEvent AValue) {
  auto slot = AValue ? std::make_shared<const TAdapterNotifyEvent>(std::move(AValue)) : nullptr;
  std::lock_guard<std::mutex> g(FEventLock);
  FOnWriteClose = std::move(slot);
}

// Only the major version counts; minor and micro differences are accepted.
bool FrameOutputLayoutFits(unsigned AVersion) { return AV_VERSION_MAJOR(AVersion) == LIBAVFORMAT_VERSION_MAJOR; }

int RegisterFrameOutputFormats(std::string *AErrMsg) {
  std::string msg;
  // A null ff::avformat_version is taken to mean that libavformat is not loaded.
  if (!ff::avformat_version)
    msg = "Cannot register the frame output formats: libavformat is not loaded.";
  else if (const unsigned v = ff::avformat_version(); !FrameOutputLayoutFits(v))
    msg = FormatText("Cannot register the frame output formats: they are laid out for libavformat %d, but "
                     "libavformat %u.%u.%u is loaded.",
                     LIBAVFORMAT_VERSION_MAJOR, AV_VERSION_MAJOR(v), AV_VERSION_MINOR(v), AV_VERSION_MICRO(v));
  if (!msg.empty()) {
    FFLogWorker().Log(nullptr, llError, msg);
    if (AErrMsg)
      *AErrMsg = msg;
    return AVERROR(ENOSYS);
  }
  // Registration stops at the first failure and returns its error; formats registered before it
  // stay registered.
  for (const TFFOutputFormat &f : FFormats) {
    const int ret = RegisterMuxer(&f.p);
    if (ret < 0)
      return ret;
  }
  return 0;
}
