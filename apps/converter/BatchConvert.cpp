/*
 * Turns the batch command line into a TBatchArgs, then builds one TOutputChoices per input from
 * the chosen preset and the --option values, turns it into a command line with BuildCommandLine
 * and queues it on the encoder. A Qt event loop runs until the encoder's terminate event with a
 * negative task index quits it; its progress and terminate events update each input's TBatchFile,
 * which TBatchDisplay prints. The log callback runs off the main thread and records the first
 * error line of each task index under a mutex, and firstError waits for the log worker before
 * reading it. Signal handlers only count into an atomic that a 100 ms timer polls; --list-presets
 * instead derives container and codecs from a command line built for a sample input.
 */
#include "BatchConvert.h"

#include "CmdUtils.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFLog.h"
#include "FFUtils.h"
#include "OutputCommand.h"
#include "ProgramSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// ---- Signals (async-signal-safe: an atomic and _exit only) ----

std::atomic<int> GSignals{0};

// The first signal only counts (fetch_add returns 0) and leaves the graceful stop to the timer in
// Convert; from the second on, fetch_add returns at least 1 and the process ends at once with
// status 130, the same status Convert returns after an interrupted run.
void OnStopSignal(int) {
  if (GSignals.fetch_add(1) >= 1)
    _exit(130);
}

// Prints the error line when there is one, then the usage text with the --option table from
// BatchOptionHelp. It always returns 2, so a caller can write return Usage(...); --help calls it
// with an empty text and returns 0 instead.
int Usage(const QString &AError) {
  if (!AError.isEmpty())
    fprintf(stderr, "Jorrin: %s\n", qPrintable(AError));
  fprintf(stderr,
          "usage: Jorrin [FILE...]\n"
          "       Jorrin --batch --preset NAME [--tasks N] [--out DIR] [--overwrite] [--option KEY=VALUE]... FILE...\n"
          "       Jorrin --list-presets\n"
          "\n"
          "  --preset NAME     one of the presets of --list-presets (any case)\n"
          "  --tasks N         convert N files at once (default 1)\n"
          "  --out DIR         write the outputs into DIR (created when missing; default: beside each input)\n"
          "  --overwrite       replace an existing output (default: the file is skipped)\n"
          "  --option KEY=VALUE\n"
          "                    an output option as the options dialog has it:\n%s",
          qPrintable(BatchOptionHelp()));
  return 2;
}

// "1", "true", "yes", "on" (any case) are true.
bool IsTrue(const QString &AValue) {
  // The value is trimmed and lower-cased first, so " YES " is true; every other text, "0", "off"
  // or a typo alike, is false without an error.
  return QStringList{"1", "true", "yes", "on"}.contains(AValue.trimmed().toLower());
}

// A choice of a radio group given by its text (any case) among AItems.
bool ChooseItem(TItemChoice &AChoice, const QStringList &AItems, const QString &AValue) {
  // Compares the trimmed value case-insensitively with each item and stores the match's index with
  // the list's own spelling, so "pal" against {"Auto","PAL","NTSC"} gives {1, "PAL"}. No match
  // returns false and leaves AChoice as it was.
  for (int i = 0; i < AItems.size(); i++)
    if (AItems[i].compare(AValue.trimmed(), Qt::CaseInsensitive) == 0) {
      AChoice = {i, AItems[i].toStdString()};
      return true;
    }
  return false;
}

// A free value of a radio group or list (index 1: not "Auto").
void FreeItem(TItemChoice &AChoice, const QString &AValue) {
  // Never fails: "auto" in any case gives {0, "Auto"}, and any other text, an empty one too, gives
  // index 1 with the trimmed text, so " 720x576 " gives {1, "720x576"}; the value is not checked
  // here.
  const QString v = AValue.trimmed();
  if (v.compare("Auto", Qt::CaseInsensitive) == 0)
    AChoice = {0, "Auto"};
  else
    AChoice = {1, v.toStdString()};
}

// Four edits from "T,B,L,R".
bool FourValues(const QString &AValue, std::string &ATop, std::string &ABottom, std::string &ALeft,
                std::string &ARight) {
  // Exactly four comma-separated parts are needed: "10,10,0" returns false with the outputs
  // untouched. The parts are only trimmed, not checked as numbers, and an empty part, as in
  // "1,,2,3", is accepted.
  const QStringList parts = AValue.split(',');
  if (parts.size() != 4)
    return false;
  ATop = parts[0].trimmed().toStdString();
  ABottom = parts[1].trimmed().toStdString();
  ALeft = parts[2].trimmed().toStdString();
  ARight = parts[3].trimmed().toStdString();
  return true;
}

// One --option key: the name compared with the argument's lower-cased key, the help text
// BatchOptionHelp prints, and Apply, which writes the value into the choices and returns false for
// a value it rejects.
struct TOptionKey {
  const char *Key, *Help;
  std::function<bool(TOutputChoices &, const QString &)> Apply;
};

const std::vector<TOptionKey> &OptionKeys() {
  // Built once on the first call and kept for the process; the order here is the order of the help
  // text. Some Apply functions set a field before they fail, but Convert ends the run at the first
  // false, so partly set choices are never used.
  static const std::vector<TOptionKey> keys{
      {"norm", "Auto, PAL or NTSC (VCD and DVD)",
       [](TOutputChoices &C, const QString &V) { return ChooseItem(C.grpNorm, {"Auto", "PAL", "NTSC"}, V); }},
      {"channels", "Auto, Mono or Stereo",
       [](TOutputChoices &C, const QString &V) {
         // grpAudioChannels holds only an index, so the choice goes into a temporary and just its
         // Index is kept.
         TItemChoice c;
         if (!ChooseItem(c, {"Auto", "Mono", "Stereo"}, V))
           return false;
         C.grpAudioChannels = c.Index;
         return true;
       }},
      {"samplerate", "Auto, 8000, 11025, 22050 or 44100",
       [](TOutputChoices &C, const QString &V) {
         return ChooseItem(C.grpAudioSampleRate, {"Auto", "8000", "11025", "22050", "44100"}, V);
       }},
      {"size", "Auto or WIDTHxHEIGHT",
       [](TOutputChoices &C, const QString &V) {
         // size, framerate and aspect take any text: FreeItem cannot fail, and the builder gets
         // the value unchecked.
         FreeItem(C.cboFrameSize, V);
         return true;
       }},
      {"framerate", "Auto or frames a second",
       [](TOutputChoices &C, const QString &V) {
         FreeItem(C.grpFrameRate, V);
         return true;
       }},
      {"aspect", "Auto or W:H",
       [](TOutputChoices &C, const QString &V) {
         FreeItem(C.grpAspectRatio, V);
         return true;
       }},
      {"abitrate", "audio kilobits a second (64)",
       [](TOutputChoices &C, const QString &V) {
         // Bitrates are copied as text, with no check that they are numbers.
         C.edtAudioBitRate = V.trimmed().toStdString();
         return true;
       }},
      {"vbitrate", "video kilobits a second (200)",
       [](TOutputChoices &C, const QString &V) {
         C.edtVideoBitRate = V.trimmed().toStdString();
         return true;
       }},
      {"volume", "volume factor",
       [](TOutputChoices &C, const QString &V) {
         // Any value, "0" as well, switches the volume option on.
         C.chkAudioVolume = true;
         C.edtAudioVolume = V.trimmed().toStdString();
         return true;
       }},
      {"acodec", "Auto, AAC, AC3, FLAC or MP3",
       [](TOutputChoices &C, const QString &V) {
         return ChooseItem(C.grpAudioCodec, {"Auto", "AAC", "AC3", "FLAC", "MP3"}, V);
       }},
      {"vcodec", "Auto, DivX, XviD, X264 or QSV",
       [](TOutputChoices &C, const QString &V) {
         return ChooseItem(C.grpVideoCodec, {"Auto", "DivX", "XviD", "X264", "QSV"}, V);
       }},
      {"crop", "TOP,BOTTOM,LEFT,RIGHT pixels",
       [](TOutputChoices &C, const QString &V) {
         // The check box is set before the values are parsed; when FourValues fails, the false
         // return ends the run anyway.
         C.chkCrop = true;
         return FourValues(V, C.edtCropTop, C.edtCropBottom, C.edtCropLeft, C.edtCropRight);
       }},
      {"pad", "TOP,BOTTOM,LEFT,RIGHT pixels",
       [](TOutputChoices &C, const QString &V) {
         C.chkPad = true;
         return FourValues(V, C.edtPadTop, C.edtPadBottom, C.edtPadLeft, C.edtPadRight);
       }},
      {"vflip", "1: flip vertically", [](TOutputChoices &C, const QString &V) { return (C.chkVertFlip = IsTrue(V)), true; }},
      {"hflip", "1: flip horizontally", [](TOutputChoices &C, const QString &V) { return (C.chkHoriFlip = IsTrue(V)), true; }},
      {"negate", "1: negate", [](TOutputChoices &C, const QString &V) { return (C.chkNegate = IsTrue(V)), true; }},
      {"deinterlace", "1: deinterlace",
       [](TOutputChoices &C, const QString &V) { return (C.chkDeinterlace = IsTrue(V)), true; }},
      {"watermark", "1: overlay watermark.png from the program's folder",
       [](TOutputChoices &C, const QString &V) { return (C.chkWaterMark = IsTrue(V)), true; }},
      {"rotate", "degrees",
       [](TOutputChoices &C, const QString &V) {
         C.chkRotate = true;
         C.edtRotate = V.trimmed().toStdString();
         return true;
       }},
      {"brightness", "-100..100",
       [](TOutputChoices &C, const QString &V) {
         // A text that is not a number turns the check box off and fails; a number outside
         // -100..100, such as 150, is stored with the check box on but still fails, which ends the
         // run.
         bool ok = false;
         C.trbBrightness = V.toInt(&ok);
         C.chkBrightness = ok;
         return ok && C.trbBrightness >= -100 && C.trbBrightness <= 100;
       }},
      {"saturation", "-100..100",
       [](TOutputChoices &C, const QString &V) {
         bool ok = false;
         C.trbSaturation = V.toInt(&ok);
         C.chkSaturation = ok;
         return ok && C.trbSaturation >= -100 && C.trbSaturation <= 100;
       }},
      {"hue", "-100..100",
       [](TOutputChoices &C, const QString &V) {
         bool ok = false;
         C.trbHue = V.toInt(&ok);
         C.chkHue = ok;
         return ok && C.trbHue >= -100 && C.trbHue <= 100;
       }},
  };
  return keys;
}

// What a preset writes: container and codecs, from the builder's own command line for a
// video input.
struct TPresetFacts {
  // The three columns of --list-presets; "-" stands for no video or no audio stream.
  std::string Container, Video, Audio;
};

// Builds the command line for a made-up 640x480 video input and scans its arguments: "-f",
// "-target", "-c:v" and "-c:a" take the argument after them, and "-vn" marks no video. Every
// argument overwrites output, so when the loop ends it holds the last one, the output file.
TPresetFacts PresetFacts(const std::string &APreset) {
  TOutputChoices c;
  c.InputFileName = "/in.mkv";
  c.HasVideo = true;
  c.VideoWidth = 640;
  c.VideoHeight = 480;
  c.grpFormats = {0, APreset};
  c.chkOverwrite = true; // no look at the file system
  TCommandArgs args;
  SplitCommandString(BuildCommandLine(c), args);
  std::string format, target, video, audio, output;
  bool noVideo = false;
  for (int i = 0; i < args.argc(); i++) {
    const std::string a = args[i];
    const std::string next = i + 1 < args.argc() ? args[i + 1] : "";
    if (a == "-f")
      format = next;
    else if (a == "-target")
      target = next;
    else if (a == "-c:v")
      video = next;
    else if (a == "-c:a")
      audio = next;
    else if (a == "-vn")
      noVideo = true;
    output = a;
  }
  TPresetFacts facts;
  // The disc targets are recognised by "vcd" or "dvd" anywhere in the -target value.
  if (target.find("vcd") != std::string::npos)
    facts = {"vcd", "mpeg1video", "mp2"}; // the engine's disc targets set these
  else if (target.find("dvd") != std::string::npos)
    facts = {"dvd", "mpeg2video", "ac3"};
  else if (const AVOutputFormat *of = ff::av_guess_format(format.empty() ? nullptr : format.c_str(), output.c_str(),
                                                           nullptr)) {
    facts.Container = of->name;
    facts.Video = video.empty() ? ff::avcodec_get_name(of->video_codec) : video;
    facts.Audio = audio.empty() ? ff::avcodec_get_name(of->audio_codec) : audio;
  }
  if (noVideo || facts.Video == "none")
    facts.Video = "-";
  if (facts.Audio == "none")
    facts.Audio = "-";
  return facts;
}

// The libraries are loaded first because PresetFacts calls av_guess_format and avcodec_get_name
// from them; a failed load prints the loader's message and returns 1.
int ListPresets() {
  TRORoderuz encoder;
  QString err;
  if (!LoadLibAV(encoder, &err)) {
    fprintf(stderr, "Jorrin: %s\n", qPrintable(err));
    return 1;
  }
  printf("%-6s %-10s %-12s %s\n", "preset", "container", "video", "audio");
  for (const std::string &p : OutputPresets()) {
    const TPresetFacts f = PresetFacts(p);
    printf("%-6s %-10s %-12s %s\n", p.c_str(), f.Container.c_str(), f.Video.c_str(), f.Audio.c_str());
  }
  return 0;
}

// The last argument of a command line: the builder writes the output there.
QString OutputOf(const std::string &ACmdLine) {
  // A command line that does not split (a negative result) or has no arguments gives a null
  // QString.
  TCommandArgs args;
  if (SplitCommandString(ACmdLine, args) < 0 || args.argc() < 1)
    return QString();
  return QString::fromStdString(args[args.argc() - 1]);
}

QString FirstLine(const std::string &AText) {
  // Runs of CR and LF split the text and empty parts are dropped, so "\nfoo\r\nbar" gives "foo";
  // an empty text gives an empty string through value(0).
  return QString::fromStdString(AText).split(QRegularExpression("[\\r\\n]+"), Qt::SkipEmptyParts).value(0);
}

// One file of the batch.
struct TBatchFile {
  // The order matters: TBatchDisplay treats every state from Converted on as an ended file. Cause
  // is set for Failed only; Percent is set while Running and is 100 once converted.
  enum TState { Waiting, Running, Converted, Failed, Skipped };
  QString Input, Output, Cause;
  TState State = Waiting;
  int Percent = 0;
};

// The progress display: on a terminal one line per file, redrawn in place; otherwise a
// plain line per file when it ends.
class TBatchDisplay {
public:
  // Whether stdout is a terminal is decided once, here. The display keeps a reference to the
  // vector, so the vector must not grow while the display lives; Convert makes the display only
  // after the list is complete.
  explicit TBatchDisplay(std::vector<TBatchFile> &AFiles) : FFiles(AFiles), FTerminal(isatty(STDOUT_FILENO)) {}

  // Off a terminal, only an ended file prints a line, and AFile is used for that alone. On a
  // terminal every call redraws all lines: after the first drawing the cursor moves up one line
  // per file ("\033[3A" for three files), and each line is rewritten after "\r" and a clear to the
  // line's end.
  void Changed(size_t AFile) {
    if (!FTerminal) {
      const TBatchFile &f = FFiles[AFile];
      if (f.State >= TBatchFile::Converted)
        printf("%s\n", qPrintable(Line(f)));
      fflush(stdout);
      return;
    }
    if (FDrawn)
      printf("\033[%zuA", FFiles.size());
    for (const TBatchFile &f : FFiles)
      printf("\r\033[K%s\n", qPrintable(Line(f)));
    FDrawn = true;
    fflush(stdout);
  }
  // On a terminal any index redraws the whole list, so 0 serves; off a terminal nothing is printed
  // before a file ends.
  void Draw() {
    if (FTerminal)
      Changed(0);
  }

private:
  // Failed leaves the switch and takes the return after it, so every state yields a line.
  static QString Line(const TBatchFile &AFile) {
    const QString name = QFileInfo(AFile.Input).fileName();
    switch (AFile.State) {
    case TBatchFile::Waiting: return name + ": waiting";
    case TBatchFile::Running: return QString("%1: %2% -> %3").arg(name).arg(AFile.Percent).arg(AFile.Output);
    case TBatchFile::Converted: return name + ": converted -> " + AFile.Output;
    case TBatchFile::Skipped: return name + ": skipped, the output exists: " + AFile.Output;
    case TBatchFile::Failed: break;
    }
    return name + ": failed: " + AFile.Cause;
  }
  std::vector<TBatchFile> &FFiles;
  const bool FTerminal;
  bool FDrawn = false;
};

struct TBatchArgs {
  QString Preset, OutDir;
  // Stays 1 unless --tasks gives a number of at least 1.
  int Tasks = 1;
  bool Overwrite = false;
  QStringList Options, Files;
};

// Returns 2 for a bad preset or option; 1 when the output folder cannot be made, the libraries do
// not load or a file failed; 130 after a stop by signal; otherwise 0.
int Convert(const TBatchArgs &AArgs) {
  TOutputChoices base;
  {
    bool found = false;
    // The preset's index is its element's distance from the start of the list's storage. There is
    // no break, so if presets differing only in case both match, the last one wins.
    for (const std::string &p : OutputPresets())
      if (AArgs.Preset.compare(QString::fromStdString(p), Qt::CaseInsensitive) == 0) {
        base.grpFormats = {int(&p - OutputPresets().data()), p};
        found = true;
      }
    if (!found)
      return Usage("unknown preset '" + AArgs.Preset + "' (Jorrin --list-presets lists them)");
  }
  for (const QString &option : AArgs.Options) {
    // The key is the text before the first "=", trimmed and lower-cased; the value is everything
    // after it, further "=" signs included, and is not trimmed here.
    const QString key = option.section('=', 0, 0).trimmed().toLower(), value = option.section('=', 1);
    const auto &keys = OptionKeys();
    const auto it = std::find_if(keys.begin(), keys.end(), [&](const TOptionKey &K) { return key == K.Key; });
    // An argument without "=" is rejected even when its text is a known key.
    if (!option.contains('=') || it == keys.end())
      return Usage("unknown option '" + option + "'");
    if (!it->Apply(base, value))
      return Usage("bad value in '" + option + "'");
  }
  if (!AArgs.OutDir.isEmpty()) {
    if (!QDir().mkpath(AArgs.OutDir)) {
      fprintf(stderr, "Jorrin: cannot create the output folder %s\n", qPrintable(AArgs.OutDir));
      return 1;
    }
    // The absolute folder with a trailing "/" is handed to the builder as the output path.
    base.edtOutPath = QDir(AArgs.OutDir).absolutePath().toStdString() + "/";
  }
  base.chkOverwrite = true; // the output's own name; an existing one is skipped below unless --overwrite
  base.ProgramFolder = ProgramFolder();
  // hardware_concurrency may return 0, so at least 1 is passed on.
  base.ProcessorCount = int(std::max(1u, std::thread::hardware_concurrency()));

  TROVuvevu logger;
  TRORoderuz encoder;
  QString err;
  if (!LoadLibAV(encoder, &err)) {
    fprintf(stderr, "Jorrin: %s\n", qPrintable(err));
    return 1;
  }
  // The first error line of each task (by its index in the encoder's list).
  std::mutex errorLock;
  std::map<int, QString> firstErrors;
  // Log events arrive on the log thread rather than through the main thread, which is why the map
  // is guarded by errorLock.
  logger.SetTriggerEventInMainThread(false);
  logger.SetLogLevel(llError);
  logger.SetOnLog([&](TObject *, uint32_t, int32_t ATask, TLogLevel ALevel, const std::string &AMsg) {
    const QString line = LogLineMessage(AMsg);
    // Only lines at error level or worse that belong to a task and have text are kept; emplace
    // does not replace, so each task keeps its first line.
    if (ATask >= 0 && ALevel <= llError && !line.isEmpty()) {
      std::lock_guard g(errorLock);
      firstErrors.emplace(ATask, line);
    }
  });
  // Waits up to 2 seconds for the log worker to deliver what is queued, so the lines that explain
  // a failure are recorded before the map is read; when the task has none, the first line of
  // AFallback is the cause.
  auto firstError = [&](int ATask, const std::string &AFallback) {
    FFLogWorker().WaitForDelivery(2000);
    std::lock_guard g(errorLock);
    const auto it = firstErrors.find(ATask);
    return it != firstErrors.end() ? it->second : FirstLine(AFallback);
  };

  std::vector<TBatchFile> files;
  std::vector<size_t> fileOfTask;
  // Each input is opened with the decoder only to learn whether it has video and what size, then
  // closed before the command line is built.
  for (const QString &name : AArgs.Files) {
    TBatchFile f;
    f.Input = QFileInfo(name).absoluteFilePath();
    TRIRovider decoder;
    if (!QFileInfo(name).isFile()) {
      f.State = TBatchFile::Failed;
      f.Cause = "No such file";
    } else if (!decoder.LoadFile(f.Input.toStdString())) {
      f.State = TBatchFile::Failed;
      f.Cause = FirstLine(decoder.LastErrMsg());
    } else {
      TOutputChoices c = base;
      c.InputFileName = f.Input.toStdString();
      c.HasVideo = decoder.FirstVideoStreamIndex() >= 0;
      if (c.HasVideo) {
        c.VideoWidth = decoder.FirstVideoStreamInfo().Width;
        c.VideoHeight = decoder.FirstVideoStreamInfo().Height;
      }
      decoder.CloseFile();
      const std::string cmd = BuildCommandLine(c);
      f.Output = OutputOf(cmd);
      {
        std::lock_guard g(errorLock);
        // A failed AddTask takes no index, so lines logged while parsing it would otherwise be
        // blamed on the next file added.
        firstErrors.erase(int(fileOfTask.size())); // the index this task gets
      }
      // Skipped and failed files never reach the encoder, so task indices count the added files
      // only, and fileOfTask maps them back: with inputs A (missing), B and C, files holds
      // positions 0, 1, 2 and fileOfTask is {1, 2}, so task 1 is C.
      if (QFileInfo::exists(f.Output) && !AArgs.Overwrite)
        f.State = TBatchFile::Skipped;
      else if (encoder.AddTask(cmd) < 0) {
        f.State = TBatchFile::Failed;
        f.Cause = firstError(int(fileOfTask.size()), encoder.LastErrMsg());
      } else
        fileOfTask.push_back(files.size());
    }
    files.push_back(f);
  }

  // Files that already ended, failed or skipped, are shown before the run starts.
  TBatchDisplay display(files);
  for (size_t i = 0; i < files.size(); i++)
    if (files[i].State != TBatchFile::Waiting)
      display.Changed(i);
  QEventLoop loop;
  bool interrupted = false;
  // With no task queued there is no event loop, and the summary follows at once.
  if (!fileOfTask.empty()) {
    encoder.SetOnProgress([&](TCustomEncoder *, TProgressInfo *AInfo) {
      // Events whose index maps to no file are ignored.
      if (size_t(AInfo->TaskIndex) >= fileOfTask.size())
        return;
      TBatchFile &f = files[fileOfTask[size_t(AInfo->TaskIndex)]];
      f.State = TBatchFile::Running;
      if (AInfo->TotalDuration > 0)
        f.Percent = int(std::clamp<int64_t>(AInfo->CurrentDuration * 100 / AInfo->TotalDuration, 0, 100));
      display.Changed(fileOfTask[size_t(AInfo->TaskIndex)]);
    });
    encoder.SetOnTerminate([&](TCustomEncoder *, const TTerminateInfo &AInfo) {
      // A negative task index means the whole list has ended, and this is the only place that
      // quits the loop.
      if (AInfo.TaskIndex < 0) {
        loop.quit();
        return;
      }
      if (size_t(AInfo.TaskIndex) >= fileOfTask.size())
        return;
      TBatchFile &f = files[fileOfTask[size_t(AInfo.TaskIndex)]];
      if (AInfo.Finished) {
        f.State = TBatchFile::Converted;
        f.Percent = 100;
      } else {
        f.State = TBatchFile::Failed;
        // A task that neither finished nor raised an exception was stopped.
        f.Cause = AInfo.Exception ? firstError(AInfo.TaskIndex, AInfo.ExceptionMsg) : QString("stopped");
      }
      display.Changed(fileOfTask[size_t(AInfo.TaskIndex)]);
    });
    display.Draw();
    // Ctrl-C (or a TERM) stops the tasks gracefully; a second one ends the program.
    GSignals = 0;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    QTimer watch;
    // Polled every 100 ms on the main thread, because the handler itself may only touch the
    // atomic. interrupted makes Stop(false) happen once, and the encoder's own terminate events
    // still end the loop.
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (GSignals > 0 && !interrupted) {
        interrupted = true;
        fprintf(stderr, "Jorrin: stopping; the outputs so far are closed properly (Ctrl-C again ends at once)\n");
        encoder.Stop(false);
      }
    });
    watch.start(100);
    encoder.Start(std::max(1, AArgs.Tasks));
    // Runs until the terminate event with a negative index calls quit.
    loop.exec();
    // The handlers capture locals of this function, so they are removed before those go out of
    // scope.
    encoder.SetOnProgress(nullptr);
    encoder.SetOnTerminate(nullptr);
  }
  // The log handler captures errorLock and firstErrors, so it is removed before they go.
  logger.SetOnLog(nullptr);

  int converted = 0, failed = 0, skipped = 0;
  for (const TBatchFile &f : files) {
    converted += f.State == TBatchFile::Converted;
    failed += f.State == TBatchFile::Failed;
    skipped += f.State == TBatchFile::Skipped;
  }
  printf("Converted: %d, failed: %d, skipped (output exists): %d\n", converted, failed, skipped);
  for (const TBatchFile &f : files)
    if (f.State == TBatchFile::Failed)
      printf("Failed: %s: %s\n", qPrintable(f.Input), qPrintable(f.Cause));
  fflush(stdout);
  // An interrupted run returns 130 even when files also failed; otherwise any failed file gives 1,
  // while skipped files do not count.
  return interrupted ? 130 : failed > 0 ? 1 : 0;
}

} // namespace

QString BatchOptionHelp() {
  QString text;
  for (const TOptionKey &k : OptionKeys())
    text += QString("                      %1=%2\n").arg(k.Key, -12).arg(k.Help);
  return text;
}

bool IsBatchCall(const QStringList &AArgs) {
  // Either flag anywhere in the list selects the batch path.
  return AArgs.contains("--batch") || AArgs.contains("--list-presets");
}

int RunBatch(const QStringList &AArgs) {
  if (AArgs.contains("--list-presets"))
    return AArgs.size() == 1 ? ListPresets() : Usage("--list-presets takes nothing else");
  TBatchArgs args;
  bool files = false;
  for (int i = 0; i < AArgs.size(); i++) {
    const QString &a = AArgs[i];
    // Moves i past the value it returns. With no argument left, it prints the usage and returns a
    // null QString, which the caller turns into status 2.
    auto value = [&](const char *AName) -> QString {
      if (i + 1 >= AArgs.size()) {
        Usage(QString("%1 needs a value").arg(AName));
        return QString();
      }
      return AArgs[++i];
    };
    // Once "--" is seen, every later argument is a file; before it, any argument not starting with
    // "--" is a file too, so files and options may be mixed.
    if (files || !a.startsWith("--"))
      args.Files << a;
    else if (a == "--")
      files = true;
    else if (a == "--batch")
      continue;
    else if (a == "--overwrite")
      args.Overwrite = true;
    else if (a == "--preset" || a == "--out" || a == "--option" || a == "--tasks") {
      const QString v = value(qPrintable(a));
      if (v.isNull())
        return 2;
      if (a == "--preset")
        args.Preset = v;
      else if (a == "--out")
        args.OutDir = v;
      else if (a == "--option")
        args.Options << v;
      else {
        bool ok = false;
        args.Tasks = v.toInt(&ok);
        if (!ok || args.Tasks < 1)
          return Usage("--tasks needs a number of at least 1");
      }
    } else if (a == "--help") {
      Usage(QString());
      return 0;
    }
    else
      return Usage("unknown argument '" + a + "'");
  }
  if (args.Preset.isEmpty())
    return Usage("--batch needs --preset NAME");
  if (args.Files.isEmpty())
    return Usage("--batch needs at least one FILE");
  return Convert(args);
}
