// Feeds arbitrary bytes to a stream-copy task as its input file: the bytes go to a file
// in a temporary folder that the task opens ("-i <file> -c copy -f matroska <out>") and
// runs in this thread. Without a corpus folder on the command line the target makes its
// own: small clips of common containers, written before fuzzing starts. Each input's run
// is bounded (one second of output, a small probe, a short read time-out), so that a
// short run still makes progress.
#include "FFmpeg.h"
#include "FuzzMedia.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string GWorkDir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *AArgc, char ***AArgv) {
  GWorkDir = InitMediaFuzzer("RemuxFuzz", AArgc, AArgv);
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
