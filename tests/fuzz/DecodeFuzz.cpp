// Feeds arbitrary bytes to the decoder component: the bytes go to a file in a temporary
// folder that the component opens, describes (the information text), decodes (a few
// pictures), seeks exactly into and steps back from, and reads sound from, all in this
// thread. Without a corpus folder on the command line the target makes its own: small
// clips of common containers, written before fuzzing starts. Each input's work is
// bounded (a small probe, a short read time-out, a few pictures and sound blocks).
#include "FFDecode.h"
#include "FuzzMedia.h"

#include <fstream>
#include <string>

namespace {

std::string GWorkDir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *AArgc, char ***AArgv) {
  GWorkDir = InitMediaFuzzer("DecodeFuzz", AArgc, AArgv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *AData, size_t ASize) {
  const std::string in = GWorkDir + "in.bin";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(AData), std::streamsize(ASize));
  }
  TRIRovider dec;
  dec.SetReadTimeout(2000);
  if (!dec.LoadFile(in, "-probesize 65536 -analyzeduration 500000"))
    return 0;
  (void)dec.FileInfoText();
  if (dec.VideoStreamCount() > 0) {
    for (int i = 0; i < 8 && dec.Decode(-1); i++) {
    }
    if (dec.DecodeAt(200000))
      dec.DecodePreviousFrame(-1);
  }
  if (dec.AudioStreamCount() > 0) {
    uint8_t buffer[4096];
    for (int i = 0; i < 8 && dec.ReadAudio(buffer, sizeof(buffer)) >= 0; i++) {
    }
  }
  return 0;
}
