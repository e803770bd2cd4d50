// Converts one media file through the encoder component of an installed Telvane, with a
// progress line on stderr. Ctrl-C stops the conversion and keeps what was encoded.
//
//   convert INPUT OUTPUT [output options...]      e.g. convert in.mkv out.mp4 -c:v libx264
//
// The media libraries come from the folder in TELVANE_LIBAV, else from LibAV/ next to this
// program. An existing OUTPUT is left alone (the task runs with -n).
#include <telvane/FFEncode.h>
#include <telvane/FFLog.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile std::sig_atomic_t GStop = 0;

std::string LibraryFolder() {
  const char *env = std::getenv("TELVANE_LIBAV");
  return env && *env ? env : ProgramFolder() + "LibAV";
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT [output options...]\n", argv[0]);
    return 2;
  }
  // The libraries' and the engine's warnings and errors, one line each.
  TROVuvevu logger;
  logger.SetLogLevel(llWarning);
  logger.SetOnLog([](TObject *, uint32_t, int32_t, TLogLevel, const std::string &AText) {
    std::fprintf(stderr, "%s\n", AText.c_str());
  });

  TRORoderuz encoder;
  if (!encoder.LoadAVLib(LibraryFolder())) {
    std::fprintf(stderr, "%s\n", encoder.LastErrMsg().c_str());
    return 1;
  }
  // The task's command line; QuoteCommandArg keeps each name one argument.
  std::string command = "-n -i";
  auto add = [&](const char *AArg) {
    command += ' ';
    command += QuoteCommandArg(AArg);
  };
  add(argv[1]);
  for (int i = 3; i < argc; i++)
    add(argv[i]);
  add(argv[2]);
  if (encoder.AddTask(command) < 0) {
    std::fprintf(stderr, "%s\n", encoder.LastErrMsg().c_str());
    return 1;
  }

  // The events come on this thread, which serves them in the loop below.
  bool done = false, failed = false;
  encoder.SetOnProgress([](TCustomEncoder *, TProgressInfo *AInfo) {
    std::fprintf(stderr, "\rframe %d  time %s  size %s   ", AInfo->FrameNumber,
                 TimeText(AInfo->CurrentDuration).c_str(), SizeText(AInfo->CurrentSize).c_str());
  });
  encoder.SetOnTerminate([&](TCustomEncoder *, const TTerminateInfo &AInfo) {
    if (AInfo.TaskIndex < 0) {
      done = true;
    } else if (AInfo.Exception) {
      failed = true;
      std::fprintf(stderr, "\n%s", AInfo.ExceptionMsg.c_str());
    }
  });
  std::signal(SIGINT, [](int) { GStop = 1; });
  encoder.Start(1);
  bool stopping = false;
  while (!done) {
    WaitAndProcessMainThreadCalls(100);
    if (GStop && !stopping) {
      stopping = true;
      encoder.Stop(false);
    }
  }
  std::fprintf(stderr, "\n%s\n", failed ? "failed" : stopping ? "stopped" : "done");
  return failed ? 1 : 0;
}
