// Control storms: seeded random sequences of run control over the encoder component, and
// of reading requests over the decoder component, each followed by the checks every
// sequence must pass. The components' tests run a few bounded storms; the soak benchmark
// runs them for minutes. A storm reports what went wrong as findings (text naming the
// seed, the round and the step) instead of failing a test, so both can use it; a step
// that does not end within its bound is a dead-lock: the storm's watchdog prints the seed
// and the step and aborts the process.
// Threads: a storm runs on the calling thread, which it treats as the main thread (it
// serves main-thread calls while it waits); handlers run where the component raises them.
// One storm at a time per process. Ownership: the storm owns its components, the clips
// it makes in its folder and every output its tasks write there (removed after checking).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TStormCounts {
  int64_t Rounds = 0;   // component lifetimes (encoder) or loaded files (decoder)
  int64_t Tasks = 0;    // tasks run (encoder) or answers checked (decoder)
  int64_t Controls = 0; // operations issued: run control, settings, seeks, reads, loads
  std::vector<std::string> Findings;
};

class TRIRovider;

// The number MakeMediaClip drew into the decoder's current picture; -1 when it carries
// none, -2 when there is no picture.
int DrawnNumber(const TRIRovider &ADec);

// The bound of one storm step in seconds, longer under the sanitizers.
int StormStepLimit();
// Rounds per seed for a test: ASanitized under the sanitizers (which run several times
// slower), APlain otherwise.
int StormRounds(int APlain, int ASanitized);

// The seeds a test runs: the environment's TELVANE_STORM_SEED alone when it is set,
// otherwise AFixed and one new seed.
std::vector<uint64_t> StormSeeds(const std::vector<uint64_t> &AFixed);

// The encoder storm: each round makes a component, adds two to six tasks (remuxes that
// end, endless real-time remuxes, short encodes; to Matroska and MP4), starts them one
// after another or up to three at once and drives them with random Pause, Resume, Step,
// Stop(false), Stop(true), rate emulation, AutoReleaseTask and main-thread delivery
// changes, from the storm's thread and from the handlers; a round may clear the list and
// run new tasks, and may end by destroying the component while its tasks run. Checks:
// every task of a run gets exactly one termination notice and the run one final notice
// after them; no task fails; every output of a task that finished or was stopped reads
// back to its end (a finished remux with every packet); no file of the storm stays
// open and no thread is left once the component is gone. The libraries must be loaded.
class TEncoderStorm {
public:
  // Makes the input clip in ADir (ending in '/').
  explicit TEncoderStorm(const std::string &ADir);
  // Runs ARounds rounds from ASeed, adding to ACounts.
  void Run(uint64_t ASeed, int ARounds, TStormCounts &ACounts);

private:
  std::string FDir, FClip;
  int64_t FClipPackets = 0;
};

// The decoder storm: each round loads one of the storm's clips (MP4, Matroska, MPEG-TS
// with long and short key-frame intervals, MP3) and issues random exact and key-frame
// seeks, DecodeAt, steps forwards and backwards by frames and key frames, audio reads and
// loads of another clip. Each picture's drawn frame number must be the one its time
// names (exact requests), a key frame at or before it (key-frame requests) or the
// neighbour of the previous one (steps); audio reads give whole blocks of the clip's
// format. The libraries must be loaded.
class TDecoderStorm {
public:
  // Makes the clips in ADir (ending in '/').
  explicit TDecoderStorm(const std::string &ADir);
  void Run(uint64_t ASeed, int ARounds, TStormCounts &ACounts);

  struct TClip {
    std::string Path;
    int Frames = 0;     // pictures; 0 for a clip without video
    int Gop = 0;        // key-frame interval in frames
    double FrameRate = 25;
  };

private:
  std::vector<TClip> FClips;
};
