// Jorrin's windows under Qt's offscreen platform, driven as a user would: the options
// dialog previews generated clips, steps and seeks, marks a clip and refuses CD-ROM
// folders; the main window adds clips through the real modal dialog, converts them on
// worker threads and in the GUI thread, reports bad input in its log, draws through the
// hooks as its frame table says, and stops a running task cleanly when it closes.
#include "ConverterFrm.h"
#include "FFLoad.h"
#include "MediaFixtures.h"
#include "ProgramSupport.h"
#include "QtTestSupport.h"
#include "TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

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
  const int64_t at40 = dlg.CurrentPTS();
  dlg.TrackBar1->setValue(41);
  EXPECT_EQ(dlg.CurrentPTS(), at40 + 40000);
  dlg.TrackBar1->setValue(40);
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
  EXPECT_FALSE(dlg.chkCutClip->isEnabled());
  dlg.TrackBar1->setValue(10);
  dlg.btnStartTime->click();
  EXPECT_TRUE(dlg.chkCutClip->isEnabled());
  EXPECT_EQ(dlg.edtStartTime->text(), TimeToText(dlg.StartTime()));
  EXPECT_EQ(dlg.edtEndTime->text(), TimeToText(dlg.EndTime()));
  EXPECT_EQ(dlg.TrackBar1->SelStart(), 10);
  EXPECT_EQ(dlg.TrackBar1->SelEnd(), 50);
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

  // The preview cannot be had without SDL2: the box goes off again.
  if (!FFLoader().Loaded(SDL2)) {
    const std::string sdl = FFLoader().GetLibraryName(SDL2);
    FFLoader().SetLibraryName(SDL2, Dir + "libSDL2-none.so");
    form.chkPreview->click();
    FFLoader().SetLibraryName(SDL2, sdl);
    EXPECT_FALSE(form.chkPreview->isChecked());
    EXPECT_FALSE(form.RORoderuz.PreviewVideo());
  }

  QString opened;
  SetWebOpener([&](const QString &AUrl) { opened = AUrl; });
  form.btnWebSite->click();
  SetWebOpener(nullptr);
  EXPECT_TRUE(opened.startsWith("https://corvanex.example/?from=exe_")) << opened.toStdString();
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

TEST_F(ConverterWindowTest, ConvertsTwoClipsOnTwoThreads) {
  const std::string a = Clip("a.mkv"), b = Clip("b.mkv");
  TfrmConverter form;
  form.show();
  Add(form, a);
  Add(form, b, [](TfrmOption &ADialog) {
    ADialog.chkVideoInputHook->setChecked(true);
    ADialog.chkVideoOutputHook->setChecked(true);
    ADialog.chkAudioHook->setChecked(true);
  });
  ASSERT_EQ(form.lvFiles->rowCount(), 2) << form.mmoLog->toPlainText().toStdString();
  // A third task that is removed before it ran made no file: a task makes its output
  // when it starts.
  const std::string c = Clip("c.mkv");
  Add(form, c);
  ASSERT_EQ(form.lvFiles->rowCount(), 3);
  const std::string cOut = Dir + "out/c_(new)_ipod.mp4";
  EXPECT_FALSE(std::filesystem::exists(cOut));
  form.lvFiles->selectRow(2);
  form.btnRemove->click();
  EXPECT_FALSE(std::filesystem::exists(cOut));
  ASSERT_EQ(form.lvFiles->rowCount(), 2);
  // An earlier file under that name, queued with overwrite and removed before its task
  // ran, stays as it was.
  std::ofstream(cOut) << "earlier";
  Add(form, c, [](TfrmOption &ADialog) { ADialog.chkOverwrite->setChecked(true); });
  ASSERT_EQ(form.lvFiles->rowCount(), 3);
  EXPECT_EQ(Cell(form, 2, TfrmConverter::colOutput), "c_(new)_ipod.mp4");
  form.lvFiles->selectRow(2);
  form.btnRemove->click();
  std::ifstream earlier(cOut);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "earlier");
  ASSERT_EQ(form.lvFiles->rowCount(), 2);
  form.lvFiles->clearSelection();
  EXPECT_TRUE(LogLines(form).contains("***Task has been added to the list."));
  EXPECT_EQ(form.RIRovider.FileHandle(), nullptr) << "the decoder's file is closed after Add";
  for (int row = 0; row < 2; row++) {
    SCOPED_TRACE(row);
    EXPECT_EQ(Cell(form, row, TfrmConverter::colInput), row ? "b.mkv" : "a.mkv");
    EXPECT_EQ(Cell(form, row, TfrmConverter::colTotalTime), "2");
    EXPECT_EQ(Cell(form, row, TfrmConverter::colFileSize).toLongLong(), FileSize(row ? b : a));
    EXPECT_EQ(Cell(form, row, TfrmConverter::colOutput), row ? "b_(new)_ipod.mp4" : "a_(new)_ipod.mp4");
    EXPECT_EQ(Cell(form, row, TfrmConverter::colProgress), "");
  }
  for (QPushButton *btn : {form.btnRemove, form.btnClear, form.btnStart})
    EXPECT_TRUE(btn->isEnabled());
  form.PopupMenu1Popup();
  EXPECT_FALSE(form.mnuPlay->isEnabled());
  EXPECT_TRUE(form.mnuOpenFolder->isEnabled());
  EXPECT_TRUE(form.mnuRemove->isEnabled());

  // Both tasks start at once, from Start's caller; a run of one at a time would start the
  // second from the first task's thread when that ended.
  std::atomic<int> startedByStart{0};
  form.RORoderuz.SetOnStart([&](TCustomEncoder *, int32_t) { startedByStart += IsMainThread(); });
  form.edtTasksCount->setText("2");
  form.btnStart->click();
  form.RORoderuz.SetOnStart(nullptr); // the counter goes before the window
  EXPECT_EQ(startedByStart, 2);
  for (QPushButton *btn : {form.btnAdd, form.btnRemove, form.btnClear, form.btnStart, form.btnResume})
    EXPECT_FALSE(btn->isEnabled()) << btn->objectName().toStdString();
  EXPECT_TRUE(form.btnStop->isEnabled());
  EXPECT_TRUE(form.btnPause->isEnabled());
  ASSERT_TRUE(ServeUntil([&] { return form.btnClear->isEnabled(); }, 20000)) << form.mmoLog->toPlainText().toStdString();
  for (QPushButton *btn : {form.btnAdd, form.btnRemove, form.btnStart, form.btnStop, form.btnPause})
    EXPECT_FALSE(btn->isEnabled()) << btn->objectName().toStdString();

  std::vector<TMediaSummary> outs(2);
  for (int row = 0; row < 2; row++) {
    SCOPED_TRACE(row);
    EXPECT_EQ(Cell(form, row, TfrmConverter::colProgress), "100%");
    EXPECT_EQ(Cell(form, row, TfrmConverter::colCurrentTime), "2");
    EXPECT_GT(Cell(form, row, TfrmConverter::colCurrentSize).toLongLong(), 0);
    const std::string out = Dir + "out/" + (row ? "b" : "a") + "_(new)_ipod.mp4";
    std::string err;
    ASSERT_EQ(ReadMediaSummary(out, outs[size_t(row)], &err, true), 0) << err;
    ASSERT_EQ(outs[size_t(row)].OfType(AVMEDIA_TYPE_VIDEO).size(), 1u);
    ASSERT_EQ(outs[size_t(row)].OfType(AVMEDIA_TYPE_AUDIO).size(), 1u);
    EXPECT_GE(outs[size_t(row)].OfType(AVMEDIA_TYPE_VIDEO)[0]->decoded_frames, 25);
    EXPECT_GT(outs[size_t(row)].OfType(AVMEDIA_TYPE_AUDIO)[0]->decoded_samples, 44100);
  }
  // The hooked task's pictures carry the drawing at the top left; the others do not.
  const auto &plain = outs[0].OfType(AVMEDIA_TYPE_VIDEO)[0]->frames;
  const auto &hooked = outs[1].OfType(AVMEDIA_TYPE_VIDEO)[0]->frames;
  ASSERT_GT(std::min(plain.size(), hooked.size()), 10u);
  int diff = 0;
  for (int x = 0; x < 8; x++)
    diff += std::abs(int(plain[10].thumb[size_t(x)]) - int(hooked[10].thumb[size_t(x)]));
  EXPECT_GT(diff, 40);
  EXPECT_FALSE(LogLines(form).contains("***Ignore mono for current audio hooking."));

  // Menu: no row selected acts on the last task.
  QString opened;
  SetLocalPathOpener([&](const QString &APath) { opened = APath; });
  form.PopupMenu1Popup();
  EXPECT_TRUE(form.mnuPlay->isEnabled());
  EXPECT_FALSE(form.mnuAdd->isEnabled());
  EXPECT_TRUE(form.mnuClear->isEnabled());
  form.mnuPlay->trigger();
  EXPECT_EQ(opened.toStdString(), Dir + "out/b_(new)_ipod.mp4");
  form.lvFiles->selectRow(0);
  form.mnuPlay->trigger();
  EXPECT_EQ(opened.toStdString(), Dir + "out/a_(new)_ipod.mp4");
  opened.clear();
  form.mnuOpenFolder->trigger();
  EXPECT_EQ(QDir(opened), QDir(QString::fromStdString(Dir + "out")));
  SetLocalPathOpener(nullptr);

  // A task that ended with an exception: its output cannot be played, and the warning
  // comes from the event loop, after the event has returned, with the message as written.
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

  form.btnClear->click();
  EXPECT_EQ(form.lvFiles->rowCount(), 0);
  EXPECT_TRUE(form.btnAdd->isEnabled());
  EXPECT_FALSE(form.btnStart->isEnabled());
  form.PopupMenu1Popup();
  EXPECT_FALSE(form.mnuOpenFolder->isEnabled());
  EXPECT_FALSE(form.mnuPlay->isEnabled());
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

int main(int argc, char **argv) { return RunWindowTests(argc, argv); }
