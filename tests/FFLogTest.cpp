// Log worker and logger component: library lines through av_log on several threads,
// joining, folding, filtering, prefixes, the log file, OnLog delivery and its threads.
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "TestSupport.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstddef>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

struct TLine {
  TObject *Sender;
  uint32_t ThreadID;
  int32_t TaskIndex;
  TLogLevel Level;
  std::string Msg;
  uint32_t DeliveredOn; // thread that ran the handler
};

// Collects OnLog lines from whatever thread delivers them.
class TCollector {
public:
  TLogEvent Handler() {
    return [this](TObject *ASender, uint32_t AThreadID, int32_t ATaskIndex, TLogLevel ALevel, const std::string &AMsg) {
      std::lock_guard<std::mutex> g(FLock);
      FLines.push_back({ASender, AThreadID, ATaskIndex, ALevel, AMsg, uint32_t(gettid())});
    };
  }
  std::vector<TLine> Lines() {
    EXPECT_TRUE(FFLogWorker().WaitForDelivery(10000));
    std::lock_guard<std::mutex> g(FLock);
    return FLines;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const TLine &l : Lines())
      texts.push_back(l.Msg);
    return texts;
  }
  void Reset() {
    EXPECT_TRUE(FFLogWorker().WaitForDelivery(10000));
    std::lock_guard<std::mutex> g(FLock);
    FLines.clear();
  }
  size_t CountNow() {
    std::lock_guard<std::mutex> g(FLock);
    return FLines.size();
  }

private:
  std::mutex FLock;
  std::vector<TLine> FLines;
};

// A thread that runs the steps handed to it, one at a time; Run waits for the step.
class TStepThread {
public:
  TStepThread() : FThread([this] { Loop(); }) {}
  ~TStepThread() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FQuit = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  void Run(std::function<void()> AStep) {
    std::unique_lock<std::mutex> g(FLock);
    FStep = std::move(AStep);
    FChanged.notify_all();
    FChanged.wait(g, [this] { return !FStep; });
  }
  uint32_t ID() {
    uint32_t id = 0;
    Run([&] { id = uint32_t(gettid()); });
    return id;
  }

private:
  void Loop() {
    std::unique_lock<std::mutex> g(FLock);
    for (;;) {
      FChanged.wait(g, [this] { return FQuit || FStep; });
      if (FQuit)
        return;
      FStep();
      FStep = nullptr;
      FChanged.notify_all();
    }
  }
  std::mutex FLock;
  std::condition_variable FChanged;
  std::function<void()> FStep;
  bool FQuit = false;
  std::thread FThread;
};

void AVLine(void *AContext, int ALevel, const std::string &AText) {
  ff::av_log(AContext, ALevel, "%s", AText.c_str());
}

// A library-style context: its class first, then an optional parent for the prefix.
struct TTestContext {
  const AVClass *Class;
  TTestContext *Parent;
  const char *Name;
};

const char *TestItemName(void *AContext) { return static_cast<TTestContext *>(AContext)->Name; }

AVClass MakeClass(const char *AClassName) {
  AVClass c{};
  c.class_name = AClassName;
  c.item_name = TestItemName;
  c.version = LIBAVUTIL_VERSION_INT;
  c.parent_log_context_offset = offsetof(TTestContext, Parent);
  return c;
}
const AVClass GTestClass = MakeClass("TestCtx");
const AVClass GVarnelClass = MakeClass("VarnelObject");

std::string Address(const void *APtr) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%p", APtr);
  return buf;
}

class TPlainObject : public TObject {
public:
  std::string ClassName() const override { return "TPlainObject"; }
};

class FFLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    EnsureLibAV();
    TFFLogWorker &w = FFLogWorker();
    w.SetOnLog(nullptr);
    w.FlushRepeats();
    w.SetActive(true);
    w.SetLogToFile(false);
    w.SetLogFile("");
    w.SetLogFlags(AV_LOG_SKIP_REPEATED | AV_LOG_PRINT_LEVEL);
    w.SetLogLevel(llInfo);
    w.SetSynchronous(false);
    w.SetTriggerEventInMainThread(false);
    // Most tests compare whole lines; the prefix test switches these back on.
    w.SetLogWithTime(false);
    w.SetLogWithThreadID(false);
    w.SetLogWithTaskIndex(false);
    w.SetOnLog(FCollector.Handler());
  }
  void TearDown() override {
    FFLogWorker().FlushRepeats();
    EXPECT_TRUE(FFLogWorker().WaitForDelivery(10000));
    FFLogWorker().SetOnLog(nullptr);
    SetLogErrorNotice(nullptr);
  }
  TCollector FCollector;
};

using Lines = std::vector<std::string>;

TEST_F(FFLogTest, JoinsFragmentsPerThread) {
  TStepThread t1, t2;
  AVLine(nullptr, AV_LOG_INFO, "abc");
  AVLine(nullptr, AV_LOG_INFO, "def\n");
  // Two threads interleave their fragments; each thread's line stays whole.
  t1.Run([] { AVLine(nullptr, AV_LOG_INFO, "one-"); });
  t2.Run([] { AVLine(nullptr, AV_LOG_INFO, "two-"); });
  t1.Run([] { AVLine(nullptr, AV_LOG_INFO, "a\n"); });
  t2.Run([] { AVLine(nullptr, AV_LOG_INFO, "b\n"); });
  // Text after the last line feed waits for the thread's next line feed.
  AVLine(nullptr, AV_LOG_INFO, "x\ny");
  EXPECT_EQ(FCollector.Texts().size(), 4u);
  AVLine(nullptr, AV_LOG_INFO, "z\n");
  // Several line feeds in one call end one multi-line entry.
  AVLine(nullptr, AV_LOG_INFO, "m1\nm2\n");
  // An empty call starts no line: the next one keeps its own level.
  AVLine(nullptr, AV_LOG_QUIET, "");
  AVLine(nullptr, AV_LOG_ERROR, "after\n");

  auto lines = FCollector.Lines();
  ASSERT_EQ(lines.size(), 7u);
  Lines texts;
  for (auto &l : lines)
    texts.push_back(l.Msg);
  EXPECT_EQ(texts, (Lines{"[Info] abcdef", "[Info] one-a", "[Info] two-b", "[Info] x", "[Info] yz", "[Info] m1\nm2",
                          "[Error] after"}));
  EXPECT_EQ(lines[0].ThreadID, uint32_t(gettid()));
  EXPECT_EQ(lines[1].ThreadID, t1.ID());
  EXPECT_EQ(lines[2].ThreadID, t2.ID());
}

TEST_F(FFLogTest, ControlCharactersLineBreaksAndLongLines) {
  const std::string big(5000, 'b'), huge(20000, 'h'), half(3000, 'j');
  AVLine(nullptr, AV_LOG_INFO, "a\x01" "b\x1f\tc\x08\x0b\x0c" "d\x7f\n");
  AVLine(nullptr, AV_LOG_INFO, "p\r\nq\rr\n");
  AVLine(nullptr, AV_LOG_INFO, big + "\n");
  AVLine(nullptr, AV_LOG_INFO, huge + "\n");
  AVLine(nullptr, AV_LOG_INFO, half);
  AVLine(nullptr, AV_LOG_INFO, half + "\n");
  FFLogWorker().Log("direct " + huge);
  AVLine(nullptr, AV_LOG_INFO, huge); // a first fragment beyond the cap, without a line feed
  AVLine(nullptr, AV_LOG_INFO, "tail\n");
  auto texts = FCollector.Texts();
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[0], "[Info] a?b?\tc\x08\x0b\x0c" "d\x7f");
  EXPECT_EQ(texts[1], "[Info] p\nq\nr");
  EXPECT_EQ(texts[2], "[Info] " + big);
  // A library message is cut to the largest buffer, 10240 bytes with its terminator.
  EXPECT_EQ(texts[3], "[Info] " + huge.substr(0, 10239));
  EXPECT_EQ(texts[4], "[Info] " + half + half);
  // Directly logged text is never cut.
  EXPECT_EQ(texts[5], "direct " + huge);
  // Later fragments do not grow a line past the cap either.
  EXPECT_EQ(texts[6], "[Info] " + huge.substr(0, 10239));
}

TEST_F(FFLogTest, FoldsRepeatedLines) {
  struct TCase {
    const char *Name;
    int Identical;
    bool Flush;
    Lines Expected;
  };
  const TCase cases[] = {
      {"five then another", 5, false, {"[Info] L", "[Info] L (repeated 4 times)", "[Info] D"}},
      {"one repeat is delivered twice", 2, false, {"[Info] L", "[Info] L", "[Info] D"}},
      {"flushed after three repeats", 4, true, {"[Info] L", "[Info] L (repeated 2 times)"}},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    FCollector.Reset();
    for (int i = 0; i < c.Identical; i++)
      AVLine(nullptr, AV_LOG_INFO, "L\n");
    if (c.Flush)
      FFLogWorker().FlushRepeats();
    else
      AVLine(nullptr, AV_LOG_INFO, "D\n");
    EXPECT_EQ(FCollector.Texts(), c.Expected);
    FFLogWorker().FlushRepeats();
  }
}

TEST_F(FFLogTest, FoldsOnlySameThreadAndContext) {
  TTestContext ctx{&GTestClass, nullptr, "c"};
  TStepThread other;
  AVLine(nullptr, AV_LOG_INFO, "L\n");
  other.Run([] { AVLine(nullptr, AV_LOG_INFO, "L\n"); });
  AVLine(&ctx, AV_LOG_INFO, "L\n");
  EXPECT_EQ(FCollector.Texts().size(), 3u);
}

TEST_F(FFLogTest, LogFlagsZeroNeitherFoldsNorNamesLevels) {
  FFLogWorker().SetLogFlags(0);
  EXPECT_FALSE(FFLogWorker().LogWithLevel());
  for (int i = 0; i < 3; i++)
    AVLine(nullptr, AV_LOG_INFO, "same\n");
  FFLogWorker().Log(nullptr, llWarning, "direct");
  EXPECT_EQ(FCollector.Texts(), (Lines{"same", "same", "same", "direct"}));
  EXPECT_EQ(ff::av_log_get_flags(), 0);
  FFLogWorker().SetLogWithLevel(true);
  EXPECT_EQ(FFLogWorker().LogFlags(), AV_LOG_PRINT_LEVEL);
}

TEST_F(FFLogTest, LevelLimit) {
  const std::pair<TLogLevel, int> levels[] = {{llQuiet, AV_LOG_QUIET}, {llPanic, AV_LOG_PANIC}, {llError, AV_LOG_ERROR},
                                              {llVerbose, AV_LOG_VERBOSE}, {llTrace, AV_LOG_TRACE}};
  for (auto [level, avLevel] : levels) {
    FFLogWorker().SetLogLevel(level);
    EXPECT_EQ(FFLogWorker().LogLevel(), level);
    EXPECT_EQ(ff::av_log_get_level(), avLevel);
  }
  FFLogWorker().SetLogLevel(llError);
  AVLine(nullptr, AV_LOG_WARNING, "library warning\n");
  AVLine(nullptr, AV_LOG_ERROR, "library error\n");
  AVLine(nullptr, AV_LOG_WARNING | AV_LOG_C(134), "tinted warning\n");
  AVLine(nullptr, AV_LOG_ERROR | AV_LOG_C(134), "tinted error\n");
  FFLogWorker().Log(nullptr, llWarning, "direct warning");
  FFLogWorker().Log(nullptr, llFatal, "direct %s %d", "fatal", 7);
  FFLogWorker().Log("plain text passes");
  auto lines = FCollector.Lines();
  // A colour tint above the level's low byte does not change the level.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].Msg, "[Error] library error");
  EXPECT_EQ(lines[0].Level, llError);
  EXPECT_EQ(lines[1].Msg, "[Error] tinted error");
  EXPECT_EQ(lines[1].Level, llError);
  EXPECT_EQ(lines[2].Msg, "[Fatal] direct fatal 7");
  EXPECT_EQ(lines[3].Msg, "plain text passes");
  EXPECT_EQ(lines[3].Level, llQuiet);
}

TEST_F(FFLogTest, TimeAndThreadPrefix) {
  if (!IsMainThread())
    GTEST_SKIP() << "needs the process's main thread";
  FFLogWorker().SetLogWithTime(true);
  FFLogWorker().SetLogWithThreadID(true);
  TStepThread other;
  AVLine(nullptr, AV_LOG_INFO, "from main\n");
  other.Run([] { AVLine(nullptr, AV_LOG_INFO, "from other\n"); });
  FFLogWorker().Log("no prefix");
  auto lines = FCollector.Lines();
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  const std::regex prefix(R"(^\d\d:\d\d:\d\d\.\d\d\d \[([0-9A-F]{8,})\](\*?) \[Info\] (.*)$)");
  ASSERT_TRUE(std::regex_match(lines[0].Msg, m, prefix)) << lines[0].Msg;
  EXPECT_EQ(std::stoul(m[1], nullptr, 16), unsigned(getpid()));
  EXPECT_EQ(m[2], "*");
  EXPECT_EQ(m[3], "from main");
  ASSERT_TRUE(std::regex_match(lines[1].Msg, m, prefix)) << lines[1].Msg;
  EXPECT_EQ(std::stoul(m[1], nullptr, 16), other.ID());
  EXPECT_EQ(m[2], "");
  EXPECT_EQ(lines[2].Msg, "no prefix");
}

TEST_F(FFLogTest, LinesCarryTheTaskOfTheirThread) {
  const std::string path = TestTempDir() + "tasks.log";
  FFLogWorker().SetLogFile(path);
  FFLogWorker().SetLogToFile(true);
  FFLogWorker().SetLogWithTaskIndex(true);
  TStepThread task3, task7;
  task3.Run([] { SetThreadLogTask(3); });
  task7.Run([] { SetThreadLogTask(7); });
  // Fragments of two tasks interleave; each line keeps the task it was started in.
  task3.Run([] { AVLine(nullptr, AV_LOG_INFO, "three "); });
  task7.Run([] { AVLine(nullptr, AV_LOG_INFO, "seven\n"); });
  task3.Run([] { AVLine(nullptr, AV_LOG_INFO, "library\n"); });
  task3.Run([] { FFLogWorker().Log(nullptr, llWarning, "direct"); });
  AVLine(nullptr, AV_LOG_INFO, "outside\n");
  // The same text from one thread for two tasks is not folded into one task's line.
  task7.Run([] {
    AVLine(nullptr, AV_LOG_INFO, "same\n");
    SetThreadLogTask(-1);
    AVLine(nullptr, AV_LOG_INFO, "same\n");
    SetThreadLogTask(7);
  });
  // Delivered lines first: a synchronous line and the switch below take effect at once.
  ASSERT_TRUE(FFLogWorker().WaitForDelivery(10000));
  task7.Run([] {
    TLogSyncOverride sync(true);
    FFLogWorker().Log(nullptr, llInfo, "synchronous");
  });
  FFLogWorker().SetLogWithTaskIndex(false);
  task3.Run([] { AVLine(nullptr, AV_LOG_INFO, "index off\n"); });

  struct TExpect {
    int32_t Task;
    const char *Msg;
  };
  const TExpect expected[] = {
      {7, "[#7] [Info] seven"}, {3, "[#3] [Info] three library"}, {3, "[#3] [Warning] direct"},
      {-1, "[Info] outside"},   {7, "[#7] [Info] same"},          {-1, "[Info] same"},
      {7, "[#7] [Info] synchronous"}, {3, "[Info] index off"},
  };
  auto lines = FCollector.Lines();
  ASSERT_EQ(lines.size(), std::size(expected));
  std::string file;
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].TaskIndex, expected[i].Task) << lines[i].Msg;
    EXPECT_EQ(lines[i].Msg, expected[i].Msg);
    file += std::string(expected[i].Msg) + "\n";
  }
  // The file receives the same lines, in the order they were made.
  EXPECT_EQ(ReadFileBytes(path), file);
}

TEST_F(FFLogTest, ReporterPrefixesAndSenders) {
  TTestContext parent{&GTestClass, nullptr, "parent"};
  TTestContext child{&GTestClass, &parent, "child"};
  TTestContext varnel{&GVarnelClass, nullptr, "pack"};
  TTestContext orphan{&GTestClass, nullptr, "orphan"};
  TPlainObject plain;
  TROVuvevu logger;
  logger.SetName("Logger1");

  AVLine(&orphan, AV_LOG_INFO, "o\n");
  AVLine(&child, AV_LOG_INFO, "c\n");
  AVLine(&varnel, AV_LOG_INFO, "v\n");
  FFLogWorker().Log(&logger, llWarning, "component");
  logger.Log(&plain, llInfo, "plain %d", 1);
  FFLogWorker().Log(nullptr, llInfo, "none");
  FFLogWorker().Log("bare");

  struct TExpect {
    std::string Msg;
    TObject *Sender;
  };
  const TExpect expected[] = {
      {"[orphan @ " + Address(&orphan) + "] [Info] o", &FFLogWorker()},
      {"[parent @ " + Address(&parent) + "] [child @ " + Address(&child) + "] [Info] c", &FFLogWorker()},
      {"[pack] [Info] v", &FFLogWorker()},
      {"[TROVuvevu.Logger1] [Warning] component", &logger},
      {"[TPlainObject] [Info] plain 1", &plain},
      {"[Info] none", nullptr},
      {"bare", nullptr},
  };
  auto lines = FCollector.Lines();
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].Msg, expected[i].Msg);
    EXPECT_EQ(lines[i].Sender, expected[i].Sender) << expected[i].Msg;
  }
}

TEST_F(FFLogTest, SkipsEverythingWhileInactiveOrWithoutTarget) {
  const std::pair<const char *, std::function<void(bool)>> setups[] = {
      {"inactive", [](bool AOn) { FFLogWorker().SetActive(AOn); }},
      {"no OnLog and no file", [this](bool AOn) { FFLogWorker().SetOnLog(AOn ? FCollector.Handler() : nullptr); }},
      {"log file name without LogToFile", [this](bool AOn) {
         FFLogWorker().SetOnLog(AOn ? FCollector.Handler() : nullptr);
         FFLogWorker().SetLogFile(AOn ? "" : TestTempDir() + "unused.log");
       }},
  };
  for (const auto &[name, turn] : setups) {
    SCOPED_TRACE(name);
    turn(false);
    AVLine(nullptr, AV_LOG_INFO, "partial ");
    AVLine(nullptr, AV_LOG_INFO, "dropped\n");
    FFLogWorker().Log(nullptr, llInfo, "dropped too");
    FFLogWorker().Log("dropped as well");
    FFLogWorker().FlushRepeats();
    turn(true);
  }
  // Had anything been queued or left pending, it would show up now.
  AVLine(nullptr, AV_LOG_INFO, "fresh\n");
  EXPECT_EQ(FCollector.Texts(), (Lines{"[Info] fresh"}));
}

TEST_F(FFLogTest, LogFileAppendsInOrder) {
  const std::string dir = TestTempDir(), path = dir + "a.log", other = dir + "b.log";
  std::ofstream(path) << "old\n";
  TFFLogWorker &w = FFLogWorker();
  w.SetOnLog(nullptr);
  w.SetLogFile(path);
  w.SetLogToFile(true);
  AVLine(nullptr, AV_LOG_INFO, "first\n");
  w.Log(nullptr, llError, "second");
  AVLine(nullptr, AV_LOG_WARNING, "third\nfourth\n");
  w.Log("fifth");
  ASSERT_TRUE(w.WaitForDelivery(10000));
  EXPECT_EQ(ReadFileBytes(path), "old\n[Info] first\n[Error] second\n[Warning] third\nfourth\nfifth\n");

  w.ClearLogFile(); // open: truncated, and later lines still land in it
  EXPECT_EQ(ReadFileBytes(path), "");
  w.Log("after clear");
  ASSERT_TRUE(w.WaitForDelivery(10000));
  EXPECT_EQ(ReadFileBytes(path), "after clear\n");

  w.SetLogFile(other); // the next line opens the new file
  w.Log("to other");
  ASSERT_TRUE(w.WaitForDelivery(10000));
  EXPECT_EQ(ReadFileBytes(path), "after clear\n");
  EXPECT_EQ(ReadFileBytes(other), "to other\n");

  w.SetLogToFile(false);
  w.SetLogFile(path);
  w.ClearLogFile(); // not open: deleted
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FFLogTest, SlowLogFileStallsNeitherSettersNorOtherProducers) {
  // The log file is a pipe that nobody reads: the log thread's write blocks as a write to
  // a stalled disk would, until the test drains the pipe.
  const std::string dir = TestTempDir(), path = dir + "stalled.log", other = dir + "other.log";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::future<void> others;
  // However the test ends, the pipe is drained until the log thread lets go of it.
  struct TDrain {
    int Fd;
    ~TDrain() {
      std::thread drain([this] {
        fcntl(Fd, F_SETFL, 0);
        char buf[4096];
        while (read(Fd, buf, sizeof(buf)) > 0) {
        }
      });
      FFLogWorker().SetLogToFile(false);
      drain.join();
      close(Fd);
    }
  } drain{reader};
  const int capacity = fcntl(reader, F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  TFFLogWorker &w = FFLogWorker();
  w.SetLogFile(path);
  w.SetLogToFile(true);
  const std::string big(1000, 'x'); // written whole or not at all, with its line feed
  for (int i = 0; i * 1001 < 3 * capacity; i++)
    w.Log(big);
  auto full = [&] {
    int n = 0;
    ioctl(reader, FIONREAD, &n);
    return n + 1001 > capacity;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!full() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(full()) << "the log thread never filled the pipe";

  // The log thread is stuck in its write now. Setters, and a producer that writes its
  // own lines, go on.
  others = std::async(std::launch::async, [&] {
    w.SetLogLevel(llDebug);
    w.SetLogFile(other);
    TLogSyncOverride sync(true);
    w.Log(nullptr, llInfo, "written at once");
    w.ClearLogFile();
    w.Log(nullptr, llInfo, "after clearing");
  });
  const bool finished = others.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "a setter or a producer waited for the stalled write";
  if (finished) {
    EXPECT_EQ(ReadFileBytes(other), "[Info] after clearing\n");
  }
}

TEST_F(FFLogTest, LogFileErrorSwitchesFileOffAndNotifiesOnce) {
  std::vector<std::pair<std::string, std::string>> notices;
  SetLogErrorNotice([&](const std::string &ATitle, const std::string &AText) { notices.push_back({ATitle, AText}); });
  const std::string path = TestTempDir() + "missing/dir/x.log";
  FFLogWorker().SetLogFile(path);
  FFLogWorker().SetLogToFile(true);
  FFLogWorker().Log("one");
  FFLogWorker().Log("two");
  EXPECT_EQ(FCollector.Texts(), (Lines{"one", "two"}));
  EXPECT_FALSE(FFLogWorker().LogToFile());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, "Information");
  EXPECT_EQ(notices[0].second, "Cannot open file \"" + path + "\". No such file or directory");
}

TEST_F(FFLogTest, HandlerErrorIsShownAndDeliveryGoesOn) {
  std::atomic<int> notices{0};
  std::string text;
  SetLogErrorNotice([&](const std::string &, const std::string &AText) {
    text = AText;
    notices++;
  });
  FFLogWorker().SetOnLog([this](TObject *ASender, uint32_t AThreadID, int32_t ATaskIndex, TLogLevel ALevel,
                                const std::string &AMsg) {
    if (AMsg == "bad")
      throw std::runtime_error("handler failed");
    FCollector.Handler()(ASender, AThreadID, ATaskIndex, ALevel, AMsg);
  });
  FFLogWorker().Log("bad");
  FFLogWorker().Log("good");
  EXPECT_EQ(FCollector.Texts(), (Lines{"good"}));
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(text, "handler failed");
}

TEST_F(FFLogTest, OnLogRunsOnTheMainThreadWhenAsked) {
  if (!IsMainThread())
    GTEST_SKIP() << "needs the process's main thread";
  std::vector<bool> onMain;
  std::string threadName;
  FFLogWorker().SetOnLog([&](TObject *, uint32_t, int32_t, TLogLevel, const std::string &) {
    onMain.push_back(IsMainThread());
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    threadName = name;
  });
  FFLogWorker().SetTriggerEventInMainThread(true);
  {
    TStepThread worker;
    worker.Run([] {
      for (int i = 0; i < 3; i++)
        AVLine(nullptr, AV_LOG_INFO, "line " + std::to_string(i) + "\n");
    });
  }
  ASSERT_TRUE(FFLogWorker().WaitForDelivery(10000));
  EXPECT_EQ(onMain, (std::vector<bool>{true, true, true}));

  // Without the switch the log thread, named after its role, runs the handler.
  FFLogWorker().SetTriggerEventInMainThread(false);
  FFLogWorker().Log("off main");
  ASSERT_TRUE(FFLogWorker().WaitForDelivery(10000));
  EXPECT_EQ(onMain.size(), 4u);
  EXPECT_FALSE(onMain.back());
  EXPECT_EQ(threadName, "log");
}

TEST_F(FFLogTest, SynchronousOverrideIsPerThread) {
  // Producers switch delivery for themselves only while others log concurrently; each
  // line must be delivered by the producer itself exactly when that producer asked for it.
  FFLogWorker().SetLogFlags(AV_LOG_PRINT_LEVEL);
  const bool producers[] = {true, false, true, false}; // synchronous or not
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "Synchronous on" : "Synchronous off");
    FFLogWorker().SetSynchronous(global);
    FCollector.Reset();
    std::vector<uint32_t> ids(std::size(producers));
    std::atomic<int> notDeliveredAtOnce{0};
    std::vector<std::thread> threads;
    for (size_t p = 0; p < std::size(producers); p++)
      threads.emplace_back([&, p] {
        ids[p] = uint32_t(gettid());
        TLogSyncOverride outer(!producers[p]);
        TLogSyncOverride sync(producers[p]);
        for (int i = 0; i < 200; i++) {
          size_t before = FCollector.CountNow();
          AVLine(nullptr, AV_LOG_INFO, "p" + std::to_string(p) + " " + std::to_string(i) + "\n");
          if (producers[p] && FCollector.CountNow() == before)
            notDeliveredAtOnce++;
        }
      });
    for (auto &t : threads)
      t.join();
    EXPECT_EQ(FFLogWorker().Synchronous(), global);
    EXPECT_EQ(notDeliveredAtOnce, 0);
    auto lines = FCollector.Lines();
    ASSERT_EQ(lines.size(), 800u);
    for (const TLine &l : lines) {
      size_t p = size_t(l.Msg[8] - '0');
      ASSERT_EQ(l.ThreadID, ids[p]) << l.Msg;
      if (producers[p])
        ASSERT_EQ(l.DeliveredOn, ids[p]) << l.Msg;
      else
        ASSERT_NE(l.DeliveredOn, ids[p]) << l.Msg;
    }
  }
  // Once its guard ends, a thread follows the worker's setting again.
  FFLogWorker().SetSynchronous(false);
  FCollector.Reset();
  {
    TLogSyncOverride sync(true);
    FFLogWorker().Log("now");
    EXPECT_EQ(FCollector.CountNow(), 1u);
  }
  FFLogWorker().Log("later");
  auto lines = FCollector.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].DeliveredOn, uint32_t(gettid()));
  EXPECT_NE(lines[1].DeliveredOn, uint32_t(gettid()));
}

// A gate that a test opens once; waits end on their deadline instead of hanging.
class TGate {
public:
  void Open() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FOpen = true;
    }
    FChanged.notify_all();
  }
  bool Wait(std::chrono::milliseconds ATimeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(FLock);
    return FChanged.wait_for(g, ATimeout, [this] { return FOpen; });
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = false;
};

TEST_F(FFLogTest, DroppedLinesAreReported) {
  // The log thread is held inside OnLog while the producers overflow the ring.
  TGate entered, release;
  FFLogWorker().SetOnLog([&](TObject *ASender, uint32_t AThreadID, int32_t ATaskIndex, TLogLevel ALevel,
                             const std::string &AMsg) {
    if (AMsg == "hold") {
      entered.Open();
      release.Wait();
    }
    FCollector.Handler()(ASender, AThreadID, ATaskIndex, ALevel, AMsg);
  });
  FFLogWorker().Log("hold");
  ASSERT_TRUE(entered.Wait());
  const int ring = 1023, dropped = 10;
  for (int i = 0; i < ring + dropped; i++)
    AVLine(nullptr, AV_LOG_INFO, "line " + std::to_string(i) + "\n");
  release.Open();

  auto lines = FCollector.Lines();
  ASSERT_EQ(lines.size(), size_t(1 + 1 + ring));
  EXPECT_EQ(lines[0].Msg, "hold");
  // The notice comes where the dropped lines would have been, as a warning of the worker.
  const std::regex notice(R"(\[TFFLogWorker\] \[Warning\] 10 log lines dropped between )"
                          R"((\d\d:\d\d:\d\d\.\d\d\d) and (\d\d:\d\d:\d\d\.\d\d\d): the log thread fell behind)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1].Msg, m, notice)) << lines[1].Msg;
  EXPECT_LE(m[1].str(), m[2].str());
  EXPECT_EQ(lines[1].Sender, &FFLogWorker());
  EXPECT_EQ(lines[1].Level, llWarning);
  EXPECT_EQ(lines[1].TaskIndex, -1);
  // The oldest lines went; every later one arrives, in order.
  for (int i = 0; i < ring; i++)
    ASSERT_EQ(lines[2 + size_t(i)].Msg, "[Info] line " + std::to_string(dropped + i));
}

TEST_F(FFLogTest, ReplacedHandlerIsNeverCalledAfterwards) {
  // A delivery waiting for the main thread when its handler is released skips it.
  if (!IsMainThread())
    GTEST_SKIP() << "needs the process's main thread";
  std::atomic<int> calls{0};
  FFLogWorker().SetOnLog(nullptr);
  FFLogWorker().SetTriggerEventInMainThread(true);
  auto handler = std::make_shared<TFFLogWorker::TLogHandler>(
      [&](TObject *, uint32_t, int32_t, TLogLevel, const std::string &) { calls++; });
  FFLogWorker().SetOnLogHandler(handler);
  FFLogWorker().Log("queued for the main thread");
  // The log thread has taken the handler for its delivery; the main thread, which alone
  // could run the call, has not served it yet.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (handler->Calls == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(handler->Calls, 1);
  FFLogWorker().ReleaseOnLogHandler(handler);
  EXPECT_EQ(handler->Calls, 0);
  EXPECT_TRUE(FFLogWorker().WaitForDelivery(10000));
  EXPECT_EQ(calls, 0);

  // A handler running on the log thread finishes before its component is gone.
  FFLogWorker().SetTriggerEventInMainThread(false);
  TGate started, release, destroyed;
  std::atomic<bool> finished{false}, finishedFirst{false};
  auto logger = std::make_unique<TROVuvevu>();
  logger->SetOnLog([&](TObject *, uint32_t, int32_t, TLogLevel, const std::string &) {
    started.Open();
    release.Wait();
    finished = true;
  });
  FFLogWorker().Log("slow");
  ASSERT_TRUE(started.Wait());
  std::thread destroy([&] {
    logger.reset();
    finishedFirst = finished.load();
    destroyed.Open();
  });
  // While the handler runs, the component cannot be gone.
  EXPECT_FALSE(destroyed.Wait(std::chrono::milliseconds(100)));
  release.Open();
  destroy.join();
  EXPECT_TRUE(finishedFirst);
  EXPECT_FALSE(FFLogWorker().OnLog());
}

TEST_F(FFLogTest, LoggerComponent) {
  EXPECT_THROW(
      {
        try {
          TFFLogWorker second;
        } catch (const std::runtime_error &e) {
          EXPECT_STREQ(e.what(), "Allow creating only one instance of TFFLogWorker.");
          throw;
        }
      },
      std::runtime_error);
  TROVuvevu logger;
  try {
    TROVuvevu second;
    ADD_FAILURE() << "a second logger was created";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Allow creating only one instance of TROVuvevu.");
  }
  logger.SetLogLevel(llDebug);
  EXPECT_EQ(FFLogWorker().LogLevel(), llDebug);
  logger.SetLogWithLevel(false);
  EXPECT_EQ(FFLogWorker().LogFlags(), AV_LOG_SKIP_REPEATED);
  logger.SetTriggerEventInMainThread(true);
  EXPECT_TRUE(FFLogWorker().TriggerEventInMainThread());
}

TEST_F(FFLogTest, LoggerReleasesOnlyItsOwnHandler) {
  {
    TROVuvevu logger;
    logger.SetOnLog([](TObject *, uint32_t, int32_t, TLogLevel, const std::string &) {});
    FFLogWorker().SetOnLog(FCollector.Handler()); // someone else took over
  }
  EXPECT_TRUE(FFLogWorker().OnLog());
  {
    TROVuvevu logger;
    logger.SetOnLog([](TObject *, uint32_t, int32_t, TLogLevel, const std::string &) {});
    EXPECT_TRUE(logger.OnLog());
  }
  EXPECT_FALSE(FFLogWorker().OnLog());
}

// A context whose item name is asked for only after the library callback has found its
// worker: the first time, it holds that callback until the test releases it.
TGate GCallbackEntered, GCallbackRelease;
const char *HoldingItemName(void *) {
  static std::atomic<bool> held{false};
  if (!held.exchange(true)) {
    GCallbackEntered.Open();
    GCallbackRelease.Wait();
  }
  return "holding";
}
const AVClass GHoldingClass = [] {
  AVClass c = MakeClass("TestCtx");
  c.item_name = HoldingItemName;
  return c;
}();

// Destroys a worker of its own while a library callback is using it; exits with 0 when
// the destruction waited for the callback.
[[noreturn]] void DestroyWhileACallbackRuns() {
  FFLoader().SetInstallLogger(false);
  FFLoader().SetLibraryPath(TELVANE_LIBAV_DIR);
  if (!FFLoader().Load(avUtil))
    _exit(2);
  auto worker = std::make_unique<TFFLogWorker>();
  worker->SetTriggerEventInMainThread(false);
  worker->SetOnLog([](TObject *, uint32_t, int32_t, TLogLevel, const std::string &) {});
  worker->InstallAVLogCallback();
  TTestContext ctx{&GHoldingClass, nullptr, "holding"};
  std::thread producer([&] { AVLine(&ctx, AV_LOG_INFO, "late\n"); });
  if (!GCallbackEntered.Wait())
    _exit(3);
  TGate destroyed;
  std::thread destroy([&] {
    worker.reset();
    destroyed.Open();
  });
  const bool early = destroyed.Wait(std::chrono::milliseconds(100));
  GCallbackRelease.Open();
  producer.join();
  destroy.join();
  _exit(early ? 1 : 0);
}

// The process's worker cannot be destroyed, so this runs in a process of its own.
TEST(FFLogWorkerLifetimeTest, DestructionWaitsForRunningLibraryCallbacks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DestroyWhileACallbackRuns(), ::testing::ExitedWithCode(0), "");
}

// Loads the libraries for the first time in this process (a death test's own) and checks
// their banner: delivered before Load returns on the main thread, once in the process
// (loading again after an unload adds none), at Info level with a library's line. Exits
// with 0, or 1 with what was wrong on stderr.
[[noreturn]] void BannerOfAFirstLoad() {
  std::string wrong;
  if (FFLoader().Loaded(avUtil) || !IsMainThread())
    wrong += "not a fresh process's main thread; ";
  TCollector collector;
  FFLogWorker().SetTriggerEventInMainThread(true);
  FFLogWorker().SetOnLog(collector.Handler());
  FFLoader().SetLibraryPath(TELVANE_LIBAV_DIR);
  if (!FFLoader().Load(EngineLibraries)) {
    fprintf(stderr, "%s\n", FFLoader().LastErrMsg().c_str());
    _exit(2);
  }
  if (collector.CountNow() != 1)
    wrong += std::to_string(collector.CountNow()) + " lines delivered before Load returned; ";
  FFLoader().Unload(EngineLibraries);
  if (!FFLoader().Load(EngineLibraries))
    _exit(2);
  size_t banners = 0;
  for (const TLine &l : collector.Lines()) {
    if (l.Msg.find("FFmpeg library version ") == std::string::npos)
      continue;
    banners++;
    if (l.Msg.find("]* [Info] ") == std::string::npos || l.Msg.find("\nlibavcodec ") == std::string::npos)
      wrong += "banner without its level or libraries: " + l.Msg + "; ";
    if (l.DeliveredOn != uint32_t(getpid()))
      wrong += "banner delivered off the main thread; ";
  }
  if (banners != 1)
    wrong += std::to_string(banners) + " banners; ";
  FFLogWorker().SetOnLog(nullptr);
  fprintf(stderr, "%s", wrong.c_str());
  _exit(wrong.empty() ? 0 : 1);
}

// The banner belongs to a process's first load, so this runs in a process of its own.
TEST(FFLogBannerTest, LoggedOnceAndAtOnceWhenTheLibrariesLoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(BannerOfAFirstLoad(), ::testing::ExitedWithCode(0), "");
}

} // namespace
