/*
 * Runs randomized stress rounds against the encoder component and the decoder, and records in a
 * TStormCounts what went wrong as findings, together with counts of rounds, tasks and controls.
 * The encoder storm builds a component each round and gives it one or two runs of random tasks.
 * Handlers and the main thread then pause, step, stop or destroy it at random, and afterwards the
 * code checks the terminate notices, the output files, and the open files and threads that are
 * left. The decoder storm first decodes each generated clip in order to get a reference, then
 * checks random seeks and decodes against it. A TWatchdog armed before each step aborts the
 * process when a step hangs longer than StormStepLimit seconds.
 */
#include "Storm.h"

#include "FFDecode.h"
#include "FFEncode.h"
#include "FFUtils.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Picks the per-step time limit and the round counts, so runs under a sanitizer get more time and
// their own number of rounds.
constexpr bool Sanitized = TestSanitized;

// Aborts the process, naming the step, when a step does not end within its bound.
class TWatchdog {
public:
  // The thread is the last member, so the lock, condition, step and flags are already constructed
  // when Watch starts on it.
  TWatchdog() : FThread([this] { Watch(); }) {}
  // FQuit is set under the lock before the notify, so Watch cannot miss the wake-up between its
  // check and its wait.
  ~TWatchdog() {
    {
      std::lock_guard lock(FLock);
      FQuit = true;
    }
    FCond.notify_all();
    FThread.join();
  }
  // Each call replaces the step name and starts a fresh deadline, so a step that keeps re-arming
  // is never aborted for the time of earlier steps.
  void Arm(const std::string &AStep) {
    if (FTrace)
      fprintf(stderr, "%s\n", AStep.c_str());
    std::lock_guard lock(FLock);
    FStep = AStep;
    FDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(StormStepLimit());
    FArmed = true;
    FCond.notify_all();
  }
  // No notify is needed: Watch either returns from its deadline wait and then finds FArmed false,
  // or it is already waiting unarmed.
  void Disarm() {
    std::lock_guard lock(FLock);
    FArmed = false;
  }

private:
  // Runs on FThread with the lock held except while waiting; spurious and re-arm wake-ups just
  // loop round and wait again on the current deadline.
  void Watch() {
    std::unique_lock lock(FLock);
    while (!FQuit) {
      if (!FArmed) {
        FCond.wait(lock);
        continue;
      }
      // A timeout alone is not enough, because Arm may have moved the deadline later in the
      // meantime; the abort needs the step still armed and the current deadline passed.
      if (FCond.wait_until(lock, FDeadline) == std::cv_status::timeout && FArmed &&
          std::chrono::steady_clock::now() >= FDeadline) {
        fprintf(stderr, "storm dead-lock: %s did not end within %d s\n", FStep.c_str(), StormStepLimit());
        fflush(stderr);
        std::abort();
      }
    }
  }
  std::mutex FLock;
  std::condition_variable FCond;
  std::string FStep;
  std::chrono::steady_clock::time_point FDeadline;
  bool FArmed = false, FQuit = false;
  // getenv gives non-null for any set value, even an empty one, so setting the variable at all
  // turns tracing on.
  const bool FTrace = getenv("TELVANE_STORM_TRACE"); // every step on stderr
  std::thread FThread;
};

// Serves main-thread calls for ADuration.
void Serve(std::chrono::milliseconds ADuration) {
  // Keeps calling WaitAndProcessMainThreadCalls until the time has passed, so the last call may
  // run past the end.
  const auto end = std::chrono::steady_clock::now() + ADuration;
  while (std::chrono::steady_clock::now() < end)
    WaitAndProcessMainThreadCalls(5);
}

// Threads of the process.
int CountEntries(const char *AFolder) {
  // Counts the entries of any folder; when it cannot be opened, or an entry cannot be read, it
  // gives the count so far.
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(AFolder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    n++;
  return n;
}

// The files under AFolder that the process holds open (the runtimes' own descriptors,
// such as a sanitizer's pipes to its symbolizer, are not the storm's).
std::string OpenFilesIn(const std::string &AFolder) {
  std::string text;
  std::error_code ec;
  // A link that cannot be read leaves an empty path, which does not match a non-empty folder. Each
  // match is appended after a space.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (const std::string path = std::filesystem::read_symlink(it->path(), ec).string(); path.starts_with(AFolder))
      text += " " + path;
  return text;
}

// A fixed bit mixer, so handlers can derive unrelated-looking choices from the run's seed and task
// numbers without sharing the round's generator across threads.
uint64_t Mix(uint64_t AValue) {
  AValue += 0x9e3779b97f4a7c15ULL;
  AValue = (AValue ^ (AValue >> 30)) * 0xbf58476d1ce4e5b9ULL;
  AValue = (AValue ^ (AValue >> 27)) * 0x94d049bb133111ebULL;
  return AValue ^ (AValue >> 31);
}

// Whether a Matroska file's segment has its size: written by the trailer, which a file
// stopped before its first packet has although the libraries cannot open it (no cluster).
bool MatroskaFinished(const std::string &APath) {
  // Only the first 4096 bytes are read; a shorter file keeps just the bytes read (gcount).
  std::ifstream in(APath, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), std::streamsize(head.size()));
  head.resize(size_t(in.gcount()));
  // Needs the four ID bytes plus the eight size bytes after them, hence the at + 12 bound; when
  // either is missing the file counts as unfinished.
  const size_t at = head.find("\x18\x53\x80\x67");
  if (at == std::string::npos || at + 12 > head.size())
    return false;
  // An unknown size: 0x01 and seven 0xff bytes.
  return head.compare(at + 4, 8, "\x01\xff\xff\xff\xff\xff\xff\xff") != 0;
}

// In the order of the kinds table in TEncoderStorm::Run.
enum class TTaskKind { Remux, EndlessRemux, EndlessMp4, Encode };

// One task of a run: its kind and the output path it was given, checked after the run.
struct TStormTask {
  TTaskKind Kind;
  std::string Output;
};

// What one run's handlers saw; shared with the handlers, which may outlive the round's
// locals only until the component is gone.
struct TRunRecord {
  std::mutex Lock;
  std::vector<TTerminateInfo> Notices; // in the order they came
  std::map<int, int> Reports;          // progress reports per task
  int64_t Controls = 0;
  // Mixed from the storm seed, round and run, so the handlers' choices repeat for the same seed.
  uint64_t Seed = 0;
  // Start(0) runs the tasks on the calling thread, and the progress handler then takes over
  // stopping the endless tasks.
  bool ThreadMode = false;
};

} // namespace

// Seconds a watchdog step may take.
int StormStepLimit() { return Sanitized ? 90 : 30; }

int StormRounds(int APlain, int ASanitized) { return Sanitized ? ASanitized : APlain; }

// A non-empty TELVANE_STORM_SEED replaces all seeds; strtoull with base 0 accepts decimal, 0x hex
// and leading-0 octal. Otherwise the fixed seeds come first, followed by one fresh random seed.
std::vector<uint64_t> StormSeeds(const std::vector<uint64_t> &AFixed) {
  if (const char *env = getenv("TELVANE_STORM_SEED"); env && *env)
    return {std::strtoull(env, nullptr, 0)};
  std::vector<uint64_t> seeds = AFixed;
  // Two random_device draws fill the low and the high 32 bits of the 64-bit seed.
  seeds.push_back(std::random_device()() | uint64_t(std::random_device()()) << 32);
  return seeds;
}

// ---- Encoder ----

TEncoderStorm::TEncoderStorm(const std::string &ADir) : FDir(ADir), FClip(ADir + "storm-in.mkv") {
  // A 1 s clip at 160x120, so each task stays short; a clip that cannot be made or read back stops
  // the storm with an exception.
  std::string error;
  TMediaSummary summary;
  if (MakeMediaClip(FClip, AVClipSpec(1.0, "mpeg4", "aac", 160, 120), &error) < 0 ||
      ReadMediaSummary(FClip, summary, &error) < 0)
    throw std::runtime_error("storm clip: " + error);
  // The clip's packets over all streams: a finished Remux copy must have exactly this many.
  for (const TStreamSummary &st : summary.streams)
    FClipPackets += int64_t(st.packets.size());
}

void TEncoderStorm::Run(uint64_t ASeed, int ARounds, TStormCounts &ACounts) {
  std::mt19937_64 rng(ASeed);
  // chance(30) holds when the next draw mod 100 is below 30. pick is inclusive: pick(2, 6) gives 2
  // plus a draw mod 5.
  auto chance = [&](int APercent) { return int(rng() % 100) < APercent; };
  auto pick = [&](int AFrom, int ATo) { return AFrom + int(rng() % uint64_t(ATo - AFrom + 1)); };
  TWatchdog watchdog;
  // Taken once, after the watchdog's own thread exists, as the thread count each round must return
  // to.
  const int threadBase = CountEntries("/proc/self/task");

  for (int round = 0; round < ARounds; round++) {
    const std::string where = "encoder storm seed " + std::to_string(ASeed) + " round " + std::to_string(round);
    auto finding = [&](const std::string &AText) { ACounts.Findings.push_back(where + ": " + AText); };
    // Each round gets a new component, which ends either by a random destroy in the middle of a
    // run or after its last run.
    auto component = std::make_unique<TRORoderuz>();
    component->SetProgressInterval(50);
    bool destroyed = false;
    const int runs = pick(1, 2);
    for (int run = 0; run < runs && !destroyed; run++) {
      auto record = std::make_shared<TRunRecord>();
      // The shifts bind tighter than ^, so the round and the run land in separate bit ranges
      // before mixing.
      record->Seed = Mix(ASeed ^ uint64_t(round) << 20 ^ uint64_t(run) << 40);
      std::string step = where + " run " + std::to_string(run);
      watchdog.Arm(step + " set-up");
      // A second run reuses the component, so the first run's tasks are cleared and the indices
      // restart at 0.
      if (run > 0)
        component->ClearTasks();
      component->SetTriggerEventInMainThread(chance(50));
      component->SetAutoReleaseTask(chance(30));
      // 0 selects the one-after-another run on this thread, in which Start returns only when the
      // run is over. Values 1 to 3 start threads and return at once, leaving control to the loop
      // below.
      const int startCount = pick(0, 3); // 0: one after another on this thread
      record->ThreadMode = startCount > 0;

      // Two to six tasks, each of a random kind, named by round, run and index so that no outputs
      // clash.
      std::vector<TStormTask> tasks(size_t(pick(2, 6)));
      for (size_t i = 0; i < tasks.size(); i++) {
        TStormTask &t = tasks[i];
        t.Kind = TTaskKind(pick(0, 3));
        const std::string name = FDir + "r" + std::to_string(round) + "-" + std::to_string(run) + "-" +
                                 std::to_string(i);
        // By kind: the output's extension, what comes before the input, the codecs.
        static const struct {
          const char *Ext, *Input, *Codecs;
        } kinds[] = {{".mkv", "-i ", "-c copy"},
                     {".mkv", "-re -stream_loop -1 -i ", "-c copy"},
                     {".mp4", "-re -stream_loop -1 -i ", "-c copy"},
                     {".mp4", "-i ", "-c:v mpeg4 -c:a aac"}};
        // The kind's value indexes the table, so the enum and the table must keep the same order.
        const auto &kind = kinds[int(t.Kind)];
        t.Output = name + kind.Ext;
        const std::string cmd = kind.Input + FClip + " " + kind.Codecs + " -y " + t.Output;
        // AddTask is expected to return the index of the new task. Any other result is recorded
        // and ends this whole storm run.
        if (component->AddTask(cmd) != int(i)) {
          finding("AddTask(" + cmd + ") failed: " + component->LastErrMsg());
          return;
        }
      }
      ACounts.Tasks += int64_t(tasks.size());
      // Which tasks run until stopped: a one-after-another run stops them from handlers.
      std::vector<bool> endless(tasks.size());
      for (size_t i = 0; i < tasks.size(); i++)
        endless[i] = tasks[i].Kind == TTaskKind::EndlessRemux || tasks[i].Kind == TTaskKind::EndlessMp4;

      // The handlers capture the record by shared pointer, so it lives for as long as the
      // component may still call them, even after the run's locals are gone.
      component->SetOnTerminate([record](TCustomEncoder *ASender, const TTerminateInfo &AInfo) {
        bool stopAll;
        {
          std::lock_guard lock(record->Lock);
          record->Notices.push_back(AInfo);
          // A task notice (index 0 or more) stops the whole list when the mix of seed and index is
          // a multiple of 8, about one task in eight. The final notice never triggers a stop.
          stopAll = AInfo.TaskIndex >= 0 && Mix(record->Seed ^ uint64_t(AInfo.TaskIndex)) % 8 == 0;
          record->Controls += stopAll;
        }
        // A list that gives up after one task ends.
        if (stopAll)
          ASender->Stop(Mix(record->Seed) & 1);
      });
      // endless is captured by copy, so the handler does not depend on the run's locals; TaskIndex
      // is range-checked against it because the handler is given whatever index the component
      // reports.
      component->SetOnProgress([record, endless](TCustomEncoder *ASender, TProgressInfo *AInfo) {
        uint64_t r;
        int n;
        {
          std::lock_guard lock(record->Lock);
          // n is this task's report count so far; mixing it in gives each report its own choice.
          // Example: r % 6 == 2 stops an endless task at its 3rd report.
          n = ++record->Reports[AInfo->TaskIndex];
          r = Mix(record->Seed ^ uint64_t(AInfo->TaskIndex) << 32 ^ uint64_t(n));
        }
        const bool endlessTask = AInfo->TaskIndex >= 0 && size_t(AInfo->TaskIndex) < endless.size() &&
                                 endless[size_t(AInfo->TaskIndex)];
        int what = -1;
        if (!record->ThreadMode) {
          // Nothing else can stop this run: an endless task stops itself after some reports.
          if (endlessTask && n >= 1 + int(r % 6))
            what = r & 64 ? 3 : 4;
          else if (r % 5 == 0)
            what = 5;
        } else if (r % 4 == 0)
          what = int((r >> 8) % 7);
        // Codes 0 to 6 are the controls; -1 falls to the default, returns, and leaves Controls
        // unchanged.
        switch (what) {
        case 0: ASender->Pause(); break;
        case 1: ASender->Resume(); break;
        case 2: ASender->Step(); break;
        case 3: ASender->Stop(false); break;
        case 4: ASender->Stop(true); break;
        case 5: ASender->SetFrameRateEmulation(r & 128); break;
        case 6: ASender->SetAutoReleaseTask(r & 256); break;
        default: return;
        }
        // Only controls that were actually issued are counted.
        std::lock_guard lock(record->Lock);
        record->Controls++;
      });
      // The final notice is the one whose TaskIndex is negative.
      auto finalSeen = [&] {
        std::lock_guard lock(record->Lock);
        return std::any_of(record->Notices.begin(), record->Notices.end(),
                           [](const TTerminateInfo &I) { return I.TaskIndex < 0; });
      };
      // Armed so that a final notice that never comes aborts the process after the step limit
      // instead of hanging the test.
      auto untilFinal = [&](const std::string &AStep) {
        watchdog.Arm(step + " " + AStep);
        while (!finalSeen())
          WaitAndProcessMainThreadCalls(10);
      };

      watchdog.Arm(step + " Start(" + std::to_string(startCount) + ")");
      component->Start(startCount);
      if (startCount > 0) {
        // Three to twelve random controls with a 0–200 ms wait before each; 8 and 9 repeat Pause
        // and Resume to give them double weight.
        for (int s = pick(3, 12); s > 0 && !destroyed; s--) {
          watchdog.Arm(step + " wait");
          Serve(std::chrono::milliseconds(pick(0, 200)));
          const int what = pick(0, 10);
          static const char *const names[] = {"Pause",          "Resume",        "Step",
                                              "Stop(false)",    "Stop(true)",    "SetFrameRateEmulation",
                                              "SetAutoRelease", "SetMainThread", "Pause",
                                              "Resume",         "destroy"};
          watchdog.Arm(step + " " + names[what]);
          ACounts.Controls++;
          switch (what) {
          case 0: case 8: component->Pause(); break;
          case 1: case 9: component->Resume(); break;
          case 2: component->Step(); break;
          case 3: component->Stop(false); break;
          case 4: component->Stop(true); break;
          case 5: component->SetFrameRateEmulation(chance(50)); break;
          case 6: component->SetAutoReleaseTask(chance(50)); break;
          case 7: component->SetTriggerEventInMainThread(chance(50)); break;
          // Destroying happens only 30% of the time it is drawn; otherwise the step was no
          // control, and the count taken above is given back.
          case 10:
            if (!chance(30)) {
              ACounts.Controls--;
              break;
            }
            component.reset();
            destroyed = true;
            break;
          }
        }
        if (!destroyed) {
          // A run with an endless task never ends on its own, so it is always stopped. Otherwise
          // half the runs are resumed (the loop may have left them paused) and left to end
          // naturally.
          const bool anyEndless = std::find(endless.begin(), endless.end(), true) != endless.end();
          if (!anyEndless && chance(50)) {
            watchdog.Arm(step + " Resume");
            component->Resume();
            untilFinal("natural end");
          } else {
            const bool wait = chance(50);
            watchdog.Arm(step + (wait ? " Stop(true)" : " Stop(false)"));
            component->Stop(wait);
            untilFinal("final notice after the stop");
          }
          ACounts.Controls++;
        }
      } else if (!finalSeen()) {
        // Start(0) should have given every notice before returning; the notices seen so far are
        // listed, and the code then still waits for the final one.
        std::string seen;
        {
          std::lock_guard lock(record->Lock);
          for (const TTerminateInfo &n : record->Notices)
            seen += " " + std::to_string(n.TaskIndex);
        }
        finding("Start(0) returned before the final notice (notices so far:" + seen + ")");
        untilFinal("final notice after Start(0)");
      }
      if (!destroyed) {
        // Nothing may follow the final notice.
        watchdog.Arm(step + " after the final notice");
        // Gives any notice that wrongly arrives after the final one the chance to show up in the
        // checks below.
        Serve(50ms);
      }
      watchdog.Disarm();

      // The notices: one per task, then the final one (fewer when the component was
      // destroyed, which drops the notices not yet given).
      std::vector<TTerminateInfo> notices;
      {
        std::lock_guard lock(record->Lock);
        notices = record->Notices;
        ACounts.Controls += record->Controls;
      }
      // Per task: how many notices came, and whether the last one said it finished.
      std::vector<int> perTask(tasks.size());
      std::vector<int> finished(tasks.size());
      for (size_t k = 0; k < notices.size(); k++) {
        const TTerminateInfo &n = notices[k];
        // The final notice must be the last notice and, unless the component was destroyed, come
        // after exactly one notice per task.
        if (n.TaskIndex < 0) {
          if (k + 1 != notices.size())
            finding("a notice followed the final notice");
          if (!destroyed && k != tasks.size())
            finding("the final notice came after " + std::to_string(k) + " of " + std::to_string(tasks.size()) +
                    " task notices");
          continue;
        }
        if (size_t(n.TaskIndex) >= tasks.size()) {
          finding("notice for task " + std::to_string(n.TaskIndex) + " of " + std::to_string(tasks.size()));
          continue;
        }
        perTask[size_t(n.TaskIndex)]++;
        finished[size_t(n.TaskIndex)] = n.Finished;
        if (n.Exception)
          finding("task " + std::to_string(n.TaskIndex) + " failed: " + n.ExceptionMsg);
      }
      // More than one notice for a task is always wrong; missing notices are accepted only when a
      // destroy dropped them.
      for (size_t i = 0; i < tasks.size(); i++)
        if (perTask[i] > 1 || (!destroyed && perTask[i] != 1))
          finding("task " + std::to_string(i) + " got " + std::to_string(perTask[i]) + " notices");
      if (!destroyed && !finalSeen())
        finding("no final notice");

      // Outputs: whatever a task left reads back to its end; a finished remux has it all.
      for (size_t i = 0; i < tasks.size(); i++) {
        // A missing output counts as wrong only for a task that reported it finished.
        const std::string &out = tasks[i].Output;
        if (!std::filesystem::exists(out)) {
          if (finished[i])
            finding("task " + std::to_string(i) + " finished without its output " + out);
          continue;
        }
        TMediaSummary summary;
        std::string error;
        const int read = ReadMediaSummary(out, summary, &error);
        // A stopped Matroska output that does not read back but has a written segment size was
        // stopped before its first packet; it is accepted and removed.
        if (read == AVERROR_EOF && !finished[i] && out.ends_with(".mkv") && MatroskaFinished(out)) {
          std::filesystem::remove(out);
          continue;
        }
        if (read < 0) {
          finding("task " + std::to_string(i) + (finished[i] ? " (finished)" : " (stopped)") + " left an output of " +
                  std::to_string(std::filesystem::file_size(out)) + " bytes that does not read back: " + error);
          continue;
        }
        int64_t packets = 0;
        for (const TStreamSummary &st : summary.streams)
          packets += int64_t(st.packets.size());
        // Only a finished Remux is compared packet for packet; stopped and encoding tasks only
        // need to read back.
        if (finished[i] && tasks[i].Kind == TTaskKind::Remux && packets != FClipPackets)
          finding("finished remux " + std::to_string(i) + " has " + std::to_string(packets) + " of " +
                  std::to_string(FClipPackets) + " packets");
        // Outputs are removed so that the open-file check and the next rounds see none of them.
        std::filesystem::remove(out);
      }
      // The handlers hold the run's record; the next run's replace them.
      if (!destroyed) {
        // Clearing the handlers drops their references to this run's record before the next run
        // sets new ones.
        component->SetOnTerminate(nullptr);
        component->SetOnProgress(nullptr);
      }
    }
    if (!destroyed) {
      watchdog.Arm(where + " destroying the component");
      // Destroying is a step of its own under the watchdog, as it waits for the component's
      // threads.
      component.reset();
      watchdog.Disarm();
    }
    ACounts.Rounds++;
    // Nothing of the component's stays: no file of the storm is open, the threads are back
    // where they were (the engine's threads end a moment after the component has waited
    // for them).
    const auto settled = std::chrono::steady_clock::now() + 5s;
    // Waits up to 5 s for the storm's files to close and the thread count to drop back; anything
    // left after that is a finding.
    while ((!OpenFilesIn(FDir).empty() || CountEntries("/proc/self/task") > threadBase) &&
           std::chrono::steady_clock::now() < settled)
      Serve(10ms);
    if (const std::string open = OpenFilesIn(FDir); !open.empty())
      finding("files left open:" + open);
    if (const int threads = CountEntries("/proc/self/task"); threads > threadBase)
      finding(std::to_string(threads - threadBase) + " threads left running");
  }
}

// ---- Decoder ----

int DrawnNumber(const TRIRovider &ADec) {
  // Reads the number the clip drew into the held picture; gives -2 when no picture is ready.
  const TFrameInfo &f = ADec.FrameInfo();
  // Bytes per pixel for the packed RGB formats; any other format is read with one byte per pixel
  // from the first plane.
  const int stride = f.PixFmt == AV_PIX_FMT_RGB24 ? 3 : f.PixFmt == AV_PIX_FMT_RGBA ? 4 : 1;
  return f.Ready ? ClipFrameNumber(f.Picture.data[0], f.Picture.linesize[0], f.Width, f.Height, stride) : -2;
}

namespace {

// One picture of the reference decode, indexed by its drawn number: its time stamp and whether it
// is a key frame.
struct TRefPicture {
  int64_t PTS;
  bool Key;
};

} // namespace

// Makes six 3 s clips at 160x120: video with long or short key-frame intervals in MP4, Matroska
// and MPEG-TS, plus one audio-only MP3. An empty codec leaves the choice to the container's
// default.
TDecoderStorm::TDecoderStorm(const std::string &ADir) {
  struct TMade {
    const char *Name;
    const char *Codec;
    int Gop;
    bool Video;
  };
  // Long and short key-frame intervals, B-frames (the default encoders) and none.
  const TMade made[] = {{"storm-long.mp4", "libx264", 50, true}, {"storm-short.mkv", "", 6, true},
                        {"storm-long.ts", "libx264", 50, true},  {"storm-short.mp4", "mpeg4", 5, true},
                        {"storm-short.ts", "", 6, true},         {"storm.mp3", "", 0, false}};
  for (const TMade &m : made) {
    TClipSpec spec = AVClipSpec(3.0, m.Codec, "", 160, 120);
    if (m.Video) {
      spec.video[0].gop = m.Gop;
      if (std::string(m.Codec) == "libx264")
        spec.video[0].options = {{"preset", "superfast"}};
    } else
      spec.video.clear();
    TClip clip;
    clip.Path = ADir + m.Name;
    clip.Gop = m.Gop;
    // The picture count the reference decode must reach; 0 marks the audio-only clip, which gets
    // no reference.
    clip.Frames = m.Video ? 75 : 0;
    std::string error;
    if (MakeMediaClip(clip.Path, spec, &error) < 0)
      throw std::runtime_error("storm clip: " + error);
    FClips.push_back(clip);
  }
}

void TDecoderStorm::Run(uint64_t ASeed, int ARounds, TStormCounts &ACounts) {
  std::mt19937_64 rng(ASeed);
  auto pick = [&](int AFrom, int ATo) { return AFrom + int(rng() % uint64_t(ATo - AFrom + 1)); };
  TWatchdog watchdog;
  // Every picture of each clip as a sequential decode gives it, by drawn number.
  std::vector<std::vector<TRefPicture>> refs(FClips.size());
  // Decodes each video clip from start to end; picture k must carry the number k, else the storm
  // stops, because every later check indexes the reference by that number.
  for (size_t c = 0; c < FClips.size(); c++) {
    if (!FClips[c].Frames)
      continue;
    TRIRovider dec;
    watchdog.Arm("decoder storm: reference decode of " + FClips[c].Path);
    if (!dec.LoadFile(FClips[c].Path)) {
      ACounts.Findings.push_back(FClips[c].Path + ": " + dec.LastErrMsg());
      return;
    }
    while (dec.Decode(-1)) {
      const int n = DrawnNumber(dec);
      if (n != int(refs[c].size())) {
        ACounts.Findings.push_back(FClips[c].Path + ": picture " + std::to_string(refs[c].size()) + " carries " +
                                   std::to_string(n));
        return;
      }
      refs[c].push_back({dec.FrameInfo().PTS, dec.FrameInfo().IsKeyFrame});
    }
    // A short or long reference is recorded but kept, and the rounds use what was decoded.
    if (int(refs[c].size()) != FClips[c].Frames)
      ACounts.Findings.push_back(FClips[c].Path + ": " + std::to_string(refs[c].size()) + " pictures of " +
                                 std::to_string(FClips[c].Frames));
  }
  watchdog.Disarm();

  // One decoder is kept for all rounds, so each LoadFile also replaces the previous file and its
  // state.
  TRIRovider dec;
  for (int round = 0; round < ARounds; round++) {
    const size_t c = size_t(pick(0, int(FClips.size()) - 1));
    const TClip &clip = FClips[c];
    const std::vector<TRefPicture> &ref = refs[c];
    const int n = int(ref.size());
    const std::string where = "decoder storm seed " + std::to_string(ASeed) + " round " + std::to_string(round) +
                              " (" + clip.Path + ")";
    watchdog.Arm(where + " LoadFile");
    ACounts.Controls++;
    if (!dec.LoadFile(clip.Path)) {
      ACounts.Findings.push_back(where + ": LoadFile: " + dec.LastErrMsg());
      continue;
    }
    ACounts.Rounds++;
    // The index of the current picture in ref, -1 when none or unknown; whether the last
    // operation left the input right after it (nothing but video read since).
    int current = -1;
    bool sequential = false;
    // The time stamp of the last audio block, used to check that consecutive audio reads do not go
    // back in time.
    int64_t lastAudioPTS = AV_NOPTS_VALUE;
    bool audioLast = false; // the last stream read was the audio one
    // The end time used for random requests: just past the last picture, or a fixed span for the
    // audio-only clip. Draws go 200000 past it, so some requests ask beyond the end.
    const int64_t end = clip.Frames ? ref.back().PTS + 40000 : 3000000;
    for (int s = pick(10, 40); s > 0; s--) {
      const int what = pick(0, 8);
      const int64_t t = int64_t(rng() % uint64_t(end + 200000));
      static const char *const names[] = {"DecodeAt",          "Seek(backward)+Decode", "Decode",
                                          "DecodePreviousFrame", "DecodeNextKeyFrame",  "DecodePreviousKeyFrame",
                                          "ReadAudio",         "Seek+DecodeAudio",      "Seek"};
      const std::string step = where + " step " + std::to_string(s) + " " + names[what] + " t=" + std::to_string(t) +
                               " from " + std::to_string(current);
      // Each finding names the step, the requested time and the picture the step started from,
      // enough to replay it with the same seed.
      auto finding = [&](const std::string &AText) { ACounts.Findings.push_back(step + ": " + AText); };
      watchdog.Arm(step);
      ACounts.Controls++;
      // The index of the first picture at or after AT; n when none.
      auto firstAt = [&](int64_t AT) {
        // Linear scan of the reference. Example: with PTS 0, 40000, 80000, a request at 50000
        // gives 2 and one past 80000 gives n.
        int i = 0;
        while (i < n && ref[size_t(i)].PTS < AT)
          i++;
        return i;
      };
      // An answer: the picture of ref[AExpected] (-1: any picture whose number fits its
      // time), or no picture when AExpected is n.
      auto expect = [&](bool AOk, int AExpected) {
        ACounts.Tasks++;
        // Expecting n means no picture should come: a picture then is a finding, while failing is
        // correct.
        if (AExpected >= n) {
          if (AOk)
            finding("a picture (number " + std::to_string(DrawnNumber(dec)) + ") where none is left");
          current = -1;
          return;
        }
        if (!AOk) {
          finding("failed: " + dec.LastErrMsg());
          current = -1;
          return;
        }
        const int number = DrawnNumber(dec);
        // Numbers outside the reference cannot be checked further; the position becomes unknown.
        if (number < 0 || number >= n) {
          finding("a picture without a number of the clip (" + std::to_string(number) + ")");
          current = -1;
          return;
        }
        if (AExpected >= 0 && number != AExpected)
          finding("picture " + std::to_string(number) + " instead of " + std::to_string(AExpected));
        // Whatever the request, the picture's time stamp must match the reference picture with the
        // same number.
        if (dec.FrameInfo().PTS != ref[size_t(number)].PTS)
          finding("picture " + std::to_string(number) + " at " + std::to_string(dec.FrameInfo().PTS) +
                  " instead of " + std::to_string(ref[size_t(number)].PTS));
        current = number;
      };
      // Steps go from the picture the decoder holds.
      if (what >= 3 && what <= 5)
        current = dec.FrameInfo().Ready ? DrawnNumber(dec) : -1;
      // A held picture whose number is past the reference is treated as unknown.
      if (current >= n)
        current = -1;
      // prevKey is the last key frame before current (0 if none); nextKey is the first after it (n
      // if none or current is unknown). Example: keys at 0, 6, 12 with current 8 give 6 and 12.
      int prevKey = 0, nextKey = n;
      for (int i = 0; i < current; i++)
        if (ref[size_t(i)].Key)
          prevKey = i;
      for (int i = n - 1; i > current && current >= 0; i--)
        if (ref[size_t(i)].Key)
          nextKey = i;
      // For the audio-only clip every video request must fail or is skipped.
      const bool video = clip.Frames > 0;
      // Each video request below clears audioLast once it is sure to be made.
      switch (what) {
      // DecodeAt must give the first picture at or after t, or none when t is past the last
      // picture.
      case 0:
        audioLast = false;
        if (video)
          expect(dec.DecodeAt(t), firstAt(t));
        else if (dec.DecodeAt(t))
          finding("a picture from a file without video");
        sequential = true;
        break;
      case 1: {
        if (!dec.Seek(t, sfBackward)) {
          finding("Seek failed: " + dec.LastErrMsg());
          current = -1;
          break;
        }
        if (!video)
          break;
        // Without an index (MPEG-TS) the demuxer lands near the time, and past the last
        // key frame no picture follows.
        const bool ok = dec.Decode(-1);
        // Captured before the flag is cleared, for the exception below.
        const bool afterAudio = audioLast;
        audioLast = false;
        // The last key frame of the reference; index 0 when there is none.
        int lastKey = n - 1;
        while (lastKey > 0 && !ref[size_t(lastKey)].Key)
          lastKey--;
        // After audio reads the seek follows the audio stream, which may land after the
        // last key frame too.
        if (!ok && (clip.Path.ends_with(".ts") || afterAudio) && t > ref[size_t(lastKey)].PTS - 500000) {
          // Within 500000 of the last key frame such a seek may leave nothing to decode, which is
          // accepted.
          current = -1;
          break;
        }
        // A backward seek may land on any picture, but that picture must be a key frame.
        expect(ok, -1);
        if (ok && current >= 0 && !ref[size_t(current)].Key)
          finding("picture " + std::to_string(current) + " after a backward seek is no key frame");
        sequential = true;
        break;
      }
      case 2:
        if (!video)
          break;
        audioLast = false;
        // Only straight after a known picture is the next number certain; otherwise any numbered
        // picture will do.
        if (sequential && current >= 0)
          expect(dec.Decode(-1), current + 1);
        else if (dec.Decode(-1))
          expect(true, -1);
        else
          current = -1;
        sequential = true;
        break;
      case 3:
      case 5:
        if (!video || current < 0)
          break;
        audioLast = false;
        // At the first picture, the previous frame and the previous key frame are both picture 0
        // itself.
        if (what == 3)
          expect(dec.DecodePreviousFrame(-1), std::max(current - 1, 0));
        else
          expect(dec.DecodePreviousKeyFrame(-1), current > 0 ? prevKey : 0);
        sequential = true;
        break;
      case 4:
        if (!video || current < 0)
          break;
        audioLast = false;
        // Since audio reads have gone past video packets, any later key frame is fine, or none at
        // the end.
        if (!sequential) {
          // Audio reads passed over video packets since the picture: a later key frame
          // or the end.
          const int before = current;
          if (dec.DecodeNextKeyFrame(-1)) {
            expect(true, -1);
            if (current >= 0 && (current <= before || !ref[size_t(current)].Key))
              finding("picture " + std::to_string(current) + " is no key frame after " + std::to_string(before));
          } else
            break; // the end: the input was read to it
        } else if (nextKey < n)
          expect(dec.DecodeNextKeyFrame(-1), nextKey);
        else {
          // At the last key frame the request must fail and keep the held picture, and the input
          // is then read to its end.
          const int before = current;
          if (dec.DecodeNextKeyFrame(-1))
            finding("a key frame after the last one");
          else if (DrawnNumber(dec) != before)
            finding("the picture moved to " + std::to_string(DrawnNumber(dec)) + " at the end");
          // The picture stays, the input was read to its end.
          sequential = false;
          break;
        }
        sequential = true;
        break;
      case 6:
      case 7: {
        if (what == 7 && !dec.Seek(t, sfBackward)) {
          finding("Seek failed: " + dec.LastErrMsg());
          break;
        }
        if (what == 7)
          lastAudioPTS = AV_NOPTS_VALUE;
        // A buffer of 1 to 20000 bytes and one to eight reads; a negative result ends the reads.
        std::vector<uint8_t> buffer(size_t(pick(1, 20000)));
        for (int k = pick(1, 8); k > 0; k--) {
          const int got = dec.ReadAudio(buffer.data(), int(buffer.size()));
          ACounts.Tasks++;
          if (got < 0)
            break;
          const TWaveInfo &w = dec.WaveInfo();
          // A block must fit the buffer and hold whole samples for every channel.
          if (got > int(buffer.size()) || w.Size % (w.Channels * w.BytesPerSample) != 0)
            finding("audio block of " + std::to_string(w.Size) + " bytes, read " + std::to_string(got));
          if (w.PTS != AV_NOPTS_VALUE && lastAudioPTS != AV_NOPTS_VALUE && w.PTS < lastAudioPTS)
            finding("audio went back from " + std::to_string(lastAudioPTS) + " to " + std::to_string(w.PTS));
          lastAudioPTS = w.PTS;
        }
        // Audio reads pass over video packets, so the next video picture no longer follows the
        // held one.
        sequential = false;
        break;
      }
      case 8:
        if (!dec.Seek(t, 0)) {
          finding("Seek failed: " + dec.LastErrMsg());
          break;
        }
        // A plain seek leaves the decoder's position unknown until the next picture.
        current = -1;
        sequential = false;
        break;
      }
      // Only consecutive audio steps are checked for time going back; any other step starts the
      // comparison afresh.
      if (what != 6 && what != 7)
        lastAudioPTS = AV_NOPTS_VALUE;
      if (what == 6 || what == 7)
        audioLast = true;
    }
    watchdog.Disarm();
  }
}
