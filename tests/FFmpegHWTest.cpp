// Hardware devices: the device specification's forms and refusals, generated and given
// names, derived devices, the device for filters, the options that create and pick
// devices, the per-task lists, and a decoder's device set-up. The test machines have no
// graphics hardware: a stand-in for libdrm's version query (fake_drm) lets DRM device
// contexts open on /dev/null, so that creation succeeds where a test needs a device.
#include "FFmpeg.h"
#include "FFmpegDemux.h"
#include "FFmpegHW.h"
#include "LogCollector.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>

namespace {

// Loaded into the global scope before the media libraries (static initialisation), so
// that libavutil binds to it instead of libdrm.
void *const GFakeDrm = dlopen(TELVANE_TEST_FAKES "libfake_drm.so", RTLD_NOW | RTLD_GLOBAL);

class FFmpegHWTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(GFakeDrm, nullptr) << dlerror();
    EnsureLibAV();
  }
};

TEST_F(FFmpegHWTest, SpecificationRefusals) {
  const struct {
    const char *spec;
    int result;
    const char *line;
  } cases[] = {
      {"foo", AVERROR(EINVAL), "Invalid device specification \"foo\": unknown device type"},
      {"cuda:0,bad", AVERROR(EINVAL), "Invalid device specification \"cuda:0,bad\": failed to parse options"},
      {"drm,novalue", AVERROR(EINVAL), "Invalid device specification \"drm,novalue\": failed to parse options"},
      {"opencl@nosuch", AVERROR(EINVAL), "Invalid device specification \"opencl@nosuch\": invalid source device name"},
      {"drm=d@", AVERROR(EINVAL), "invalid source device name"},
      {"drm:/nonexistent/card0", AVERROR(ENOENT), "Device creation failed: -2."},
      {"vaapi", AVERROR(ENOMEM), "Device creation failed: -12."}, // a type these libraries lack
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.spec);
    TLogCollector log(llError);
    THWDeviceList list;
    THWDevice *dev = nullptr;
    EXPECT_EQ(list.HWDeviceInitFromString(c.spec, &dev), c.result);
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(list.HWDeviceGetByType(AV_HWDEVICE_TYPE_DRM), nullptr);
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
  }
}

// Names: generated "<type><n>" with the lowest free number, or given with "="; a given
// name is taken once. "@" derives from a named device; options after "," pass through.
TEST_F(FFmpegHWTest, NamesAndDerivedDevices) {
  TLogCollector log(llWarning);
  THWDeviceList list;
  THWDevice *first = nullptr, *second = nullptr, *named = nullptr, *derived = nullptr, *opts = nullptr;
  ASSERT_EQ(list.HWDeviceInitFromString("drm:/dev/null", &first), 0);
  ASSERT_EQ(list.HWDeviceInitFromString("drm:/dev/null", &second), 0);
  EXPECT_EQ(first->name, "drm0");
  EXPECT_EQ(second->name, "drm1");
  EXPECT_EQ(first->type_, AV_HWDEVICE_TYPE_DRM);
  ASSERT_NE(first->device_ref, nullptr);

  ASSERT_EQ(list.HWDeviceInitFromString("drm=card:/dev/null", &named), 0);
  EXPECT_EQ(named->name, "card");
  EXPECT_EQ(list.HWDeviceInitFromString("drm=card:/dev/null", nullptr), AVERROR(EINVAL));
  EXPECT_NE(log.Text().find("Invalid device specification \"drm=card:/dev/null\": named device already exists"),
            std::string::npos);

  ASSERT_EQ(list.HWDeviceInitFromString("drm=copy@card", &derived), 0);
  EXPECT_EQ(list.HWDeviceGetByName("copy"), derived);
  // a device derived to its own type is the same device context
  EXPECT_EQ(derived->device_ref->data, named->device_ref->data);
  ASSERT_EQ(list.HWDeviceInitFromString("drm=o:/dev/null,key=value", &opts), 0);

  EXPECT_EQ(list.HWDeviceGetByName("card"), named);
  EXPECT_EQ(list.HWDeviceGetByName("nosuch"), nullptr);
  // by type only when one device has it
  EXPECT_EQ(list.HWDeviceGetByType(AV_HWDEVICE_TYPE_DRM), nullptr);
  THWDeviceList single;
  THWDevice *only = nullptr;
  ASSERT_EQ(single.HWDeviceInitFromType(AV_HWDEVICE_TYPE_DRM, "/dev/null", &only), 0);
  EXPECT_EQ(only->name, "drm0");
  EXPECT_EQ(single.HWDeviceGetByType(AV_HWDEVICE_TYPE_DRM), only);
  EXPECT_EQ(single.HWDeviceGetByType(AV_HWDEVICE_TYPE_CUDA), nullptr);
}

// The device for filters: the chosen one, else the last created (with a warning when
// there are several), else none. A device reference outlives the list's clean-up.
TEST_F(FFmpegHWTest, DeviceForFilters) {
  TCustomFFmpeg task;
  THWDeviceList &list = task.FHWDevices;
  EXPECT_EQ(list.HWDeviceForFilter(), nullptr);
  THWDevice *a = nullptr, *b = nullptr;
  ASSERT_EQ(list.HWDeviceInitFromString("drm=a:/dev/null", &a), 0);
  {
    TLogCollector log(llWarning);
    AVBufferRef *ref = list.HWDeviceForFilter();
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->data, a->device_ref->data);
    ff::av_buffer_unref(&ref);
    EXPECT_EQ(log.Text(), "");
  }
  ASSERT_EQ(list.HWDeviceInitFromString("drm=b:/dev/null", &b), 0);
  {
    TLogCollector log(llWarning);
    AVBufferRef *ref = list.HWDeviceForFilter();
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->data, b->device_ref->data);
    ff::av_buffer_unref(&ref);
    EXPECT_NE(log.Text().find("There are 2 hardware devices. device b of type drm is picked for filters by default."),
              std::string::npos)
        << log.Text();
  }
  TLogCollector log(llError);
  EXPECT_EQ(list.SetFilterDevice("nosuch", &task), AVERROR(EINVAL));
  EXPECT_NE(log.Text().find("Invalid filter device nosuch."), std::string::npos);
  EXPECT_EQ(list.SetFilterDevice("a", &task), 0);
  EXPECT_EQ(list.SetFilterDevice("b", &task), AVERROR(EINVAL));
  EXPECT_NE(log.Text().find("Only one filter device can be used."), std::string::npos);
  AVBufferRef *ref = list.HWDeviceForFilter();
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->data, a->device_ref->data);
  list.HWDeviceFreeAll();
  EXPECT_EQ(list.HWDeviceGetByName("a"), nullptr);
  EXPECT_EQ(list.HWDeviceForFilter(), nullptr);
  // still a valid device context
  EXPECT_EQ(reinterpret_cast<AVHWDeviceContext *>(ref->data)->type, AV_HWDEVICE_TYPE_DRM);
  ff::av_buffer_unref(&ref);
}

// Each task keeps its own devices: the same name in two tasks, and one task's clean-up
// leaves the other's devices in place.
TEST_F(FFmpegHWTest, TasksKeepTheirOwnDevices) {
  TCustomFFmpeg first, second;
  ASSERT_EQ(first.FHWDevices.HWDeviceInitFromString("drm=gpu:/dev/null", nullptr), 0);
  ASSERT_EQ(second.FHWDevices.HWDeviceInitFromString("drm=gpu:/dev/null", nullptr), 0);
  THWDevice *kept = second.FHWDevices.HWDeviceGetByName("gpu");
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(first.FHWDevices.HWDeviceGetByName("gpu"), kept);
  first.Cleanup();
  EXPECT_EQ(first.FHWDevices.HWDeviceGetByName("gpu"), nullptr);
  EXPECT_EQ(second.FHWDevices.HWDeviceGetByName("gpu"), kept);
  EXPECT_EQ(second.FHWDevices.HWDeviceGetByType(AV_HWDEVICE_TYPE_DRM), kept);
}

// The options: -init_hw_device (and its listing), -qsv_device, -filter_hw_device.
TEST_F(FFmpegHWTest, DeviceOptions) {
  const struct {
    const char *cmd;
    int result;
    const char *line;
  } cases[] = {
      {"-init_hw_device list", AVERROR_EXIT, "[Info] Supported hardware device types:"},
      {"-init_hw_device list", AVERROR_EXIT, "[Info] drm\n"}, // one line per type the libraries have
      {"-init_hw_device foo", AVERROR(EINVAL), "Invalid device specification \"foo\": unknown device type"},
      {"-qsv_device /dev/null", AVERROR(ENOMEM),
       "Device creation failed: -12."}, // "qsv=__qsv_device:hw_any,child_device=/dev/null"
      {"-filter_hw_device gpu", AVERROR(EINVAL), "Invalid filter device gpu."},
      {"-init_hw_device drm=gpu:/dev/null -filter_hw_device gpu -filter_hw_device gpu", AVERROR(EINVAL),
       "Only one filter device can be used."},
      {"-init_hw_device drm=gpu:/dev/null -init_hw_device drm=gpu", AVERROR(EINVAL),
       "Invalid device specification \"drm=gpu\": named device already exists"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cmd);
    TLogCollector log(llInfo);
    TCustomFFmpeg task;
    EXPECT_EQ(task.ParseOptions(c.cmd), c.result);
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
  }
}

// A decoder's device: a named device must be of the type asked for; without one, a
// device of the wanted type is found or created (and its failure reported); no
// acceleration asked for takes no device.
TEST_F(FFmpegHWTest, DecoderDeviceSetup) {
  TClipSpec spec;
  spec.format = "matroska";
  spec.duration = 0.2;
  TClipVideo video;
  video.codec = "mpeg4";
  video.width = 64;
  video.height = 48;
  spec.video.push_back(video);
  const std::string clip = TestTempDir() + "in.mkv";
  std::string error;
  ASSERT_EQ(MakeMediaClip(clip, spec, &error), 0) << error;

  const struct {
    std::string opts;
    int result;
    const char *line;
  } cases[] = {
      {"-init_hw_device drm=gpu:/dev/null -hwaccel drm", 0, ""},
      {"-init_hw_device drm=gpu:/dev/null -hwaccel_device gpu -hwaccel drm", 0, ""},
      {"-init_hw_device drm=gpu:/dev/null -hwaccel_device gpu -hwaccel vdpau", AVERROR(EINVAL),
       "Invalid hwaccel device specified for decoder: device gpu of type drm is not usable with hwaccel vdpau."},
      {"-hwaccel vdpau", AVERROR(ENOMEM), "No device available for decoder: device type vdpau needed for codec mpeg4."},
      {"-hwaccel_device /nonexistent -hwaccel drm", AVERROR(ENOENT),
       "Hardware device setup failed for decoder: No such file or directory"},
      {"-hwaccel auto", 0, ""},
      {"-hwaccel none", 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.opts);
    TLogCollector log(llError);
    TCustomFFmpeg task;
    ASSERT_EQ(task.ParseOptions(c.opts + " -i " + clip), -1) << task.LastErrMsg();
    SchNode src;
    EXPECT_EQ(InputStreamUse(*task.Finput_files[0]->streams[0], true, src), c.result);
    if (*c.line)
      EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    else
      EXPECT_EQ(log.Text().find("decoder"), std::string::npos) << log.Text();
  }
}

} // namespace
