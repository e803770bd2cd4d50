// Stream copy: an encoder component task remuxing a ~200 MB file ("-i big.mp4 -c copy
// out.mkv") against a copy loop written directly on the libraries (av_read_frame ->
// av_interleaved_write_frame), in the same run; four such tasks at once (Start(4))
// against the same four one after another; the peak resident size that one remux adds
// to a process with the libraries loaded (each measured in a child process); and the
// start-up cost: the console program remuxing a 1-second clip, whole process, against
// the direct copy loop as a process of its own (this program re-executed).
// Usage: bench_remux [--size MB] (default 200).
#include "BenchSupport.h"
#include "CmdUtils.h"
#include "FFEncode.h"
#include "FFLog.h"
#include "FFmpegHeader.h"
#include "MediaFixtures.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct TInputContextFree {
  void operator()(AVFormatContext *ACtx) const { ff::avformat_close_input(&ACtx); }
};
struct TOutputContextFree {
  void operator()(AVFormatContext *ACtx) const {
    ff::avio_closep(&ACtx->pb);
    ff::avformat_free_context(ACtx);
  }
};

// The baseline: every audio, video and subtitle stream of AIn copied into AOut (the
// container from its name). 0 or a library error code.
int DirectRemux(const std::string &AIn, const std::string &AOut) {
  AVFormatContext *ic = nullptr;
  int ret = ff::avformat_open_input(&ic, AIn.c_str(), nullptr, nullptr);
  if (ret < 0)
    return ret;
  std::unique_ptr<AVFormatContext, TInputContextFree> in(ic);
  if ((ret = ff::avformat_find_stream_info(ic, nullptr)) < 0)
    return ret;
  AVFormatContext *oc = nullptr;
  if ((ret = ff::avformat_alloc_output_context2(&oc, nullptr, nullptr, AOut.c_str())) < 0)
    return ret;
  std::unique_ptr<AVFormatContext, TOutputContextFree> out(oc);
  std::vector<int> map(ic->nb_streams, -1);
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    const AVCodecParameters *par = ic->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO &&
        par->codec_type != AVMEDIA_TYPE_SUBTITLE)
      continue;
    AVStream *st = ff::avformat_new_stream(oc, nullptr);
    if (!st)
      return AVERROR(ENOMEM);
    if ((ret = ff::avcodec_parameters_copy(st->codecpar, par)) < 0)
      return ret;
    st->codecpar->codec_tag = 0;
    st->time_base = ic->streams[i]->time_base;
    map[i] = st->index;
  }
  if ((ret = ff::avio_open(&oc->pb, AOut.c_str(), AVIO_FLAG_WRITE)) < 0 ||
      (ret = ff::avformat_write_header(oc, nullptr)) < 0)
    return ret;
  TAVPacketPtr pkt(ff::av_packet_alloc());
  while ((ret = ff::av_read_frame(ic, pkt.get())) >= 0) {
    int os = map[size_t(pkt->stream_index)];
    if (os < 0) {
      ff::av_packet_unref(pkt.get());
      continue;
    }
    ff::av_packet_rescale_ts(pkt.get(), ic->streams[pkt->stream_index]->time_base, oc->streams[os]->time_base);
    pkt->stream_index = os;
    pkt->pos = -1;
    if ((ret = ff::av_interleaved_write_frame(oc, pkt.get())) < 0)
      return ret;
  }
  if (ret != AVERROR_EOF)
    return ret;
  return ff::av_write_trailer(oc);
}


} // namespace

namespace {

// ---- Engine runs ----

std::string RemuxCommand(const std::string &AIn, const std::string &AOut) {
  return "-y -nostats -i " + QuoteCommandArg(AIn) + " -c copy " + QuoteCommandArg(AOut);
}

// ---- Child processes ----

// "--copy-loop IN OUT": the direct copy loop as a process.
int CopyLoopMain(const char *AIn, const char *AOut) {
  if (!LoadBenchLibraries())
    return 1;
  int ret = DirectRemux(AIn, AOut);
  if (ret < 0)
    fprintf(stderr, "%s\n", AVErrorText(ret).c_str());
  return ret < 0 ? 1 : 0;
}

// "--peak engine|direct IN OUT": prints the resident size (kB) with the libraries loaded
// and the peak that one remux reaches above it. The kernel's peak is reset after loading.
int PeakMain(const std::string &AKind, const char *AIn, const char *AOut) {
  if (!LoadBenchLibraries())
    return 1;
  ResetPeakResidentSize();
  int64_t base = StatusKB("VmRSS");
  bool ok = AKind == "engine" ? EngineRun({RemuxCommand(AIn, AOut)}, 0) >= 0 : DirectRemux(AIn, AOut) >= 0;
  printf("%" PRId64 " %" PRId64 "\n", base, StatusKB("VmHWM") - base);
  return ok ? 0 : 1;
}

// Peak above the loaded libraries (kB) of one remux in a child process, -1 on failure.
int64_t ChildPeak(const char *AKind, const std::string &AIn, const std::string &AOut) {
  std::string out;
  if (RunProcess({SelfPath(), "--peak", AKind, AIn, AOut}, true, &out) < 0)
    return -1;
  long long base = 0, peak = -1;
  sscanf(out.c_str(), "%lld %lld", &base, &peak);
  return peak;
}

} // namespace

namespace {

// The measurements, with their files in ADir.
int RunBenchmark(const fs::path &ADir, double ASizeMB) {
  std::string big = (ADir / "big.mp4").string(), small = (ADir / "small.mp4").string();

  // The large input: 4 s of a low-complexity 1280x720 picture coded at the finest fixed
  // quantiser (about 8 Mbit/s) with AAC sound, written back to back until the file
  // reaches the size asked for.
  TClipSpec spec = AVClipSpec(4.0);
  spec.video[0].codec = "mpeg4";
  spec.video[0].width = 1280;
  spec.video[0].height = 720;
  spec.video[0].options = {{"qmin", "1"}, {"qmax", "1"}};
  spec.audio[0].codec = "aac";
  std::string err;
  auto start = std::chrono::steady_clock::now();
  if (MakeMediaClip(small, spec, &err) < 0) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  spec.repeat = std::max(1, int(std::lround(ASizeMB * 1e6 / double(fs::file_size(small)))));
  if (MakeMediaClip(big, spec, &err) < 0) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  double bigMB = double(fs::file_size(big)) / 1e6;
  printf("files in %s\n", ADir.c_str());
  printf("input: %.1f MB mp4 (4 s of 1280x720 mpeg4 at qscale 1 + aac, written %d times back to back: %.0f s of "
         "media), made in %.1f s\n",
         bigMB, spec.repeat, 4.0 * spec.repeat, Seconds(start));

  // One remux: the task against the direct copy loop, alternating, best of five each.
  // Every output of a task must be as large as the copy loop's.
  std::string out = (ADir / "out.mkv").string();
  int64_t expected = -1;
  auto complete = [&](const std::string &AOut) {
    int64_t size = FileSize(AOut);
    fs::remove(AOut);
    if (size >= 0 && std::llabs(size - expected) <= expected / 100)
      return true;
    fprintf(stderr, "%s: %" PRId64 " bytes, the direct copy loop wrote %" PRId64 "\n", AOut.c_str(), size, expected);
    return false;
  };
  double task = 1e9, direct = 1e9;
  for (int round = 0; round < 5; round++) {
    start = std::chrono::steady_clock::now();
    int ret = DirectRemux(big, out);
    if (ret < 0) {
      fprintf(stderr, "direct copy loop: %s\n", AVErrorText(ret).c_str());
      return 1;
    }
    direct = std::min(direct, Seconds(start));
    expected = FileSize(out);
    fs::remove(out);
    double t = EngineRun({RemuxCommand(big, out)}, 0);
    if (t < 0 || !complete(out))
      return 1;
    task = std::min(task, t);
  }
  printf("remux to mkv: task %.3f s (%.0f MB/s), direct copy loop %.3f s (%.0f MB/s); task / direct = %.2f "
         "(aim <= 1.10)\n",
         task, bigMB / task, direct, bigMB / direct, task / direct);

  // Four remuxes of the same file at once against one after another, best of three each.
  std::vector<std::string> four, outs;
  for (int i = 0; i < 4; i++) {
    outs.push_back((ADir / ("out" + std::to_string(i) + ".mkv")).string());
    four.push_back(RemuxCommand(big, outs.back()));
  }
  double serial = 1e9, parallel = 1e9;
  for (int round = 0; round < 3; round++)
    for (int taskCount : {0, 4}) {
      double t = EngineRun(four, taskCount);
      if (t < 0)
        return 1;
      for (const std::string &o : outs)
        if (!complete(o))
          return 1;
      double &best = taskCount ? parallel : serial;
      best = std::min(best, t);
    }
  printf("four remux tasks (%u cores): Start(4) %.3f s, one after another %.3f s; parallel / serial = %.2f\n",
         std::thread::hardware_concurrency(), parallel, serial, parallel / serial);

  // Peak resident size of one remux above the loaded libraries.
  int64_t peakTask = ChildPeak("engine", big, out);
  fs::remove(out);
  int64_t peakDirect = ChildPeak("direct", big, out);
  fs::remove(out);
  if (peakTask < 0 || peakDirect < 0)
    return 1;
  printf("peak resident size above the loaded libraries: task %.1f MB (aim <= 50), direct copy loop %.1f MB; "
         "task - direct = %.1f MB\n",
         peakTask / 1024.0, peakDirect / 1024.0, (peakTask - peakDirect) / 1024.0);

  // Start-up: whole processes remuxing a 1-second clip, median of seven runs each.
  std::string clip = (ADir / "clip.mp4").string(), clipOut = (ADir / "clip.mkv").string();
  if (MakeMediaClip(clip, AVClipSpec(1.0), &err) < 0) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::string roderuz = ProgramFolder() + "roderuz";
  std::vector<double> program, loop;
  for (int i = 0; i < 7; i++) {
    program.push_back(RunProcess({roderuz, "-y", "-nostats", "-i", clip, "-c", "copy", clipOut}, true));
    loop.push_back(RunProcess({SelfPath(), "--copy-loop", clip, clipOut}, true));
    if (program.back() < 0 || loop.back() < 0) {
      fprintf(stderr, "%s failed\n", program.back() < 0 ? roderuz.c_str() : "the copy loop process");
      return 1;
    }
  }
  printf("start-up, 1-second clip to mkv, whole process: roderuz %.1f ms, direct copy loop %.1f ms; "
         "roderuz / direct = %.2f (library loading and the banner are the fixed cost)\n",
         Median(program) * 1e3, Median(loop) * 1e3, Median(program) / Median(loop));
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "--copy-loop") == 0)
    return CopyLoopMain(argv[2], argv[3]);
  if (argc == 5 && strcmp(argv[1], "--peak") == 0)
    return PeakMain(argv[2], argv[3], argv[4]);
  double sizeMB = 200;
  if (argc == 3 && strcmp(argv[1], "--size") == 0)
    sizeMB = atof(argv[2]);
  if (!LoadBenchLibraries())
    return 1;
  FFLogWorker().SetLogLevel(llError);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Files in memory when there is room (/dev/shm), so that the figures measure the
  // remux rather than the disk's write-back.
  std::error_code ec;
  fs::path root = fs::space("/dev/shm", ec).available > (uint64_t(sizeMB) * 6 + 512) << 20 ? fs::path("/dev/shm")
                                                                                             : fs::temp_directory_path();
  fs::path dir = root / ("bench_remux." + std::to_string(getpid()));
  fs::create_directories(dir);
  int ret = RunBenchmark(dir, sizeMB);
  fs::remove_all(dir);
  return ret;
}
