#include "FFLoad.h"

#include "AVCodecStubs.h"
#include "AVDeviceStubs.h"
#include "AVFilterStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFListing.h"
#include "FFLog.h"
#include "FFUtils.h"
#include "MyUtilStubs.h"
#include "SDL2Stubs.h"
#include "SoundTouchStubs.h"
#include "SwResampleStubs.h"
#include "SwScaleStubs.h"

#include <libavcodec/version.h>
#include <libavdevice/version.h>
#include <libavfilter/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <glob.h>
#include <link.h>
#include <stdexcept>
#include <sys/stat.h>

namespace {

const TLibraryItem GLibraryTable[LibraryCount] = {
    {avUtil, "avutil", false, 59, "libavutil.so.59", LIBAVUTIL_VERSION_INT, ff::AVUtilFixup, ff::AVUtilUnfix},
    {swScale, "swscale", false, 8, "libswscale.so.8", LIBSWSCALE_VERSION_INT, ff::SwScaleFixup, ff::SwScaleUnfix},
    {swResample, "swresample", false, 5, "libswresample.so.5", LIBSWRESAMPLE_VERSION_INT, ff::SwResampleFixup,
     ff::SwResampleUnfix},
    {avCodec, "avcodec", false, 61, "libavcodec.so.61", LIBAVCODEC_VERSION_INT, ff::AVCodecFixup, ff::AVCodecUnfix},
    {avFormat, "avformat", false, 61, "libavformat.so.61", LIBAVFORMAT_VERSION_INT, ff::AVFormatFixup, ff::AVFormatUnfix},
    {avFilter, "avfilter", false, 10, "libavfilter.so.10", LIBAVFILTER_VERSION_INT, ff::AVFilterFixup, ff::AVFilterUnfix},
    {avDevice, "avdevice", false, 61, "libavdevice.so.61", LIBAVDEVICE_VERSION_INT, ff::AVDeviceFixup, ff::AVDeviceUnfix},
    {myUtil, "libc", true, -1, "libc.so.6", 0xFFFFFFFF, ff::MyUtilFixup, ff::MyUtilUnfix},
    {SDL2, "SDL2", false, -1, "libSDL2-2.0.so.0", 0xFFFFFFFF, ff::SDL2Fixup, ff::SDL2Unfix},
    {libSoundTouch, "SoundTouch", false, -1, "libSoundTouchDll.so.1", 0xFFFFFFFF, ff::SoundTouchFixup,
     ff::SoundTouchUnfix},
};

struct TLibraryStatus {
  std::string Name; // override; empty = default file name
  void *Handle = nullptr;
  bool Fixuped = false;
};

// Loader state is process-wide and touched by one thread at a time (see the header).
TLibraryStatus GStatus[LibraryCount];
std::string GLibraryPath;
std::string GLastErrMsg;
bool GBannerWritten = false;

bool FileExists(const std::string &APath) {
  struct stat st;
  return stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Adds the folders named in a dynamic-loader configuration file (and the files it
// includes) to AFolders.
void AddConfiguredFolders(const std::string &AConfFile, std::vector<std::string> &AFolders, int ADepth = 0) {
  if (ADepth > 8) // an include cycle
    return;
  std::ifstream conf(AConfFile);
  std::string line;
  while (std::getline(conf, line)) {
    line = line.substr(0, line.find('#'));
    size_t start = line.find_first_not_of(" \t"), end = line.find_last_not_of(" \t\r");
    if (start == std::string::npos)
      continue;
    line = line.substr(start, end - start + 1);
    if (line.rfind("include", 0) == 0 && line.size() > 7 && (line[7] == ' ' || line[7] == '\t')) {
      std::string pattern = line.substr(line.find_first_not_of(" \t", 7));
      if (pattern[0] != '/')
        pattern = AConfFile.substr(0, AConfFile.rfind('/') + 1) + pattern;
      glob_t found{};
      // NOLINTNEXTLINE(concurrency-mt-unsafe): glob is unsafe only against changes of the locale and environment
      if (glob(pattern.c_str(), 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; i++)
          AddConfiguredFolders(found.gl_pathv[i], AFolders, ADepth + 1);
      globfree(&found);
    } else if (line[0] == '/')
      AFolders.push_back(line + "/");
  }
}

// Whether the dynamic loader can find a file of the bare name AFile: the program's
// search list (LD_LIBRARY_PATH, its run paths, the system folders) and the folders of
// the loader's cache configuration.
bool FoundInSearchPath(const std::string &AFile) {
  std::vector<std::string> folders;
  if (void *self = dlopen(nullptr, RTLD_NOW)) {
    Dl_serinfo size;
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0) {
      auto buf = std::make_unique<std::byte[]>(size.dls_size);
      auto *info = reinterpret_cast<Dl_serinfo *>(buf.get());
      *info = size;
      if (dlinfo(self, RTLD_DI_SERINFO, info) == 0)
        for (unsigned i = 0; i < info->dls_cnt; i++)
          folders.push_back(std::string(info->dls_serpath[i].dls_name) + "/");
    }
    dlclose(self);
  }
  AddConfiguredFolders("/etc/ld.so.conf", folders);
  for (const std::string &folder : folders)
    if (FileExists(folder + AFile))
      return true;
  return false;
}

// Opens folder + file; with ASearchToo, a file missing from the folder is looked up by its
// bare name through the dynamic loader's search order. ATried is the name opened.
// Libraries stay mapped after their last dlclose (RTLD_NODELETE): the media libraries'
// own dependencies register thread-exit and process-exit handlers that must never point
// into unmapped code. The number reported with a failure is ENOENT when no file of that
// name was found and ENOEXEC when a file was found but could not be loaded (not a
// library, or a dependency of it missing); it is decided from the files, never from the
// loader's (possibly translated) text.
void *LoadLibraryFrom(const std::string &AFolder, const std::string &AFile, bool ASearchToo, std::string &ATried,
                      int &AErrCode, std::string &AErrText) {
  ATried = AFolder.empty() || (ASearchToo && !FileExists(AFolder + AFile)) ? AFile : AFolder + AFile;
  dlerror();
  void *h = dlopen(ATried.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) {
    const char *e = dlerror();
    AErrText = e ? e : "unknown error";
    bool found = ATried.find('/') != std::string::npos ? FileExists(ATried) : FoundInSearchPath(ATried);
    AErrCode = found ? ENOEXEC : ENOENT;
  }
  return h;
}

// The file the dynamic loader mapped for AHandle; AFallback when it does not say.
std::string LoadedFileName(void *AHandle, const std::string &AFallback) {
  struct link_map *map = nullptr;
  return dlinfo(AHandle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name ? map->l_name
                                                                                             : AFallback;
}

std::string VersionText(uint32_t AVer) {
  return std::to_string(AVer >> 16) + "." + std::to_string((AVer >> 8) & 0xFF) + "." + std::to_string(AVer & 0xFF);
}

// The engine is written for the 7.1 series: a media library's major version is the one
// built against, and its minor version one that the 7.1 releases carry, from 7.1's own to
// the last one (libavfilter went from 10.4 to 10.5 within the series); micro versions
// only mend faults.
constexpr unsigned GFirstSeriesMinor[7] = {39, 3, 3, 19, 7, 4, 3};
constexpr unsigned GLastSeriesMinor[7] = {39, 3, 3, 19, 7, 5, 3};

bool OfTheSeries(TLibrary ALibrary, uint32_t AVersion) {
  const uint32_t built = GLibraryTable[ALibrary].BuildVer;
  const unsigned minor = (AVersion >> 8) & 0xFF;
  return AVersion >> 16 == built >> 16 && minor >= GFirstSeriesMinor[ALibrary] && minor <= GLastSeriesMinor[ALibrary];
}

// "5.3.x", or "10.4.x to 10.5.x".
std::string SeriesText(TLibrary ALibrary) {
  const uint32_t built = GLibraryTable[ALibrary].BuildVer;
  const std::string major = std::to_string(built >> 16) + ".";
  const unsigned first = GFirstSeriesMinor[ALibrary], last = GLastSeriesMinor[ALibrary];
  return major + std::to_string(first) + ".x" + (last == first ? "" : " to " + major + std::to_string(last) + ".x");
}

} // namespace

TFFLoader &FFLoader() {
  static TFFLoader instance;
  return instance;
}

std::string DefaultLibAVFolder() { return ProgramFolder() + "LibAV/"; }

const TLibraryItem &TFFLoader::LibraryItem(TLibrary ALibrary) { return GLibraryTable[ALibrary]; }

std::string TFFLoader::GetLibraryName(TLibrary AIndex) const {
  const auto &st = GStatus[AIndex];
  return st.Name.empty() ? GLibraryTable[AIndex].DefaultFile : st.Name;
}

void TFFLoader::SetLibraryName(TLibrary AIndex, const std::string &AValue) {
  Unload(AIndex);
  GStatus[AIndex].Name = AValue;
}

bool TFFLoader::Load(TLibrary ALibrary) {
  const TLibraryItem &row = GLibraryTable[ALibrary];
  TLibraryStatus &st = GStatus[ALibrary];
  const std::string fileName = GetLibraryName(ALibrary);
  if (!st.Handle) {
    size_t slash = fileName.rfind('/');
    std::string folder = slash == std::string::npos ? "" : fileName.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    // A folder named with the file, and the library folder for the media libraries, are
    // the only place looked at: a library missing there fails the load, naming what was
    // tried. SDL2 and SoundTouch, which the system usually provides, may also come from
    // the loader's search order.
    bool searchToo = false;
    if (folder.empty() && !GLibraryPath.empty() && !row.SysLib) {
      folder = GLibraryPath;
      if (folder.back() != '/')
        folder += '/';
      searchToo = !FFmpegLibraries.Has(ALibrary);
    }
    int code = 0;
    std::string tried, text;
    void *h = LoadLibraryFrom(folder, file, searchToo, tried, code, text);
    if (!h) {
      char buf[2048];
      snprintf(buf, sizeof(buf), "Load library %s error(#%d): %s", tried.c_str(), code, text.c_str());
      GLastErrMsg = buf;
      return false;
    }
    st.Handle = h;
  }
  if (!st.Fixuped) {
    // Whatever a binding routine raises leaves the library unbound and unloaded, with
    // the failure in LastErrMsg; a missing entry point brings its own message.
    try {
      row.Fixup(fileName, st.Handle);
      st.Fixuped = true;
    } catch (const TEntryPointError &e) {
      GLastErrMsg = e.what();
    } catch (const std::exception &e) {
      GLastErrMsg = "Load library " + fileName + " error: " + e.what();
    } catch (...) {
      GLastErrMsg = "Load library " + fileName + " error: unknown exception";
    }
    if (st.Fixuped && FFmpegLibraries.Has(ALibrary) && !OfTheSeries(ALibrary, GetLibFileVer(ALibrary))) {
      GLastErrMsg = "Load library " + LoadedFileName(st.Handle, fileName) + " error: version " +
                    VersionText(GetLibFileVer(ALibrary)) + " is not of the FFmpeg 7.1 series (" +
                    SeriesText(ALibrary) + ")";
      st.Fixuped = false;
    }
    if (!st.Fixuped) {
      try {
        row.Unfix();
      } catch (...) { // the binding failure is the one reported
      }
    }
  }
  if (!st.Fixuped) {
    dlclose(st.Handle);
    st.Handle = nullptr;
    return false;
  }
  if (ALibrary == avUtil && FInstallLogger)
    FFLogWorker().InstallAVLogCallback();
  if (!GBannerWritten && Loaded(FFmpegLibraries)) {
    GBannerWritten = true;
    ShowBanner();
  }
  return true;
}

bool TFFLoader::Load(TLibraries ALibraries) {
  PACK_ASSERT(!ALibraries.Empty());
  for (int i = 0; i < LibraryCount; i++)
    if (ALibraries.Has(TLibrary(i)) && !Load(TLibrary(i))) {
      Unload(ALibraries);
      return false;
    }
  return true;
}

bool TFFLoader::Loaded(TLibrary ALibrary) const { return GStatus[ALibrary].Handle && GStatus[ALibrary].Fixuped; }

bool TFFLoader::Loaded(TLibraries ALibraries) const {
  PACK_ASSERT(!ALibraries.Empty());
  for (int i = 0; i < LibraryCount; i++)
    if (ALibraries.Has(TLibrary(i)) && !Loaded(TLibrary(i)))
      return false;
  return true;
}

void TFFLoader::CheckLibAV(TLibraries ALibraries) const {
  for (int i = 0; i < LibraryCount; i++)
    if (ALibraries.Has(TLibrary(i)) && !Loaded(TLibrary(i)))
      throw std::runtime_error(std::string("Library ") + GLibraryTable[i].Name + " not loaded.");
}

void TFFLoader::Unload(TLibrary ALibrary) {
  TLibraryStatus &st = GStatus[ALibrary];
  if (st.Fixuped) {
    GLibraryTable[ALibrary].Unfix();
    st.Fixuped = false;
  }
  if (st.Handle) {
    dlclose(st.Handle);
    st.Handle = nullptr;
  }
}

void TFFLoader::Unload(TLibraries ALibraries) {
  PACK_ASSERT(!ALibraries.Empty());
  for (int i = 0; i < LibraryCount; i++)
    if (ALibraries.Has(TLibrary(i)))
      Unload(TLibrary(i));
}

uint32_t TFFLoader::GetLibBuildVer(TLibrary ALibrary) { return GLibraryTable[ALibrary].BuildVer; }

std::string TFFLoader::GetLibBuildVerStr(TLibrary ALibrary) {
  return FFmpegLibraries.Has(ALibrary) ? VersionText(GetLibBuildVer(ALibrary)) : "N/A";
}

// The version, licence and configuration entry points of each FFmpeg library.
namespace {
struct TLibInfoSlots {
  unsigned (*const *Version)();
  const char *(*const *License)();
  const char *(*const *Configuration)();
};
const TLibInfoSlots GInfoSlots[7] = {
    {&ff::avutil_version, &ff::avutil_license, &ff::avutil_configuration},
    {&ff::swscale_version, &ff::swscale_license, &ff::swscale_configuration},
    {&ff::swresample_version, &ff::swresample_license, &ff::swresample_configuration},
    {&ff::avcodec_version, &ff::avcodec_license, &ff::avcodec_configuration},
    {&ff::avformat_version, &ff::avformat_license, &ff::avformat_configuration},
    {&ff::avfilter_version, &ff::avfilter_license, &ff::avfilter_configuration},
    {&ff::avdevice_version, &ff::avdevice_license, &ff::avdevice_configuration},
};
} // namespace

uint32_t TFFLoader::GetLibFileVer(TLibrary ALibrary) const {
  if (!FFmpegLibraries.Has(ALibrary) || !*GInfoSlots[ALibrary].Version)
    return 0;
  return (*GInfoSlots[ALibrary].Version)();
}

std::string TFFLoader::GetLibFileVerStr(TLibrary ALibrary) const {
  return FFmpegLibraries.Has(ALibrary) ? VersionText(GetLibFileVer(ALibrary)) : "N/A";
}

std::string TFFLoader::GetLibLicense(TLibrary ALibrary) const {
  if (!FFmpegLibraries.Has(ALibrary) || !*GInfoSlots[ALibrary].License)
    return "";
  return (*GInfoSlots[ALibrary].License)();
}

std::string TFFLoader::GetLibConfiguration(TLibrary ALibrary) const {
  if (!FFmpegLibraries.Has(ALibrary) || !*GInfoSlots[ALibrary].Configuration)
    return "";
  return (*GInfoSlots[ALibrary].Configuration)();
}

bool TFFLoader::CheckLibConfigurations() const {
  static const TLibrary order[] = {avUtil, avCodec, avFormat, avDevice, avFilter, swScale, swResample};
  std::string ref;
  for (TLibrary l : order) {
    std::string c = GetLibConfiguration(l);
    if (c.empty())
      continue;
    if (ref.empty())
      ref = c;
    else if (c != ref)
      return false;
  }
  return true;
}

std::string TFFLoader::LastErrMsg() const { return GLastErrMsg; }

namespace {
void FillListing(const TFFLoader &ALoader, TListingKind AKind, std::vector<std::string> &AList) {
  ALoader.CheckLibAV(EngineLibraries);
  AList.clear();
  BuildListing(AKind, AList);
}
} // namespace

void TFFLoader::GetFormats(std::vector<std::string> &AList) const { FillListing(*this, lkFormats, AList); }
void TFFLoader::GetMuxers(std::vector<std::string> &AList) const { FillListing(*this, lkMuxers, AList); }
void TFFLoader::GetDemuxers(std::vector<std::string> &AList) const { FillListing(*this, lkDemuxers, AList); }
void TFFLoader::GetDevices(std::vector<std::string> &AList) const { FillListing(*this, lkDevices, AList); }
void TFFLoader::GetCodecs(std::vector<std::string> &AList) const { FillListing(*this, lkCodecs, AList); }
void TFFLoader::GetDecoders(std::vector<std::string> &AList) const { FillListing(*this, lkDecoders, AList); }
void TFFLoader::GetEncoders(std::vector<std::string> &AList) const { FillListing(*this, lkEncoders, AList); }
void TFFLoader::GetBSFs(std::vector<std::string> &AList) const { FillListing(*this, lkBSFs, AList); }
void TFFLoader::GetProtocols(std::vector<std::string> &AList) const { FillListing(*this, lkProtocols, AList); }
void TFFLoader::GetFilters(std::vector<std::string> &AList) const { FillListing(*this, lkFilters, AList); }
void TFFLoader::GetPixFmts(std::vector<std::string> &AList) const { FillListing(*this, lkPixFmts, AList); }
void TFFLoader::GetLayouts(std::vector<std::string> &AList) const { FillListing(*this, lkLayouts, AList); }
void TFFLoader::GetSampleFmts(std::vector<std::string> &AList) const { FillListing(*this, lkSampleFmts, AList); }
void TFFLoader::GetDispositions(std::vector<std::string> &AList) const { FillListing(*this, lkDispositions, AList); }
void TFFLoader::GetColors(std::vector<std::string> &AList) const { FillListing(*this, lkColors, AList); }
std::string TFFLoader::LibraryPath() const { return GLibraryPath; }
void TFFLoader::SetLibraryPath(const std::string &AValue) { GLibraryPath = AValue; }
