// Finds, loads and binds the run-time libraries (the seven FFmpeg libraries, the C
// runtime, SDL2, SoundTouch) and answers version, licence and configuration queries.
// All state is process-wide; loading, unloading and renaming are done from one thread
// at a time while no task runs (the loader takes no lock). FFLoader() is the single
// process-wide instance; it never unloads the libraries by itself.
// Where a library comes from: a file name with a folder is opened there and nowhere
// else; a bare name of a media library is opened in LibraryPath when that is set (and
// only there), else through the dynamic loader's search order; SDL2 and SoundTouch are
// looked for in LibraryPath first, then through the search order. A failure names the
// file tried. A media library is refused unless its version is of the 7.1 series
// (the major version built against, a minor version of the series' releases).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum TLibrary : uint8_t { avUtil, swScale, swResample, avCodec, avFormat, avFilter, avDevice, myUtil, SDL2, libSoundTouch };
constexpr int LibraryCount = 10;

// A set of TLibrary values: bit n stands for value n.
struct TLibraries {
  uint16_t Mask = 0;
  constexpr TLibraries() = default;
  constexpr explicit TLibraries(uint16_t AMask) : Mask(AMask) {}
  constexpr TLibraries(std::initializer_list<TLibrary> ALibs) {
    for (TLibrary l : ALibs)
      Mask |= uint16_t(1u << l);
  }
  constexpr bool Has(TLibrary ALib) const { return Mask & (1u << ALib); }
  constexpr bool Empty() const { return Mask == 0; }
};

constexpr TLibraries FFmpegLibraries{0x7F};
constexpr TLibraries EngineLibraries{0xFF};

using TFixupProc = void (*)(const std::string &ALibName, void *AHandle);
using TUnfixProc = void (*)();

// One row of the static library table.
struct TLibraryItem {
  TLibrary Lib;
  const char *Name;        // base name, as shown in messages ("avcodec")
  bool SysLib;             // LibraryPath is never applied
  int Version;             // major version; -1 = none
  const char *DefaultFile; // file name used when no override is set
  uint32_t BuildVer;       // version compiled against; 0xFFFFFFFF = none
  TFixupProc Fixup;
  TUnfixProc Unfix;
};

class TFFLoader {
public:
  TFFLoader() = default;
  TFFLoader(const TFFLoader &) = delete;
  TFFLoader &operator=(const TFFLoader &) = delete;

  bool Load(TLibrary ALibrary);
  bool Load(TLibraries ALibraries);
  bool Loaded(TLibrary ALibrary) const;
  bool Loaded(TLibraries ALibraries) const;
  // Throws std::runtime_error "Library %s not loaded." for the first member not loaded.
  void CheckLibAV(TLibraries ALibraries) const;
  void Unload(TLibrary ALibrary);
  void Unload(TLibraries ALibraries);

  std::string GetLibraryName(TLibrary AIndex) const;
  void SetLibraryName(TLibrary AIndex, const std::string &AValue);

  static uint32_t GetLibBuildVer(TLibrary ALibrary);
  static std::string GetLibBuildVerStr(TLibrary ALibrary);
  uint32_t GetLibFileVer(TLibrary ALibrary) const;
  std::string GetLibFileVerStr(TLibrary ALibrary) const;
  std::string GetLibLicense(TLibrary ALibrary) const;
  std::string GetLibConfiguration(TLibrary ALibrary) const;
  bool CheckLibConfigurations() const;

  // Listings of the loaded libraries, one line per entry, as the engine's listing
  // options print them (-formats, -muxers, ... -colors). Each first checks
  // EngineLibraries (CheckLibAV), then replaces AList's content.
  void GetFormats(std::vector<std::string> &AList) const;
  void GetMuxers(std::vector<std::string> &AList) const;
  void GetDemuxers(std::vector<std::string> &AList) const;
  void GetDevices(std::vector<std::string> &AList) const;
  void GetCodecs(std::vector<std::string> &AList) const;
  void GetDecoders(std::vector<std::string> &AList) const;
  void GetEncoders(std::vector<std::string> &AList) const;
  void GetBSFs(std::vector<std::string> &AList) const;
  void GetProtocols(std::vector<std::string> &AList) const;
  void GetFilters(std::vector<std::string> &AList) const;
  void GetPixFmts(std::vector<std::string> &AList) const;
  void GetLayouts(std::vector<std::string> &AList) const;
  void GetSampleFmts(std::vector<std::string> &AList) const;
  void GetDispositions(std::vector<std::string> &AList) const;
  void GetColors(std::vector<std::string> &AList) const;

  std::string LastErrMsg() const;
  std::string LibraryPath() const;
  void SetLibraryPath(const std::string &AValue);
  bool InstallLogger() const { return FInstallLogger; }
  void SetInstallLogger(bool AValue) { FInstallLogger = AValue; }

  static const TLibraryItem &LibraryItem(TLibrary ALibrary);

private:
  bool FInstallLogger = true;
};

// The process-wide loader.
TFFLoader &FFLoader();

// The folder programs load from: "LibAV" next to the running program file
// (ProgramFolder), with a trailing "/". Throws std::runtime_error as ProgramFolder does.
std::string DefaultLibAVFolder();
