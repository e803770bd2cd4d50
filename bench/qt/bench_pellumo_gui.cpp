// How quickly Pellumo's GUI thread answers while a task runs at full speed: every 5 ms a
// call is posted to the event loop and the time until it runs is recorded, over whole RGB
// runs (preview on) of a 640x480 source, once at log level Info and once at Debug (a
// chatty log). Prints the 50th, 99th percentile and the largest wait (aim: 99th < 50 ms).
// Runs under Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
// Usage: bench_pellumo_gui [--seconds S] (length of the source, default 30).
#include "BenchSupport.h"
#include "FrameOutputFrm.h"
#include "MediaFixtures.h"
#include "ProgramSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <filesystem>

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

namespace {

double Percentile(std::vector<double> AValues, double AP) {
  std::sort(AValues.begin(), AValues.end());
  return AValues[std::min(AValues.size() - 1, size_t(AP * AValues.size()))];
}

// One run at ALevel; the event loop's answer times in ms, empty when the run failed.
std::vector<double> MeasureRun(const std::string &AClip, TLogLevel ALevel) {
  TfrmFrameOutput form;
  form.ChooseFile = [&] { return QString::fromStdString(AClip); };
  form.show();
  form.btnOpen->click();
  form.cboLogLevel->setCurrentIndex(ALevel);
  form.cboLogLevelChange();
  form.rdoRGB->setChecked(true);
  std::vector<double> waits;
  bool running = true;
  QTimer probe;
  probe.setInterval(5);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const auto posted = TClock::now();
    QMetaObject::invokeMethod(
        &form, [&waits, posted] { waits.push_back(std::chrono::duration<double, std::milli>(TClock::now() - posted).count()); },
        Qt::QueuedConnection);
  });
  form.btnStart->click();
  if (!form.btnStop->isEnabled())
    return {};
  probe.start();
  while (running) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    running = !form.btnStart->isEnabled();
  }
  probe.stop();
  QCoreApplication::processEvents();
  return waits;
}

} // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  double seconds = 30;
  for (int i = 1; i + 1 < argc; i++)
    if (!strcmp(argv[i], "--seconds"))
      seconds = atof(argv[++i]);
  QApplication app(argc, argv);
  PrepareProcess();
  if (!LoadBenchLibraries())
    return 1;
  const fs::path dir = BenchScratchDir("bench_pellumo_gui");
  const std::string clip = (dir / "src.mkv").string();
  TClipSpec spec;
  spec.duration = seconds;
  spec.video.emplace_back();
  spec.video[0].codec = "mpeg4";
  spec.video[0].width = 640;
  spec.video[0].height = 480;
  std::string err;
  if (MakeMediaClip(clip, spec, &err) < 0) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  int status = 0;
  for (TLogLevel level : {llInfo, llDebug}) {
    const auto start = TClock::now();
    const std::vector<double> waits = MeasureRun(clip, level);
    if (waits.empty()) {
      fprintf(stderr, "the task did not run\n");
      status = 1;
      continue;
    }
    printf("log level %-5s: run %.2f s, %zu probes, event loop answer p50 %.2f ms, p99 %.2f ms, max %.2f ms "
           "(aim: p99 < 50 ms)\n",
           level == llInfo ? "Info" : "Debug", Seconds(start), waits.size(), Percentile(waits, 0.5),
           Percentile(waits, 0.99), Percentile(waits, 1.0));
  }
  fs::remove_all(dir);
  return status;
}
