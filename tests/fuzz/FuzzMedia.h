// What the fuzz targets that read media share: loading the libraries with the log quiet,
// a work folder of this process under the test folder (removed at exit), and the seed
// clips (a few tenths of a second of common containers and codecs) written as the corpus
// when the command line names none. Called from the fuzzer's initialisation.
#pragma once

#include "FFLoad.h"
#include "FFLog.h"
#include "MediaFixtures.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

// Seed clips: a few tenths of a second of tiny pictures and low-rate sound, so that the
// seeds (and with them libFuzzer's input size limit) stay small.
inline void WriteSeeds(const std::filesystem::path &ADir) {
  struct {
    const char *file, *video, *audio;
    bool subtitle, data;
  } seeds[] = {
      {"clip.mp4", "mpeg4", "aac", false, false},   {"clip.mkv", "mpeg4", "libvorbis", true, false},
      {"clip.ts", "mpeg2video", "mp2", false, true}, {"clip.avi", "mpeg4", "pcm_s16le", false, false},
      {"clip.flv", "flv", "", false, false},         {"clip.nut", "ffv1", "pcm_s16le", false, false},
      {"clip.mp3", "", "libmp3lame", false, false},  {"clip.wav", "", "pcm_s16le", false, false},
  };
  for (const auto &s : seeds) {
    TClipSpec spec;
    spec.duration = 0.4;
    if (*s.video) {
      spec.video.emplace_back();
      spec.video[0].codec = s.video;
      spec.video[0].width = 64;
      spec.video[0].height = 48;
      spec.video[0].gop = 5;
    }
    if (*s.audio) {
      spec.audio.emplace_back();
      spec.audio[0].codec = s.audio;
      spec.audio[0].sample_rate = s.audio == std::string("pcm_s16le") ? 8000 : 22050;
      spec.audio[0].channels = 1;
    }
    if (s.subtitle)
      spec.subtitles.emplace_back();
    if (s.data)
      spec.data.emplace_back();
    std::string err;
    if (MakeMediaClip((ADir / s.file).string(), spec, &err) < 0)
      fprintf(stderr, "seed %s: %s\n", s.file, err.c_str());
  }
}

// LLVMFuzzerInitialize's work for the target AName: the work folder's path (ending in
// '/'), which lives until the process ends.
inline std::string InitMediaFuzzer(const char *AName, int *AArgc, char ***AArgv) {
  namespace fs = std::filesystem;
  FFLoader().SetLibraryPath(TELVANE_LIBAV_DIR);
  if (!FFLoader().Load(EngineLibraries)) {
    fprintf(stderr, "%s\n", FFLoader().LastErrMsg().c_str());
    abort();
  }
  FFLogWorker().InstallAVLogCallback();
  FFLogWorker().SetLogLevel(llQuiet);
  const fs::path root = fs::path(TELVANE_TEST_TMP) / AName;
  static std::string workDir;
  workDir = (root / ("run-" + std::to_string(getpid()))).string() + "/";
  fs::remove_all(workDir);
  fs::create_directories(workDir);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(workDir, ec);
  });

  bool hasCorpus = false;
  for (int i = 1; i < *AArgc; i++)
    hasCorpus |= (*AArgv)[i][0] != '-';
  if (hasCorpus)
    return workDir;
  const fs::path seeds = root / "corpus";
  fs::remove_all(seeds);
  fs::create_directories(seeds);
  WriteSeeds(seeds);
  static std::string seedArg = seeds.string();
  static std::vector<char *> args(*AArgv, *AArgv + *AArgc);
  args.push_back(seedArg.data());
  args.push_back(nullptr);
  *AArgc = int(args.size()) - 1;
  *AArgv = args.data();
  return workDir;
}
