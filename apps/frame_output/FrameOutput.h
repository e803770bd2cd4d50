// Frame output adapter: lets a task hand its encoded packets to the application instead of
// writing a file. Five raw output formats of the program ("rawh263", "rawh264",
// "rawmjpeg", "rawyuv", "rawrgb") are put into the pack's format registry; a task that
// selects one with -f and names an adapter's Address() as its output file delivers every
// packet to that adapter's OnWriteFrame, framed by OnWriteHeader and OnWriteClose.
//
// Threads: the application creates, configures and destroys an adapter on its controlling
// thread. The three events run on the muxing thread of the task whose output names the
// adapter, one at a time per output, and block that thread while they run; a handler
// that updates a user interface hands the work to the main thread, and copies the packet's
// bytes when it needs them after it returns. Event slots are guarded by the adapter's own
// lock, which is never held while a handler runs.
//
// Ownership: the format records are static for the process. The private data of each
// output (its TOutputFrameInfo) belongs to the task's output context: FrameInfo() points
// into it from the header until the trailer (or until the output is freed without one)
// and is null otherwise. Adapters are listed in a process-wide registry from construction
// to destruction; an output name that is not a live adapter's address is refused.
// Destroying an adapter clears its events and waits until no output is inside one of them.
#pragma once

#include "FFBaseComponent.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The output being written. Packet is valid only during OnWriteFrame (flags bit 0: key
// frame); FrameNumber is 1 during the first OnWriteFrame.
struct TOutputFrameInfo {
  AVFormatContext *FormatContext = nullptr;
  int32_t PixelFormat = AV_PIX_FMT_NONE; // an AVPixelFormat
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t FrameNumber = 0;
  AVPacket *Packet = nullptr;
};
using POutputFrameInfo = TOutputFrameInfo *;

using TAdapterNotifyEvent = std::function<void(TObject *Sender)>;
using TWriteFrameEvent = std::function<void(TObject *Sender, POutputFrameInfo AFrameInfo)>;

class TFrameOutputAdapter : public TFFBaseComponent {
public:
  TFrameOutputAdapter();
  ~TFrameOutputAdapter() override;

  std::string ClassName() const override { return "TFrameOutputAdapter"; }

  // The unsigned decimal address that a task names as its output file.
  std::string Address() const;

  void *UserData() const { return FData; }
  void SetUserData(void *AValue) { FData = AValue; }
  // General-purpose integer for the application.
  intptr_t Tag() const { return FTag; }
  void SetTag(intptr_t AValue) { FTag = AValue; }
  // The output currently written (read it inside the events); null when none is.
  POutputFrameInfo FrameInfo() const { return FFrameInfo.load(); }

  void SetOnWriteHeader(TAdapterNotifyEvent AValue);
  void SetOnWriteFrame(TWriteFrameEvent AValue);
  void SetOnWriteClose(TAdapterNotifyEvent AValue);

private:
  friend struct TFrameOutputAccess;

  void *FData = nullptr;
  std::atomic<intptr_t> FTag{0};
  std::atomic<POutputFrameInfo> FFrameInfo{nullptr};
  const uint64_t FSerial; // tells this adapter from a later one at the same address

  // Guards the three slots; handlers are called on copies, outside the lock.
  mutable std::mutex FEventLock;
  std::shared_ptr<const TAdapterNotifyEvent> FOnWriteHeader;
  std::shared_ptr<const TWriteFrameEvent> FOnWriteFrame;
  std::shared_ptr<const TAdapterNotifyEvent> FOnWriteClose;

  // Outputs inside one of the events right now; guarded by the registry's lock.
  int FCalls = 0;
};

// Registers the five formats in the registry (in the order rawh263, rawh264, rawmjpeg,
// rawyuv, rawrgb) once libavformat is loaded; registering again changes nothing. The
// records carry the library's private output-format part as laid out for libavformat 61,
// so another major version is refused: AVERROR(ENOSYS) with the reason in AErrMsg (and
// logged), as is a libavformat that is not loaded.
int RegisterFrameOutputFormats(std::string *AErrMsg = nullptr);

// Whether the output-format layout of a libavformat version (avformat_version()'s value)
// is the one the records are built for.
bool FrameOutputLayoutFits(unsigned AVersion);
