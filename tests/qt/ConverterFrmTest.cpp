// Jorrin's windows under Qt's offscreen platform, driven as a user would: the options
// dialog previews generated clips, steps and seeks, marks a clip and refuses CD-ROM
// folders; the main window adds clips through the real modal dialog, converts them on
// worker threads and in the GUI thread, reports bad input in its log, draws through the
// hooks as its frame table says, and stops a running task cleanly when it closes.
#include "ConverterFrm.h"
#include "FFEncodeTasks.h"
#include "FFIsolatedTask.h"
#include "FFLoad.h"
#include "MediaFixtures.h"
#include "ProgramSupport.h"
#include "QtTestSupport.h"
#include "TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Answers the next modal window once it shows (from the event loop it runs): AAnswer
// gets it and must close it.
void AnswerModal(std::function<void(QWidget *)> AAnswer) {
  auto *timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, AAnswer] {
    if (QWidget *w = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      AAnswer(w);
    }
  });
  timer->start();
}

// Closes the next message box and hands back its text, marked when the box would read it
// as rich text.
void AnswerMessage(QString &AText) {
  AnswerModal([&AText](QWidget *AWidget) {
    auto *box = qobject_cast<QMessageBox *>(AWidget);
    AText = !box ? QString("(no message box: %1)").arg(AWidget->metaObject()->className())
                 : (box->textFormat() == Qt::PlainText ? "" : "(not plain text) ") + box->text();
    AWidget->close();
  });
}

QStringList LogLines(TfrmConverter &AForm) {
  AForm.mmoLog->Flush();
  return AForm.mmoLog->toPlainText().split('\n');
}

QString Cell(TfrmConverter &AForm, int ARow, int AColumn) {
  QTableWidgetItem *item = AForm.lvFiles->item(ARow, AColumn);
  return item ? item->text() : QString();
}

class ConverterFrmTest : public ::testing::Test {
protected:
  void SetUp() override {
    EnsureLibAV();
    Dir = TestTempDir();
    // Each test starts without remembered choices (RunConverterTests points
    // XDG_CONFIG_HOME at a scratch folder; Qt keeps the first path it read).
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(Dir) + "config");
  }
  // ASeconds of mpeg4 video at 320x240, 25 fps, with AAC audio of AChannels channels.
  std::string Clip(const std::string &AName, double ASeconds = 2.0, int AChannels = 2) {
    TClipSpec spec = AVClipSpec(ASeconds, "mpeg4", "aac");
    spec.audio[0].channels = AChannels;
    std::string err;
    EXPECT_EQ(MakeMediaClip(Dir + AName, spec, &err), 0) << err;
    return Dir + AName;
  }
  std::string Tone(const std::string &AName) {
    TClipSpec spec;
    spec.duration = 2.0;
    spec.audio.emplace_back();
    spec.audio[0].codec = "pcm_s16le";
    std::string err;
    EXPECT_EQ(MakeMediaClip(Dir + AName, spec, &err), 0) << err;
    return Dir + AName;
  }
  std::string Dir;
};

// ---- Options dialog ----

TEST_F(ConverterFrmTest, DialogPreviewStepsSeeksAndMarksAClip) {
  const std::string clip = Clip("clip.mkv", 2.5), other = Clip("other.mkv"), tone = Tone("tone.wav");
  TRIRovider dec;
  TfrmOption dlg;
  EXPECT_EQ(dlg.windowTitle(), "Output Options");
  EXPECT_EQ(dlg.grpFormats->ItemText(), "iPod");
  EXPECT_EQ(dlg.edtOutPath->text(), "<same as input>");
  EXPECT_EQ(dlg.edtStartTime->text(), "N/A");

  ASSERT_TRUE(dec.LoadFile(clip)) << dec.LastErrMsg();
  dlg.AttachDecoder(&dec);
  EXPECT_EQ(dlg.mmoAVFileInfo->toPlainText().toStdString(), dec.FileInfoText());
  EXPECT_FALSE(dlg.mmoAVFileInfo->toPlainText().isEmpty());
  EXPECT_EQ(dlg.lblPTS->text(), "00:00:00.000");
  EXPECT_FALSE(dlg.Image1->Picture().isNull());
  EXPECT_EQ(dlg.Image1->Picture().size(), QSize(320, 240));
  ASSERT_TRUE(dlg.TrackBar1->isEnabled());
  EXPECT_NEAR(dlg.TrackBar1->maximum(), 63, 2); // 2.5 s at 25 fps

  // The picture at actual size, in a window of its own.
  QString caption;
  AnswerModal([&caption](QWidget *AWidget) {
    caption = AWidget->windowTitle();
    AWidget->close();
  });
  dlg.Image1Click();
  EXPECT_EQ(caption, "320x240 @ 00:00:00.000");

  dlg.btnNextFrame->click();
  EXPECT_EQ(dlg.lblPTS->text(), "00:00:00.040");
  EXPECT_EQ(dlg.TrackBar1->value(), 1);

  // A jump seeks and decodes up to the position's time; one step on either side decodes
  // the next or the previous picture.
  const int max = dlg.TrackBar1->maximum();
  for (int pos : {max / 2, 10, 40}) {
    SCOPED_TRACE(pos);
    dlg.TrackBar1->setValue(pos);
    const int64_t target = std::llround(double(pos) / max * double(dec.FileStreamInfo().Duration));
    EXPECT_GE(dlg.CurrentPTS(), target);
    EXPECT_LT(dlg.CurrentPTS(), target + 500000); // at most a key-frame interval on
    EXPECT_EQ(dlg.lblPTS->text(), TimeToText(dlg.CurrentPTS()));
  }
  // The bar stands where the picture is; one step from there either way.
  const int64_t at40 = dlg.CurrentPTS();
  dlg.TrackBar1->setValue(dlg.TrackBar1->value() + 1);
  EXPECT_EQ(dlg.CurrentPTS(), at40 + 40000);
  dlg.TrackBar1->setValue(dlg.TrackBar1->value() - 1);
  EXPECT_EQ(dlg.CurrentPTS(), at40);
  // After the next-frame button moved the bar, a step back is a step back.
  dlg.btnNextFrame->click();
  dlg.btnNextFrame->click();
  EXPECT_EQ(dlg.CurrentPTS(), at40 + 80000);
  dlg.TrackBar1->setValue(dlg.TrackBar1->value() - 1);
  EXPECT_LT(dlg.CurrentPTS(), at40 + 80000);

  // Marks: the end first leaves the clip off until start < end.
  dlg.TrackBar1->setValue(50);
  dlg.btnEndTimeClick();
  const int endMark = dlg.TrackBar1->value();
  EXPECT_FALSE(dlg.chkCutClip->isEnabled());
  dlg.TrackBar1->setValue(10);
  dlg.btnStartTime->click();
  const int startMark = dlg.TrackBar1->value();
  EXPECT_TRUE(dlg.chkCutClip->isEnabled());
  EXPECT_EQ(dlg.edtStartTime->text(), TimeToText(dlg.StartTime()));
  EXPECT_EQ(dlg.edtEndTime->text(), TimeToText(dlg.EndTime()));
  EXPECT_NEAR(startMark, 10, 1);
  EXPECT_NEAR(endMark, 50, 1);
  EXPECT_EQ(dlg.TrackBar1->SelStart(), startMark);
  EXPECT_EQ(dlg.TrackBar1->SelEnd(), endMark);
  EXPECT_EQ(QString::fromStdString(dlg.BuildCommandLine()).indexOf("-ss "), -1) << "not checked: no clip";
  dlg.chkCutClip->setChecked(true);
  const QString cmd = QString::fromStdString(dlg.BuildCommandLine());
  const auto ss = QRegularExpression("^-ss ([0-9.]+) -i ").match(cmd.trimmed());
  ASSERT_TRUE(ss.hasMatch()) << cmd.toStdString();
  EXPECT_NEAR(ss.captured(1).toDouble(), dlg.StartTime() / 1e6, 1e-6);
  const auto t = QRegularExpression(" -t ([0-9.]+) ").match(cmd);
  ASSERT_TRUE(t.hasMatch()) << cmd.toStdString();
  EXPECT_NEAR(t.captured(1).toDouble(), (dlg.EndTime() - dlg.StartTime()) / 1e6, 1e-6);

  // The same file again keeps the marks; another file resets them.
  dec.CloseFile();
  ASSERT_TRUE(dec.LoadFile(clip));
  const int64_t start = dlg.StartTime();
  dlg.AttachDecoder(&dec);
  EXPECT_EQ(dlg.StartTime(), start);
  EXPECT_TRUE(dlg.chkCutClip->isEnabled());
  EXPECT_TRUE(dlg.chkCutClip->isChecked());
  EXPECT_EQ(dlg.lblPTS->text(), "00:00:00.000");
  dec.CloseFile();
  ASSERT_TRUE(dec.LoadFile(other));
  dlg.AttachDecoder(&dec);
  EXPECT_EQ(dlg.edtStartTime->text(), "N/A");
  EXPECT_EQ(dlg.edtEndTime->text(), "N/A");
  EXPECT_FALSE(dlg.chkCutClip->isEnabled());
  EXPECT_FALSE(dlg.chkCutClip->isChecked());
  EXPECT_EQ(dlg.TrackBar1->SelEnd(), 0);

  // Audio only: the bar moves the time label, nothing is decoded.
  dec.CloseFile();
  ASSERT_TRUE(dec.LoadFile(tone));
  dlg.AttachDecoder(&dec);
  EXPECT_TRUE(dlg.Image1->Picture().isNull());
  ASSERT_TRUE(dlg.TrackBar1->isEnabled());
  EXPECT_EQ(dlg.TrackBar1->maximum(), 20); // tenths of a second
  dlg.TrackBar1->setValue(7);
  EXPECT_EQ(dlg.lblPTS->text(), "00:00:00.700");
  EXPECT_EQ(dlg.Bitmap().Width(), 0);
  EXPECT_EQ(dec.FrameInfo().Ready, false);
  const QString audioCmd = QString::fromStdString(dlg.BuildCommandLine());
  EXPECT_EQ(audioCmd.indexOf("-vf"), -1) << audioCmd.toStdString();
}

TEST_F(ConverterFrmTest, DialogCheckBoxesEnableTheirControls) {
  TfrmOption dlg;
  const struct {
    QCheckBox *check;
    std::vector<QWidget *> controls;
  } cases[] = {
      {dlg.chkAudioVolume, {dlg.edtAudioVolume}},
      {dlg.chkCrop, {dlg.edtCropTop, dlg.edtCropBottom, dlg.edtCropLeft, dlg.edtCropRight}},
      {dlg.chkPad, {dlg.edtPadTop, dlg.edtPadBottom, dlg.edtPadLeft, dlg.edtPadRight}},
      {dlg.chkRotate, {dlg.edtRotate}},
      {dlg.chkBrightness, {dlg.trbBrightness, dlg.btnBrightness}},
      {dlg.chkSaturation, {dlg.trbSaturation, dlg.btnSaturation}},
      {dlg.chkHue, {dlg.trbHue, dlg.btnHue}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.check->text().toStdString());
    for (bool on : {false, true, false}) {
      if (on != c.check->isChecked())
        c.check->click();
      for (QWidget *w : c.controls)
        EXPECT_EQ(w->isEnabled(), on) << w->objectName().toStdString();
    }
  }
  // Reset puts each bar back to its default.
  for (QCheckBox *c : {dlg.chkBrightness, dlg.chkSaturation, dlg.chkHue})
    c->click();
  for (QSlider *bar : {dlg.trbBrightness, dlg.trbSaturation, dlg.trbHue})
    bar->setValue(-70);
  for (QPushButton *b : {dlg.btnBrightness, dlg.btnSaturation, dlg.btnHue})
    b->click();
  EXPECT_EQ(dlg.trbBrightness->value(), 0);
  EXPECT_EQ(dlg.trbSaturation->value(), 10);
  EXPECT_EQ(dlg.trbHue->value(), 0);
  const TEventOptions none = dlg.ReadEventOptions();
  EXPECT_FALSE(none.AudioOutputHook || none.VideoInputHook || none.VideoOutputHook);
  dlg.chkAudioHook->click();
  dlg.chkVideoOutputHook->click();
  const TEventOptions some = dlg.ReadEventOptions();
  EXPECT_TRUE(some.AudioOutputHook && some.VideoOutputHook);
  EXPECT_FALSE(some.VideoInputHook || some.AudioInputHook || some.FrameInputHook || some.FrameOutputHook);
}

TEST_F(ConverterFrmTest, DialogRefusesOutputOnCdRom) {
  const std::string clip = Clip("clip.mkv");
  const QString cdrom = QString::fromStdString(Dir) + "cdrom";
  QDir().mkpath(cdrom);
  TRIRovider dec;
  ASSERT_TRUE(dec.LoadFile(clip));
  TfrmOption dlg;
  dlg.AttachDecoder(&dec);
  bool inputOnCd = false;
  dlg.IsCdRomFolder = [&](const QString &AFolder) {
    return AFolder.startsWith(cdrom) || (inputOnCd && QDir(AFolder) == QDir(QString::fromStdString(Dir)));
  };
  QString chosen, start;
  dlg.ChooseFolder = [&](const QString &AStart) {
    start = AStart;
    return chosen;
  };

  // A chosen folder on a CD-ROM is refused and the previous one stays.
  QString message;
  chosen = cdrom;
  AnswerMessage(message);
  dlg.btnOutPath->click();
  EXPECT_EQ(message, "Output folder cannot be located in CD-ROM.");
  EXPECT_EQ(dlg.edtOutPath->text(), "<same as input>");
  EXPECT_EQ(QDir(start), QDir(QString::fromStdString(Dir))) << "starts at the input's folder";
  chosen = QString::fromStdString(Dir) + "out";
  dlg.btnOutPath->click();
  EXPECT_EQ(dlg.edtOutPath->text(), chosen + "/");
  EXPECT_TRUE(QString::fromStdString(dlg.BuildCommandLine()).endsWith("\"" + chosen + "/clip_(new)_ipod.mp4\""));

  // OK with the input's own folder on a CD-ROM: the dialog stays open.
  TfrmOption same;
  same.AttachDecoder(&dec);
  same.IsCdRomFolder = dlg.IsCdRomFolder;
  inputOnCd = true;
  same.show();
  message.clear();
  AnswerMessage(message);
  same.btnOk->click();
  EXPECT_EQ(message, "Input folder is located in CD-ROM, please select output folder.");
  EXPECT_TRUE(same.isVisible());
  EXPECT_NE(same.result(), QDialog::Accepted);
  inputOnCd = false;
  same.btnOk->click();
  EXPECT_FALSE(same.isVisible());
  EXPECT_EQ(same.result(), QDialog::Accepted);
  EXPECT_EQ(FolderOnCdRom(QString::fromStdString(Dir)), false);
}

// ---- Main window ----

class ConverterWindowTest : public ConverterFrmTest {
protected:
  // Adds AClip through the Add button and the modal options dialog, which AConfigure may
  // set before OK is clicked.
  void Add(TfrmConverter &AForm, const std::string &AClip, const std::function<void(TfrmOption &)> &AConfigure = {}) {
    AForm.ChooseFile = [AClip] { return QString::fromStdString(AClip); };
    const std::string out = Dir + "out";
    AnswerModal([AConfigure, out](QWidget *AWidget) {
      auto *dlg = qobject_cast<TfrmOption *>(AWidget);
      if (!dlg) {
        AWidget->close();
        return;
      }
      std::filesystem::create_directories(out);
      dlg->ChooseFolder = [out](const QString &) { return QString::fromStdString(out); };
      dlg->btnOutPath->click();
      if (AConfigure)
        AConfigure(*dlg);
      dlg->btnOk->click();
    });
    AForm.btnAdd->click();
  }
};

TEST_F(ConverterWindowTest, StartsUpAndReportsBadInputInTheLog) {
  TfrmConverter form;
  EXPECT_EQ(form.windowTitle(), "Demo of RORoderuz 10.6a - Corvanex");
  EXPECT_EQ(form.AppTitle(), "Demo of RORoderuz 10.6a");
  EXPECT_EQ(form.btnWebSite->text(), "https://corvanex.example");
  const QStringList first = LogLines(form);
  ASSERT_GE(first.size(), 2);
  EXPECT_EQ(first[0], "* Thread Mode means creating new threads to run converting tasks, it does not use the main "
                      "thread so you can Stop/Pause/Resume converting without block.");
  EXPECT_EQ(first[1], "");
  for (QPushButton *b : {form.btnAdd, form.btnExit, form.btnWebSite})
    EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
  for (QPushButton *b : {form.btnRemove, form.btnClear, form.btnStart, form.btnStop, form.btnPause, form.btnResume})
    EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
  EXPECT_TRUE(form.chkThreadMode->isChecked());
  EXPECT_EQ(form.edtTasksCount->text(), "1");
  EXPECT_EQ(form.grpLogLevel->ItemText(), "Info");
  form.grpLogLevel->Button(7)->click();
  EXPECT_EQ(form.ROVuvevu.LogLevel(), llDebug);
  form.grpLogLevel->Button(5)->click();

  // A file that is no media.
  std::ofstream(Dir + "not media.mkv") << "plain text";
  form.ChooseFile = [this] { return QString::fromStdString(Dir + "not media.mkv"); };
  form.btnAdd->click();
  QStringList lines = LogLines(form);
  const int at = int(lines.indexOf(QRegularExpression("^\\*\\*\\*File load error: .+")));
  ASSERT_GT(at, 0) << form.mmoLog->toPlainText().toStdString();
  EXPECT_EQ(lines[at - 1], "");
  EXPECT_EQ(lines[at + 1], "");
  EXPECT_EQ(form.lvFiles->rowCount(), 0);
  EXPECT_EQ(form.RIRovider.FileHandle(), nullptr);

  // A command line the engine refuses.
  form.AddTaskToList("-i \"" + Dir + "missing.mkv\" \"" + Dir + "x.mp4\"", TEventOptions{});
  lines = LogLines(form);
  const int err = int(lines.indexOf(QRegularExpression("^\\*\\*\\*Add task error: .+")));
  ASSERT_GT(err, 0);
  EXPECT_EQ(lines[err - 1], "");
  EXPECT_EQ(lines[err + 1], "");
  EXPECT_EQ(form.lvFiles->rowCount(), 0);
  EXPECT_FALSE(form.btnStart->isEnabled());

  // The preview needs SDL2: when it cannot be loaded the box goes off again, else it stays.
  FFLoader().Unload(SDL2); // nothing in the window has used it yet
  const std::string sdl = FFLoader().GetLibraryName(SDL2);
  FFLoader().SetLibraryName(SDL2, Dir + "libSDL2-none.so");
  form.chkPreview->click();
  FFLoader().SetLibraryName(SDL2, sdl);
  EXPECT_FALSE(form.chkPreview->isChecked());
  EXPECT_FALSE(form.RORoderuz.PreviewVideo());
  form.chkPreview->click();
  EXPECT_TRUE(form.chkPreview->isChecked());
  EXPECT_TRUE(form.RORoderuz.PreviewVideo());
  form.chkPreview->click();

  QString opened;
  SetWebOpener([&](const QString &AUrl) {
    opened = AUrl;
    return true;
  });
  form.btnWebSite->click();
  SetWebOpener(nullptr);
  EXPECT_TRUE(opened.startsWith("https://corvanex.example/?from=exe_")) << opened.toStdString();
  // The offscreen desktop has no program to open anything: the user is told what failed.
  QString told;
  AnswerMessage(told);
  form.btnWebSite->click();
  EXPECT_TRUE(told.startsWith("Could not open the web address https://corvanex.example/?from=exe_"))
      << told.toStdString();
}

TEST_F(ConverterWindowTest, MissingLibrariesAreReportedAndNothingIsAdded) {
  TfrmConverter form;
  form.RORoderuz.UnloadAVLib();
  ASSERT_FALSE(form.RORoderuz.AVLibLoaded());
  // A folder whose avutil is no library (an empty folder would not do here: the loader
  // then asks for the libraries by bare name, which finds those this process has had).
  std::ofstream(Dir + "libavutil.so.59") << "not a shared object\n";
  form.LibAVPath = QString::fromStdString(Dir);
  bool asked = false;
  form.ChooseFile = [&] {
    asked = true;
    return QString();
  };
  form.btnAdd->click();
  EXPECT_FALSE(asked);
  const QString log = LogLines(form).join('\n');
  EXPECT_TRUE(log.contains(QRegularExpression("Load library \\S+ error\\(#\\d+\\): "))) << log.toStdString();
  EXPECT_EQ(form.lvFiles->rowCount(), 0);
  EXPECT_FALSE(form.btnStart->isEnabled());
}

// A task removed from the list before it ran made no file (a task makes its output when
// it starts), and an earlier file under its output's name, queued with overwrite, stays
// as it was.
TEST_F(ConverterWindowTest, ATaskRemovedBeforeItRanLeavesNoFileAndKeepsAnEarlierOne) {
  const std::string c = Clip("c.mkv");
  TfrmConverter form;
  form.show();
  const std::string cOut = Dir + "out/c_(new)_ipod.mp4";
  Add(form, c);
  ASSERT_EQ(form.lvFiles->rowCount(), 1);
  EXPECT_FALSE(std::filesystem::exists(cOut));
  form.lvFiles->selectRow(0);
  form.btnRemove->click();
  EXPECT_EQ(form.lvFiles->rowCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(cOut));

  std::ofstream(cOut) << "earlier";
  Add(form, c, [](TfrmOption &ADialog) { ADialog.chkOverwrite->setChecked(true); });
  ASSERT_EQ(form.lvFiles->rowCount(), 1);
  EXPECT_EQ(Cell(form, 0, TfrmConverter::colOutput), "c_(new)_ipod.mp4");
  form.lvFiles->selectRow(0);
  form.btnRemove->click();
  EXPECT_EQ(form.lvFiles->rowCount(), 0);
  EXPECT_EQ(ReadFileBytes(cOut), "earlier");
}

// Each added clip's row: name, duration and size (for people in the cell, exact in its
// tooltip), output name, no progress yet; the buttons and menu offer what can be done
// with a list that has not run; Clear empties it.
TEST_F(ConverterWindowTest, TheListShowsEachClipAndClearEmptiesIt) {
  const std::string a = Clip("a.mkv"), b = Clip("b.mkv");
  TfrmConverter form;
  form.show();
  Add(form, a);
  Add(form, b);
  ASSERT_EQ(form.lvFiles->rowCount(), 2) << form.mmoLog->toPlainText().toStdString();
  EXPECT_TRUE(LogLines(form).contains("***Task has been added to the list."));
  EXPECT_EQ(form.RIRovider.FileHandle(), nullptr) << "the decoder's file is closed after Add";
  for (int row = 0; row < 2; row++) {
    SCOPED_TRACE(row);
    EXPECT_EQ(Cell(form, row, TfrmConverter::colInput), row ? "b.mkv" : "a.mkv");
    EXPECT_EQ(Cell(form, row, TfrmConverter::colTotalTime), "00:00:02");
    EXPECT_TRUE(form.lvFiles->item(row, TfrmConverter::colTotalTime)->toolTip().startsWith("2.0"));
    EXPECT_EQ(Cell(form, row, TfrmConverter::colFileSize).toStdString(), SizeText(FileSize(row ? b : a)));
    EXPECT_EQ(form.lvFiles->item(row, TfrmConverter::colFileSize)->toolTip(),
              QLocale(QLocale::English).toString(qlonglong(FileSize(row ? b : a))) + " bytes");
    EXPECT_EQ(Cell(form, row, TfrmConverter::colOutput), row ? "b_(new)_ipod.mp4" : "a_(new)_ipod.mp4");
    EXPECT_EQ(Cell(form, row, TfrmConverter::colProgress), "");
  }
  for (QPushButton *btn : {form.btnRemove, form.btnClear, form.btnStart})
    EXPECT_TRUE(btn->isEnabled());
  form.PopupMenu1Popup();
  EXPECT_FALSE(form.mnuPlay->isEnabled());
  EXPECT_TRUE(form.mnuOpenFolder->isEnabled());
  EXPECT_TRUE(form.mnuRemove->isEnabled());

  form.btnClear->click();
  EXPECT_EQ(form.lvFiles->rowCount(), 0);
  EXPECT_TRUE(form.btnAdd->isEnabled());
  EXPECT_FALSE(form.btnStart->isEnabled());
  form.PopupMenu1Popup();
  EXPECT_FALSE(form.mnuOpenFolder->isEnabled());
  EXPECT_FALSE(form.mnuPlay->isEnabled());
}

// What the converting tests below share: a.mkv plain and b.mkv with every hook, both run
// two at a time to their end.
class ConvertedTwoClipsTest : public ConverterWindowTest {
protected:
  // AStarted runs right after Start was clicked.
  void RunBoth(TfrmConverter &AForm, const std::function<void()> &AStarted = {}) {
    A = Clip("a.mkv");
    B = Clip("b.mkv");
    AForm.show();
    Add(AForm, A);
    Add(AForm, B, [](TfrmOption &ADialog) {
      ADialog.chkVideoInputHook->setChecked(true);
      ADialog.chkVideoOutputHook->setChecked(true);
      ADialog.chkAudioHook->setChecked(true);
    });
    ASSERT_EQ(AForm.lvFiles->rowCount(), 2) << AForm.mmoLog->toPlainText().toStdString();
    AForm.edtTasksCount->setText("2");
    AForm.btnStart->click();
    if (AStarted)
      AStarted();
    ASSERT_TRUE(ServeUntil([&] { return AForm.btnClear->isEnabled(); }, 60000))
        << AForm.mmoLog->toPlainText().toStdString();
  }
  std::string Output(int ARow) { return Dir + "out/" + (ARow ? "b" : "a") + "_(new)_ipod.mp4"; }
  std::string A, B;
};

// Both tasks start at once, from Start's caller (a run of one at a time would start the
// second from the first task's thread when that ended); each row shows the whole run, and
// the hooked task's pictures carry the drawing at the top left.
TEST_F(ConvertedTwoClipsTest, ConvertsTwoClipsOnTwoThreads) {
  TfrmConverter form;
  std::atomic<int> startedByStart{0};
  form.RORoderuz.SetOnStart([&](TCustomEncoder *, int32_t) { startedByStart += IsMainThread(); });
  ASSERT_NO_FATAL_FAILURE(RunBoth(form, [&] {
    form.RORoderuz.SetOnStart(nullptr); // the counter goes before the window
    EXPECT_EQ(startedByStart, 2);
    for (QPushButton *btn : {form.btnAdd, form.btnRemove, form.btnClear, form.btnStart, form.btnResume})
      EXPECT_FALSE(btn->isEnabled()) << btn->objectName().toStdString();
    EXPECT_TRUE(form.btnStop->isEnabled());
    EXPECT_TRUE(form.btnPause->isEnabled());
  }));
  for (QPushButton *btn : {form.btnAdd, form.btnRemove, form.btnStart, form.btnStop, form.btnPause})
    EXPECT_FALSE(btn->isEnabled()) << btn->objectName().toStdString();

  std::vector<TMediaSummary> outs(2);
  for (int row = 0; row < 2; row++) {
    SCOPED_TRACE(row);
    EXPECT_EQ(Cell(form, row, TfrmConverter::colProgress), "100%");
    EXPECT_EQ(Cell(form, row, TfrmConverter::colCurrentTime), "00:00:02");
    EXPECT_TRUE(form.lvFiles->item(row, TfrmConverter::colCurrentSize)->toolTip().endsWith(" bytes"));
    EXPECT_EQ(form.lvFiles->item(row, TfrmConverter::colProgress)->data(TfrmConverter::ProgressRole).toInt(), 100);
    std::string err;
    ASSERT_EQ(ReadMediaSummary(Output(row), outs[size_t(row)], &err, true), 0) << err;
    ASSERT_EQ(outs[size_t(row)].OfType(AVMEDIA_TYPE_VIDEO).size(), 1u);
    ASSERT_EQ(outs[size_t(row)].OfType(AVMEDIA_TYPE_AUDIO).size(), 1u);
    EXPECT_GE(outs[size_t(row)].OfType(AVMEDIA_TYPE_VIDEO)[0]->decoded_frames, 25);
    EXPECT_GT(outs[size_t(row)].OfType(AVMEDIA_TYPE_AUDIO)[0]->decoded_samples, 44100);
  }
  const auto &plain = outs[0].OfType(AVMEDIA_TYPE_VIDEO)[0]->frames;
  const auto &hooked = outs[1].OfType(AVMEDIA_TYPE_VIDEO)[0]->frames;
  ASSERT_GT(std::min(plain.size(), hooked.size()), 10u);
  int diff = 0;
  for (int x = 0; x < 8; x++)
    diff += std::abs(int(plain[10].thumb[size_t(x)]) - int(hooked[10].thumb[size_t(x)]));
  EXPECT_GT(diff, 40);
  EXPECT_FALSE(LogLines(form).contains("***Ignore mono for current audio hooking."));
}

// The menu plays the chosen task's output (the last task's when no row is chosen) and
// opens the output folder; without a program to open them (the offscreen desktop has
// none) a box says what could not be opened.
TEST_F(ConvertedTwoClipsTest, TheMenuPlaysOutputsAndOpensTheFolderOrSaysWhyNot) {
  TfrmConverter form;
  ASSERT_NO_FATAL_FAILURE(RunBoth(form));
  QString opened;
  SetLocalPathOpener([&](const QString &APath) {
    opened = APath;
    return true;
  });
  form.PopupMenu1Popup();
  EXPECT_TRUE(form.mnuPlay->isEnabled());
  EXPECT_FALSE(form.mnuAdd->isEnabled());
  EXPECT_TRUE(form.mnuClear->isEnabled());
  form.mnuPlay->trigger();
  EXPECT_EQ(opened.toStdString(), Output(1));
  form.lvFiles->selectRow(0);
  form.mnuPlay->trigger();
  EXPECT_EQ(opened.toStdString(), Output(0));
  opened.clear();
  form.mnuOpenFolder->trigger();
  EXPECT_EQ(QDir(opened), QDir(QString::fromStdString(Dir + "out")));
  SetLocalPathOpener(nullptr);
  const struct {
    QAction *item;
    std::string text;
  } unopened[] = {{form.mnuPlay, "Could not open the output " + Output(0)},
                  {form.mnuOpenFolder, "Could not open the folder " + Dir + "out"}};
  for (const auto &u : unopened) {
    QString told;
    AnswerMessage(told);
    u.item->trigger();
    EXPECT_TRUE(told.startsWith(QString::fromStdString(u.text))) << told.toStdString();
  }
}

// A task that ended with an exception: its output cannot be played, and the warning
// comes from the event loop, after the event has returned, with the message as written.
TEST_F(ConvertedTwoClipsTest, AFailedTasksWarningComesAfterItsEventAndItsOutputIsNotPlayed) {
  TfrmConverter form;
  ASSERT_NO_FATAL_FAILURE(RunBoth(form));
  QString warning;
  TTerminateInfo failed;
  failed.TaskIndex = 0;
  failed.Exception = true;
  failed.ExceptionMsg = "<b>the task failed</b>";
  form.RORoderuzTerminate(failed);
  EXPECT_TRUE(warning.isEmpty());
  AnswerMessage(warning);
  ASSERT_TRUE(ServeUntil([&] { return !warning.isEmpty(); }));
  EXPECT_EQ(warning.toStdString(), "<b>the task failed</b>");
  form.lvFiles->selectRow(0);
  form.PopupMenu1Popup();
  EXPECT_FALSE(form.mnuPlay->isEnabled());
  form.lvFiles->selectRow(1);
  form.PopupMenu1Popup();
  EXPECT_TRUE(form.mnuPlay->isEnabled());
}

TEST_F(ConverterWindowTest, MonoInputSwitchesTheAudioHookOffInTheGuiThreadRun) {
  const std::string mono = Clip("mono.mkv", 2.0, 1);
  TfrmConverter form;
  Add(form, mono, [](TfrmOption &ADialog) { ADialog.chkAudioHook->setChecked(true); });
  ASSERT_EQ(form.lvFiles->rowCount(), 1) << form.mmoLog->toPlainText().toStdString();
  form.chkThreadMode->setChecked(false);
  form.btnStart->click(); // returns when the run has ended
  EXPECT_FALSE(form.btnStop->isEnabled());
  EXPECT_FALSE(form.btnPause->isEnabled());
  EXPECT_TRUE(form.btnClear->isEnabled());
  EXPECT_EQ(Cell(form, 0, TfrmConverter::colProgress), "100%");
  EXPECT_EQ(LogLines(form).count("***Ignore mono for current audio hooking."), 1);
  TMediaSummary out;
  std::string err;
  ASSERT_EQ(ReadMediaSummary(Dir + "out/mono_(new)_ipod.mp4", out, &err, true), 0) << err;
  ASSERT_EQ(out.OfType(AVMEDIA_TYPE_AUDIO).size(), 1u);
  EXPECT_GT(out.OfType(AVMEDIA_TYPE_AUDIO)[0]->decoded_samples, 44100);
}

TEST_F(ConverterWindowTest, OutputHookFollowsItsFrameTable) {
  TfrmConverter form;
  const int w = 200, h = 150;
  auto pattern = [&](TBitmap &ABmp) {
    ABmp.SetSize(w, h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        uint8_t *px = ABmp.ScanLine(y) + x * 4;
        px[0] = uint8_t(x);
        px[1] = uint8_t(y);
        px[2] = uint8_t(x ^ y);
        px[3] = 0;
      }
  };
  TBitmap orig;
  pattern(orig);
  auto same = [&](const TBitmap &ABmp, int AX, int AY, int AOrigX, int AOrigY) {
    return memcmp(ABmp.ScanLine(AY) + AX * 4, orig.ScanLine(AOrigY) + AOrigX * 4, 3) == 0;
  };
  auto changedTopLeft = [&](const TBitmap &ABmp) {
    for (int y = 10; y < 30; y++)
      if (memcmp(ABmp.ScanLine(y) + 40, orig.ScanLine(y) + 40, 100 * 4) != 0)
        return true;
    return false;
  };
  const struct {
    int frame;
    bool update, stop, drawn;
  } cases[] = {{1, true, false, true},    {99, true, false, true},    {100, false, false, false},
               {149, false, false, false}, {150, true, false, true},  {300, true, false, true},
               {400, true, false, true},   {500, true, false, true},  {550, true, true, false},
               {900, true, true, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.frame);
    TBitmap bmp;
    pattern(bmp);
    THookInfo info;
    info.Bitmap = &bmp;
    info.FrameNumber = c.frame;
    info.PTS = 6000000;
    form.RORoderuzVideoOutputHook(info);
    EXPECT_EQ(info.Update, c.update);
    EXPECT_EQ(info.StopHook, c.stop);
    EXPECT_EQ(changedTopLeft(bmp), c.drawn);
    if (!c.drawn) {
      EXPECT_EQ(memcmp(bmp.Bits(), orig.Bits(), size_t(bmp.Stride()) * h), 0);
      continue;
    }
    // Away from the text: flipped rows, mirrored rows, the icon, or the picture as it was.
    if (c.frame >= 350 && c.frame < 450) {
      EXPECT_TRUE(same(bmp, 120, 140, 120, h - 1 - 140));
    } else if (c.frame >= 450) {
      EXPECT_TRUE(same(bmp, 30, 100, w - 1 - 30, 100));
    } else {
      EXPECT_TRUE(same(bmp, 120, 100, 120, 100));
    }
    if (c.frame < 350) {
      const bool icon = !same(bmp, w - 10 - 16, h - 10 - 16, w - 10 - 16, h - 10 - 16);
      EXPECT_EQ(icon, c.frame >= 250);
    }
  }

  // The input hook writes its text until frame 550, then stops.
  for (int frame : {1, 549, 550}) {
    TBitmap bmp;
    pattern(bmp);
    THookInfo info;
    info.Bitmap = &bmp;
    info.FrameNumber = frame;
    form.RORoderuzVideoInputHook(info);
    EXPECT_EQ(info.StopHook, frame >= 550);
    EXPECT_EQ(memcmp(bmp.Bits(), orig.Bits(), size_t(bmp.Stride()) * h) != 0, frame < 550);
  }
}

TEST_F(ConverterWindowTest, AudioHookSilencesOneSideEveryFiveSeconds) {
  TfrmConverter form;
  const int samples = 64;
  auto frame = [&](AVSampleFormat AFormat) {
    AVFrame *f = ff::av_frame_alloc();
    f->format = AFormat;
    f->nb_samples = samples;
    ff::av_channel_layout_default(&f->ch_layout, 2);
    f->sample_rate = 44100;
    EXPECT_EQ(ff::av_frame_get_buffer(f, 0), 0);
    for (int p = 0; p < (AFormat == AV_SAMPLE_FMT_S16P ? 2 : 1); p++)
      for (int i = 0; i < samples * (AFormat == AV_SAMPLE_FMT_S16 ? 2 : 1); i++)
        reinterpret_cast<int16_t *>(f->extended_data[p])[i] = int16_t(1000 + i);
    return f;
  };
  for (int64_t pts : {int64_t(0), int64_t(5000000), int64_t(12000000)}) {
    SCOPED_TRACE(pts);
    const int silenced = (pts / 5000000) % 2; // 0 left, 1 right
    AVFrame *packed = frame(AV_SAMPLE_FMT_S16);
    form.RORoderuzAudioOutputHook(-1, pts, packed, packed->linesize[0], 44100, 2, AV_SAMPLE_FMT_S16);
    auto *s = reinterpret_cast<int16_t *>(packed->extended_data[0]);
    for (int i = 0; i < samples * 2; i++)
      ASSERT_EQ(s[i], i % 2 == silenced ? 0 : 1000 + i) << i;
    ff::av_frame_free(&packed);
    AVFrame *planar = frame(AV_SAMPLE_FMT_S16P);
    form.RORoderuzAudioOutputHook(-1, pts, planar, planar->linesize[0], 44100, 2, AV_SAMPLE_FMT_S16P);
    for (int ch = 0; ch < 2; ch++)
      for (int i = 0; i < samples; i++)
        ASSERT_EQ(reinterpret_cast<int16_t *>(planar->extended_data[ch])[i], ch == silenced ? 0 : 1000 + i);
    ff::av_frame_free(&planar);
  }
  AVFrame *other = ff::av_frame_alloc();
  form.RORoderuzAudioOutputHook(-1, 0, other, 0, 44100, 2, AV_SAMPLE_FMT_FLTP);
  ff::av_frame_free(&other);
  EXPECT_EQ(LogLines(form).count("***Unsupported sample format for current audio hooking."), 1);
}

// The dialog's bar, time label, clip marks and picture tell one time, on a clip whose key
// frames are 10 s apart: a page step, End and a drag each show the picture at the bar's
// time (not the next key frame's), and the bar stands where the picture is.
TEST_F(ConverterFrmTest, DialogBarLabelMarksAndPictureAgreeOnKeyFrameSeeks) {
  TClipSpec spec = AVClipSpec(25.0, "mpeg4", "", 160, 120);
  spec.audio.clear();
  spec.video[0].gop = 250;
  std::string err;
  ASSERT_EQ(MakeMediaClip(Dir + "keys.mkv", spec, &err), 0) << err;
  TRIRovider dec;
  ASSERT_TRUE(dec.LoadFile(Dir + "keys.mkv")) << dec.LastErrMsg();
  TfrmOption dlg;
  dlg.AttachDecoder(&dec);
  dlg.show();
  const int64_t duration = dec.FileStreamInfo().Duration;
  const int max = dlg.TrackBar1->maximum();
  ASSERT_EQ(max, 625);
  auto agree = [&](const char *AWhat) {
    SCOPED_TRACE(AWhat);
    const int64_t pts = dlg.CurrentPTS();
    EXPECT_EQ(dlg.lblPTS->text(), TimeToText(pts));
    EXPECT_EQ(dlg.TrackBar1->value(), int(std::min<int64_t>(max, std::llround(double(max) * pts / duration))));
    const QImage picture = dlg.Image1->Picture();
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(ClipFrameNumber(picture.constBits(), int(picture.bytesPerLine()), picture.width(), picture.height(), 4),
              int(pts / 40000))
        << "the picture is the one of the label's time";
  };
  auto press = [&](Qt::Key AKey) {
    QKeyEvent down(QEvent::KeyPress, AKey, Qt::NoModifier);
    QApplication::sendEvent(dlg.TrackBar1, &down);
  };
  agree("first picture");

  press(Qt::Key_PageUp);
  const int64_t page = std::llround(double(dlg.TrackBar1->pageStep()) / max * duration);
  EXPECT_GE(dlg.CurrentPTS(), page - 40000);
  EXPECT_LE(dlg.CurrentPTS(), page + 40000) << "not the key frame at 10 s";
  agree("page step");

  press(Qt::Key_End);
  EXPECT_EQ(dlg.CurrentPTS(), 24960000) << "the last picture";
  agree("End");
  dlg.btnEndTime->click();
  EXPECT_EQ(dlg.edtEndTime->text(), dlg.lblPTS->text());
  EXPECT_EQ(dlg.TrackBar1->SelEnd(), dlg.TrackBar1->value());

  // A drag over several positions acts where the handle is released.
  const int release = int(std::llround(23.5e6 / duration * max));
  dlg.TrackBar1->setSliderDown(true);
  for (int pos : {100, 300, 520, release})
    dlg.TrackBar1->setSliderPosition(pos);
  dlg.TrackBar1->setSliderDown(false);
  EXPECT_NEAR(double(dlg.CurrentPTS()), 23.5e6, 40000);
  agree("drag");
  dlg.btnStartTime->click();
  EXPECT_EQ(dlg.edtStartTime->text(), dlg.lblPTS->text());
  EXPECT_EQ(dlg.TrackBar1->SelStart(), dlg.TrackBar1->value());
  EXPECT_TRUE(dlg.chkCutClip->isEnabled());

  // A step back from there is the picture before it.
  const int64_t released = dlg.CurrentPTS();
  press(Qt::Key_Left);
  EXPECT_EQ(dlg.CurrentPTS(), released - 40000);
  agree("step back");
}

// The output hook numbers each picture as the output does (the frames handed to the
// encoder, from 1), however far the encoder looks ahead: the flips of its frame table land
// on output frames 350 on.
TEST_F(ConverterWindowTest, OutputHookNumbersThePicturesAsTheOutputDoes) {
  TClipSpec spec = AVClipSpec(14.4, "mpeg4", "", 160, 120); // 360 pictures numbered from 0
  spec.audio.clear();
  std::string err;
  ASSERT_EQ(MakeMediaClip(Dir + "numbered.mkv", spec, &err), 0) << err;
  TfrmConverter form;
  std::mutex lock;
  std::map<int, int> hookNumber; // picture's own number → the hook's frame number
  form.RORoderuz.SetOnVideoOutputHook([&](TCustomEncoder *, THookInfo *AInfo) {
    TBitmap &bmp = *AInfo->Bitmap;
    const int own = ClipFrameNumber(bmp.ScanLine(0), bmp.Stride(), bmp.Width(), bmp.Height(), bmp.BitsPixel() / 8);
    {
      std::lock_guard g(lock);
      hookNumber[own] = AInfo->FrameNumber;
    }
    form.RORoderuzVideoOutputHook(*AInfo);
  });
  TEventOptions hooks;
  hooks.VideoOutputHook = true;
  const std::string out = Dir + "numbered_x264.mkv";
  form.AddTaskToList("-i \"" + Dir + "numbered.mkv\" -c:v libx264 -pix_fmt yuv420p \"" + out + "\"", hooks);
  ASSERT_EQ(form.lvFiles->rowCount(), 1) << form.mmoLog->toPlainText().toStdString();
  form.btnStart->click();
  ASSERT_TRUE(ServeUntil([&] { return form.btnClear->isEnabled(); }, 60000));
  {
    std::lock_guard g(lock);
    ASSERT_EQ(hookNumber.size(), 360u);
    for (int own : {0, 48, 349, 350})
      EXPECT_EQ(hookNumber[own], own + 1) << "picture " << own;
  }
  TMediaSummary in, result;
  ASSERT_EQ(ReadMediaSummary(Dir + "numbered.mkv", in, &err, true), 0) << err;
  ASSERT_EQ(ReadMediaSummary(out, result, &err, true), 0) << err;
  const auto &inFrames = in.OfType(AVMEDIA_TYPE_VIDEO)[0]->frames;
  const auto &outFrames = result.OfType(AVMEDIA_TYPE_VIDEO)[0]->frames;
  ASSERT_EQ(outFrames.size(), 360u);
  // Flipped or not, judged on the rows below the hook's text and left of its icon.
  auto flipped = [&](size_t AIndex) {
    const int w = TFrameSummary::ThumbWidth, h = TFrameSummary::ThumbHeight;
    int64_t straight = 0, upsideDown = 0;
    for (int r = 4; r < h; r++)
      for (int c = 0; c < 10; c++) {
        const int o = outFrames[AIndex].thumb[size_t(r * w + c)];
        straight += std::abs(o - inFrames[AIndex].thumb[size_t(r * w + c)]);
        upsideDown += std::abs(o - inFrames[AIndex].thumb[size_t((h - 1 - r) * w + c)]);
      }
    return upsideDown < straight;
  };
  for (int frame : {1, 49, 349, 350, 351}) // output frame numbers, from 1
    EXPECT_EQ(flipped(size_t(frame - 1)), frame >= 350) << "output frame " << frame;
}

// The watermark picture ships beside the program; when it is missing anyway, the dialog
// and the log name the file that was looked for.
TEST_F(ConverterWindowTest, WatermarkPictureIsBesideTheProgramAndNamedWhenMissing) {
  const QString shipped = QString::fromStdString(ProgramFolder()) + "watermark.png";
  EXPECT_FALSE(QImage(shipped).isNull()) << shipped.toStdString();
  const std::string clip = Clip("marked.mkv");
  TfrmConverter form;
  Add(form, clip, [](TfrmOption &ADialog) { ADialog.chkWaterMark->setChecked(true); });
  ASSERT_EQ(form.lvFiles->rowCount(), 1) << form.mmoLog->toPlainText().toStdString();

  const QString missing = QString::fromStdString(Dir) + "watermark.png";
  QString told;
  Add(form, clip, [&](TfrmOption &ADialog) {
    ADialog.ProgramFolderPath = Dir;
    ADialog.chkWaterMark->setChecked(false);
    AnswerMessage(told);
    ADialog.chkWaterMark->click();
  });
  EXPECT_TRUE(told.contains(missing)) << told.toStdString();
  EXPECT_EQ(form.lvFiles->rowCount(), 1);
  EXPECT_TRUE(LogLines(form).contains("***Add task error: the watermark picture " + missing + " is missing"))
      << form.mmoLog->toPlainText().toStdString();
}

// A task that cannot be added says why on its "***" line, after the log lines that
// explain it; a task that fails while running shows it in its progress bar and tooltip.
TEST_F(ConverterWindowTest, FailuresCarryTheirCause) {
  TClipSpec odd = AVClipSpec(1.0, "mpeg4", "aac", 640, 360);
  odd.video[0].frame_rate = {10, 1};
  odd.format = "mp4";
  std::string err;
  ASSERT_EQ(MakeMediaClip(Dir + "odd.mp4", odd, &err), 0) << err;
  TfrmConverter form;
  Add(form, Dir + "odd.mp4", [](TfrmOption &ADialog) { ADialog.grpFormats->SetItemIndex(1); }); // DVD, norm Auto
  EXPECT_EQ(form.lvFiles->rowCount(), 0);
  const QStringList lines = LogLines(form);
  const int summary = int(lines.indexOf(QRegularExpression("^\\*\\*\\*Add task error: .*")));
  ASSERT_GE(summary, 0) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[summary].contains("norm", Qt::CaseInsensitive)) << lines[summary].toStdString();
  const int detail = int(lines.indexOf(QRegularExpression(".*Could not determine norm.*")));
  EXPECT_GE(detail, 0);
  EXPECT_LT(detail, summary) << "the detail comes before the summary";

  // RV10 cannot encode 640x360 pictures: the task fails when its encoder opens.
  Add(form, Dir + "odd.mp4", [](TfrmOption &ADialog) { ADialog.grpFormats->SetItemIndex(11); });
  ASSERT_EQ(form.lvFiles->rowCount(), 1) << form.mmoLog->toPlainText().toStdString();
  QString warning;
  AnswerMessage(warning);
  form.btnStart->click();
  ASSERT_TRUE(ServeUntil([&] { return form.btnClear->isEnabled() && !warning.isEmpty(); }, 20000));
  QTableWidgetItem *progress = form.lvFiles->item(0, TfrmConverter::colProgress);
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->text(), "Failed");
  EXPECT_TRUE(progress->data(TfrmConverter::FailedRole).toBool());
  const QString cause = form.FirstError(0);
  EXPECT_EQ(cause, "rv10: width and height must be a multiple of 16"); // as a person reads it
  EXPECT_TRUE(progress->toolTip().contains("Failed: " + cause)) << progress->toolTip().toStdString();
  EXPECT_TRUE(form.lvFiles->item(0, TfrmConverter::colInput)->toolTip().contains(cause));
}

// Answers the options dialogs that show from now on, one after another: OK or Cancel by
// AAnswers, in order; the timer ends with the last answer.
void AnswerDialogs(std::vector<bool> AAnswers) {
  auto *timer = new QTimer;
  timer->setInterval(10);
  auto left = std::make_shared<std::vector<bool>>(std::move(AAnswers));
  QObject::connect(timer, &QTimer::timeout, [timer, left] {
    auto *dlg = qobject_cast<TfrmOption *>(QApplication::activeModalWidget());
    if (!dlg || !dlg->isVisible())
      return;
    const bool ok = left->front();
    left->erase(left->begin());
    if (left->empty()) {
      timer->stop();
      timer->deleteLater();
    }
    (ok ? dlg->btnOk : dlg->btnCancel)->click();
  });
  timer->start();
}

// Files dropped onto the list, and files named at start-up, each go through the options
// dialog in order; Cancel skips that file.
TEST_F(ConverterWindowTest, DroppedAndNamedFilesGoThroughTheDialog) {
  const std::string a = Clip("a.mkv"), b = Clip("b.mkv"), c = Clip("c.mkv");
  TfrmConverter form;
  form.show();
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(a)), QUrl::fromLocalFile(QString::fromStdString(b))});
  QWidget *target = form.lvFiles->viewport();
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  EXPECT_TRUE(enter.isAccepted());
  AnswerDialogs({true, true});
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  EXPECT_TRUE(drop.isAccepted());
  ASSERT_TRUE(ServeUntil([&] { return form.lvFiles->rowCount() == 2; })) << form.mmoLog->toPlainText().toStdString();
  EXPECT_EQ(Cell(form, 0, TfrmConverter::colInput), "a.mkv");
  EXPECT_EQ(Cell(form, 1, TfrmConverter::colInput), "b.mkv");

  // As the command line names them: the first cancelled, the second added.
  AnswerDialogs({false, true});
  form.AddFiles({QString::fromStdString(c), QString::fromStdString(a)});
  ASSERT_EQ(form.lvFiles->rowCount(), 3);
  EXPECT_EQ(Cell(form, 2, TfrmConverter::colInput), "a.mkv");

  // Something that is no file is not taken.
  QMimeData text;
  text.setText("just text");
  QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &refused);
  EXPECT_FALSE(refused.isAccepted());
}

// The keys: Ctrl+O adds, Delete removes the selected task, Enter on a finished row plays
// its output.
TEST_F(ConverterWindowTest, KeysAddRemoveAndPlay) {
  const std::string clip = Clip("keys.mkv", 1.0);
  TfrmConverter form;
  form.show();
  form.ChooseFile = [clip] { return QString::fromStdString(clip); };
  AnswerDialogs({true, true});
  for (int i = 0; i < 2; i++) {
    QKeyEvent ctrlO(QEvent::KeyPress, Qt::Key_O, Qt::ControlModifier);
    QApplication::sendEvent(&form, &ctrlO);
  }
  ASSERT_EQ(form.lvFiles->rowCount(), 2) << form.mmoLog->toPlainText().toStdString();
  form.lvFiles->selectRow(0);
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  QApplication::sendEvent(form.lvFiles, &del);
  ASSERT_EQ(form.lvFiles->rowCount(), 1);
  form.btnStart->click();
  ASSERT_TRUE(ServeUntil([&] { return form.btnClear->isEnabled(); }, 20000));
  QString opened;
  SetLocalPathOpener([&](const QString &APath) {
    opened = APath;
    return true;
  });
  form.lvFiles->setCurrentCell(0, 0);
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(form.lvFiles, &enter);
  SetLocalPathOpener(nullptr);
  EXPECT_TRUE(opened.endsWith("keys_(new_1)_ipod.mp4") || opened.endsWith("keys_(new)_ipod.mp4")) << opened.toStdString();
  EXPECT_TRUE(QFileInfo(opened).isFile());
}

// "Run each conversion in its own process": the conversions added then run in processes
// of their own and show in the list as the others do; the preview is off meanwhile, and
// the demonstration hooks, which cannot reach such a process, are refused with the reason.
TEST_F(ConverterWindowTest, ConversionsInTheirOwnProcessesRunAndRefuseTheHooks) {
  const std::string a = Clip("a.mkv"), b = Clip("b.mkv");
  TfrmConverter form;
  form.show();
  form.chkIsolate->click();
  EXPECT_TRUE(form.RORoderuz.IsolateTasks());
  EXPECT_FALSE(form.chkPreview->isEnabled());
  EXPECT_FALSE(form.chkPreview->isChecked());
  Add(form, a);
  ASSERT_EQ(form.lvFiles->rowCount(), 1) << form.mmoLog->toPlainText().toStdString();
  EXPECT_NE(dynamic_cast<TFFIsolatedTask *>(form.RORoderuz.FFmpegs(0)), nullptr);
  EXPECT_EQ(Cell(form, 0, TfrmConverter::colInput), "a.mkv");
  EXPECT_EQ(Cell(form, 0, TfrmConverter::colOutput), "a_(new)_ipod.mp4");
  Add(form, b, [](TfrmOption &ADialog) { ADialog.chkVideoOutputHook->setChecked(true); });
  EXPECT_EQ(form.lvFiles->rowCount(), 1);
  EXPECT_TRUE(LogLines(form).contains(QRegularExpression("^\\*\\*\\*Add task error: IsolateTasks: the frame hook "
                                                         "VideoOutputHook cannot reach .+")))
      << form.mmoLog->toPlainText().toStdString();
  form.btnStart->click();
  ASSERT_TRUE(ServeUntil([&] { return form.btnClear->isEnabled(); }, 20000)) << form.mmoLog->toPlainText().toStdString();
  EXPECT_EQ(Cell(form, 0, TfrmConverter::colProgress), "100%");
  TMediaSummary out;
  std::string err;
  EXPECT_EQ(ReadMediaSummary(Dir + "out/a_(new)_ipod.mp4", out, &err), 0) << err;
  form.chkIsolate->click();
  EXPECT_FALSE(form.RORoderuz.IsolateTasks());
  EXPECT_TRUE(form.chkPreview->isEnabled());
}

// Choices are remembered: what one window had is what a fresh one starts with, in the
// settings file under XDG_CONFIG_HOME (here the test's folder).
TEST_F(ConverterWindowTest, ChoicesAreRememberedInAFreshStart) {
  const std::string clip = Clip("kept.mkv");
  {
    TfrmConverter form;
    form.edtTasksCount->setText("3");
    form.chkThreadMode->setChecked(false);
    form.chkIsolate->click();
    form.grpLogLevel->Button(7)->click();
    form.resize(900, 640);
    Add(form, clip, [](TfrmOption &ADialog) {
      ADialog.grpFormats->SetItemIndex(6); // MKV
      ADialog.edtVideoBitRate->setText("500");
      ADialog.chkNegate->setChecked(true);
    });
    ASSERT_EQ(form.lvFiles->rowCount(), 1);
    form.close();
  }
  EXPECT_TRUE(QFileInfo(QString::fromStdString(Dir) + "config/Corvanex/Jorrin.conf").isFile());
  TfrmConverter again;
  EXPECT_EQ(again.edtTasksCount->text(), "3");
  EXPECT_FALSE(again.chkThreadMode->isChecked());
  EXPECT_TRUE(again.chkIsolate->isChecked());
  EXPECT_TRUE(again.RORoderuz.IsolateTasks());
  EXPECT_EQ(again.grpLogLevel->ItemText(), "Debug");
  EXPECT_EQ(again.ROVuvevu.LogLevel(), llDebug);
  EXPECT_EQ(again.size(), QSize(900, 640));
  QString preset, bitRate, folder;
  bool negate = false;
  Add(again, clip, [&](TfrmOption &ADialog) {
    preset = ADialog.grpFormats->ItemText();
    bitRate = ADialog.edtVideoBitRate->text();
    negate = ADialog.chkNegate->isChecked();
    folder = ADialog.edtOutPath->text();
  });
  EXPECT_EQ(preset, "MKV");
  EXPECT_EQ(bitRate, "500");
  EXPECT_TRUE(negate);
  EXPECT_EQ(folder.toStdString(), Dir + "out/");
  again.grpLogLevel->Button(5)->click();
}

// The batch mode needs no display: two files with one preset, a missing one named in the
// summary and the exit status; the preset list.
TEST_F(ConverterWindowTest, BatchModeConvertsWithoutADisplay) {
  const std::string a = Clip("a.mkv"), b = Clip("b.mkv");
  auto run = [&](const QStringList &AArgs, QString &AOutput) {
    QProcess jorrin;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(Dir) + "config");
    jorrin.setProcessEnvironment(env);
    jorrin.setProcessChannelMode(QProcess::MergedChannels);
    jorrin.start(QString::fromStdString(ProgramFolder()) + "Jorrin", AArgs);
    EXPECT_TRUE(jorrin.waitForFinished(60000));
    AOutput = QString::fromLocal8Bit(jorrin.readAll());
    return jorrin.exitStatus() == QProcess::NormalExit ? jorrin.exitCode() : -1;
  };
  QString out;
  EXPECT_EQ(run({"--list-presets"}, out), 0) << out.toStdString();
  EXPECT_EQ(out.count('\n'), 25) << out.toStdString();
  EXPECT_TRUE(out.contains(QRegularExpression("\\niPod +mp4 +mpeg4 +aac\\n"))) << out.toStdString();
  EXPECT_TRUE(out.contains(QRegularExpression("\\nMP3 +mp3 +- +mp3\\n"))) << out.toStdString();

  const QString outDir = QString::fromStdString(Dir) + "made/here";
  const QString missing = QString::fromStdString(Dir) + "missing.mkv";
  const QStringList args{"--batch", "--preset", "mp4", "--tasks", "2", "--out", outDir, "--option", "vbitrate=300",
                         QString::fromStdString(a), missing, QString::fromStdString(b)};
  EXPECT_EQ(run(args, out), 1) << out.toStdString();
  EXPECT_TRUE(out.contains("Converted: 2, failed: 1, skipped (output exists): 0")) << out.toStdString();
  EXPECT_TRUE(out.contains("Failed: " + missing + ": ")) << out.toStdString();
  for (const char *name : {"a_(new).mp4", "b_(new).mp4"}) {
    TMediaSummary summary;
    std::string err;
    ASSERT_EQ(ReadMediaSummary((outDir + "/" + name).toStdString(), summary, &err), 0) << err;
    EXPECT_EQ(summary.OfType(AVMEDIA_TYPE_VIDEO).size(), 1u);
  }
  // Again: the outputs exist and are skipped, unless --overwrite.
  EXPECT_EQ(run({"--batch", "--preset", "MP4", "--out", outDir, QString::fromStdString(a)}, out), 0);
  EXPECT_TRUE(out.contains("Converted: 0, failed: 0, skipped (output exists): 1")) << out.toStdString();
  EXPECT_EQ(run({"--batch", "--preset", "MP4", "--overwrite", "--out", outDir, QString::fromStdString(a)}, out), 0);
  EXPECT_TRUE(out.contains("Converted: 1, failed: 0")) << out.toStdString();
  // Ctrl-C stops gracefully: the output so far is a readable file, the file is named as
  // stopped, and the status says the run was interrupted.
  {
    const std::string longer = Clip("long.mkv", 40.0);
    QProcess jorrin;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    jorrin.setProcessEnvironment(env);
    jorrin.setProcessChannelMode(QProcess::MergedChannels);
    jorrin.start(QString::fromStdString(ProgramFolder()) + "Jorrin",
                 {"--batch", "--preset", "MKV", "--out", outDir, QString::fromStdString(longer)});
    const QString partial = outDir + "/long_(new).mkv";
    ASSERT_TRUE(ServeUntil([&] { return QFileInfo(partial).size() > 20000; }, 30000));
    kill(pid_t(jorrin.processId()), SIGINT);
    ASSERT_TRUE(jorrin.waitForFinished(30000));
    out = QString::fromLocal8Bit(jorrin.readAll());
    EXPECT_EQ(jorrin.exitCode(), 130) << out.toStdString();
    EXPECT_TRUE(out.contains("Failed: " + QString::fromStdString(longer) + ": stopped")) << out.toStdString();
    TMediaSummary summary;
    std::string err;
    ASSERT_EQ(ReadMediaSummary(partial.toStdString(), summary, &err), 0) << err;
    ASSERT_EQ(summary.OfType(AVMEDIA_TYPE_VIDEO).size(), 1u);
    EXPECT_GT(summary.OfType(AVMEDIA_TYPE_VIDEO)[0]->packets.size(), 0u);
    EXPECT_LT(summary.OfType(AVMEDIA_TYPE_VIDEO)[0]->packets.size(), 1000u) << "stopped before the end";
  }
  // Usage mistakes.
  EXPECT_EQ(run({"--batch", "--preset", "nope", QString::fromStdString(a)}, out), 2);
  EXPECT_TRUE(out.contains("unknown preset 'nope'")) << out.toStdString();
  EXPECT_EQ(run({"--batch", "--preset", "MP4", "--option", "colour=red", QString::fromStdString(a)}, out), 2);
}

// Closing during a run stops the task and waits, as Stop does, and keeps what was
// encoded: a valid file.
TEST_F(ConverterWindowTest, ClosingWhileATaskRunsStopsItAndKeepsItsOutput) {
  const std::string clip = Clip("long.mkv", 3.0);
  auto form = std::make_unique<TfrmConverter>();
  Add(*form, clip);
  ASSERT_EQ(form->lvFiles->rowCount(), 1);
  // The task reads at the clip's own rate, so that the close lands in the middle.
  form->RORoderuz.SetOnStart([](TCustomEncoder *AEncoder, int32_t) { AEncoder->SetFrameRateEmulation(true); });
  form->edtTasksCount->setText("0"); // counts as 1: the run goes on its own thread
  form->btnStart->click();
  EXPECT_TRUE(form->RORoderuz.Working());
  EXPECT_TRUE(form->btnStop->isEnabled());
  ASSERT_TRUE(ServeUntil([&] { return !Cell(*form, 0, TfrmConverter::colCurrentTime).isEmpty(); }));
  const std::string out = Dir + "out/long_(new)_ipod.mp4";
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_TRUE(form->close());
  // Stopped, not waited for: the clip plays for 3 s at its own rate, so a close that let
  // the task run out would find it finished (and keep its output).
  EXPECT_TRUE(form->RORoderuz.Terminated());
  ASSERT_NE(form->RORoderuz.FFmpegs(0), nullptr);
  EXPECT_FALSE(form->RORoderuz.FFmpegs(0)->Finished());
  form.reset();
  TMediaSummary summary;
  std::string error;
  ASSERT_EQ(ReadMediaSummary(out, summary, &error), 0) << error;
  ASSERT_FALSE(summary.streams.empty());
  EXPECT_GT(summary.streams[0].packets.size(), 0u);
  Serve(100); // calls posted to the gone window are dropped
}

} // namespace

int main(int argc, char **argv) {
  // The programs' settings never touch the user's own.
  const std::string config = TestTempDir() + "config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  return RunWindowTests(argc, argv);
}
