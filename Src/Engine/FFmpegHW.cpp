/*
 * Implements the task's hardware device list: a device specification is parsed into a library
 * device context (created with defaults, from a device string and options, or derived from an
 * already named device), which is then appended under a given or generated unique name. Device
 * creation runs outside the list lock; Append takes the lock, checks the name again and takes over
 * the reference, releasing it when the name is taken. Lookups, the filter device choice and the
 * final clearing each hold the same lock.
 */
#include "FFmpegHW.h"

#include "CmdUtils.h"
#include "FFLog.h"

#include <cstring>

namespace {

// Logs the whole specification with the reason, so each parse failure is a single return of
// AVERROR(EINVAL).
int InvalidSpecification(const char *ASpec, const char *AReason) {
  ff::av_log(nullptr, AV_LOG_ERROR, "Invalid device specification \"%s\": %s\n", ASpec, AReason);
  return AVERROR(EINVAL);
}

// Logs the library's error code and passes it through unchanged.
int CreationFailed(int AError) {
  ff::av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", AError);
  return AError;
}

// Options "key=value,key=value" into ADict; "failed to parse options" on error.
int ParseDeviceOptions(const char *ASpec, const char *AText, TAVDict &ADict) {
  if (ff::av_dict_parse_string(ADict.addr(), AText, "=", ",", 0) < 0)
    return InvalidSpecification(ASpec, "failed to parse options");
  return 0;
}

} // namespace

std::string THWDeviceList::GeneratedName(AVHWDeviceType AType) const {
  const char *typeName = ff::av_hwdevice_get_type_name(AType);
  // Tries "<type>0" up to "<type>999" and returns the first name not in use; with "cuda0" and
  // "cuda1" taken it returns "cuda2". An unnamed type falls back to "hw".
  for (int i = 0; i < 1000; i++) {
    std::string name = FormatText("%s%d", typeName ? typeName : "hw", i);
    if (!FindByName(name.c_str()))
      return name;
  }
  return std::string();
}

THWDevice *THWDeviceList::FindByName(const char *AName) const {
  for (const auto &dev : FDevices)
    if (dev->name == AName)
      return dev.get();
  return nullptr;
}

int THWDeviceList::Append(const std::string &AName, AVHWDeviceType AType, AVBufferRef *&ARef, const char *ASpec,
                          THWDevice **ADevice) {
  THWDevice *added = nullptr;
  {
    TLock lock(FLock);
    // The name is chosen, checked and pushed under one lock, so two threads appending at once
    // cannot take the same name.
    std::string name = AName.empty() ? GeneratedName(AType) : AName;
    if (!name.empty() && !FindByName(name.c_str())) {
      auto dev = std::make_unique<THWDevice>();
      dev->name = std::move(name);
      dev->type_ = AType;
      dev->device_ref = ARef;
      // The device now owns the reference; clearing ARef keeps the caller from holding a second
      // owner.
      ARef = nullptr;
      added = dev.get();
      FDevices.push_back(std::move(dev));
    }
  }
  if (!added) {
    // On failure the reference is released here, so callers never free ARef after Append.
    ff::av_buffer_unref(&ARef);
    // the name was free when the device text was parsed, or all generated names are taken
    return AName.empty() ? AVERROR(ENOMEM) : InvalidSpecification(ASpec, "named device already exists");
  }
  if (ADevice)
    *ADevice = added;
  return 0;
}

int THWDeviceList::HWDeviceInitFromString(const char *ASpec, THWDevice **ADevice) {
  // "type[=name]", "type[=name]:device[,key=value...]", "type[=name],key=value...",
  // "type[=name]@source"
  const char *p = ASpec + strcspn(ASpec, ":=@,");
  const std::string typeName(ASpec, size_t(p - ASpec));
  const AVHWDeviceType type = ff::av_hwdevice_find_type_by_name(typeName.c_str());
  if (type == AV_HWDEVICE_TYPE_NONE)
    return InvalidSpecification(ASpec, "unknown device type");

  std::string name;
  if (*p == '=') {
    const size_t k = strcspn(p + 1, ":@,");
    name.assign(p + 1, k);
    // This early check only gives a clear message before creating the device; Append checks again
    // under the lock because creation runs unlocked.
    if (HWDeviceGetByName(name.c_str()))
      return InvalidSpecification(ASpec, "named device already exists");
    p += 1 + k;
  }

  AVBufferRef *ref = nullptr;
  int err;
  TAVDict options;
  // Only a type and optional name: the type's default device.
  if (!*p) {
    err = ff::av_hwdevice_ctx_create(&ref, type, nullptr, nullptr, 0);
  } else if (*p == ':') {
    ++p;
    std::string device;
    // Only the first comma splits device from options; "cuda:0,primary_ctx=1" gives device "0" and
    // options "primary_ctx=1". An empty device string is passed as none.
    const char *comma = strchr(p, ',');
    if (comma) {
      device.assign(p, size_t(comma - p));
      if ((err = ParseDeviceOptions(ASpec, comma + 1, options)) < 0)
        return err;
    } else
      device = p;
    err = ff::av_hwdevice_ctx_create(&ref, type, device.empty() ? nullptr : device.c_str(), options.get(), 0);
  } else if (*p == '@') {
    // Everything after '@' is taken as the source device's name.
    THWDevice *src = HWDeviceGetByName(p + 1);
    if (!src)
      return InvalidSpecification(ASpec, "invalid source device name");
    err = ff::av_hwdevice_ctx_create_derived(&ref, type, src->device_ref, 0);
  } else if (*p == ',') {
    if ((err = ParseDeviceOptions(ASpec, p + 1, options)) < 0)
      return err;
    err = ff::av_hwdevice_ctx_create(&ref, type, nullptr, options.get(), 0);
  } else {
    return InvalidSpecification(ASpec, "parse error");
  }
  if (err < 0)
    return CreationFailed(err);
  return Append(name, type, ref, ASpec, ADevice);
}

int THWDeviceList::HWDeviceInitFromType(AVHWDeviceType AType, const char *ADeviceText, THWDevice **ADevice) {
  AVBufferRef *ref = nullptr;
  int err = ff::av_hwdevice_ctx_create(&ref, AType, ADeviceText, nullptr, 0);
  if (err < 0)
    return CreationFailed(err);
  // The empty name makes Append generate one; there is no specification text to report.
  return Append(std::string(), AType, ref, "", ADevice);
}

THWDevice *THWDeviceList::HWDeviceGetByName(const char *AName) {
  TLock lock(FLock);
  return FindByName(AName);
}

THWDevice *THWDeviceList::HWDeviceGetByType(AVHWDeviceType AType) {
  TLock lock(FLock);
  THWDevice *found = nullptr;
  for (const auto &dev : FDevices) {
    if (dev->type_ != AType)
      continue;
    if (found)
      return nullptr; // more than one: the caller must name the one it wants
    found = dev.get();
  }
  return found;
}

int THWDeviceList::SetFilterDevice(const char *AName, TObject *ASender) {
  std::string refusal;
  {
    TLock lock(FLock);
    // A second -filter_hw_device is refused even when it names the same device.
    if (FFilterDevice)
      refusal = "Only one filter device can be used.";
    else if (!(FFilterDevice = FindByName(AName)))
      refusal = FormatText("Invalid filter device %s.", AName);
  }
  if (refusal.empty())
    return 0;
  FFLogWorker().Log(ASender, llError, refusal);
  return AVERROR(EINVAL);
}

AVBufferRef *THWDeviceList::HWDeviceForFilter() {
  AVBufferRef *ref = nullptr;
  std::string name, typeName;
  size_t count = 0;
  {
    TLock lock(FLock);
    const THWDevice *dev = FFilterDevice;
    // Without an explicit choice the last created device is used; count is set only here, so the
    // warning appears only for this fallback with several devices.
    if (!dev && !FDevices.empty()) {
      dev = FDevices.back().get();
      count = FDevices.size();
      name = dev->name;
      const char *t = ff::av_hwdevice_get_type_name(dev->type_);
      typeName = t ? t : "";
    }
    if (dev)
      ref = ff::av_buffer_ref(dev->device_ref);
  }
  if (count > 1)
    ff::av_log(nullptr, AV_LOG_WARNING,
               "There are %d hardware devices. device %s of type %s is picked for filters by default. Set hardware "
               "device explicitly with the filter_hw_device option if device %s is not usable for filters.\n",
               int(count), name.c_str(), typeName.c_str(), name.c_str());
  return ref;
}

void THWDeviceList::HWDeviceFreeAll() {
  TLock lock(FLock);
  // The filter choice is cleared before the devices are destroyed so it never points at a freed
  // device; each device's destructor drops its context reference.
  FFilterDevice = nullptr;
  FDevices.clear();
}
