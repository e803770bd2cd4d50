// Transcoding, each figure measured in a child process of its own (this program run
// again), so that each has its own CPU time and peak resident size:
//  (a) a 1080p H.264 + AAC source to 720p libx264 + AAC by a task, against its slowest
//      stage measured alone, written directly on the libraries: decoding the source, or
//      encoding frames that were decoded and scaled beforehand;
//  (b) decoding to -f null by a task against a direct decode loop with the same thread
//      count;
//  (c) four 720p -> libx264 tasks through Start(4) against the same four one after
//      another, with the encoder component's CPU budget off and on.
// Usage: bench_transcode [--seconds S] (length of the sources, default 4).
#include "BenchSupport.h"
#include "CmdUtils.h"
#include "FFLog.h"
#include "FFmpegHeader.h"
#include "FormatConvert.h"
#include "MediaFixtures.h"
#include "SwScaleStubs.h"

#include <cinttypes>
#include <functional>
#include <sys/resource.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

struct TInputContextFree {
  void operator()(AVFormatContext *ACtx) const { ff::avformat_close_input(&ACtx); }
};
using TInputContextPtr = std::unique_ptr<AVFormatContext, TInputContextFree>;

// What the task command lines ask of libx264 and the AAC encoder, for the baselines.
const char *const X264Preset = "veryfast";
const int OutWidth = 1280, OutHeight = 720;

// ---- Direct decoding ----

// An opened input with a decoder for its first video and first audio stream.
struct TDirectInput {
  TInputContextPtr ic;
  TCodecContextPtr dec[2]; // video, audio
  int stream[2] = {-1, -1};
};

int OpenDirectInput(const std::string &APath, TDirectInput &AIn) {
  AVFormatContext *ic = nullptr;
  int ret = ff::avformat_open_input(&ic, APath.c_str(), nullptr, nullptr);
  if (ret < 0)
    return ret;
  AIn.ic.reset(ic);
  if ((ret = ff::avformat_find_stream_info(ic, nullptr)) < 0)
    return ret;
  const AVMediaType types[2] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO};
  for (int k = 0; k < 2; k++)
    for (unsigned i = 0; i < ic->nb_streams && AIn.stream[k] < 0; i++) {
      const AVCodecParameters *par = ic->streams[i]->codecpar;
      if (par->codec_type != types[k])
        continue;
      const AVCodec *codec = ff::avcodec_find_decoder(par->codec_id);
      AIn.dec[k].reset(codec ? ff::avcodec_alloc_context3(codec) : nullptr);
      if (!AIn.dec[k])
        return AVERROR_DECODER_NOT_FOUND;
      if ((ret = ff::avcodec_parameters_to_context(AIn.dec[k].get(), par)) < 0)
        return ret;
      AIn.dec[k]->pkt_timebase = ic->streams[i]->time_base;
      // The engine's decoders take as many threads as the machine offers, as here.
      TAVDict opts;
      ff::av_dict_set(opts.addr(), "threads", "auto", 0);
      if ((ret = ff::avcodec_open2(AIn.dec[k].get(), codec, opts.addr())) < 0)
        return ret;
      AIn.stream[k] = int(i);
    }
  return 0;
}

// Decodes every video and audio packet of APath, handing each frame to AOnFrame (which
// may take it over) with its kind (0 video, 1 audio). 0 or a library error code.
int DecodeAll(const std::string &APath, const std::function<int(int, AVFrame *)> &AOnFrame) {
  TDirectInput in;
  int ret = OpenDirectInput(APath, in);
  if (ret < 0)
    return ret;
  TAVPacketPtr pkt(ff::av_packet_alloc());
  TAVFramePtr frame(ff::av_frame_alloc());
  auto drain = [&](int AKind) {
    for (;;) {
      int r = ff::avcodec_receive_frame(in.dec[AKind].get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
        return 0;
      if (r < 0)
        return r;
      if ((r = AOnFrame(AKind, frame.get())) < 0)
        return r;
      ff::av_frame_unref(frame.get());
    }
  };
  while ((ret = ff::av_read_frame(in.ic.get(), pkt.get())) >= 0) {
    const int kind = pkt->stream_index == in.stream[0] ? 0 : pkt->stream_index == in.stream[1] ? 1 : -1;
    if (kind >= 0 && (ret = ff::avcodec_send_packet(in.dec[kind].get(), pkt.get())) >= 0)
      ret = drain(kind);
    ff::av_packet_unref(pkt.get());
    if (ret < 0)
      return ret;
  }
  if (ret != AVERROR_EOF)
    return ret;
  for (int k = 0; k < 2; k++)
    if (in.dec[k] && ((ret = ff::avcodec_send_packet(in.dec[k].get(), nullptr)) < 0 || (ret = drain(k)) < 0))
      return ret;
  return 0;
}

// ---- Direct encoding ----

// The source's pictures scaled to 720p and its sound in 1024-sample planar float
// frames, as the task's encoders receive them.
struct TDecodedSource {
  std::vector<TAVFramePtr> video, audio;
  AVRational frame_rate{25, 1};
  int sample_rate = 0;
  AVChannelLayout layout{};
};

int PrepareFrames(const std::string &APath, TDecodedSource &ASource) {
  TSwsContextPtr sws;
  TAVFramePtr pending; // audio samples not yet in a full frame
  auto newAudioFrame = [&](const AVFrame *AFrom) {
    TAVFramePtr f(ff::av_frame_alloc());
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = AFrom->sample_rate;
    f->nb_samples = 1024;
    ff::av_channel_layout_copy(&f->ch_layout, &AFrom->ch_layout);
    return ff::av_frame_get_buffer(f.get(), 0) < 0 ? nullptr : std::move(f);
  };
  int filled = 0;
  int ret = DecodeAll(APath, [&](int AKind, AVFrame *AFrame) -> int {
    if (AKind == 0) {
      sws.reset(ff::sws_getCachedContext(sws.release(), AFrame->width, AFrame->height, AVPixelFormat(AFrame->format),
                                         OutWidth, OutHeight, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                                         nullptr));
      TAVFramePtr out(ff::av_frame_alloc());
      out->format = AV_PIX_FMT_YUV420P;
      out->width = OutWidth;
      out->height = OutHeight;
      if (!sws || ff::av_frame_get_buffer(out.get(), 0) < 0)
        return AVERROR(ENOMEM);
      ff::sws_scale(sws.get(), AFrame->data, AFrame->linesize, 0, AFrame->height, out->data, out->linesize);
      out->pts = int64_t(ASource.video.size());
      ASource.video.push_back(std::move(out));
      return 0;
    }
    if (AFrame->format != AV_SAMPLE_FMT_FLTP)
      return AVERROR(ENOSYS); // the AAC decoder gives planar float
    ASource.sample_rate = AFrame->sample_rate;
    if (!ASource.layout.nb_channels && ff::av_channel_layout_copy(&ASource.layout, &AFrame->ch_layout) < 0)
      return AVERROR(ENOMEM);
    for (int done = 0; done < AFrame->nb_samples;) {
      if (!pending && !(pending = newAudioFrame(AFrame)))
        return AVERROR(ENOMEM);
      const int n = std::min(1024 - filled, AFrame->nb_samples - done);
      ff::av_samples_copy(pending->extended_data, AFrame->extended_data, filled, done, n,
                          AFrame->ch_layout.nb_channels, AV_SAMPLE_FMT_FLTP);
      filled += n;
      done += n;
      if (filled == 1024) {
        pending->pts = int64_t(ASource.audio.size()) * 1024;
        ASource.audio.push_back(std::move(pending));
        filled = 0;
      }
    }
    return 0;
  });
  if (ret >= 0 && pending && filled > 0) {
    pending->nb_samples = filled;
    pending->pts = int64_t(ASource.audio.size()) * 1024;
    ASource.audio.push_back(std::move(pending));
  }
  return ret;
}

// Encodes AFrames with a new AEncoder context set up by ASetup; packets are dropped.
int EncodeAll(const char *AEncoder, const std::vector<TAVFramePtr> &AFrames,
              const std::function<void(AVCodecContext *)> &ASetup, const AVDictionary *AOptions) {
  const AVCodec *codec = ff::avcodec_find_encoder_by_name(AEncoder);
  TCodecContextPtr enc(codec ? ff::avcodec_alloc_context3(codec) : nullptr);
  if (!enc)
    return AVERROR_ENCODER_NOT_FOUND;
  ASetup(enc.get());
  TAVDict opts;
  ff::av_dict_copy(opts.addr(), AOptions, 0);
  ff::av_dict_set(opts.addr(), "threads", "auto", 0);
  int ret = ff::avcodec_open2(enc.get(), codec, opts.addr());
  if (ret < 0)
    return ret;
  TAVPacketPtr pkt(ff::av_packet_alloc());
  auto drain = [&] {
    for (;;) {
      int r = ff::avcodec_receive_packet(enc.get(), pkt.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
        return 0;
      if (r < 0)
        return r;
      ff::av_packet_unref(pkt.get());
    }
  };
  for (const TAVFramePtr &f : AFrames)
    if ((ret = ff::avcodec_send_frame(enc.get(), f.get())) < 0 || (ret = drain()) < 0)
      return ret;
  if ((ret = ff::avcodec_send_frame(enc.get(), nullptr)) < 0)
    return ret;
  return drain();
}

int EncodeSource(const TDecodedSource &ASource) {
  TAVDict x264;
  ff::av_dict_set(x264.addr(), "preset", X264Preset, 0);
  int ret = EncodeAll(
      "libx264", ASource.video,
      [&](AVCodecContext *AEnc) {
        AEnc->width = OutWidth;
        AEnc->height = OutHeight;
        AEnc->pix_fmt = AV_PIX_FMT_YUV420P;
        AEnc->time_base = av_inv_q(ASource.frame_rate);
        AEnc->framerate = ASource.frame_rate;
        AEnc->sample_aspect_ratio = {1, 1};
        AEnc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER; // as for MP4
      },
      x264.get());
  if (ret < 0)
    return ret;
  return EncodeAll(
      "aac", ASource.audio,
      [&](AVCodecContext *AEnc) {
        AEnc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        AEnc->sample_rate = ASource.sample_rate;
        ff::av_channel_layout_copy(&AEnc->ch_layout, &ASource.layout);
        AEnc->time_base = {1, ASource.sample_rate};
        AEnc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      },
      nullptr);
}

// ---- Child processes ----

std::string TranscodeCommand(const std::string &AIn, const std::string &AOut) {
  return FormatText("-y -nostats -i %s -vf scale=%d:%d -c:v libx264 -preset %s -c:a aac %s", QuoteCommandArg(AIn).c_str(),
                    OutWidth, OutHeight, X264Preset, QuoteCommandArg(AOut).c_str());
}

std::string NullCommand(const std::string &AIn) { return "-nostats -i " + QuoteCommandArg(AIn) + " -f null -"; }

std::vector<std::string> FourCommands(const std::string &AIn, const std::string &AOutPrefix) {
  std::vector<std::string> cmds;
  for (int i = 0; i < 4; i++)
    cmds.push_back(FormatText("-y -nostats -i %s -an -c:v libx264 -preset %s %s", QuoteCommandArg(AIn).c_str(),
                              X264Preset, QuoteCommandArg(AOutPrefix + std::to_string(i) + ".mp4").c_str()));
  return cmds;
}

double CpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// "--measure KIND IN OUT": runs one measurement after loading the libraries (and, for
// "encode", after decoding and scaling the source) and prints its wall seconds, CPU
// seconds and the peak resident size it added (kB).
int MeasureMain(const std::string &AKind, const std::string &AIn, const std::string &AOut) {
  if (!LoadBenchLibraries())
    return 1;
  FFLogWorker().SetLogLevel(llError);
  TDecodedSource source;
  if (AKind == "encode" && PrepareFrames(AIn, source) < 0) {
    fprintf(stderr, "could not decode %s\n", AIn.c_str());
    return 1;
  }
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  ResetPeakResidentSize();
  const int64_t base = StatusKB("VmRSS");
  const double cpu0 = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  bool ok;
  if (AKind == "task")
    ok = EngineRun({TranscodeCommand(AIn, AOut)}, 0) >= 0;
  else if (AKind == "decode" || AKind == "null-direct")
    ok = DecodeAll(AIn, [](int, AVFrame *) { return 0; }) >= 0;
  else if (AKind == "encode")
    ok = EncodeSource(source) >= 0;
  else if (AKind == "null-task")
    ok = EngineRun({NullCommand(AIn)}, 0) >= 0;
  else if (AKind == "four-row")
    ok = EngineRun(FourCommands(AIn, AOut), 0) >= 0;
  else if (AKind == "four-once")
    ok = EngineRun(FourCommands(AIn, AOut), 4) >= 0;
  else if (AKind == "four-once-budget")
    ok = EngineRun(FourCommands(AIn, AOut), 4, cores) >= 0;
  else
    return 2;
  const double wall = Seconds(start), cpu = CpuSeconds() - cpu0;
  printf("%.6f %.6f %" PRId64 "\n", wall, cpu, StatusKB("VmHWM") - base);
  return ok ? 0 : 1;
}

struct TFigures {
  double wall = 1e9, cpu = 0;
  int64_t peakKB = 0;
};

// Best wall time of ARounds child runs of AKind (with that run's CPU time and peak);
// false when one failed.
bool Measure(const char *AKind, const std::string &AIn, const std::string &AOut, int ARounds, TFigures &AFigures) {
  for (int round = 0; round < ARounds; round++) {
    std::string out;
    if (RunProcess({SelfPath(), "--measure", AKind, AIn, AOut}, false, &out) < 0) {
      fprintf(stderr, "%s failed\n", AKind);
      return false;
    }
    TFigures f;
    long long peak = 0;
    if (sscanf(out.c_str(), "%lf %lf %lld", &f.wall, &f.cpu, &peak) != 3)
      return false;
    f.peakKB = peak;
    if (f.wall < AFigures.wall)
      AFigures = f;
  }
  return true;
}

// Video packets of APath, -1 when it cannot be read.
int64_t VideoPackets(const std::string &APath) {
  TMediaSummary sum;
  std::string err;
  if (ReadMediaSummary(APath, sum, &err) < 0) {
    fprintf(stderr, "%s\n", err.c_str());
    return -1;
  }
  const auto video = sum.OfType(AVMEDIA_TYPE_VIDEO);
  return video.empty() ? -1 : int64_t(video[0]->packets.size());
}

std::string Line(const char *AName, const TFigures &AF) {
  return FormatText("%-34s %7.3f s wall, %7.3f s CPU, peak +%.1f MB", AName, AF.wall, AF.cpu, AF.peakKB / 1024.0);
}

int RunBenchmark(const fs::path &ADir, double ASeconds) {
  const std::string src1080 = (ADir / "src1080.mp4").string(), src720 = (ADir / "src720.mp4").string();
  const int frames = int(std::lround(ASeconds * 25));
  auto start = std::chrono::steady_clock::now();
  for (const auto &[path, width, height] :
       {std::tuple{src1080, 1920, 1080}, std::tuple{src720, 1280, 720}}) {
    TClipSpec spec = AVClipSpec(ASeconds);
    spec.video[0].codec = "libx264";
    spec.video[0].width = width;
    spec.video[0].height = height;
    spec.video[0].options = {{"preset", X264Preset}};
    spec.audio[0].codec = "aac";
    std::string err;
    if (MakeMediaClip(path, spec, &err) < 0) {
      fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
  }
  const unsigned cores = std::thread::hardware_concurrency();
  printf("files in %s; sources: %.0f s of 1920x1080 and of 1280x720 H.264 (%s) + AAC, made in %.1f s; %u cores\n",
         ADir.c_str(), ASeconds, X264Preset, Seconds(start), cores);

  // (a) The task against its slowest stage alone.
  const std::string out = (ADir / "out.mp4").string();
  TFigures task, decode, encode;
  if (!Measure("task", src1080, out, 3, task) || VideoPackets(out) != frames || !Measure("decode", src1080, "", 3, decode) ||
      !Measure("encode", src1080, "", 3, encode)) {
    fprintf(stderr, "the 720p transcode or its stages failed (%s: %" PRId64 " video packets, %d expected)\n",
            out.c_str(), VideoPackets(out), frames);
    return 1;
  }
  printf("(a) 1080p H.264 + AAC -> 720p libx264 (%s) + AAC, best of 3:\n", X264Preset);
  printf("    %s\n", Line("task", task).c_str());
  printf("    %s\n", Line("decoding alone (direct)", decode).c_str());
  printf("    %s\n", Line("encoding alone (direct, pre-scaled)", encode).c_str());
  const double slowest = std::max(decode.wall, encode.wall);
  printf("    task / slowest stage = %.3f (aim <= 1.05)\n", task.wall / slowest);
  // With fewer cores than stages the stages share the CPU: no pipeline runs faster than
  // their CPU time spread over the cores (scaling, not measured alone, comes on top).
  const double floor = std::max(slowest, (decode.cpu + encode.cpu) / std::max(1u, cores));
  printf("    task / max(slowest stage, stages' CPU / %u cores) = %.3f\n", cores, task.wall / floor);

  // (b) Decoding to -f null against the direct decode loop.
  TFigures nullTask, nullDirect;
  if (!Measure("null-task", src1080, "", 5, nullTask) || !Measure("null-direct", src1080, "", 5, nullDirect))
    return 1;
  printf("(b) decoding 1080p H.264 + AAC, decoders with \"auto\" threads, best of 5:\n");
  printf("    %s\n", Line("task, -f null", nullTask).c_str());
  printf("    %s\n", Line("direct decode loop", nullDirect).c_str());
  printf("    task / direct = %.3f (aim <= 1.03)\n", nullTask.wall / nullDirect.wall);

  // (c) Four tasks at once against one after another, with the CPU budget off and on.
  const std::string prefix = (ADir / "four").string();
  TFigures row, once, onceBudget;
  if (!Measure("four-row", src720, prefix, 2, row) || !Measure("four-once", src720, prefix, 2, once) ||
      !Measure("four-once-budget", src720, prefix, 2, onceBudget))
    return 1;
  for (int i = 0; i < 4; i++)
    if (VideoPackets(prefix + std::to_string(i) + ".mp4") != frames) {
      fprintf(stderr, "four%d.mp4 is incomplete\n", i);
      return 1;
    }
  printf("(c) four 720p -> libx264 (%s) tasks, best of 2:\n", X264Preset);
  printf("    %s\n", Line("one after another", row).c_str());
  printf("    %s\n", Line("Start(4), CPU budget off", once).c_str());
  printf("    %s\n", Line(FormatText("Start(4), CPU budget %u", cores).c_str(), onceBudget).c_str());
  printf("    at once / one after another = %.3f (budget off), %.3f (budget on)\n", once.wall / row.wall,
         onceBudget.wall / row.wall);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 5 && strcmp(argv[1], "--measure") == 0)
    return MeasureMain(argv[2], argv[3], argv[4]);
  double seconds = 4;
  if (argc == 3 && strcmp(argv[1], "--seconds") == 0)
    seconds = atof(argv[2]);
  if (seconds <= 0 || seconds > 60) {
    fprintf(stderr, "usage: bench_transcode [--seconds S]   (0 < S <= 60)\n");
    return 2;
  }
  if (!LoadBenchLibraries())
    return 1;
  FFLogWorker().SetLogLevel(llError);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = BenchScratchDir("bench_transcode");
  const int ret = RunBenchmark(dir, seconds);
  fs::remove_all(dir);
  return ret;
}
