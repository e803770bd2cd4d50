// The decoder component on a 1080p H.264 file with 250-frame GOPs (libx264 ultrafast, made
// at start), all figures measured in one run:
//  (a) exact seeks (DecodeAt) to random times: time per seek against the physical limit,
//      the pictures from the preceding key frame to the target divided by the decoder's
//      own sequential rate (a direct decode loop, threads sized for the machine like the
//      component's);
//  (b) key-frame seeks (Seek backward + Decode): time per seek;
//  (c) sequential decoding to 32-bit bitmaps against a direct decode + sws_scale loop;
//  (d) resident size over 1000 random key-frame seeks (growth after a warm-up).
// Usage: bench_decode [--seconds S] [--seeks N] (source length, default 12; exact seeks,
// default 25 — each decodes up to a GOP, 100 take about four times as long).
#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "BenchSupport.h"
#include "FFDecode.h"
#include "MediaFixtures.h"
#include "SwScaleStubs.h"

#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;

constexpr int Gop = 250;

// Decodes every picture of the file's video with threads sized for the machine (as the
// component's decoders); with AToBGRA each also goes through sws_scale into a 32-bit
// picture. Pictures per second, -1 on failure.
double DirectDecode(const std::string &APath, bool AToBGRA, int &AFrames) {
  AVFormatContext *ic = nullptr;
  if (ff::avformat_open_input(&ic, APath.c_str(), nullptr, nullptr) < 0)
    return -1;
  std::unique_ptr<AVFormatContext, TFormatContextClose> owner(ic);
  if (ff::avformat_find_stream_info(ic, nullptr) < 0)
    return -1;
  const int idx = ff::av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (idx < 0)
    return -1;
  const AVCodecParameters *par = ic->streams[idx]->codecpar;
  const AVCodec *codec = ff::avcodec_find_decoder(par->codec_id);
  TCodecContextPtr ctx(ff::avcodec_alloc_context3(codec));
  ff::avcodec_parameters_to_context(ctx.get(), par);
  ctx->thread_count = 0;
  if (ff::avcodec_open2(ctx.get(), codec, nullptr) < 0)
    return -1;
  TAVPacketPtr pkt(ff::av_packet_alloc());
  TAVFramePtr frame(ff::av_frame_alloc()), rgb(ff::av_frame_alloc());
  rgb->format = AV_PIX_FMT_BGRA;
  rgb->width = par->width;
  rgb->height = par->height;
  ff::av_frame_get_buffer(rgb.get(), 0);
  TSwsContextPtr sws;
  AFrames = 0;
  const auto start = std::chrono::steady_clock::now();
  auto drain = [&] {
    while (ff::avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
      if (AToBGRA) {
        sws.reset(ff::sws_getCachedContext(sws.release(), frame->width, frame->height, AVPixelFormat(frame->format),
                                           frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr,
                                           nullptr, nullptr));
        ff::sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, rgb->data, rgb->linesize);
      }
      AFrames++;
    }
  };
  while (ff::av_read_frame(ic, pkt.get()) >= 0) {
    if (pkt->stream_index == idx && ff::avcodec_send_packet(ctx.get(), pkt.get()) >= 0)
      drain();
    ff::av_packet_unref(pkt.get());
  }
  ff::avcodec_send_packet(ctx.get(), nullptr);
  drain();
  return AFrames / Seconds(start);
}

int RunBenchmark(const fs::path &ADir, double ASeconds, int ASeeks) {
  const std::string src = (ADir / "src1080.mp4").string();
  TClipSpec spec = AVClipSpec(ASeconds);
  spec.video[0].codec = "libx264";
  spec.video[0].width = 1920;
  spec.video[0].height = 1080;
  spec.video[0].gop = Gop;
  spec.video[0].options = {{"preset", "ultrafast"}};
  spec.audio.clear();
  std::string err;
  auto made = std::chrono::steady_clock::now();
  if (MakeMediaClip(src, spec, &err) < 0) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  printf("source: %s, 1920x1080 H.264, %.0f s, GOP %d (made in %.1f s)\n", src.c_str(), ASeconds, Gop,
         Seconds(made));
  const int total = int(ASeconds * 25);

  // (c) and the sequential rate.
  int frames = 0;
  const double decodeFps = DirectDecode(src, false, frames);
  const double directFps = DirectDecode(src, true, frames);
  TRIRovider dec;
  if (!dec.LoadFile(src)) {
    fprintf(stderr, "%s\n", dec.LastErrMsg().c_str());
    return 1;
  }
  int n = 0;
  auto start = std::chrono::steady_clock::now();
  while (dec.Decode(-1) && dec.GetBitmapPtr())
    n++;
  const double componentFps = n / Seconds(start);
  printf("sequential decode: direct decode %.1f fps; to 32-bit bitmaps: component %.1f fps (%d pictures), "
         "direct decode + sws_scale %.1f fps (%d), ratio %.3f (aim >= 0.95)\n",
         decodeFps, componentFps, n, directFps, frames, componentFps / directFps);

  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> pick(0, total - 1);

  // (a) exact seeks.
  double spent = 0, limit = 0;
  int exact = 0;
  for (int i = 0; i < ASeeks; i++) {
    const int frame = pick(rng);
    const int64_t t = int64_t(frame) * 40000;
    start = std::chrono::steady_clock::now();
    const bool ok = dec.DecodeAt(t);
    spent += Seconds(start);
    const TFrameInfo &f = dec.FrameInfo();
    if (ok && ClipFrameNumber(f.Picture.data[0], f.Picture.linesize[0], f.Width, f.Height) == frame)
      exact++;
    limit += (frame % Gop + 1) / decodeFps;
  }
  printf("exact seek: %d seeks, %.1f ms per seek, physical limit %.1f ms per seek, ratio %.3f (aim <= 1.1); %d of %d "
         "landed on the asked picture\n",
         ASeeks, spent * 1000 / ASeeks, limit * 1000 / ASeeks, spent / limit, exact, ASeeks);

  // (b) key-frame seeks.
  const int keySeeks = 100;
  start = std::chrono::steady_clock::now();
  int keys = 0;
  for (int i = 0; i < keySeeks; i++)
    if (dec.Seek(int64_t(pick(rng)) * 40000, sfBackward) && dec.Decode(-1) && dec.FrameInfo().IsKeyFrame)
      keys++;
  printf("key-frame seek: %.1f ms per seek (aim <= 20 ms), %d of %d on a key frame\n",
         Seconds(start) * 1000 / keySeeks, keys, keySeeks);

  // (d) memory over 1000 seeks.
  for (int i = 0; i < 50; i++)
    dec.Seek(int64_t(pick(rng)) * 40000, sfBackward) && dec.Decode(-1);
  const int64_t before = StatusKB("VmRSS");
  for (int i = 0; i < 1000; i++)
    dec.Seek(int64_t(pick(rng)) * 40000, sfBackward) && dec.Decode(-1);
  const int64_t after = StatusKB("VmRSS");
  printf("memory over 1000 random seeks: resident %" PRId64 " KiB -> %" PRId64 " KiB, growth %" PRId64
         " KiB (aim <= 10240)\n",
         before, after, after - before);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  double seconds = 12;
  int seeks = 25;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (std::string(argv[i]) == "--seeks")
      seeks = std::atoi(argv[i + 1]);
  }
  if (seconds < 1 || seeks < 1) {
    fprintf(stderr, "usage: bench_decode [--seconds S] [--seeks N]\n");
    return 1;
  }
  if (!LoadBenchLibraries())
    return 1;
  const fs::path dir = BenchScratchDir("bench_decode");
  const int ret = RunBenchmark(dir, seconds, seeks);
  fs::remove_all(dir);
  return ret;
}
