// roderuz: runs transcoding command lines from a console through the encoder component.
//
//   roderuz [--libav DIR] [--cpu-budget N] [options] [[infile options] -i infile]... {[outfile options] outfile}...
//   roderuz [--libav DIR] [--cpu-budget N] --tasks N -- CMD1 -- CMD2 ...
//   roderuz [--libav DIR] --info [--json] FILE
//   roderuz [--libav DIR] [-y|-n] --thumbnail T[,T...] FILE OUT.png|OUT.bmp
//
// --info prints the decoder component's information text of FILE (with --json the same
// description as one JSON object, docs/roderuz-json.md); --thumbnail writes the exact
// picture at time T (seconds, or [hh:]mm:ss[.xxx]) of FILE through the component, as PNG
// (the libraries' png encoder) or as a 32-bit BMP written here; several times, separated
// by commas, are taken from one open of FILE, each into OUT with "%d" replaced by its
// place in the list (from 1). Each OUT is written whole or not at all (a new file beside
// it takes its place), follows the overwrite rule below, and pictures larger than
// 8192x8192 pixels are refused before they are decoded.
//
// --cpu-budget N shares N threads among the tasks that run at once (the encoder
// component's CpuBudget), so that several tasks do not each size their codecs for the
// whole machine.
//
// The arguments of one task are quoted back into one command line and added with
// AddTask, so help, listings and option errors are the engine's. A few options of
// command lines written for the classic tool that the engine's table lacks are handled
// here and removed first (-hide_banner, -nostdin, -benchmark, -benchmark_all,
// -timelimit, -L, -buildconf). The line in which a task logs its command line goes with
// the banner: -hide_banner hides it too, unless the log level is verbose or more. An
// existing file (an output, an attachment file, a thumbnail) is overwritten only with -y
// or when the user answers yes to the question about that file on a terminal; -n, or no
// terminal, keeps it and ends the run. Outputs whose format writes no file (-f null) are
// never such a file.
//
// --isolate runs each task in a process of its own (the encoder component's
// IsolateTasks; --max-memory SIZE limits that process's address space and implies it): a
// task whose process dies ends with the signal's name and the run's exit status is 1.
// Such a task cannot ask about an existing output file: without -y it is kept (-n).
//
// Exit status: 0 when every task ran to its end; a command line that fails, while it is
// read or while it runs, ends with the low byte of the libraries' error code it failed
// with, as the classic tool does (FailureStatus); of several tasks, the first failed
// one's; 255 after a stop by signal. The program's own options and the decoder commands
// fail with 1.
//
// On a terminal each running task has a progress line that is redrawn in place; -nostats
// hides it. The engine logs a task's last progress line at the info level; with -stats and
// a quieter log level (-v error -stats) roderuz prints that line itself, so a quiet run
// still ends with its figures.
//
// Threads: the main thread loads the libraries, adds and starts the tasks (several at
// once, on threads of their own) and then serves the calls that the log worker and the
// component hand to the main thread until the final termination notice; every line on
// stderr is written there, so log lines and the progress display never interleave. The
// signal handler only counts signals (a second one ends the process at once); the main
// loop sees the count and stops the tasks gracefully, so their files are complete.
// SIGPIPE is ignored: a reader that goes away fails only the output it read (EPIPE).
// The overwrite question runs on the main thread, while a task is added.
#include "CmdUtils.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFEncodeTasks.h"
#include "FFIsolatedTask.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "FFUtils.h"
#include "SwScaleStubs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- Signals (async-signal-safe: atomics, write and _exit only) ----

std::atomic<int> GSignals{0};
std::atomic<int> GLastSignal{0};

void OnStopSignal(int ASignal) {
  GLastSignal = ASignal;
  if (GSignals.fetch_add(1) >= 1)
    _exit(255);
}

void OnCpuLimit(int) {
  static const char text[] = "CPU time limit exceeded, exiting.\n";
  ssize_t ignored = write(STDERR_FILENO, text, sizeof(text) - 1);
  (void)ignored;
  _exit(255);
}

void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = OnCpuLimit;
  sigaction(SIGXCPU, &sa, nullptr);
}

// ---- Console output (main thread only) ----

// stderr: log lines, and on a terminal a block of progress lines (one per running task)
// that is cleared before a log line is written and drawn again after it.
class TConsole {
public:
  explicit TConsole(bool ATerminal) : FTerminal(ATerminal) {}

  bool Terminal() const { return FTerminal; }

  // Writes one entry (may hold several lines).
  void Write(const std::string &AText) {
    std::string out;
    size_t pos = 0;
    do {
      size_t end = AText.find('\n', pos);
      std::string line = AText.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      out += line + "\n";
      Remember(line);
      pos = end == std::string::npos ? std::string::npos : end + 1;
    } while (pos != std::string::npos && pos < AText.size());
    std::string text = ClearText() + out;
    fputs(text.c_str(), stderr);
    Draw();
  }

  void SetProgress(int ATask, const std::string &AText) {
    if (!FTerminal)
      return;
    std::string text = ClearText();
    fputs(text.c_str(), stderr);
    FLines[ATask] = AText;
    Draw();
  }

  void EndProgress(int ATask) {
    if (!FTerminal || !FLines.count(ATask))
      return;
    std::string text = ClearText();
    fputs(text.c_str(), stderr);
    FLines.erase(ATask);
    Draw();
  }

  // Whether a recent line ends with AText.
  bool Printed(const std::string &AText) const {
    for (const std::string &line : FRecent)
      if (line.size() >= AText.size() && line.compare(line.size() - AText.size(), AText.size(), AText) == 0)
        return true;
    return false;
  }

private:
  // Moves to the start of the drawn block and clears it.
  std::string ClearText() {
    if (FDrawn == 0)
      return "";
    std::string text = FDrawn > 1 ? FormatText("\x1b[%dA", FDrawn - 1) : "";
    FDrawn = 0;
    return text + "\r\x1b[J";
  }

  void Draw() {
    std::string text;
    for (const auto &[task, line] : FLines) {
      text += (text.empty() ? "" : "\n") + line + "\x1b[K";
      FDrawn++;
    }
    fputs(text.c_str(), stderr);
    fflush(stderr);
  }

  void Remember(const std::string &ALine) {
    FRecent.push_back(ALine);
    if (FRecent.size() > 64)
      FRecent.pop_front();
  }

  const bool FTerminal;
  std::map<int, std::string> FLines;
  int FDrawn = 0;
  std::deque<std::string> FRecent;
};

// "hh:mm:ss.cc" of a time in microseconds.
std::string ClockText(int64_t AMicroseconds) {
  const int64_t t = AMicroseconds < 0 ? -AMicroseconds : AMicroseconds;
  return FormatText("%s%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%02" PRId64, AMicroseconds < 0 ? "-" : "",
                    t / 3600000000, t / 60000000 % 60, t / 1000000 % 60, t / 10000 % 100);
}

std::string ProgressText(const TProgressInfo &AInfo, double AElapsed) {
  std::string text;
  if (AInfo.FrameNumber >= 0)
    text += FormatText("frame=%5d fps=%3d ", AInfo.FrameNumber, AInfo.FPS < 0 ? 0 : AInfo.FPS);
  text += FormatText("size=%8.0fKiB time=%s ", double(AInfo.CurrentSize) / 1024, ClockText(AInfo.CurrentDuration).c_str());
  text += AInfo.BitRate < 0 ? std::string("bitrate=N/A") : FormatText("bitrate=%6.1fkbits/s", AInfo.BitRate);
  if (AElapsed > 0 && AInfo.CurrentDuration > 0)
    text += FormatText(" speed=%4.3gx", double(AInfo.CurrentDuration) / 1000000 / AElapsed);
  else
    text += " speed=N/A";
  if (AInfo.TotalDuration > 0) {
    int64_t percent = AInfo.CurrentDuration * 100 / AInfo.TotalDuration;
    text += FormatText(" %3d%%", int(percent < 0 ? 0 : percent > 100 ? 100 : percent));
  }
  return text;
}

// ---- Arguments ----

// Options of the program itself and the classic tool's options it takes out.
struct TExtras {
  bool HideBanner = false;
  bool NoStdin = false;
  bool Benchmark = false;
  bool License = false;
  bool BuildConf = false;
  long TimeLimit = -1;
};

// One task's arguments as the engine gets them, and what roderuz needs to know of them.
struct TTaskArgs {
  std::vector<std::string> Args;
  bool Overwrite = false;   // -y
  bool NoOverwrite = false; // -n
  int Stats = -1;           // the last of -stats (1) and -nostats (0); -1 neither
};

// Walks one task's arguments the way the engine's splitter does (options with their
// values, "-i" with its input, everything else an output) and takes the extras out.
// False with AError for an extra option without its value.
bool SortArguments(const TOptionDef *ATable, const std::vector<std::string> &AArgs, TTaskArgs &ATask,
                   TExtras &AExtras, std::string &AError) {
  bool fileNext = false; // after "--" the next argument is a file name
  for (size_t i = 0; i < AArgs.size(); i++) {
    const std::string &arg = AArgs[i];
    if (arg == "--" && !fileNext) {
      ATask.Args.push_back(arg);
      fileNext = true;
      continue;
    }
    if (fileNext || arg.size() < 2 || arg[0] != '-') {
      ATask.Args.push_back(arg);
      fileNext = false;
      continue;
    }
    const std::string name = arg.substr(1);
    if (name == "hide_banner" || name == "nostdin" || name == "benchmark" || name == "benchmark_all" ||
        name == "L" || name == "buildconf") {
      AExtras.HideBanner |= name == "hide_banner";
      AExtras.NoStdin |= name == "nostdin";
      AExtras.Benchmark |= name == "benchmark" || name == "benchmark_all";
      AExtras.License |= name == "L";
      AExtras.BuildConf |= name == "buildconf";
      continue;
    }
    if (name == "timelimit") {
      char *end = nullptr;
      if (i + 1 >= AArgs.size()) {
        AError = "Missing argument for option 'timelimit'.";
        return false;
      }
      AExtras.TimeLimit = strtol(AArgs[++i].c_str(), &end, 10);
      if (*end || AExtras.TimeLimit < 0) {
        AError = "Invalid value '" + AArgs[i] + "' for option 'timelimit'";
        return false;
      }
      continue;
    }
    ATask.Args.push_back(arg);
    ATask.Overwrite |= name == "y";
    ATask.NoOverwrite |= name == "n";
    if (name == "stats" || name == "nostats")
      ATask.Stats = name == "stats";
    bool takesArg;
    if (name == "i")
      takesArg = true;
    else if (const TOptionDef *po = FindOptionDef(ATable, name.c_str()); po->name) {
      takesArg = (po->flags & OPT_EXIT_AFTER) || OptHasArg(po);
    } else {
      // Not in the table: a library option with a value, or "no" + a boolean option.
      const TOptionDef *neg = name.compare(0, 2, "no") == 0 ? FindOptionDef(ATable, name.c_str() + 2) : nullptr;
      takesArg = !(neg && neg->name && neg->type_ == OPT_TYPE_BOOL);
    }
    if (takesArg && i + 1 < AArgs.size())
      ATask.Args.push_back(AArgs[++i]);
  }
  return true;
}

// The exit status of a command line that failed with AError, as the classic tool gives
// it: the low byte of the libraries' negative error code (254 for a missing file, 234 for
// an invalid argument). A failure without a code (0, or -1: the reason is logged) and an
// existing file that was kept (EEXIST) end with 1; a status is never 0.
int FailureStatus(int AError) {
  if (AError == 0 || AError == -1 || AError == AVERROR(EEXIST))
    return 1;
  return (AError & 0xff) != 0 ? AError & 0xff : 1;
}

std::string JoinCommand(const std::vector<std::string> &AArgs) {
  std::string command;
  for (const std::string &arg : AArgs)
    command += (command.empty() ? "" : " ") + QuoteCommandArg(arg);
  return command;
}

// The question before an existing file is overwritten, on the terminal; the answer is
// the line typed.
// The line in which a component logs the command line it was given
// ("[TFFmpeg] [#n] ParseOptions: ...", or "[#n] [TFFmpeg] ParseOptions: ..." from a task
// in a process of its own): roderuz shows it with the banner.
bool IsParseOptionsLine(const std::string &AText) {
  if (AText.empty() || AText[0] != '[')
    return false;
  size_t at = 0;
  if (AText.compare(0, 2, "[#") == 0 && (at = AText.find("] ")) != std::string::npos)
    at += 2;
  else
    at = 0;
  if (AText.compare(at, 1, "[") != 0)
    return false;
  at = AText.find("] ", at);
  if (at == std::string::npos)
    return false;
  at += 2;
  if (AText.compare(at, 2, "[#") == 0 && (at = AText.find("] ", at)) != std::string::npos)
    at += 2;
  return at != std::string::npos && AText.compare(at, 14, "ParseOptions: ") == 0;
}

bool AskOverwrite(const std::string &AFile) {
  fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", AFile.c_str());
  fflush(stderr);
  std::string answer;
  for (int c = fgetc(stdin); c != EOF && c != '\n'; c = fgetc(stdin))
    answer += char(c);
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

void PrintLicense(TConsole &AConsole) {
  for (int i = avUtil; i <= avDevice; i++)
    AConsole.Write(FormatText("lib%-11s %s", TFFLoader::LibraryItem(TLibrary(i)).Name,
                              FFLoader().GetLibLicense(TLibrary(i)).c_str()));
}

void PrintBuildConf(TConsole &AConsole) {
  std::string text = "  configuration:";
  const std::string conf = FFLoader().GetLibConfiguration(avUtil);
  size_t pos = 0;
  while (pos < conf.size()) {
    size_t end = conf.find(' ', pos);
    if (end == std::string::npos)
      end = conf.size();
    if (end > pos)
      text += "\n    " + conf.substr(pos, end - pos);
    pos = end + 1;
  }
  AConsole.Write(text);
}

void PrintBenchmark(TConsole &AConsole, std::chrono::steady_clock::time_point AStart) {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const double rtime = std::chrono::duration<double>(std::chrono::steady_clock::now() - AStart).count();
  AConsole.Write(FormatText("bench: utime=%0.3fs stime=%0.3fs rtime=%0.3fs",
                            double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6,
                            double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6, rtime));
  AConsole.Write(FormatText("bench: maxrss=%" PRId64 "KiB", int64_t(usage.ru_maxrss)));
}

// The program's own options; ATo is stderr after a mistake (status 1), stdout for --help.
// A size in bytes: a number with an optional K, M or G (binary multiples); -1 when it is
// not one.
int64_t ParseSize(const std::string &AText) {
  char *end = nullptr;
  const long long value = strtoll(AText.c_str(), &end, 10);
  if (AText.empty() || value < 0 || end == AText.c_str())
    return -1;
  const std::string unit = end;
  const int shift = unit.empty() ? 0 : unit == "K" || unit == "k" ? 10 : unit == "M" || unit == "m" ? 20 : unit == "G" || unit == "g" ? 30 : -1;
  if (shift < 0 || value > (INT64_MAX >> shift))
    return -1;
  return int64_t(value) << shift;
}

int Usage(FILE *ATo = stderr) {
  fputs("usage: roderuz [--libav DIR] [--cpu-budget N] [--isolate] [--max-memory SIZE] [--preview] [--preview-audio] [options] [[infile options] -i infile]... "
          "{[outfile options] outfile}...\n"
          "       roderuz [--libav DIR] [--cpu-budget N] --tasks N -- CMD1 -- CMD2 ...\n"
          "       roderuz [--libav DIR] --info [--json] FILE\n"
          "       roderuz [--libav DIR] [-y|-n] --thumbnail T[,T...] FILE OUT.png|OUT.bmp\n"
          "\n"
          "  --libav DIR       load the media libraries from DIR (default: TELVANE_LIBAV, else LibAV/ next to the program)\n"
          "  --tasks N         run the command lines that follow, each after \"--\", N at a time\n"
          "  --cpu-budget N    share N threads among the tasks that run at once: each task's codecs and filter\n"
          "                    graphs get N / (tasks at once) threads, at least 1, unless its command line sets\n"
          "                    -threads or -filter_threads (default: off, every task sizes them for the whole machine)\n"
          "  --isolate         run each task in a process of its own: a task whose process crashes ends with\n"
          "                    the signal's name, its unfinished new output files are removed and the other\n"
          "                    tasks go on (the exit status is then 1); no previews; an existing output file is\n"
          "                    overwritten only with -y\n"
          "  --max-memory SIZE limit each task's process to SIZE bytes of address space (K, M or G after the\n"
          "                    number: binary multiples); implies --isolate\n"
          "  --preview         show the pictures being encoded in a window of their own (closing it ends the\n"
          "                    preview, not the conversion)\n"
          "  --preview-audio   play the sound being encoded\n"
          "  --info FILE       print what FILE holds: format, duration, programs, streams, metadata\n"
          "  --info --json FILE\n"
          "                    the same as one JSON object (format, duration, bit_rate, metadata, chapters,\n"
          "                    programs, streams; times in seconds, unknown values null)\n"
          "  --thumbnail T FILE OUT\n"
          "                    write the picture of FILE at time T (seconds or [hh:]mm:ss[.xxx]) to OUT, a .png\n"
          "                    or .bmp file (pictures up to 8192x8192 pixels); an existing OUT is replaced\n"
          "                    with -y, kept with -n, and otherwise only when the answer on a terminal is yes;\n"
          "                    T1,T2,... writes one picture per time, FILE opened once, OUT naming them with %d\n"
          "  --help            this text; -h shows the options of the command lines\n",
        ATo);
  return ATo == stderr ? 1 : 0;
}

// The largest picture --thumbnail takes: its decoder refuses a larger one (the
// libraries' max_pixels) before it allocates the picture.
constexpr int64_t MaxThumbnailPixels = int64_t(8192) * 8192;

// Writes the decoder's current picture as a 32-bit top-down BMP, the rows straight from
// the decoder's bitmap; "" or the error.
std::string WriteBMP(FILE *AFile, TRIRovider &ADecoder) {
  const tagBITMAP *dib = ADecoder.GetBitmapPtr();
  if (!dib)
    return "Cannot convert the picture";
  const uint32_t pixels = uint32_t(dib->bmWidthBytes) * uint32_t(dib->bmHeight);
  unsigned char header[54] = {'B', 'M'};
  auto put = [&](size_t AAt, uint32_t AValue, int ABytes) {
    for (int i = 0; i < ABytes; i++)
      header[AAt + size_t(i)] = static_cast<unsigned char>(AValue >> (8 * i));
  };
  put(2, 54 + pixels, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, uint32_t(dib->bmWidth), 4);
  put(22, uint32_t(-dib->bmHeight), 4); // negative: rows top to bottom
  put(26, 1, 2);
  put(28, 32, 2);
  put(34, pixels, 4);
  if (fwrite(header, 1, sizeof(header), AFile) != sizeof(header))
    return SystemErrorText(errno);
  const auto *row = static_cast<const unsigned char *>(dib->bmBits);
  for (int y = 0; y < dib->bmHeight; y++, row += dib->bmWidthBytes)
    if (fwrite(row, 1, size_t(dib->bmWidthBytes), AFile) != size_t(dib->bmWidthBytes))
      return SystemErrorText(errno);
  return "";
}

// Writes APicture as a PNG (RGB, the libraries' png encoder); "" or the error.
std::string WritePNG(FILE *AFile, const TFrameInfo &APicture) {
  const int w = APicture.Width, h = APicture.Height;
  TAVFramePtr rgb(ff::av_frame_alloc());
  TAVPacketPtr pkt(ff::av_packet_alloc());
  if (!rgb || !pkt)
    return ErrorText(AVERROR(ENOMEM));
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = w;
  rgb->height = h;
  int ret = ff::av_frame_get_buffer(rgb.get(), 0);
  if (ret < 0)
    return ErrorText(ret);
  TSwsContextPtr sws(ff::sws_getContext(w, h, APicture.PixFmt, w, h, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr,
                                        nullptr));
  if (!sws)
    return "Cannot convert the picture";
  ff::sws_scale(sws.get(), APicture.Picture.data, APicture.Picture.linesize, 0, h, rgb->data, rgb->linesize);
  const AVCodec *codec = ff::avcodec_find_encoder(AV_CODEC_ID_PNG);
  TCodecContextPtr enc(codec ? ff::avcodec_alloc_context3(codec) : nullptr);
  if (!enc)
    return "No png encoder";
  enc->width = w;
  enc->height = h;
  enc->pix_fmt = AV_PIX_FMT_RGB24;
  enc->time_base = AVRational{1, 25};
  if ((ret = ff::avcodec_open2(enc.get(), codec, nullptr)) < 0 || (ret = ff::avcodec_send_frame(enc.get(), rgb.get())) < 0 ||
      (ret = ff::avcodec_send_frame(enc.get(), nullptr)) < 0)
    return ErrorText(ret);
  bool written = false;
  while ((ret = ff::avcodec_receive_packet(enc.get(), pkt.get())) >= 0) {
    if (fwrite(pkt->data, 1, size_t(pkt->size), AFile) != size_t(pkt->size))
      return SystemErrorText(errno);
    written = true;
    ff::av_packet_unref(pkt.get());
  }
  return written ? "" : ErrorText(ret);
}

// A file this run made; removed unless kept.
struct TOwnFile {
  std::string Path;
  ~TOwnFile() {
    if (!Path.empty())
      unlink(Path.c_str());
  }
};

// Writes APath whole or not at all: AWrite fills a new file beside it ("" or its error),
// which then takes APath's place. A file at APath that cannot be written (a folder, a
// read-only file) stays as it was, and so does any other file this run did not make.
// "" or the error.
std::string WriteWhole(const std::string &APath, const std::function<std::string(FILE *)> &AWrite) {
  struct stat st {};
  if (stat(APath.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || access(APath.c_str(), W_OK) != 0))
    return SystemErrorText(S_ISDIR(st.st_mode) ? EISDIR : errno);
  const size_t slash = APath.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : APath.substr(0, slash + 1);
  const std::string name = APath.substr(folder.size());
  TOwnFile temp;
  int fd = -1;
  for (int i = 0; fd < 0 && i < 100; i++) {
    temp.Path = FormatText("%s.%s.%d-%d.part", folder.c_str(), name.c_str(), int(getpid()), i);
    fd = open(temp.Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      temp.Path.clear();
      return SystemErrorText(errno);
    }
  }
  if (fd < 0) {
    temp.Path.clear();
    return SystemErrorText(EEXIST);
  }
  TFilePtr file(fdopen(fd, "wb"));
  if (!file) {
    close(fd);
    return SystemErrorText(errno);
  }
  std::string error = AWrite(file.get());
  if (error.empty() && fclose(file.release()) != 0)
    error = SystemErrorText(errno);
  if (error.empty() && rename(temp.Path.c_str(), APath.c_str()) != 0)
    error = SystemErrorText(errno);
  if (error.empty())
    temp.Path.clear(); // it is APath now
  return error;
}

int WriteThumbnail(TRIRovider &ADecoder, int64_t AAt, const std::string &AOut, TConsole &AConsole);

// --info and --thumbnail (with -y / -n): 0 or 1 with the message on stderr.
int DecoderCommand(const std::vector<std::string> &AArgs, bool AYes, bool ANo, TConsole &AConsole) {
  // The decoder logs its failures itself.
  TRIRovider decoder;
  decoder.SetName("Decoder");
  if (AArgs[0] == "--info") {
    const bool json = AArgs[1] == "--json";
    if (!decoder.LoadFile(AArgs.back()))
      return 1;
    fputs((json ? decoder.FileInfoJson() : decoder.FileInfoText()).c_str(), stdout);
    return 0;
  }
  const std::string &times = AArgs[1], &in = AArgs[2], &out = AArgs[3];
  const std::string ext = out.size() > 4 ? out.substr(out.size() - 4) : "";
  if ((strcasecmp(ext.c_str(), ".png") != 0 && strcasecmp(ext.c_str(), ".bmp") != 0) || !FileUrlPath(out.c_str())) {
    AConsole.Write("Output must be a local .png or .bmp file: " + out);
    return 1;
  }
  std::vector<int64_t> at;
  for (size_t from = 0;;) {
    const size_t comma = times.find(',', from);
    const std::string time = times.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    int64_t t = 0;
    if (ff::av_parse_time(&t, time.c_str(), 1) < 0 || t < 0) {
      AConsole.Write("Invalid time: " + time);
      return 1;
    }
    at.push_back(t);
    if (comma == std::string::npos)
      break;
    from = comma + 1;
  }
  // The output of each time: with several, "%d" in OUT becomes its place in the list.
  const size_t number = out.find("%d");
  if (at.size() > 1 && number == std::string::npos) {
    AConsole.Write("With several times the output name needs %d for the picture's number: " + out);
    return 1;
  }
  std::vector<std::string> outs;
  for (size_t i = 0; i < at.size(); i++) {
    outs.push_back(at.size() > 1 ? out.substr(0, number) + std::to_string(i + 1) + out.substr(number + 2) : out);
    if (CheckOverwrite(AYes, ANo, outs.back().c_str(), false) < 0)
      return 1;
  }
  if (!decoder.LoadFile(in, FormatText("-max_pixels %" PRId64, MaxThumbnailPixels)))
    return 1;
  for (size_t i = 0; i < at.size(); i++)
    if (WriteThumbnail(decoder, at[i], outs[i], AConsole) != 0)
      return 1;
  return 0;
}

// Writes the picture of ADecoder's file at AAt to AOut (a local .png or .bmp file whose
// overwrite was agreed to): 0, or 1 with the message on stderr.
int WriteThumbnail(TRIRovider &ADecoder, int64_t AAt, const std::string &AOut, TConsole &AConsole) {
  const char *path = FileUrlPath(AOut.c_str());
  if (!ADecoder.DecodeAt(AAt)) {
    // Past the last picture's start but within the stream, the last picture is the one
    // on screen at that time.
    const TVideoStreamInfo video = ADecoder.FirstVideoStreamInfo();
    const int64_t end = video.DurationScaled >= 0 ? video.DurationScaled : ADecoder.FileStreamInfo().Duration;
    if (AAt >= end || !ADecoder.Seek(AAt, sfBackward))
      return 1;
    while (ADecoder.Decode(-1)) {
    }
    if (!ADecoder.FrameInfo().Ready)
      return 1;
  }
  const bool bmp = strcasecmp(AOut.c_str() + AOut.size() - 4, ".bmp") == 0;
  const std::string error = WriteWhole(path, [&](FILE *AFile) {
    return bmp ? WriteBMP(AFile, ADecoder) : WritePNG(AFile, ADecoder.FrameInfo());
  });
  if (!error.empty()) {
    AConsole.Write(AOut + ": " + error);
    return 1;
  }
  FFLogWorker().WaitForDelivery(5000); // the decoder's lines come before the result
  AConsole.Write(FormatText("%s: picture of %dx%d at %s", AOut.c_str(), ADecoder.FrameInfo().Width,
                            ADecoder.FrameInfo().Height, ClockText(ADecoder.FrameInfo().PTS).c_str()));
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const auto startTime = std::chrono::steady_clock::now();
  // A reader that goes away (an output or the log piped into "head") fails only what it
  // read: the write gets EPIPE, the other outputs are finished.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);

  // The program's own options come first.
  std::string libFolder;
  if (const char *env = getenv("TELVANE_LIBAV"); env && *env)
    libFolder = env;
  int taskCount = 0;
  int cpuBudget = 0;
  bool previewVideo = false, previewAudio = false;
  bool isolate = false;       // --isolate: each task in a process of its own
  int64_t maxMemory = 0;      // --max-memory: that process's address-space limit
  int childFds[2] = {-1, -1}; // --isolate-child: this process is such a task's
  std::vector<std::string> decoderArgs; // --info FILE or --thumbnail T FILE OUT
  bool thumbYes = false, thumbNo = false; // -y / -n before --thumbnail
  size_t pos = 0;
  while (pos < args.size()) {
    if (args[pos] == "--help")
      return Usage(stdout);
    if (args[pos] == "-y" || args[pos] == "-n") {
      size_t next = pos;
      while (next < args.size() && (args[next] == "-y" || args[next] == "-n"))
        next++;
      if (next == args.size() || args[next] != "--thumbnail")
        break; // options of a task
      for (; pos < next; pos++)
        (args[pos] == "-y" ? thumbYes : thumbNo) = true;
      continue;
    }
    if (args[pos] == "--info" || args[pos] == "--thumbnail") {
      const size_t n = args[pos] == "--info" ? (pos + 1 < args.size() && args[pos + 1] == "--json" ? 3 : 2) : 4;
      if (pos + n != args.size())
        return Usage();
      decoderArgs.assign(args.begin() + long(pos), args.end());
      pos = args.size();
      break;
    }
    if (args[pos] == "--isolate-child" && pos + 3 == args.size()) {
      childFds[0] = int(strtol(args[pos + 1].c_str(), nullptr, 10));
      childFds[1] = int(strtol(args[pos + 2].c_str(), nullptr, 10));
      if (childFds[0] < 3 || childFds[1] < 3)
        return Usage();
      pos += 3;
    } else if (args[pos] == "--isolate") {
      isolate = true;
      pos++;
    } else if (args[pos] == "--max-memory" && pos + 1 < args.size()) {
      maxMemory = ParseSize(args[pos + 1]);
      if (maxMemory <= 0)
        return Usage();
      isolate = true;
      pos += 2;
    } else if (args[pos] == "--libav" && pos + 1 < args.size()) {
      libFolder = args[pos + 1];
      pos += 2;
    } else if (args[pos] == "--tasks" && pos + 1 < args.size()) {
      char *end = nullptr;
      taskCount = int(strtol(args[pos + 1].c_str(), &end, 10));
      if (*end || taskCount < 1)
        return Usage();
      pos += 2;
    } else if (args[pos] == "--preview") {
      previewVideo = true;
      pos++;
    } else if (args[pos] == "--preview-audio") {
      previewAudio = true;
      pos++;
    } else if (args[pos] == "--cpu-budget" && pos + 1 < args.size()) {
      char *end = nullptr;
      const long value = strtol(args[pos + 1].c_str(), &end, 10);
      if (args[pos + 1].empty() || *end || value < 1 || value > 4096)
        return Usage();
      cpuBudget = int(value);
      pos += 2;
    } else
      break;
  }
  std::vector<std::vector<std::string>> taskArgs;
  if (taskCount > 0) {
    // --tasks N -- CMD1 -- CMD2 ...
    if (pos >= args.size() || args[pos] != "--")
      return Usage();
    for (; pos < args.size(); pos++)
      if (args[pos] == "--")
        taskArgs.emplace_back();
      else
        taskArgs.back().push_back(args[pos]);
  } else
    taskArgs.emplace_back(args.begin() + long(pos), args.end());
  if (libFolder.empty()) {
    // the program's folder cannot be found (no /proc, no start path): say so and stop
    try {
      libFolder = DefaultLibAVFolder();
    } catch (const std::exception &e) {
      fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  } else if (libFolder.back() != '/')
    libFolder += '/';
  if (childFds[0] >= 0)
    return IsolatedChildMain(childFds[0], childFds[1], libFolder, maxMemory);

  TConsole console(isatty(STDERR_FILENO));
  const bool multi = taskCount > 0;
  // -version shows the version text itself.
  bool hideBanner = false;
  for (const std::string &arg : args)
    hideBanner |= arg == "-hide_banner" || arg == "-version";
  hideBanner |= !decoderArgs.empty();

  // Log lines: as the logger formats them, without time and thread; in a run of several
  // tasks each line names its task ("[#n] "). Lines of the loading are held until the tasks'
  // log level is known.
  bool holding = true;
  std::vector<std::pair<TLogLevel, std::string>> held;
  // Each task shows its lines at its own level (its -loglevel / -v); lines of no task at
  // the highest of the tasks' levels, or the logger's before any task is added (main
  // thread).
  std::vector<TLogLevel> taskLevels;
  auto shownLevel = [&](int32_t ATask) {
    if (ATask >= 0 && size_t(ATask) < taskLevels.size())
      return taskLevels[size_t(ATask)];
    return taskLevels.empty() ? FFLogWorker().LogLevel() : *std::max_element(taskLevels.begin(), taskLevels.end());
  };
  TROVuvevu logger;
  logger.SetLogWithTime(false);
  logger.SetLogWithThreadID(false);
  logger.SetLogFlags(AV_LOG_SKIP_REPEATED);
  logger.SetLogWithTaskIndex(multi);
  logger.SetOnLog([&](TObject *, uint32_t, int32_t ATaskIndex, TLogLevel ALevel, const std::string &AText) {
    if (holding) {
      held.emplace_back(ALevel, AText);
      return;
    }
    if (ALevel > shownLevel(ATaskIndex))
      return;
    // a task's command line goes with the banner, or with verbose output
    if (hideBanner && shownLevel(ATaskIndex) < llVerbose && IsParseOptionsLine(AText))
      return;
    console.Write(AText);
  });
  auto releaseHeld = [&] {
    holding = false;
    for (const auto &[level, text] : held)
      // The banner is an information entry of the loading.
      if (level <= shownLevel(-1) && !(hideBanner && level >= llInfo))
        console.Write(text);
    held.clear();
  };
  auto deliverLog = [&] { FFLogWorker().WaitForDelivery(5000); };

  TRORoderuz encoder;
  encoder.SetCpuBudget(cpuBudget);
  encoder.SetIsolateTasks(isolate);
  encoder.SetMaxMemory(maxMemory);
  const bool loaded = encoder.LoadAVLib(libFolder);
  deliverLog();
  if (!loaded) {
    releaseHeld();
    console.Write(encoder.LastErrMsg());
    return 1;
  }

  if (!decoderArgs.empty()) {
    releaseHeld();
    if (isatty(STDIN_FILENO))
      SetOverwriteQuestion(AskOverwrite);
    int status = 1;
    try {
      status = DecoderCommand(decoderArgs, thumbYes, thumbNo, console);
    } catch (const std::bad_alloc &) {
      console.Write("Not enough memory for the picture");
    }
    deliverLog();
    return status;
  }

  // Sort every task's arguments with the engine's option table.
  TExtras extras;
  std::vector<TTaskArgs> tasks(taskArgs.size());
  std::map<int, std::string> lastProgress; // per task: its latest progress text (main thread)
  {
    TFFmpeg probe(&encoder);
    for (size_t i = 0; i < taskArgs.size(); i++) {
      std::string error;
      if (!SortArguments(probe.OptionDef(), taskArgs[i], tasks[i], extras, error)) {
        releaseHeld();
        console.Write(error);
        return FailureStatus(AVERROR(EINVAL));
      }
    }
  }
  if (extras.TimeLimit >= 0) {
    struct rlimit limit {rlim_t(extras.TimeLimit), rlim_t(extras.TimeLimit) + 1};
    setrlimit(RLIMIT_CPU, &limit);
  }
  if (extras.License || extras.BuildConf) {
    releaseHeld();
    if (extras.License)
      PrintLicense(console);
    if (extras.BuildConf)
      PrintBuildConf(console);
    return 0;
  }
  // An existing file that -y and -n leave open is overwritten only when the user says so
  // on the terminal (the engine asks for each file, outputs and attachments alike when the
  // task opens them); without a terminal it is kept.
  if (!extras.NoStdin && isatty(STDIN_FILENO) && !isolate)
    SetOverwriteQuestion(AskOverwrite);
  else
    for (TTaskArgs &task : tasks)
      if (!task.Overwrite && !task.NoOverwrite)
        task.Args.insert(task.Args.begin(), "-n");

  // Add the tasks; help and listings end the program successfully.
  for (size_t i = 0; i < tasks.size(); i++) {
    const size_t parseFrom = held.size();
    const int ret = encoder.AddTask(JoinCommand(tasks[i].Args));
    if (const TFFmpeg *task = encoder.FFmpegs(int(i)); ret >= 0 && task)
      taskLevels.push_back(task->FLogLevel == ThreadLogLevelUnset
                               ? FFLogWorker().LogLevel()
                               : TLogLevel(std::clamp(task->FLogLevel / 8 + 1, 0, 8)));
    // Help, listings and the version text are the program's output: on standard output,
    // where a user pipes them on; the log lines beside them stay on stderr.
    std::string help;
    if (ret == AVERROR_EXIT && i == 0) {
      deliverLog();
      std::vector<std::pair<TLogLevel, std::string>> log(held.begin(), held.begin() + ptrdiff_t(parseFrom));
      for (size_t k = parseFrom; k < held.size(); k++)
        if (held[k].first == llQuiet)
          help += held[k].second + "\n";
        else
          log.push_back(held[k]);
      held = std::move(log);
    }
    if (i == 0)
      releaseHeld();
    if (ret < 0) {
      deliverLog();
      if (ret == AVERROR_EXIT) {
        fputs(help.c_str(), stdout);
        return 0;
      }
      const std::string message = encoder.LastErrMsg();
      if (!message.empty() && !console.Printed(message))
        console.Write(multi ? FormatText("[%d] %s", int(i), message.c_str()) : message);
      return FailureStatus(ret);
    }
  }
  if (tasks.empty())
    releaseHeld();

  // Run: the main thread serves the events until the final notice.
  std::map<int, std::chrono::steady_clock::time_point> started;
  std::vector<TTerminateInfo> results(tasks.size());
  bool done = false;
  encoder.SetOnStart([&](TCustomEncoder *, int32_t ATask) {
    // Raised on the thread that starts the task; the start time is read on the main thread.
    CallInMainThread([&] { started[ATask] = std::chrono::steady_clock::now(); });
  });
  encoder.SetOnProgress([&](TCustomEncoder *, TProgressInfo *AInfo) {
    const double elapsed =
        started.count(AInfo->TaskIndex)
            ? std::chrono::duration<double>(std::chrono::steady_clock::now() - started[AInfo->TaskIndex]).count()
            : 0;
    std::string text = ProgressText(*AInfo, elapsed);
    if (multi)
      text = FormatText("[%d] %s", AInfo->TaskIndex, text.c_str());
    const bool known = size_t(AInfo->TaskIndex) < tasks.size();
    if (known)
      lastProgress[AInfo->TaskIndex] = text;
    if (!known || tasks[AInfo->TaskIndex].Stats != 0)
      console.SetProgress(AInfo->TaskIndex, text);
  });
  encoder.SetOnTerminate([&](TCustomEncoder *, const TTerminateInfo &AInfo) {
    if (AInfo.TaskIndex < 0) {
      done = true;
      return;
    }
    console.EndProgress(AInfo.TaskIndex);
    if (size_t(AInfo.TaskIndex) < results.size()) {
      results[AInfo.TaskIndex] = AInfo;
      // The engine's last progress line is at the info level, which the log now hides.
      if (tasks[AInfo.TaskIndex].Stats == 1 && shownLevel(AInfo.TaskIndex) < llInfo &&
          lastProgress.count(AInfo.TaskIndex))
        console.Write(lastProgress[AInfo.TaskIndex]);
    }
  });
  // The previews need SDL2; without it the conversion runs without them.
  encoder.SetPreviewVideo(previewVideo);
  encoder.SetPreviewAudio(previewAudio);
  deliverLog();
  InstallSignalHandlers();
  encoder.Start(multi ? taskCount : 1);
  bool stopped = false;
  while (!done) {
    WaitAndProcessMainThreadCalls(50);
    if (GSignals > 0 && !stopped) {
      stopped = true;
      encoder.Stop(false);
    }
  }
  deliverLog();

  int status = 0;
  for (size_t i = 0; i < results.size(); i++) {
    const TTerminateInfo &r = results[i];
    if (!r.Exception)
      continue;
    // the first failed task's status
    if (status == 0)
      status = FailureStatus(r.ErrorCode);
    // The engine logs a task's fatal message; it is shown here when the log did not.
    std::string message = r.ExceptionMsg.substr(0, r.ExceptionMsg.find('\r'));
    if (!console.Printed(message))
      console.Write(multi ? FormatText("[%d] %s", int(i), message.c_str()) : message);
  }
  if (extras.Benchmark)
    PrintBenchmark(console, startTime);
  if (stopped) {
    console.Write(FormatText("Exiting normally, received signal %d.", GLastSignal.load()));
    status = 255;
  }
  return status;
}
