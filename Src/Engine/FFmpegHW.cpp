#include "FFmpegHW.h"

int THWDeviceList::HWDeviceInitFromString(const char *, THWDevice **) { return AVERROR(ENOSYS); }
int THWDeviceList::HWDeviceInitFromType(AVHWDeviceType, const char *, THWDevice **) { return AVERROR(ENOSYS); }
THWDevice *THWDeviceList::HWDeviceGetByName(const char *) { return nullptr; }
THWDevice *THWDeviceList::HWDeviceGetByType(AVHWDeviceType) { return nullptr; }
int THWDeviceList::SetFilterDevice(const char *) { return AVERROR(ENOSYS); }
AVBufferRef *THWDeviceList::HWDeviceForFilter() { return nullptr; }
void THWDeviceList::HWDeviceFreeAll() {
  std::lock_guard lock(FLock);
  FFilterDevice = nullptr;
  FDevices.clear();
}
