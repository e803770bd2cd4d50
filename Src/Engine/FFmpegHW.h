// Hardware devices: the named device contexts a task creates from -init_hw_device (and
// -qsv_device) or that its decoders create automatically, the lookups by name and type
// that decoders and encoders use, and the choice of the device handed to filter graphs
// (-filter_hw_device).
//
// Each task keeps its own list, so that one task's end never removes devices another
// task still uses; references already handed to codecs and filters stay valid after the
// list is emptied because device contexts are reference counted.
// Threads: the task's parsing thread adds devices; its decoder threads may add devices
// and look them up while the task runs: the list's lock guards it. No library call that
// may block for long (device creation) runs under the lock.
// Ownership: the list owns its devices; a device owns its name and one reference to the
// library's device context.
#pragma once

#include "FFmpegHeader.h"
#include "ThreadAnnotations.h"

#include <memory>
#include <string>
#include <vector>

struct THWDevice {
  std::string name;
  AVHWDeviceType type_ = AV_HWDEVICE_TYPE_NONE;
  AVBufferRef *device_ref = nullptr;       // owned reference
  ~THWDevice() { ff::av_buffer_unref(&device_ref); }
};

class THWDeviceList {
public:
  THWDeviceList() = default;
  THWDeviceList(const THWDeviceList &) = delete;
  THWDeviceList &operator=(const THWDeviceList &) = delete;

  // A device specification ("type[=name][:device[,key=value...]]", "type[=name]@source",
  // "type[=name],key=value..."): creates the device, appends it and returns it in
  // ADevice when given. 0 or a negative error (messages logged).
  int HWDeviceInitFromString(const char *ASpec, THWDevice **ADevice);
  // A device of AType from ADeviceText (none: the type's default) under a generated name.
  int HWDeviceInitFromType(AVHWDeviceType AType, const char *ADeviceText, THWDevice **ADevice);
  // The device named AName, or none.
  THWDevice *HWDeviceGetByName(const char *AName);
  // The only device of AType, or none when there is none or more than one.
  THWDevice *HWDeviceGetByType(AVHWDeviceType AType);
  // -filter_hw_device: picks the named device for filter graphs (once per task). Its
  // refusals go to the log worker with ASender as origin. 0 or AVERROR(EINVAL).
  int SetFilterDevice(const char *AName, TObject *ASender);
  // A new reference to the device for filter graphs (the chosen one, else the last
  // created one, with a warning when there are several), or none.
  AVBufferRef *HWDeviceForFilter();
  // Releases every device and empties the list (the task's clean-up).
  void HWDeviceFreeAll();

private:
  // Appends a created device: under AName, or (empty) under the type's first free
  // generated name. A name taken meanwhile fails as a specification error of ASpec.
  int Append(const std::string &AName, AVHWDeviceType AType, AVBufferRef *&ARef, const char *ASpec,
             THWDevice **ADevice);
  // The first free "<type><n>" name. Empty when all 1000 are taken.
  std::string GeneratedName(AVHWDeviceType AType) const REQUIRES(FLock);
  THWDevice *FindByName(const char *AName) const REQUIRES(FLock);

  TMutex FLock;
  std::vector<std::unique_ptr<THWDevice>> FDevices GUARDED_BY(FLock);
  THWDevice *FFilterDevice GUARDED_BY(FLock) = nullptr; // -filter_hw_device, in FDevices
};
