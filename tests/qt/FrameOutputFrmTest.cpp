// Pellumo's main window under Qt's offscreen platform, driven through its buttons as a
// user would: a generated clip is chosen, each output kind is started, paused, resumed
// and stopped, and the log pane, the status line and the preview window show what the
// task handed over; closing the window while a task runs stops it cleanly.
// The task reads its input at the clip's own rate (switched on from the encoder's OnStart)
// so that pause and stop land in the middle of the run.
#include "FrameOutputFrm.h"
#include "MediaFixtures.h"
#include "ProgramSupport.h"
#include "QtTestSupport.h"
#include "TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QThread>

#include <QFileInfo>

#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace {

struct TFrameLine {
  int number, size, key;
};

// The frame lines of the log pane, in order.
std::vector<TFrameLine> FrameLines(TfrmFrameOutput &AForm) {
  AForm.mmoLog->Flush();
  static const QRegularExpression re("FrameOutput write frame #(\\d+), size=(\\d+), key-frame=([01])");
  std::vector<TFrameLine> lines;
  for (auto it = re.globalMatch(AForm.mmoLog->toPlainText()); it.hasNext();) {
    const auto m = it.next();
    lines.push_back({m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()});
  }
  return lines;
}

QString LogText(TfrmFrameOutput &AForm) {
  AForm.mmoLog->Flush();
  return AForm.mmoLog->toPlainText();
}

class FrameOutputFrmTest : public ::testing::Test {
protected:
  void SetUp() override {
    EnsureLibAV();
    Dir = TestTempDir();
  }
  // 12 s of mpeg4 video at 640x480 (25 fps, a key frame every 12 frames) with AAC audio: a
  // run that a stop or close must cut short, however slowly a loaded machine gets there.
  static constexpr size_t ClipFrames = 300;
  std::string Clip() {
    std::string err;
    TClipSpec spec = AVClipSpec(4.0, "mpeg4", "aac", 640, 480);
    spec.repeat = 3;
    EXPECT_EQ(MakeMediaClip(Dir + "clip.mkv", spec, &err), 0) << err;
    return Dir + "clip.mkv";
  }
  // A window with the clip chosen through its Input button; tasks read at the clip's rate.
  void Open(TfrmFrameOutput &AForm, const std::string &AClip) {
    AForm.ChooseFile = [AClip] { return QString::fromStdString(AClip); };
    AForm.RORoderuz.SetOnStart([](TCustomEncoder *AEncoder, int32_t) { AEncoder->SetFrameRateEmulation(true); });
    AForm.show();
    ASSERT_FALSE(AForm.btnStart->isEnabled());
    AForm.btnOpen->click();
    ASSERT_TRUE(AForm.btnStart->isEnabled()) << LogText(AForm).toStdString();
    EXPECT_EQ(AForm.txtInput->text().toStdString(), AClip);
  }
  std::string Dir;
};

TEST_F(FrameOutputFrmTest, EachKindStartsPausesResumesAndStops) {
  const std::string clip = Clip();
  TfrmFrameOutput form;
  EXPECT_EQ(form.windowTitle(), "Demo of RORoderuz 10.6a (FrameOutput) - Corvanex");
  Open(form, clip);

  const struct {
    QRadioButton *radio;
    int kind;
    int rawSize; // 0 for coded pictures
    bool allKeys;
  } cases[] = {
      {form.rdoRGB, TfrmFrameOutput::kRGB, 230400, true},
      {form.rdoJPG, TfrmFrameOutput::kJPG, 0, true},
      {form.rdoYUV, TfrmFrameOutput::kYUV, 115200, true},
      {form.rdoH264, TfrmFrameOutput::kH264, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.radio->text().toStdString());
    form.mmoLog->Flush();
    form.mmoLog->clear();
    c.radio->setChecked(true);
    form.btnStart->click();
    ASSERT_TRUE(ServeUntil([&] { return LogText(form).contains("***Ready to go!"); })) << LogText(form).toStdString();
    ASSERT_TRUE(form.btnStop->isEnabled()) << LogText(form).toStdString();
    EXPECT_EQ(form.RORoderuz.TasksCount(), 1); // a new start replaces the last task
    EXPECT_FALSE(form.btnOpen->isEnabled());
    EXPECT_FALSE(form.btnStart->isEnabled());
    EXPECT_TRUE(form.btnPause->isEnabled());
    EXPECT_FALSE(form.btnResume->isEnabled());

    ASSERT_TRUE(ServeUntil([&] { return FrameLines(form).size() >= 10; })) << LogText(form).toStdString();
    form.btnPause->click();
    EXPECT_TRUE(form.btnResume->isEnabled());
    EXPECT_FALSE(form.btnPause->isEnabled());
    // What was in flight drains, then nothing more comes.
    const int64_t paused = ServeUntilSettled([&] { return FrameLines(form).size(); });
    ASSERT_GE(paused, 0) << "the frames kept coming while paused";
    Serve(400);
    EXPECT_EQ(int64_t(FrameLines(form).size()), paused);
    form.btnResume->click();
    EXPECT_TRUE(form.btnPause->isEnabled());
    ASSERT_TRUE(ServeUntil([&] { return FrameLines(form).size() >= size_t(paused) + 5; }));

    // Preview: packet pictures for RGB and JPG, the encoder's preview pictures otherwise.
    TPreviewForm *preview = form.PreviewForm();
    ASSERT_TRUE(ServeUntil([&] { return preview->isVisible() && !preview->Image->pixmap().isNull(); }));
    EXPECT_TRUE(preview->windowTitle().startsWith("#"));
    EXPECT_EQ(preview->Image->pixmap().size(), QSize(320, 240));
    if (c.kind == TfrmFrameOutput::kRGB) {
      form.chkPreview->click(); // unchecking hides the window
      EXPECT_FALSE(preview->isVisible());
      Serve(200);
      EXPECT_FALSE(preview->isVisible());
      form.chkPreview->click(); // shown again at the next picture
      EXPECT_TRUE(ServeUntil([&] { return preview->isVisible(); }));
    }

    form.btnStop->click();
    EXPECT_FALSE(form.btnStop->isEnabled());
    ASSERT_TRUE(ServeUntil([&] { return form.btnStart->isEnabled(); })) << LogText(form).toStdString();
    EXPECT_TRUE(form.btnOpen->isEnabled());
    EXPECT_FALSE(form.btnPause->isEnabled());
    EXPECT_FALSE(form.btnResume->isEnabled());

    const QString log = LogText(form);
    EXPECT_TRUE(log.contains("FrameOutput write header"));
    EXPECT_TRUE(log.contains("Output #0, raw")) << "the logger's lines reach the pane";
    EXPECT_TRUE(log.contains("FrameOutput write close"));
    EXPECT_LT(log.indexOf("FrameOutput write header"), log.indexOf("FrameOutput write frame #1,"));
    const std::vector<TFrameLine> frames = FrameLines(form);
    ASSERT_GE(frames.size(), 15u);
    EXPECT_LT(frames.size(), ClipFrames) << "the stop did not end the run early";
    int keys = 0;
    for (size_t i = 0; i < frames.size(); i++) {
      EXPECT_EQ(frames[i].number, int(i) + 1);
      if (c.rawSize) {
        EXPECT_EQ(frames[i].size, c.rawSize);
      }
      keys += frames[i].key;
    }
    EXPECT_EQ(frames[0].key, 1);
    if (c.allKeys) {
      EXPECT_EQ(keys, int(frames.size()));
    } else {
      EXPECT_LT(keys, int(frames.size()));
    }
    EXPECT_TRUE(form.lblStatus->text().startsWith("Frame number: ")) << form.lblStatus->text().toStdString();
    EXPECT_TRUE(form.lblStatus->text().contains("; FPS: "));
  }
}

TEST_F(FrameOutputFrmTest, ClosingTheWindowWhileATaskRunsStopsIt) {
  const std::string clip = Clip();
  auto form = std::make_unique<TfrmFrameOutput>();
  Open(*form, clip);
  form->btnStart->click();
  ASSERT_TRUE(ServeUntil([&] { return FrameLines(*form).size() >= 5; }));
  EXPECT_TRUE(form->close());
  EXPECT_TRUE(form->RORoderuz.Terminated());
  EXPECT_EQ(form->PreviewForm(), nullptr);
  EXPECT_TRUE(LogText(*form).contains("FrameOutput write close")); // the output was closed normally
  EXPECT_LT(FrameLines(*form).size(), ClipFrames) << "the close did not cut the run short";
  form.reset();
  Serve(100); // calls posted to the gone window are dropped
}

// A run shorter than the progress interval still ends with its figures in the status
// line: the frames and bytes the adapter was handed, and a rate.
TEST_F(FrameOutputFrmTest, AShortRunEndsWithItsFiguresAndTheWindowHasAnIcon) {
  std::string err;
  ASSERT_EQ(MakeMediaClip(Dir + "short.mkv", AVClipSpec(0.4, "mpeg4", "aac", 640, 480), &err), 0) << err;
  TfrmFrameOutput form;
  EXPECT_FALSE(form.windowIcon().isNull());
  form.ChooseFile = [this] { return QString::fromStdString(Dir + "short.mkv"); };
  form.btnOpen->click();
  form.chkPreview->setChecked(false);
  form.rdoRGB->setChecked(true);
  form.btnStart->click();
  ASSERT_TRUE(ServeUntil([&] { return form.btnStart->isEnabled(); })) << LogText(form).toStdString();
  const auto frames = FrameLines(form).size();
  ASSERT_GE(frames, 8u);
  const auto m = QRegularExpression("^Frame number: (\\d+); FPS: (\\d+); Size: (\\d+); Time: (\\d+)$")
                     .match(form.lblStatus->text());
  ASSERT_TRUE(m.hasMatch()) << form.lblStatus->text().toStdString();
  EXPECT_EQ(m.captured(1).toULongLong(), frames);
  EXPECT_GT(m.captured(2).toInt(), 0);
  EXPECT_EQ(m.captured(3).toULongLong(), frames * 230400);
}

TEST_F(FrameOutputFrmTest, WebSiteAndFailuresGoWhereTheUserSeesThem) {
  TfrmFrameOutput form;
  QString opened;
  SetWebOpener([&](const QString &AUrl) {
    opened = AUrl;
    return true;
  });
  form.btnWebSite->click();
  SetWebOpener(nullptr);
  EXPECT_EQ(form.btnWebSite->toolTip(), "https://corvanex.example");
  const QString program = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toLower();
  EXPECT_EQ(opened, "https://corvanex.example/?from=exe_" + program);
  EXPECT_EQ(WebSiteLink("https://A.example", "/x/My [Prog] 2.exe"), "https://a.example/?from=exe_my_prog_2");
  const QStringList first = LogText(form).split('\n');
  ASSERT_GE(first.size(), 2);
  EXPECT_EQ(first[0], "https://corvanex.example");
  EXPECT_EQ(first[1], "");

  // A file that is no media: the task is not added, and the log says why.
  form.ChooseFile = [this] {
    std::ofstream(Dir + "not media.mkv") << "plain text";
    return QString::fromStdString(Dir + "not media.mkv");
  };
  form.btnOpen->click();
  form.btnStart->click();
  EXPECT_TRUE(LogText(form).contains("***Add task error: ")) << LogText(form).toStdString();
  EXPECT_TRUE(form.btnOpen->isEnabled());
  EXPECT_FALSE(form.btnStop->isEnabled());
}

} // namespace

int main(int argc, char **argv) { return RunWindowTests(argc, argv); }
