// Types shared by the engine's stages: the assertion for broken internal invariants,
// owning pointers for library packets and frames, and the markers that stages leave in
// a packet's or frame's opaque word. Pure declarations; usable from any thread.
#pragma once

#include "AVCodecStubs.h"
#include "AVUtilStubs.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

// A broken internal invariant: raises std::logic_error naming the source module and line.
[[noreturn]] inline void EngineAssertFailed(const char *AExpr, const char *AFile, int ALine) {
  const char *slash = std::strrchr(AFile, '/');
  throw std::logic_error(std::string("Assertion failed: ") + AExpr + " (" + (slash ? slash + 1 : AFile) + ", line " +
                         std::to_string(ALine) + ")");
}
#define ENGINE_ASSERT(cond) ((cond) ? (void)0 : EngineAssertFailed(#cond, __FILE__, __LINE__))

// Owning pointers to library packets and frames; the deleters go through the slots.
struct TAVPacketFree {
  void operator()(AVPacket *APacket) const { ff::av_packet_free(&APacket); }
};
struct TAVFrameFree {
  void operator()(AVFrame *AFrame) const { ff::av_frame_free(&AFrame); }
};
using TAVPacketPtr = std::unique_ptr<AVPacket, TAVPacketFree>;
using TAVFramePtr = std::unique_ptr<AVFrame, TAVFrameFree>;

// Markers carried in AVPacket::opaque.
enum : intptr_t {
  PKT_MARK_SUB_HEARTBEAT = 1, // timing-only packet that drives a subtitle decoder's heartbeat
};
