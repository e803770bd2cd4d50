// Sync queue throughput, each against a baseline measured in the same run:
// - packets of two interleaved limiting streams sent and received one by one, against
//   moving the same packets through a plain FIFO of shells;
// - 1000-sample stereo float audio frames re-cut into 1024-sample frames, against
//   copying the same samples into frames of 1024 with no queue around it.
#include "FFmpegHeader.h"
#include "BenchSupport.h"
#include "FFLoad.h"
#include "SyncQueue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>

namespace {

constexpr int Packets = 1000000;
constexpr int AudioFrames = 100000;


template <class F>
double Seconds(F AWork) {
  auto start = std::chrono::steady_clock::now();
  AWork();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void FillPacket(AVPacket *APacket, int AIndex) {
  APacket->pts = AIndex / 2 * 40;
  APacket->duration = 40;
  APacket->time_base = AVRational{1, 1000};
}

double QueuePackets() {
  TSyncQueuePtr sq(SyncQueueAlloc(SQ_PACKETS, 10000000, nullptr));
  SyncQueueAddStream(sq.get(), true);
  SyncQueueAddStream(sq.get(), true);
  TAVPacketPtr in(ff::av_packet_alloc()), out(ff::av_packet_alloc());
  long received = 0;
  double took = Seconds([&] {
    for (int i = 0; i < Packets; i++) {
      FillPacket(in.get(), i);
      SyncQueueSend(sq.get(), unsigned(i % 2), in.get());
      while (SyncQueueReceive(sq.get(), -1, out.get()) >= 0) {
        received++;
        ff::av_packet_unref(out.get());
      }
    }
  });
  if (received < Packets - 2)
    fprintf(stderr, "only %ld packets came out\n", received);
  return Packets / took;
}

double PlainPackets() {
  std::deque<AVPacket *> fifo;
  std::deque<AVPacket *> spare;
  TAVPacketPtr in(ff::av_packet_alloc()), out(ff::av_packet_alloc());
  double took = Seconds([&] {
    for (int i = 0; i < Packets; i++) {
      FillPacket(in.get(), i);
      AVPacket *shell = spare.empty() ? ff::av_packet_alloc() : spare.back();
      if (!spare.empty())
        spare.pop_back();
      ff::av_packet_move_ref(shell, in.get());
      fifo.push_back(shell);
      while (!fifo.empty()) {
        ff::av_packet_move_ref(out.get(), fifo.front());
        spare.push_back(fifo.front());
        fifo.pop_front();
        ff::av_packet_unref(out.get());
      }
    }
  });
  for (AVPacket *p : spare)
    ff::av_packet_free(&p);
  return Packets / took;
}

TAVFramePtr AudioFrame(int ASamples) {
  TAVFramePtr frame(ff::av_frame_alloc());
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->nb_samples = ASamples;
  frame->sample_rate = 48000;
  frame->time_base = AVRational{1, 48000};
  ff::av_channel_layout_default(&frame->ch_layout, 2);
  ff::av_frame_get_buffer(frame.get(), 0);
  return frame;
}

double QueueAudio() {
  TSyncQueuePtr sq(SyncQueueAlloc(SQ_FRAMES, 10000000, nullptr));
  SyncQueueAddStream(sq.get(), false);
  SyncQueueFrameSamples(sq.get(), 0, 1024);
  TAVFramePtr out(ff::av_frame_alloc());
  double took = Seconds([&] {
    for (int i = 0; i < AudioFrames; i++) {
      TAVFramePtr in = AudioFrame(1000);
      in->pts = int64_t(i) * 1000;
      SyncQueueSend(sq.get(), 0, in.get());
      while (SyncQueueReceive(sq.get(), 0, out.get()) >= 0)
        ff::av_frame_unref(out.get());
    }
  });
  return AudioFrames * 1000.0 / took;
}

double PlainAudio() {
  TAVFramePtr out;
  int filled = 0;
  double took = Seconds([&] {
    for (int i = 0; i < AudioFrames; i++) {
      TAVFramePtr in = AudioFrame(1000);
      for (int done = 0; done < in->nb_samples;) {
        if (!out)
          out = AudioFrame(1024);
        const int count = std::min(in->nb_samples - done, 1024 - filled);
        ff::av_samples_copy(out->extended_data, in->extended_data, filled, done, count, 2, AV_SAMPLE_FMT_FLTP);
        done += count;
        filled += count;
        if (filled == 1024) {
          out.reset();
          filled = 0;
        }
      }
    }
  });
  return AudioFrames * 1000.0 / took;
}

} // namespace

int main() {
  if (!LoadBenchLibraries())
    return 1;
  const double queued = QueuePackets(), plain = PlainPackets();
  printf("packets, two limiting streams: %.0f/s; plain FIFO of shells: %.0f/s; ratio %.2f\n", queued, plain,
         queued / plain);
  const double cut = QueueAudio(), copied = PlainAudio();
  printf("audio re-cut 1000 -> 1024 samples: %.1f Msamples/s; plain copy: %.1f Msamples/s; ratio %.2f\n", cut / 1e6,
         copied / 1e6, cut / copied);
  return 0;
}
