// Feeds arbitrary bytes to a stream-copy task as its input file: the bytes go to a file
// in a temporary folder that the task opens ("-i <file> -c copy -f matroska <out>") and
// runs in this thread. Without a corpus folder on the command line the target makes its
// own: small clips of common containers, written before fuzzing starts. Each input's run
// is bounded (one second of output, a small probe, a short read time-out), so that a
// short run still makes progress.
#include "FFLoad.h"
#include "FFLog.h"
#include "FFmpeg.h"
#include "MediaFixtures.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string GWorkDir;

// Seed clips: a few tenths of a second of tiny pictures and low-rate sound, so that the
// seeds (and with them libFuzzer's input size limit) stay small.
void WriteSeeds(const fs::path &ADir) {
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

} // namespace

extern "C" int LLVMFuzzerInitialize(int *AArgc, char ***AArgv) {
  FFLoader().SetLibraryPath(TELVANE_LIBAV_DIR);
  if (!FFLoader().Load(EngineLibraries)) {
    fprintf(stderr, "%s\n", FFLoader().LastErrMsg().c_str());
    abort();
  }
  FFLogWorker().InstallAVLogCallback();
  FFLogWorker().SetLogLevel(llQuiet);
  fs::path root = fs::path(TELVANE_TEST_TMP) / "RemuxFuzz";
  GWorkDir = (root / ("run-" + std::to_string(getpid()))).string() + "/";
  fs::remove_all(GWorkDir);
  fs::create_directories(GWorkDir);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(GWorkDir, ec);
  });

  bool hasCorpus = false;
  for (int i = 1; i < *AArgc; i++)
    hasCorpus |= (*AArgv)[i][0] != '-';
  if (hasCorpus)
    return 0;
  fs::path seeds = root / "corpus";
  fs::remove_all(seeds);
  fs::create_directories(seeds);
  WriteSeeds(seeds);
  static std::string seedArg = seeds.string();
  static std::vector<char *> args(*AArgv, *AArgv + *AArgc);
  args.push_back(seedArg.data());
  args.push_back(nullptr);
  *AArgc = int(args.size()) - 1;
  *AArgv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *AData, size_t ASize) {
  std::string in = GWorkDir + "in.bin", out = GWorkDir + "out.mkv";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(AData), std::streamsize(ASize));
  }
  {
    TCustomFFmpeg task;
    task.FReadTimeout = 2000;
    if (task.ParseOptions("-y -probesize 65536 -analyzeduration 500000 -i " + in + " -t 1 -c copy -f matroska " +
                          out) >= 0)
      task.StartConvert(false);
  }
  std::error_code ec;
  fs::remove(out, ec);
  return 0;
}
