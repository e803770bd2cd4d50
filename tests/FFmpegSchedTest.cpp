// The scheduler with synthetic node bodies: test threads that produce, pass on and
// consume packets and frames with chosen timestamps, before real stages exist.
#include "FFLog.h"
#include "FFmpegHeader.h"
#include "FFmpegSched.h"
#include "TestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <deque>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

const char *TestItemName(void *) { return "node"; }
const AVClass GNodeClass = [] {
  AVClass c{};
  c.class_name = "TestNode";
  c.item_name = TestItemName;
  c.version = LIBAVUTIL_VERSION_INT;
  return c;
}();

// A node context: the log class first, then the body the node thread runs.
struct TNode {
  const AVClass *cls = &GNodeClass;
  std::function<int()> body;
  std::function<int()> init; // muxers
};
int RunNode(void *AArg) { return static_cast<TNode *>(AArg)->body(); }
int InitNode(void *AArg) {
  TNode *n = static_cast<TNode *>(AArg);
  return n->init ? n->init() : 0;
}

// Frames without data that tell a filter graph that one of its inputs ended.
void *const EOF_MARK = reinterpret_cast<void *>(FRAME_MARK_EOF);

// Error-level log lines of every thread.
std::mutex GLogLock;
std::vector<std::string> GLog;
void CaptureLog(void *, int ALevel, const char *AFormat, va_list AArgs) {
  if (ALevel > AV_LOG_ERROR)
    return;
  char line[1024];
  vsnprintf(line, sizeof(line), AFormat, AArgs);
  std::lock_guard<std::mutex> g(GLogLock);
  GLog.push_back(line);
}
bool Logged(const std::string &AText) {
  std::lock_guard<std::mutex> g(GLogLock);
  for (auto &l : GLog)
    if (l.find(AText) != std::string::npos)
      return true;
  return false;
}

const AVRational MS{1, 1000};

struct TPkt {
  int stream;
  int64_t pts; // ms
  int64_t dur = 1;
  unsigned flags = 0;
};

// What a muxer body saw; written by its thread, read after SchStop (or through count).
struct TMuxLog {
  std::vector<std::pair<int, int64_t>> pkts;
  std::vector<int> ends;
  std::atomic<int> count{0};
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false}; // its body returned
};

TAVPacketPtr NewPacket(int AStream, int64_t APts, int64_t ADur, AVRational ATb) {
  TAVPacketPtr pkt(ff::av_packet_alloc());
  ff::av_new_packet(pkt.get(), 8);
  pkt->stream_index = AStream;
  pkt->pts = pkt->dts = APts;
  pkt->duration = ADur;
  pkt->time_base = ATb;
  return pkt;
}

// How a test muxer behaves.
struct TMuxOpts {
  int stopAfter = -1;        // packets after which it wants no more and returns
  std::function<int()> init; // its initialisation
  bool sdp = false;          // an "rtp" output
  int ready = -1;            // streams ready from the start; -1: all

  TMuxOpts &StopAfter(int APackets) { return stopAfter = APackets, *this; }
  TMuxOpts &Init(std::function<int()> AInit) { return init = std::move(AInit), *this; }
  TMuxOpts &Rtp() { return sdp = true, *this; }
  TMuxOpts &Ready(int AStreams) { return ready = AStreams, *this; }
};

class FFmpegSchedTest : public ::testing::Test {
public:
  void SetUp() override {
    EnsureLibAV();
    ff::av_log_set_callback(CaptureLog);
    Renew();
    ASSERT_NE(sch, nullptr);
  }
  // A fresh scheduler without nodes and an empty log, for the next case of a table.
  void Renew() {
    SchFree(&sch);
    sch = SchAlloc(nullptr);
    nodes.clear();
    std::lock_guard<std::mutex> g(GLogLock);
    GLog.clear();
  }
  void TearDown() override {
    SchFree(&sch);
    EXPECT_EQ(sch, nullptr);
    EXPECT_EQ(keptPackets, 0) << "accepted packets still held their data";
    ff::av_log_set_callback(ff::av_log_default_callback);
  }

  TNode *Node(std::function<int()> ABody) {
    nodes.emplace_back();
    nodes.back().body = std::move(ABody);
    return &nodes.back();
  }

  // Connects each node to the next; a filter graph's input and output pass through it.
  void Chain(std::initializer_list<SchNode> ANodes) {
    const SchNode *prev = nullptr;
    for (const SchNode &n : ANodes) {
      if (prev && !(prev->kind == SCH_NODE_FILTER_IN && n.kind == SCH_NODE_FILTER_OUT)) {
        ASSERT_EQ(SchConnect(sch, *prev, n), 0);
      }
      prev = &n;
    }
  }

  // Waits in progress periods of 10 ms until every muxer finished or a node failed; the
  // limit only keeps a hang from stopping the suite, so no loaded machine reaches it.
  bool WaitDone(std::chrono::milliseconds ALimit = 60s) {
    auto end = std::chrono::steady_clock::now() + ALimit;
    int64_t ts;
    while (std::chrono::steady_clock::now() < end)
      if (SchWait(sch, 10000, &ts))
        return true;
    return false;
  }

  // ---- Synthetic bodies ----

  // Sends APkts in order; the answers go to ARets; ADone is set when the body returns.
  // A packet that was accepted (answer 0) is left empty.
  int AddDemuxer(std::vector<TPkt> APkts, int AStreams, std::vector<int> *ARets = nullptr,
                 std::atomic<bool> *ADone = nullptr) {
    TNode *n = Node(nullptr);
    int d = SchAddDemux(sch, RunNode, n);
    for (int s = 0; s < AStreams; s++)
      SchAddDemuxStream(sch, d);
    n->body = [this, d, APkts, ARets, ADone] {
      int result = 0;
      for (const TPkt &p : APkts) {
        TAVPacketPtr pkt = NewPacket(p.stream, p.pts, p.dur, MS);
        int ret = SchDemuxSend(sch, d, pkt.get(), p.flags);
        if (ARets)
          ARets->push_back(ret);
        if (ret == 0 && pkt->buf)
          keptPackets++;
        if (ret == AVERROR_EXIT)
          break;
        if (ret < 0 && ret != AVERROR_EOF) {
          result = ret;
          break;
        }
      }
      if (ADone)
        *ADone = true;
      return result;
    };
    return d;
  }

  // Sends packets of AStep ms on stream 0 until stopped or unwanted.
  int AddEndlessDemuxer(int64_t AStep, std::atomic<int64_t> *ASent = nullptr) {
    TNode *n = Node(nullptr);
    int d = SchAddDemux(sch, RunNode, n);
    SchAddDemuxStream(sch, d);
    n->body = [this, d, AStep, ASent] {
      for (int64_t pts = 0;; pts += AStep) {
        TAVPacketPtr pkt = NewPacket(0, pts, AStep, MS);
        int ret = SchDemuxSend(sch, d, pkt.get(), 0);
        if (ret == AVERROR_EXIT || ret == AVERROR_EOF)
          return 0;
        if (ret < 0)
          return ret;
        if (ASent)
          *ASent = pts + AStep;
      }
    };
    return d;
  }

  // Records every packet.
  int AddMuxer(int AStreams, TMuxLog *ALog, TMuxOpts AOpts = TMuxOpts()) {
    TNode *n = Node(nullptr);
    n->init = std::move(AOpts.init);
    int m = SchAddMux(sch, RunNode, InitNode, n, AOpts.sdp, 0);
    for (int s = 0; s < AStreams; s++)
      SchAddMuxStream(sch, m);
    for (int s = 0; s < (AOpts.ready < 0 ? AStreams : AOpts.ready); s++)
      SchMuxStreamReady(sch, m, s);
    n->body = [this, m, ALog, AStopAfter = AOpts.stopAfter, AStreams] {
      ALog->started = true;
      TAVPacketPtr pkt(ff::av_packet_alloc());
      struct TFinished {
        TMuxLog *log;
        ~TFinished() { log->finished = true; }
      } finished{ALog};
      for (;;) {
        if (ALog->count == AStopAfter) {
          for (int s = 0; s < AStreams; s++)
            SchMuxReceiveFinish(sch, m, s);
          return 0;
        }
        int ret = SchMuxReceive(sch, m, pkt.get());
        if (ret == AVERROR_EOF) {
          if (pkt->stream_index < 0)
            return 0;
          ALog->ends.push_back(pkt->stream_index);
          continue;
        }
        if (ret < 0)
          return ret;
        ALog->pkts.emplace_back(pkt->stream_index, pkt->pts);
        ALog->count++;
        ff::av_packet_unref(pkt.get());
      }
    };
    return m;
  }

  // Turns each packet into a frame that takes over its buffer, and ends with an end
  // frame; AFail is asked before each packet and ends the body with a non-zero answer.
  // With AEndTs it answers a flush with the end of its last frame.
  int AddDecoder(std::function<int(int)> AFail = nullptr, bool AEndTs = false) {
    TNode *n = Node(nullptr);
    int dec = SchAddDec(sch, RunNode, n, AEndTs);
    n->body = [this, dec, AFail] {
      TAVPacketPtr pkt(ff::av_packet_alloc());
      TAVFramePtr frame(ff::av_frame_alloc());
      int64_t next = 0;
      for (int done = 0;; done++) {
        if (int ret = AFail ? AFail(done) : 0)
          return ret;
        int ret = SchDecReceive(sch, dec, pkt.get());
        if (ret == AVERROR_EOF) {
          frame->opaque = EOF_MARK;
          frame->pts = next;
          frame->time_base = MS;
          ret = SchDecSend(sch, dec, 0, frame.get());
          return ret == AVERROR_EOF ? 0 : ret;
        }
        if (ret < 0)
          return ret;
        if (!pkt->data) {
          // a subtitle timing packet is ignored; a flush: the end timestamp goes back
          // through the next receive
          bool flush = !pkt->opaque;
          ff::av_packet_unref(pkt.get());
          if (!flush)
            continue;
          pkt->pts = next;
          pkt->time_base = MS;
          continue;
        }
        frame->buf[0] = pkt->buf;
        pkt->buf = nullptr;
        frame->data[0] = frame->buf[0]->data;
        frame->pts = pkt->pts;
        frame->duration = pkt->duration;
        frame->time_base = pkt->time_base;
        next = pkt->pts + pkt->duration;
        ff::av_packet_unref(pkt.get());
        ret = SchDecSend(sch, dec, 0, frame.get());
        ff::av_frame_unref(frame.get());
        if (ret == AVERROR_EOF)
          return 0;
        if (ret < 0)
          return ret;
      }
    };
    return dec;
  }

  // Turns each frame with data into a packet that takes over its buffer.
  int AddEncoder(SchEncOpenFunc AOpen = nullptr) {
    TNode *n = Node(nullptr);
    int enc = SchAddEnc(sch, RunNode, n, AOpen);
    n->body = [this, enc] {
      TAVPacketPtr pkt(ff::av_packet_alloc());
      TAVFramePtr frame(ff::av_frame_alloc());
      for (;;) {
        int ret = SchEncReceive(sch, enc, frame.get());
        if (ret == AVERROR_EOF)
          return 0;
        if (ret < 0)
          return ret;
        if (!frame->buf[0]) {
          ff::av_frame_unref(frame.get());
          continue;
        }
        pkt->buf = frame->buf[0];
        frame->buf[0] = nullptr;
        pkt->data = pkt->buf->data;
        pkt->size = 8;
        pkt->pts = pkt->dts = frame->pts;
        pkt->duration = frame->duration;
        pkt->time_base = frame->time_base;
        ff::av_frame_unref(frame.get());
        ret = SchEncSend(sch, enc, pkt.get());
        ff::av_packet_unref(pkt.get());
        if (ret < 0)
          return ret;
      }
    };
    return enc;
  }

  // Passes the frames of its inputs to output 0, asking for the inputs in turn; ends
  // once every input sent its end frame. Command frames go to ACommands (their input).
  int AddFilter(unsigned AInputs, std::vector<int> *ACommands = nullptr) {
    TNode *n = Node(nullptr);
    int fg = SchAddFilterGraph(sch, AInputs, 1, RunNode, n);
    n->body = [this, fg, AInputs, ACommands] {
      TAVFramePtr frame(ff::av_frame_alloc());
      std::vector<bool> ended(AInputs);
      unsigned last = AInputs - 1;
      for (;;) {
        unsigned in = AInputs;
        for (unsigned k = 1; k <= AInputs && in == AInputs; k++)
          if (!ended[(last + k) % AInputs])
            in = (last + k) % AInputs;
        if (in == AInputs)
          break;
        last = in;
        int ret = SchFilterReceive(sch, fg, &in, frame.get());
        if (ret == AVERROR_EOF)
          break;
        if (ret < 0)
          return ret;
        if (in == AInputs) {
          if (ACommands)
            ACommands->push_back(int(in));
        } else if (frame->opaque == EOF_MARK) {
          ended[in] = true;
        } else if ((ret = SchFilterSend(sch, fg, 0, frame.get())) < 0) {
          return ret;
        }
        ff::av_frame_unref(frame.get());
      }
      return SchFilterSend(sch, fg, 0, nullptr);
    };
    return fg;
  }

  // A graph without inputs that makes 1 ms frames until it may not run any more.
  int AddSourceGraph() {
    TNode *n = Node(nullptr);
    int fg = SchAddFilterGraph(sch, 0, 1, RunNode, n);
    n->body = [this, fg] {
      TAVFramePtr frame(ff::av_frame_alloc());
      for (int64_t pts = 0;; pts++) {
        unsigned in = 0;
        int ret = SchFilterReceive(sch, fg, &in, frame.get());
        if (ret == AVERROR_EOF)
          break;
        if (ret != AVERROR(EAGAIN))
          return ret;
        frame->buf[0] = ff::av_buffer_allocz(8);
        frame->data[0] = frame->buf[0]->data;
        frame->pts = pts;
        frame->duration = 1;
        frame->time_base = MS;
        ret = SchFilterSend(sch, fg, 0, frame.get());
        ff::av_frame_unref(frame.get());
        if (ret < 0)
          return ret == AVERROR_EOF ? 0 : ret;
      }
      return SchFilterSend(sch, fg, 0, nullptr);
    };
    return fg;
  }

  Scheduler *sch = nullptr;
  std::deque<TNode> nodes;
  std::atomic<int> keptPackets{0};
};

SchNode Demux(int d, int s = 0) { return {SCH_NODE_DEMUX, unsigned(d), unsigned(s)}; }
SchNode Mux(int m, int s = 0) { return {SCH_NODE_MUX, unsigned(m), unsigned(s)}; }
SchNode Dec(int d, int o = 0) { return {SCH_NODE_DEC, unsigned(d), unsigned(o)}; }
SchNode Enc(int e) { return {SCH_NODE_ENC, unsigned(e), 0}; }
SchNode FIn(int g, int i = 0) { return {SCH_NODE_FILTER_IN, unsigned(g), unsigned(i)}; }
SchNode FOut(int g, int o = 0) { return {SCH_NODE_FILTER_OUT, unsigned(g), unsigned(o)}; }

std::vector<TPkt> Packets(int AStream, int ACount, int64_t AStep = 1) {
  std::vector<TPkt> pkts;
  for (int i = 0; i < ACount; i++)
    pkts.push_back({AStream, i * AStep, AStep});
  return pkts;
}

void ExpectPts(const TMuxLog &ALog, int AStream, int ACount, int64_t AStep = 1) {
  std::vector<int64_t> got;
  for (auto &[s, pts] : ALog.pkts)
    if (s == AStream)
      got.push_back(pts);
  ASSERT_EQ(got.size(), size_t(ACount)) << "stream " << AStream;
  for (int i = 0; i < ACount; i++)
    ASSERT_EQ(got[i], i * AStep) << "stream " << AStream;
}

TEST_F(FFmpegSchedTest, EveryStageKindPassesItemsInOrder) {
  // demuxer stream 0 -> decoder -> filter -> encoder -> muxer stream 0, and stream 1 copied
  TMuxLog log;
  std::vector<TPkt> pkts = Packets(0, 60);
  for (TPkt &p : Packets(1, 40, 2))
    pkts.push_back(p);
  int d = AddDemuxer(pkts, 2);
  int dec = AddDecoder(), fg = AddFilter(1), enc = AddEncoder(), m = AddMuxer(2, &log);
  // a demuxer whose streams are all unused never runs
  std::atomic<int> idleRuns{0};
  SchAddDemux(sch, RunNode, Node([&] { return ++idleRuns; }));
  Chain({Demux(d, 0), Dec(dec), FIn(fg), FOut(fg), Enc(enc), Mux(m, 0)});
  Chain({Demux(d, 1), Mux(m, 1)});

  ASSERT_EQ(SchStart(sch), 0);
  ASSERT_TRUE(WaitDone());
  int64_t ts = 0;
  EXPECT_EQ(SchStop(sch, &ts), 0);
  EXPECT_EQ(ts, 60000); // µs: the trailing end over both streams, stream 0 ends at 60 ms
  ExpectPts(log, 0, 60);
  ExpectPts(log, 1, 40, 2);
  EXPECT_EQ(log.ends.size(), 2u);
  EXPECT_EQ(idleRuns, 0);
  EXPECT_EQ(SchStop(sch, nullptr), 0); // stopped already
}

TEST_F(FFmpegSchedTest, CopyToTwoMuxersWhereOneFinishesEarly) {
  // the early one first and last in the fan-out: the sender's packet is handed on either way
  for (bool earlyLast : {false, true}) {
    SCOPED_TRACE(earlyLast ? "early muxer last" : "early muxer first");
    Renew();
    TMuxLog early, full;
    std::vector<int> rets;
    int d = AddDemuxer(Packets(0, 100), 1, &rets);
    int m0 = AddMuxer(1, &early, TMuxOpts().StopAfter(3)), m1 = AddMuxer(1, &full);
    Chain({Demux(d), Mux(earlyLast ? m1 : m0)});
    Chain({Demux(d), Mux(earlyLast ? m0 : m1)});

    ASSERT_EQ(SchStart(sch), 0);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(SchStop(sch, nullptr), 0);
    EXPECT_EQ(early.count, 3);
    ExpectPts(full, 0, 100);
    for (int ret : rets)
      ASSERT_EQ(ret, 0); // one consumer remained, so the demuxer never saw the end
  }
}

TEST_F(FFmpegSchedTest, CopyEndEndsStreamCopyButDecoderStillReceives) {
  TMuxLog copy, decoded;
  std::vector<TPkt> pkts = Packets(0, 10);
  pkts[5].flags = SCH_SEND_COPY_END;
  int d = AddDemuxer(pkts, 1);
  int dec = AddDecoder(), enc = AddEncoder();
  int m0 = AddMuxer(1, &copy), m1 = AddMuxer(1, &decoded);
  Chain({Demux(d), Mux(m0)});
  Chain({Demux(d), Dec(dec), Enc(enc), Mux(m1)});

  ASSERT_EQ(SchStart(sch), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(SchStop(sch, nullptr), 0);
  ExpectPts(copy, 0, 5);
  ExpectPts(decoded, 0, 10);
}

TEST_F(FFmpegSchedTest, ValidationRejectsBrokenGraphs) {
  struct Case {
    const char *name;
    std::function<void(FFmpegSchedTest &)> build;
    const char *message;
  };
  const Case cases[] = {
      {"decoder without source", [](FFmpegSchedTest &t) { t.AddDecoder(); }, "Decoder not connected to a source"},
      {"demuxer stream without sink", [](FFmpegSchedTest &t) { t.AddDemuxer({}, 1); },
       "Demuxer stream 0 not connected to any sink"},
      {"encoder without sink",
       [](FFmpegSchedTest &t) {
         int d = t.AddDemuxer({}, 1), dec = t.AddDecoder(), enc = t.AddEncoder();
         t.Chain({Demux(d), Dec(dec), Enc(enc)});
       },
       "Encoder not connected to any sink"},
      {"muxer stream without source", [](FFmpegSchedTest &t) { t.AddMuxer(1, nullptr); },
       "Muxer stream #0 not connected to a source"},
      {"filter output without sink",
       [](FFmpegSchedTest &t) {
         int d = t.AddDemuxer({}, 1), dec = t.AddDecoder(), fg = t.AddFilter(1);
         t.Chain({Demux(d), Dec(dec), FIn(fg)});
       },
       "Filtergraph 0 output 0 not connected to a sink"},
      {"two graphs feeding each other",
       [](FFmpegSchedTest &t) {
         int d = t.AddDemuxer({}, 1), dec = t.AddDecoder();
         int a = t.AddFilter(2), b = t.AddFilter(1);
         int enc = t.AddEncoder(), m = t.AddMuxer(1, nullptr);
         // b's output goes to an encoder whose loopback decoder feeds a again
         int loop = t.AddDecoder();
         t.Chain({Demux(d), Dec(dec), FIn(a, 0), FOut(a), FIn(b), FOut(b), Enc(enc), Mux(m)});
         t.Chain({Enc(enc), Dec(loop), FIn(a, 1)});
       },
       "Transcoding graph has a cycle"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    c.build(*this);
    EXPECT_EQ(SchStart(sch), AVERROR(EINVAL));
    EXPECT_TRUE(Logged(c.message));
    EXPECT_EQ(SchStop(sch, nullptr), 0); // nothing ran
  }
}

TEST_F(FFmpegSchedTest, PauseHoldsSourcesAndWaitUntilResumed) {
  TMuxLog log;
  std::atomic<int64_t> sent{0};
  int d = AddEndlessDemuxer(1, &sent), m = AddMuxer(1, &log);
  Chain({Demux(d), Mux(m)});
  ASSERT_EQ(SchStart(sch), 0);
  while (log.count < 20)
    std::this_thread::yield();

  SchSetPaused(sch, true);
  // the demuxer stops before its next packet and what is in flight drains: the muxer has
  // every packet sent, and nothing more comes for 50 ms
  int64_t last = -1;
  const auto limit = std::chrono::steady_clock::now() + 10s;
  for (int stable = 0; stable < 5 && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(10ms);
    const int64_t now = sent;
    stable = now == last && log.count == now ? stable + 1 : 0;
    last = now;
  }
  ASSERT_EQ(log.count, last);
  int held = log.count;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(log.count, held);
  EXPECT_EQ(sent, last);

  auto wait = std::async(std::launch::async, [&] {
    int64_t ts;
    return SchWait(sch, 1000, &ts);
  });
  EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout); // a 1 ms wait holds while paused
  SchSetPaused(sch, false);
  EXPECT_FALSE(wait.get());
  while (log.count < held + 20)
    std::this_thread::yield();
  EXPECT_EQ(SchStop(sch, nullptr), 0);
}

TEST_F(FFmpegSchedTest, StopEndsPausedSourcesAndWaitingConsumers) {
  // a paused demuxer and a paused source-only graph; everything else waits on empty queues
  TMuxLog decoded, generated;
  int d = AddEndlessDemuxer(1);
  int dec = AddDecoder(), enc = AddEncoder(), m0 = AddMuxer(1, &decoded);
  int fg = AddSourceGraph(), enc2 = AddEncoder(), m1 = AddMuxer(1, &generated);
  Chain({Demux(d), Dec(dec), Enc(enc), Mux(m0)});
  Chain({FOut(fg), Enc(enc2), Mux(m1)});
  ASSERT_EQ(SchStart(sch), 0);
  while (decoded.count < 5 || generated.count < 5)
    std::this_thread::yield();
  SchSetPaused(sch, true);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(SchStop(sch, nullptr), 0);
  EXPECT_EQ(decoded.ends.size(), 1u);
  EXPECT_EQ(generated.ends.size(), 1u);
}

TEST_F(FFmpegSchedTest, StopWithFullQueuesAndAMuxerThatGivesUp) {
  // the muxer takes one packet and then nothing until told to leave: every queue fills
  std::atomic<int64_t> sent{0};
  std::atomic<bool> leave{false};
  int d = AddEndlessDemuxer(1, &sent);
  int dec = AddDecoder(), enc = AddEncoder();
  TNode *n = Node(nullptr);
  int m = SchAddMux(sch, RunNode, nullptr, n, false, 0);
  SchAddMuxStream(sch, m);
  SchMuxStreamReady(sch, m, 0);
  n->body = [&] {
    TAVPacketPtr pkt(ff::av_packet_alloc());
    int ret = SchMuxReceive(sch, m, pkt.get());
    while (!leave)
      std::this_thread::sleep_for(1ms);
    return ret;
  };
  Chain({Demux(d), Dec(dec), Enc(enc), Mux(m)});
  ASSERT_EQ(SchStart(sch), 0);
  int64_t last = -1;
  while (sent != last) { // the demuxer is blocked once it stops advancing
    last = sent;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(last, 100); // held back by the queues, not running free
  leave = true;
  EXPECT_EQ(SchStop(sch, nullptr), 0);
}

TEST_F(FFmpegSchedTest, NodeResultsDecideTheRun) {
  struct Case {
    const char *name;
    std::function<int(int)> fail; // called by the decoder before each packet
    int result;                    // of SchStop
    bool failed;                   // SchWait reports a failure
    const char *logged;
  };
  const Case cases[] = {
      {"error", [](int n) { return n == 5 ? AVERROR(EIO) : 0; }, AVERROR(EIO), true, "Task finished with error code: -5"},
      {"end of file is success", [](int n) { return n == 5 ? AVERROR_EOF : 0; }, 0, false, nullptr},
      {"exception",
       [](int n) -> int {
         if (n == 2)
           throw std::runtime_error("decoder exploded");
         return 0;
       },
       AVERROR_BUG, true, "decoder exploded"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    // the decoded output stops early; the copied one runs until the scheduler stops
    TMuxLog decoded, copied;
    int d = AddEndlessDemuxer(1);
    int dec = AddDecoder(c.fail), enc = AddEncoder();
    int m0 = AddMuxer(1, &decoded), m1 = AddMuxer(1, &copied);
    Chain({Demux(d), Dec(dec), Enc(enc), Mux(m0)});
    Chain({Demux(d), Mux(m1)});
    ASSERT_EQ(SchStart(sch), 0);
    if (c.failed) {
      EXPECT_TRUE(WaitDone());
    } else {
      // the decoded output ended while the other keeps running, and the run goes on
      ASSERT_TRUE(WaitFor([&] { return decoded.finished.load(); }));
      const int before = copied.count;
      EXPECT_TRUE(WaitFor([&] { return copied.count > before + 10; }));
      int64_t ts;
      EXPECT_FALSE(SchWait(sch, 10000, &ts));
    }
    EXPECT_EQ(SchStop(sch, nullptr), c.result);
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged));
    }
  }
}

TEST_F(FFmpegSchedTest, PacketsWaitForALateMuxerWithinTheBufferLimits) {
  struct Case {
    const char *name;
    size_t threshold;
    int limit;
    int failingSend; // index of the first failing send, -1: none
  };
  const Case cases[] = {
      {"under the byte threshold the buffer grows", 1 << 20, 2, -1},
      {"past the threshold at most the packet limit", 0, 2, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    TMuxLog log;
    std::vector<int> rets;
    std::atomic<bool> sentAll{false};
    std::atomic<int> inits{0};
    std::vector<TPkt> pkts = Packets(0, 20);
    pkts.push_back({1, 0, 1});
    int d = AddDemuxer(pkts, 2, &rets, &sentAll);
    int m = AddMuxer(2, &log, TMuxOpts().Init([&] { return ++inits, 0; }).Ready(1));
    Chain({Demux(d, 0), Mux(m, 0)});
    Chain({Demux(d, 1), Mux(m, 1)});
    SchMuxStreamBuffering(sch, m, 0, c.threshold, c.limit);
    ASSERT_EQ(SchStart(sch), 0);
    if (c.failingSend < 0) {
      while (!sentAll)
        std::this_thread::yield();
      EXPECT_FALSE(log.started);
      EXPECT_EQ(inits, 0);
      SchMuxStreamReady(sch, m, 1); // the last stream is ready: the muxer starts
      ASSERT_TRUE(WaitDone());
      EXPECT_EQ(SchStop(sch, nullptr), 0);
      EXPECT_EQ(inits, 1);
      ExpectPts(log, 0, 20);
      ExpectPts(log, 1, 1);
    } else {
      ASSERT_TRUE(WaitDone()); // the demuxer failed
      EXPECT_EQ(SchStop(sch, nullptr), AVERROR(ENOSPC));
      ASSERT_EQ(rets.size(), size_t(c.failingSend + 1));
      EXPECT_EQ(rets.back(), AVERROR(ENOSPC));
      EXPECT_TRUE(Logged("Too many packets buffered for output stream."));
      EXPECT_FALSE(log.started);
    }
  }
}

std::atomic<int> GSdpWrites{0};
std::atomic<bool> GSdpNamed{false};
int WriteSdp(TBaseFFmpeg *, const char *AFileName) {
  GSdpWrites++;
  GSdpNamed = AFileName != nullptr;
  return 0;
}

TEST_F(FFmpegSchedTest, RtpOutputsStartTogetherAfterTheSessionDescription) {
  GSdpWrites = 0;
  SchSetSdpWriter(sch, WriteSdp);
  TMuxLog log0, log1;
  int d = AddDemuxer(Packets(0, 5), 2);
  int m0 = AddMuxer(1, &log0, TMuxOpts().Rtp()), m1 = AddMuxer(1, &log1, TMuxOpts().Rtp().Ready(0));
  Chain({Demux(d, 0), Mux(m0)});
  Chain({Demux(d, 1), Mux(m1)});
  ASSERT_EQ(SchStart(sch), 0);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(log0.started); // initialised, but waiting for the other muxer
  EXPECT_EQ(GSdpWrites, 0);
  ASSERT_EQ(SchMuxStreamReady(sch, m1, 0), 0);
  EXPECT_EQ(GSdpWrites, 1);
  EXPECT_FALSE(GSdpNamed);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(SchStop(sch, nullptr), 0);
  EXPECT_TRUE(log1.started);
  ExpectPts(log0, 0, 5);
}

TEST_F(FFmpegSchedTest, PacingHoldsTheDemuxerThatRunsAhead) {
  // A's packets last 1 s, B's 10 ms: A may only run while B is within 0.1 s of it
  std::atomic<int64_t> bSent{0};
  std::atomic<int> violations{0};
  TMuxLog la, lb;
  TNode *na = Node(nullptr);
  int a = SchAddDemux(sch, RunNode, na);
  SchAddDemuxStream(sch, a);
  na->body = [&, a] {
    for (int64_t k = 0; k < 5; k++) {
      TAVPacketPtr pkt = NewPacket(0, k * 1000, 1000, MS);
      if (SchDemuxSend(sch, a, pkt.get(), 0) < 0)
        return 0;
      // passing the gate for packet k needed B within 0.1 s of A's previous end (B's
      // counter may trail the scheduler's view by a packet or two)
      if (k > 0 && bSent < k * 1000 - 100 - 20)
        violations++;
    }
    return 0;
  };
  TNode *nb = Node(nullptr);
  int b = SchAddDemux(sch, RunNode, nb);
  SchAddDemuxStream(sch, b);
  nb->body = [&, b] {
    for (int64_t pts = 0; pts < 6000; pts += 10) {
      TAVPacketPtr pkt = NewPacket(0, pts, 10, MS);
      if (SchDemuxSend(sch, b, pkt.get(), 0) < 0)
        return 0;
      bSent = pts + 10;
    }
    return 0;
  };
  int ma = AddMuxer(1, &la), mb = AddMuxer(1, &lb);
  Chain({Demux(a), Mux(ma)});
  Chain({Demux(b), Mux(mb)});
  ASSERT_EQ(SchStart(sch), 0);
  ASSERT_TRUE(WaitDone());
  int64_t ts = 0;
  EXPECT_EQ(SchStop(sch, &ts), 0);
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(la.count, 5);
  EXPECT_EQ(lb.count, 600);
  EXPECT_EQ(ts, 5000000);
}

TEST_F(FFmpegSchedTest, CommandStreamOutlivesTheFirstInputToEnd) {
  TMuxLog log;
  std::vector<int> commands;
  std::atomic<bool> firstDone{false};
  int d0 = AddDemuxer(Packets(0, 3), 1, nullptr, &firstDone);
  int d1 = AddEndlessDemuxer(1);
  int dec0 = AddDecoder(), dec1 = AddDecoder(), fg = AddFilter(2, &commands), enc = AddEncoder();
  int m = AddMuxer(1, &log);
  Chain({Demux(d0), Dec(dec0), FIn(fg, 0), FOut(fg), Enc(enc), Mux(m)});
  Chain({Demux(d1), Dec(dec1), FIn(fg, 1)});
  ASSERT_EQ(SchStart(sch), 0);
  while (!firstDone || log.count < 10)
    std::this_thread::yield();
  TAVFramePtr cmd(ff::av_frame_alloc());
  cmd->opaque = reinterpret_cast<void *>(FRAME_MARK_SEND_COMMAND);
  int ret;
  // the queue is full of input 1's frames at times: the command waits for room here
  while ((ret = SchFilterCommand(sch, fg, cmd.get())) == AVERROR(EAGAIN))
    std::this_thread::yield();
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(SchStop(sch, nullptr), 0);
  EXPECT_EQ(commands, std::vector<int>{2}); // it arrived on the command stream, after input 0 ended
}

TEST_F(FFmpegSchedTest, FlushReturnsTheLargestDecoderEndTimestamp) {
  const std::pair<int64_t, AVRational> ends[] = {{500, {1, 1000}}, {30, {1, 90}}}; // 0.5 s and 0.33 s
  std::atomic<int> flushRet{1};
  std::atomic<int64_t> flushPts{0};
  AVRational flushTb{0, 1};
  TNode *nd = Node(nullptr);
  int d = SchAddDemux(sch, RunNode, nd);
  SchAddDemuxStream(sch, d);
  nd->body = [&, d] {
    TAVPacketPtr pkt(ff::av_packet_alloc());
    pkt->stream_index = -1;
    flushRet = SchDemuxSend(sch, d, pkt.get(), 0);
    flushPts = pkt->pts;
    flushTb = pkt->time_base;
    return 0;
  };
  TMuxLog logs[2];
  std::atomic<int> flushIndex[2] = {0, 0};
  for (int i = 0; i < 2; i++) {
    TNode *n = Node(nullptr);
    int dec = SchAddDec(sch, RunNode, n, true);
    n->body = [this, dec, end = ends[i], &index = flushIndex[i]] {
      TAVPacketPtr pkt(ff::av_packet_alloc());
      for (;;) {
        int ret = SchDecReceive(sch, dec, pkt.get());
        if (ret < 0)
          return ret == AVERROR_EOF ? 0 : ret;
        index = pkt->stream_index;
        ff::av_packet_unref(pkt.get());
        // a flush: leave the end timestamp in the packet for the next receive
        pkt->pts = end.first;
        pkt->time_base = end.second;
      }
    };
    int enc = AddEncoder(), m = AddMuxer(1, &logs[i]);
    Chain({Demux(d), Dec(dec), Enc(enc), Mux(m)});
  }
  ASSERT_EQ(SchStart(sch), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(SchStop(sch, nullptr), 0);
  EXPECT_EQ(flushRet, 0);
  EXPECT_EQ(flushPts, 500);
  EXPECT_EQ(flushTb.num, 1);
  EXPECT_EQ(flushTb.den, 1000);
  // every decoder sees the same flush packet, not only the first one
  EXPECT_EQ(flushIndex[0], -1);
  EXPECT_EQ(flushIndex[1], -1);
}

TEST_F(FFmpegSchedTest, MuxerHeartbeatsReachTheSubtitleDecoderWithoutWaitingForIt) {
  // Stream 0 is copied and its packets drive the decoder of stream 1, whose output goes
  // back to the same muxer. The decoder reads nothing until the muxer has written all
  // ten packets: a muxer that waited for room in the decoder's queue (8 packets) would
  // never get there; the heartbeats that do not fit are dropped.
  TMuxLog log;
  std::vector<int64_t> beats;
  std::atomic<int> written{0};
  TNode *nd = Node(nullptr);
  int d = SchAddDemux(sch, RunNode, nd);
  SchAddDemuxStream(sch, d);
  SchAddDemuxStream(sch, d);
  nd->body = [&, d] {
    for (int i = 0; i < 10; i++)
      SchDemuxSend(sch, d, NewPacket(0, i * 100, 100, MS).get(), 0);
    for (int i = 0; i < 500 && written < 10; i++)
      std::this_thread::sleep_for(1ms);
    SchDemuxSend(sch, d, NewPacket(1, 0, 100, MS).get(), 0);
    return 0;
  };
  TNode *ndec = Node(nullptr);
  int dec = SchAddDec(sch, RunNode, ndec, false);
  ndec->body = [&, dec] {
    TAVPacketPtr pkt(ff::av_packet_alloc());
    for (int i = 0; i < 5000 && written < 10; i++)
      std::this_thread::sleep_for(1ms);
    for (;;) {
      int ret = SchDecReceive(sch, dec, pkt.get());
      if (ret < 0)
        return ret == AVERROR_EOF ? 0 : ret;
      if (pkt->opaque == reinterpret_cast<void *>(PKT_MARK_FIX_SUB_DURATION) && !pkt->data)
        beats.push_back(pkt->pts);
      ff::av_packet_unref(pkt.get());
    }
  };
  int enc = AddEncoder();
  TNode *nm = Node(nullptr);
  int m = SchAddMux(sch, RunNode, nullptr, nm, false, 0);
  for (int s = 0; s < 2; s++) {
    SchAddMuxStream(sch, m);
    SchMuxStreamReady(sch, m, s);
  }
  nm->body = [&, m] {
    TAVPacketPtr pkt(ff::av_packet_alloc());
    for (;;) {
      int ret = SchMuxReceive(sch, m, pkt.get());
      if (ret == AVERROR_EOF && pkt->stream_index < 0)
        return 0;
      if (ret == 0 && pkt->stream_index == 0) {
        EXPECT_EQ(SchMuxSubHeartbeat(sch, m, 0, pkt.get()), 0);
        written++;
      }
      ff::av_packet_unref(pkt.get());
    }
  };
  ASSERT_EQ(SchAddSubHeartbeat(sch, m, 0, dec), 0);
  Chain({Demux(d, 0), Mux(m, 0)});
  Chain({Demux(d, 1), Dec(dec), Enc(enc), Mux(m, 1)});
  ASSERT_EQ(SchStart(sch), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(SchStop(sch, nullptr), 0);
  EXPECT_EQ(written, 10);
  ASSERT_EQ(beats.size(), size_t(QUEUE_DEFAULT_SIZE));
  for (int i = 0; i < QUEUE_DEFAULT_SIZE; i++)
    EXPECT_EQ(beats[i], i * 100);
}

int GOpens = 0;
int CountOpen(void *, const AVFrame *) { return ++GOpens, 0; }

TEST_F(FFmpegSchedTest, SyncQueueEncodersEndIndependently) {
  // encoder A's stream ends after 3 frames, B's at its limit of 10; both feed one muxer
  GOpens = 0;
  TMuxLog log;
  std::vector<TPkt> pkts = Packets(0, 3);
  for (TPkt &p : Packets(1, 30))
    pkts.push_back(p);
  int d = AddDemuxer(pkts, 2);
  int dec0 = AddDecoder(), dec1 = AddDecoder();
  int a = AddEncoder(CountOpen), b = AddEncoder(), m = AddMuxer(2, &log);
  int q = SchAddEncSyncQueue(sch, 1000000, nullptr);
  ASSERT_GE(q, 0);
  ASSERT_EQ(SchEncSyncQueueAddEnc(sch, q, a, false, INT64_MAX), 0);
  ASSERT_EQ(SchEncSyncQueueAddEnc(sch, q, b, false, 10), 0);
  Chain({Demux(d, 0), Dec(dec0), Enc(a), Mux(m, 0)});
  Chain({Demux(d, 1), Dec(dec1), Enc(b), Mux(m, 1)});
  ASSERT_EQ(SchStart(sch), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(SchStop(sch, nullptr), 0);
  ExpectPts(log, 0, 3);
  ExpectPts(log, 1, 10);
  EXPECT_EQ(GOpens, 1);
}

TEST_F(FFmpegSchedTest, FlushGoesOnPastADecoderThatEnded) {
  // a looping input: stream 0's decoder ends after its three packets while stream 1 goes
  // on; the flush that finds it ended still reaches stream 1, and the next loop runs
  TMuxLog ended, going;
  std::vector<int> rets;
  std::atomic<int> flushRet{1};
  std::atomic<int64_t> flushPts{0};
  TNode *nd = Node(nullptr);
  int d = SchAddDemux(sch, RunNode, nd);
  SchAddDemuxStream(sch, d);
  SchAddDemuxStream(sch, d);
  nd->body = [&, d] {
    auto loop = [&] {
      for (int i = 0; i < 3; i++)
        for (int s = 0; s < 2; s++) {
          int ret = SchDemuxSend(sch, d, NewPacket(s, i, 1, MS).get(), 0);
          rets.push_back(ret);
          if (ret < 0 && ret != AVERROR_EOF)
            return ret;
        }
      return 0;
    };
    if (int ret = loop())
      return ret;
    WaitFor([&] { return ended.finished.load(); }); // stream 0's decoder has ended by now
    TAVPacketPtr flush(ff::av_packet_alloc());
    flush->stream_index = -1;
    flushRet = SchDemuxSend(sch, d, flush.get(), 0);
    flushPts = flush->pts;
    return loop();
  };
  int dec0 = AddDecoder([](int n) { return n == 3 ? AVERROR_EOF : 0; }, true);
  int dec1 = AddDecoder(nullptr, true);
  int enc0 = AddEncoder(), enc1 = AddEncoder();
  int m0 = AddMuxer(1, &ended), m1 = AddMuxer(1, &going);
  Chain({Demux(d, 0), Dec(dec0), Enc(enc0), Mux(m0)});
  Chain({Demux(d, 1), Dec(dec1), Enc(enc1), Mux(m1)});
  ASSERT_EQ(SchStart(sch), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(SchStop(sch, nullptr), 0);
  EXPECT_EQ(flushRet, 0);
  EXPECT_EQ(flushPts, 3); // stream 1's decoder answered the flush
  EXPECT_EQ(rets, (std::vector<int>{0, 0, 0, 0, 0, 0, AVERROR_EOF, 0, AVERROR_EOF, 0, AVERROR_EOF, 0}));
  EXPECT_EQ(ended.count, 3);
  EXPECT_EQ(going.count, 6);
}

TEST_F(FFmpegSchedTest, SubtitleTimingPacketsAreNoFlush) {
  // they carry no data either: the decoder's answer belongs to the flush alone
  TMuxLog log;
  std::atomic<int> flushRet{1};
  std::atomic<int64_t> flushPts{0};
  TNode *nd = Node(nullptr);
  int d = SchAddDemux(sch, RunNode, nd);
  SchAddDemuxStream(sch, d);
  nd->body = [&, d] {
    SchDemuxSend(sch, d, NewPacket(0, 0, 5, MS).get(), 0);
    for (intptr_t mark : {PKT_MARK_FIX_SUB_DURATION, PKT_MARK_SUB_HEARTBEAT}) {
      TAVPacketPtr timing(ff::av_packet_alloc());
      timing->pts = 100;
      timing->time_base = MS;
      timing->opaque = reinterpret_cast<void *>(mark);
      SchDemuxSend(sch, d, timing.get(), 0);
    }
    TAVPacketPtr flush(ff::av_packet_alloc());
    flush->stream_index = -1;
    flushRet = SchDemuxSend(sch, d, flush.get(), 0);
    flushPts = flush->pts;
    return 0;
  };
  int dec = AddDecoder(nullptr, true), enc = AddEncoder(), m = AddMuxer(1, &log);
  Chain({Demux(d), Dec(dec), Enc(enc), Mux(m)});
  ASSERT_EQ(SchStart(sch), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(SchStop(sch, nullptr), 0);
  EXPECT_EQ(flushRet, 0);
  EXPECT_EQ(flushPts, 5);
}

TEST_F(FFmpegSchedTest, AFullPreStartBufferStillTakesTheStreamEnd) {
  // eight packets fill stream 0's buffer (past the byte threshold, limit 2); then its
  // stream copy ends while the muxer's other stream is not ready yet
  TMuxLog log;
  std::vector<int> rets;
  std::atomic<bool> sentAll{false};
  std::vector<TPkt> pkts = Packets(0, 9);
  pkts[8].flags = SCH_SEND_COPY_END;
  int d = AddDemuxer(pkts, 2, &rets, &sentAll);
  int m = AddMuxer(2, &log, TMuxOpts().Ready(1));
  Chain({Demux(d, 0), Mux(m, 0)});
  Chain({Demux(d, 1), Mux(m, 1)});
  SchMuxStreamBuffering(sch, m, 0, 0, 2);
  ASSERT_EQ(SchStart(sch), 0);
  ASSERT_TRUE(WaitFor([&] { return sentAll.load(); }));
  EXPECT_EQ(rets, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, AVERROR_EOF}));
  ASSERT_EQ(SchMuxStreamReady(sch, m, 1), 0);
  if (!WaitFor([&] { return log.finished.load(); })) {
    ADD_FAILURE() << "the muxer never saw stream 0 end";
    for (int s = 0; s < 2; s++)
      SchMuxReceiveFinish(sch, m, s); // let it go
  }
  EXPECT_EQ(SchStop(sch, nullptr), 0);
  ExpectPts(log, 0, 8);
  EXPECT_EQ(log.ends, (std::vector<int>{0, 1}));
}

TEST_F(FFmpegSchedTest, StartingARunningSchedulerIsAnAssertionThatChangesNothing) {
  // the decoder ends after one packet and the demuxer learns it from its second; after
  // the misplaced start it must still know that the decoder is done
  TMuxLog log;
  std::vector<int> rets;
  std::atomic<int> phase{0};
  std::atomic<bool> done{false};
  auto waitPhase = [&](int APhase) {
    for (int i = 0; i < 5000 && phase < APhase; i++)
      std::this_thread::sleep_for(1ms);
    return phase >= APhase;
  };
  TNode *nd = Node(nullptr);
  int d = SchAddDemux(sch, RunNode, nd);
  SchAddDemuxStream(sch, d);
  nd->body = [&, d] {
    int result = 0;
    for (int i = 0; i < 5 && result == 0; i++) {
      if (i == 1)
        waitPhase(1);
      if (i == 2) {
        phase = 2;
        waitPhase(3);
      }
      int ret = SchDemuxSend(sch, d, NewPacket(0, i, 1, MS).get(), 0);
      rets.push_back(ret);
      if (ret < 0 && ret != AVERROR_EOF)
        result = ret;
    }
    done = true;
    return result;
  };
  int dec = AddDecoder([](int n) { return n == 1 ? AVERROR_EOF : 0; });
  int enc = AddEncoder(), m = AddMuxer(1, &log);
  Chain({Demux(d), Dec(dec), Enc(enc), Mux(m)});
  ASSERT_EQ(SchStart(sch), 0);
  ASSERT_TRUE(WaitFor([&] { return log.finished.load(); })); // the decoder has ended
  phase = 1;
  ASSERT_TRUE(waitPhase(2));
  EXPECT_THROW(SchStart(sch), std::logic_error);
  phase = 3;
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  EXPECT_EQ(SchStop(sch, nullptr), 0);
  EXPECT_EQ(rets, (std::vector<int>{0, AVERROR_EOF, AVERROR_EOF, AVERROR_EOF, AVERROR_EOF}));
}

TEST_F(FFmpegSchedTest, NodeFaultsAreAssertions) {
  struct Case {
    const char *name;
    std::function<int(FFmpegSchedTest &, int)> body; // of the demuxer, once SchStart returned
  };
  const Case cases[] = {
      // joining its own thread fails
      {"a node that stops its own scheduler", [](FFmpegSchedTest &t, int) { return SchStop(t.sch, nullptr); }},
      {"a muxer-bound packet without time base",
       [](FFmpegSchedTest &t, int d) { return SchDemuxSend(t.sch, d, NewPacket(0, 0, 1, {0, 1}).get(), 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    TMuxLog log;
    TNode *nd = Node(nullptr);
    int d = SchAddDemux(sch, RunNode, nd);
    SchAddDemuxStream(sch, d);
    std::atomic<bool> started{false};
    nd->body = [this, &c, d, &started] {
      WaitFor([&] { return started.load(); });
      return c.body(*this, d);
    };
    int m = AddMuxer(1, &log);
    Chain({Demux(d), Mux(m)});
    ASSERT_EQ(SchStart(sch), 0);
    started = true;
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(SchStop(sch, nullptr), AVERROR_BUG);
    EXPECT_TRUE(Logged("Assertion failed"));
    EXPECT_EQ(log.count, 0);
  }
}

TEST_F(FFmpegSchedTest, ReceiveFinishOnEveryInputClosesTheCommandStream) {
  TMuxLog log;
  std::atomic<int> phase{0};
  auto waitPhase = [&](int APhase) {
    for (int i = 0; i < 5000 && phase < APhase; i++)
      std::this_thread::sleep_for(1ms);
    return phase >= APhase;
  };
  // the inputs stay open (their demuxer waits) so that only the receive side closes
  TNode *nd = Node([&] { return waitPhase(4), 0; });
  int d = SchAddDemux(sch, RunNode, nd);
  SchAddDemuxStream(sch, d);
  SchAddDemuxStream(sch, d);
  int dec0 = AddDecoder(), dec1 = AddDecoder(), enc = AddEncoder(), m = AddMuxer(1, &log);
  TNode *n = Node(nullptr);
  int fg = SchAddFilterGraph(sch, 2, 1, RunNode, n);
  n->body = [&, fg] {
    SchFilterReceiveFinish(sch, fg, 0);
    phase = 1;
    waitPhase(2);
    SchFilterReceiveFinish(sch, fg, 1);
    phase = 3;
    waitPhase(4);
    return SchFilterSend(sch, fg, 0, nullptr);
  };
  Chain({Demux(d, 0), Dec(dec0), FIn(fg, 0), FOut(fg), Enc(enc), Mux(m)});
  Chain({Demux(d, 1), Dec(dec1), FIn(fg, 1)});
  ASSERT_EQ(SchStart(sch), 0);
  TAVFramePtr cmd(ff::av_frame_alloc());
  cmd->opaque = reinterpret_cast<void *>(FRAME_MARK_SEND_COMMAND);
  ASSERT_TRUE(waitPhase(1));
  EXPECT_EQ(SchFilterCommand(sch, fg, cmd.get()), 0); // input 1 is still wanted
  phase = 2;
  ASSERT_TRUE(waitPhase(3));
  cmd->opaque = reinterpret_cast<void *>(FRAME_MARK_SEND_COMMAND);
  EXPECT_EQ(SchFilterCommand(sch, fg, cmd.get()), AVERROR_EOF);
  phase = 4;
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(SchStop(sch, nullptr), 0);
}

TEST_F(FFmpegSchedTest, AnEncoderEndingInASyncQueueDoesNotHoldBackTheOthers) {
  // A's input ends after 3 ms and the sync queue keeps A's end until B's too, while B's
  // input runs a second further: the pacing must not wait for A's output
  TMuxLog log;
  int da = AddDemuxer(Packets(0, 3), 1), db = AddDemuxer(Packets(0, 100, 10), 1);
  int deca = AddDecoder(), decb = AddDecoder();
  int a = AddEncoder(), b = AddEncoder(), m = AddMuxer(2, &log);
  int q = SchAddEncSyncQueue(sch, 10000000, nullptr);
  ASSERT_EQ(SchEncSyncQueueAddEnc(sch, q, a, false, INT64_MAX), 0);
  ASSERT_EQ(SchEncSyncQueueAddEnc(sch, q, b, false, INT64_MAX), 0);
  Chain({Demux(da), Dec(deca), Enc(a), Mux(m, 0)});
  Chain({Demux(db), Dec(decb), Enc(b), Mux(m, 1)});
  ASSERT_EQ(SchStart(sch), 0);
  EXPECT_TRUE(WaitDone());
  EXPECT_EQ(SchStop(sch, nullptr), 0);
  ExpectPts(log, 0, 3);
  ExpectPts(log, 1, 100, 10);
}

TEST_F(FFmpegSchedTest, LimitingSyncQueueEndsEveryStreamWithTheShortest) {
  // -shortest: stream 0 lasts 10 ms, stream 1 100 ms
  TMuxLog log;
  std::vector<TPkt> pkts;
  for (int i = 0; i < 100; i++) {
    if (i < 10)
      pkts.push_back({0, i, 1});
    pkts.push_back({1, i, 1});
  }
  int d = AddDemuxer(pkts, 2);
  int dec0 = AddDecoder(), dec1 = AddDecoder();
  int a = AddEncoder(), b = AddEncoder(), m = AddMuxer(2, &log);
  int q = SchAddEncSyncQueue(sch, 10000000, nullptr);
  ASSERT_EQ(SchEncSyncQueueAddEnc(sch, q, a, true, INT64_MAX), 0);
  ASSERT_EQ(SchEncSyncQueueAddEnc(sch, q, b, true, INT64_MAX), 0);
  Chain({Demux(d, 0), Dec(dec0), Enc(a), Mux(m, 0)});
  Chain({Demux(d, 1), Dec(dec1), Enc(b), Mux(m, 1)});
  ASSERT_EQ(SchStart(sch), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(SchStop(sch, nullptr), 0);
  ExpectPts(log, 0, 10);
  ExpectPts(log, 1, 10);
}

int FailSdp(TBaseFFmpeg *, const char *) { return AVERROR(EIO); }

TEST_F(FFmpegSchedTest, AMuxerThatCannotStartFailsTheStart) {
  struct Case {
    const char *name;
    bool rtp;
    int init; // the muxer initialisation's answer
    int result;
    const char *logged;
  };
  const Case cases[] = {
      {"initialisation error", false, AVERROR(EPERM), AVERROR(EPERM), nullptr},
      {"session description error", true, 0, AVERROR(EIO), "Error writing the SDP."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    SchSetSdpWriter(sch, FailSdp);
    TMuxLog log;
    std::atomic<bool> demuxed{false};
    int d = AddDemuxer(Packets(0, 5), 1, nullptr, &demuxed);
    int dec = AddDecoder(), enc = AddEncoder();
    TMuxOpts opts = TMuxOpts().Init([&c] { return c.init; });
    int m = AddMuxer(1, &log, c.rtp ? opts.Rtp() : opts);
    Chain({Demux(d), Dec(dec), Enc(enc), Mux(m)});
    EXPECT_EQ(SchStart(sch), c.result);
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged));
    }
    EXPECT_EQ(SchStop(sch, nullptr), 0); // stopped already
    EXPECT_FALSE(log.started);
    EXPECT_FALSE(demuxed);
  }
}

TEST_F(FFmpegSchedTest, NodeThreadsCarryTheTaskLogIndex) {
  TBaseFFmpeg task;
  task.FLogTaskIndex = 7;
  SchFree(&sch);
  sch = SchAlloc(&task);
  std::atomic<int> seen[2] = {-2, -2};
  TMuxLog log;
  int d = AddDemuxer(Packets(0, 2), 1);
  int m = AddMuxer(1, &log);
  for (int i = 0; i < 2; i++) {
    TNode &n = nodes[size_t(i)];
    n.body = [&seen, i, body = n.body] {
      seen[i] = ThreadLogTask();
      return body();
    };
  }
  Chain({Demux(d), Mux(m)});
  ASSERT_EQ(SchStart(sch), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(SchStop(sch, nullptr), 0);
  SchFree(&sch); // before the task goes
  EXPECT_EQ(seen[0], 7);
  EXPECT_EQ(seen[1], 7);
  EXPECT_EQ(ThreadLogTask(), -1); // the test's own thread is no task's
}

} // namespace
