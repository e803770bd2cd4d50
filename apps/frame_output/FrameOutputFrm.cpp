/*
 * Demo window for the frame output adapter. The user picks an input file and an output kind (RGB,
 * JPG, YUV or H264), and Start builds one task that scales to 320x240, encodes with that kind's
 * options and names FOA's Address() as its output file, so every encoded packet reaches
 * FOAWriteFrame instead of a file. FOAWriteFrame runs on the muxing thread: it logs and counts
 * each packet and, for RGB or JPG with preview on, stores the picture in FPending under
 * FPictureLock and posts ShowPendingPicture to the GUI thread. YUV and H264 previews come instead
 * from RORoderuz's preview bitmap event. A one-second timer and the progress event refresh the
 * status line, a terminate event with a negative task index restores the buttons, and
 * FormCloseQuery detaches and stops everything once.
 */
#include "FrameOutputFrm.h"

#include "CmdUtils.h"
#include "ProgramSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cinttypes>
#include <cstring>

// ---- Preview window ----

TPreviewForm::TPreviewForm()
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint) {
  setObjectName("PreviewForm");
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  Image = new QLabel(this);
  Image->setObjectName("Image");
  Image->setAlignment(Qt::AlignCenter);
  // Scaled contents stretch the picture to fill the window, so SetClientSize decides the size at
  // which a picture is shown.
  Image->setScaledContents(true);
  Image->setMinimumSize(1, 1);
  Image->setAutoFillBackground(true);
  QPalette pal = Image->palette();
  pal.setColor(QPalette::Window, QColor(166, 202, 240)); // sky blue
  Image->setPalette(pal);
  layout->addWidget(Image);
  resize(320, 240);
}

void TPreviewForm::SetClientSize(int AWidth, int AHeight) {
  // Empty sizes are ignored, and resize is skipped when the size already matches, which is the
  // case for nearly every frame of a run.
  if (AWidth > 0 && AHeight > 0 && size() != QSize(AWidth, AHeight))
    resize(AWidth, AHeight);
}

void TPreviewForm::ShowPicture(const QImage &AImage) { Image->setPixmap(QPixmap::fromImage(AImage)); }

void TPreviewForm::Clear() {
  Image->clear();
  setWindowTitle("");
}

void TPreviewForm::Reveal() {
  // The window is centred on the primary screen only the first time it appears; later reveals
  // leave it wherever the user moved it.
  if (!FPlaced) {
    FPlaced = true;
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
      QRect r = frameGeometry();
      r.moveCenter(screen->availableGeometry().center());
      move(r.topLeft());
    }
  }
  if (!isVisible())
    show();
}

// ---- Main window ----

namespace {

// The array is indexed by the kind SelectedKind returns, so the order of the entries and the
// values of kRGB, kJPG, kYUV and kH264 must agree. Each -f names one of the registered frame
// output formats, and each entry starts with a blank because it is appended after the frame size.
const char *const KindOptions[] = {
    " -f rawrgb -c:v rawvideo -pix_fmt bgr24",
    " -f rawmjpeg -c:v mjpeg -pix_fmt yuvj422p",
    " -f rawyuv -c:v rawvideo -pix_fmt yuv420p",
    " -f rawh264 -c:v libx264 -pix_fmt yuv420p",
};

} // namespace

TfrmFrameOutput::TfrmFrameOutput(QWidget *AParent) : QWidget(AParent) {
  Label1 = Named(new QLabel("Input", this), "Label1");
  Label2 = Named(new QLabel("Output", this), "Label2");
  lblStatus = Named(new QLabel("Status", this), "lblStatus");
  txtInput = Named(new QLabel("-", this), "txtInput");
  txtInput->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  txtInput->setTextInteractionFlags(Qt::TextSelectableByMouse);
  txtInput->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred); // long names do not widen the window
  btnOpen = Named(new QPushButton("Input", this), "btnOpen");
  btnStart = Named(new QPushButton("Start", this), "btnStart");
  btnStop = Named(new QPushButton("Stop", this), "btnStop");
  btnPause = Named(new QPushButton("Pause", this), "btnPause");
  btnResume = Named(new QPushButton("Resume", this), "btnResume");
  btnWebSite = Named(new QPushButton("Web Site", this), "btnWebSite");
  btnAbout = Named(new QPushButton("About", this), "btnAbout");
  cboLogLevel = Named(new QComboBox(this), "cboLogLevel");
  cboLogLevel->addItems({"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug", "Trace"});
  // The items are in TLogLevel order, so an index converts straight to a level, as
  // cboLogLevelChange relies on.
  cboLogLevel->setCurrentIndex(llInfo);
  cboLogLevel->setToolTip("LogLevel");
  chkPreview = Named(new QCheckBox("Preview", this), "chkPreview");
  chkPreview->setChecked(true);
  rdoRGB = Named(new QRadioButton("RGB", this), "rdoRGB");
  rdoJPG = Named(new QRadioButton("JPG", this), "rdoJPG");
  rdoYUV = Named(new QRadioButton("YUV", this), "rdoYUV");
  rdoH264 = Named(new QRadioButton("H264", this), "rdoH264");
  rdoRGB->setChecked(true);
  mmoLog = Named(new TLogPane(this), "mmoLog");
  mmoLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Nothing can run until a file is chosen; btnOpenClick enables Start.
  for (QPushButton *b : {btnStart, btnStop, btnPause, btnResume})
    b->setEnabled(false);

  auto *inputRow = new QHBoxLayout;
  inputRow->addWidget(btnOpen);
  inputRow->addWidget(txtInput, 1);
  auto *outputRow = new QHBoxLayout;
  for (QRadioButton *r : {rdoRGB, rdoJPG, rdoYUV, rdoH264})
    outputRow->addWidget(r);
  outputRow->addSpacing(12);
  outputRow->addWidget(chkPreview);
  outputRow->addStretch(1);
  outputRow->addWidget(cboLogLevel);
  auto *grid = new QGridLayout;
  grid->addWidget(Label1, 0, 0);
  grid->addLayout(inputRow, 0, 1);
  grid->addWidget(Label2, 1, 0);
  grid->addLayout(outputRow, 1, 1);
  grid->setColumnStretch(1, 1);
  auto *buttons = new QHBoxLayout;
  for (QPushButton *b : {btnStart, btnStop, btnPause, btnResume})
    buttons->addWidget(b);
  buttons->addStretch(1);
  buttons->addWidget(btnAbout);
  buttons->addWidget(btnWebSite);
  auto *layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(buttons);
  layout->addWidget(mmoLog, 1);
  layout->addWidget(lblStatus);
  resize(760, 540);

  connect(btnOpen, &QPushButton::clicked, this, &TfrmFrameOutput::btnOpenClick);
  connect(btnStart, &QPushButton::clicked, this, &TfrmFrameOutput::btnStartClick);
  connect(btnStop, &QPushButton::clicked, this, &TfrmFrameOutput::btnStopClick);
  connect(btnPause, &QPushButton::clicked, this, &TfrmFrameOutput::btnPauseClick);
  connect(btnResume, &QPushButton::clicked, this, &TfrmFrameOutput::btnResumeClick);
  connect(btnWebSite, &QPushButton::clicked, this, &TfrmFrameOutput::btnWebSiteClick);
  connect(btnAbout, &QPushButton::clicked, this, [this] { ShowAbout(RORoderuz, this); });
  connect(cboLogLevel, &QComboBox::activated, this, &TfrmFrameOutput::cboLogLevelChange);
  connect(chkPreview, &QCheckBox::clicked, this, &TfrmFrameOutput::chkPreviewClick);

  RORoderuz.SetOnPreviewBitmap([this](TCustomEncoder *, const TPreviewInfo &AInfo) { RORoderuzPreviewBitmap(AInfo); });
  RORoderuz.SetOnProgress([this](TCustomEncoder *, TProgressInfo *AInfo) { RORoderuzProgress(*AInfo); });
  RORoderuz.SetOnTerminate([this](TCustomEncoder *, const TTerminateInfo &AInfo) { RORoderuzTerminate(AInfo); });
  // FOA's three events run on the task's muxing thread, not on the GUI thread, so their handlers
  // must not touch widgets directly.
  FOA.SetOnWriteHeader([this](TObject *) { FOAWriteHeader(); });
  FOA.SetOnWriteFrame([this](TObject *, POutputFrameInfo AInfo) { FOAWriteFrame(AInfo); });
  FOA.SetOnWriteClose([this](TObject *) { FOAWriteClose(); });
  // The log thread hands its lines straight to the pane, which takes them from any thread.
  ROVuvevu.SetTriggerEventInMainThread(false);
  ROVuvevu.SetLogLevel(llInfo);
  ROVuvevu.SetOnLog([this](TObject *, uint32_t, int32_t, TLogLevel, const std::string &AMsg) { ROVuvevuLog(AMsg); });
  FormCreate();
}

// A window destroyed without a close event still detaches and stops; FClosed turns the second call
// into a no-op.
TfrmFrameOutput::~TfrmFrameOutput() { FormCloseQuery(); }

void TfrmFrameOutput::FormCreate() {
  const QString version = QString::fromStdString(RORoderuz.Version());
  FAppTitle = QString("Demo of RORoderuz %1").arg(version);
  setWindowTitle(QString("Demo of RORoderuz %1 (FrameOutput) - Corvanex").arg(version));
  FWebAddress = MakerWebAddress();
  mmoLog->AddLine(FWebAddress + "\n");
  btnWebSite->setToolTip(FWebAddress);
  // One preview window serves the window's whole life. It is a separate top-level tool window and
  // is freed in FormCloseQuery.
  FPreviewForm = std::make_unique<TPreviewForm>();
  setWindowIcon(QIcon(QPixmap::fromImage(ProgramIcon("P", QColor(40, 130, 70)))));
  FStatusTimer.setInterval(1000);
  connect(&FStatusTimer, &QTimer::timeout, this, &TfrmFrameOutput::ShowStatus);
  // This is paired with RestoreFPUExceptions in FormCloseQuery.
  TFFBaseComponent::DisableFPUExceptions();
}

void TfrmFrameOutput::FormCloseQuery() {
  if (FClosed)
    return;
  FClosed = true;
  // The handlers are detached before the stop, so no progress or terminate handler reaches the
  // window while it is being torn down.
  RORoderuz.SetOnProgress(nullptr);
  RORoderuz.SetOnTerminate(nullptr);
  RORoderuz.Stop(true);
  ROVuvevu.SetOnLog(nullptr);
  // The preview window is freed only after the stop. ShowPendingPicture checks for a null preview,
  // so a picture posted earlier is dropped.
  FPreviewForm.reset();
  TFFBaseComponent::RestoreFPUExceptions();
}

void TfrmFrameOutput::closeEvent(QCloseEvent *AEvent) {
  FormCloseQuery();
  AEvent->accept();
}

bool TfrmFrameOutput::LoadLibraries(QWidget *ADialogParent) {
  QString err;
  // If loading fails, the reason goes to the log and no file can be opened.
  if (!LoadLibAV(RORoderuz, &err, ADialogParent, FAppTitle)) {
    mmoLog->AddLine(err);
    return false;
  }
  // Also when something else loaded the libraries; registering again changes nothing.
  std::string msg;
  if (RegisterFrameOutputFormats(&msg) < 0)
    mmoLog->AddLine(QString::fromStdString(msg));
  return true;
}

void TfrmFrameOutput::btnOpenClick() {
  if (!LoadLibraries(nullptr))
    return;
  // When ChooseFile is set, it replaces the file dialog. An empty result means cancel and changes
  // nothing.
  const QString file = ChooseFile ? ChooseFile()
                                  : QFileDialog::getOpenFileName(this, QString(), QString(), MediaFileFilter());
  if (file.isEmpty())
    return;
  FInputFile = file;
  txtInput->setText(file);
  txtInput->setToolTip(file);
  btnStart->setEnabled(true);
  btnStart->setFocus();
}

int TfrmFrameOutput::SelectedKind() const {
  // RGB is the fallback when none of the other three buttons is checked.
  return rdoJPG->isChecked() ? kJPG : rdoYUV->isChecked() ? kYUV : rdoH264->isChecked() ? kH264 : kRGB;
}

bool TfrmFrameOutput::WantsPreviewBitmap() const {
  // The engine's preview bitmap is requested only for YUV and H264, because RGB and JPG pictures
  // are decoded from the packets in FOAWriteFrame. This reads FOA's tag, so it follows the kind of
  // the last started run, not the radio button currently checked.
  return chkPreview->isChecked() && (FOA.Tag() == kYUV || FOA.Tag() == kH264);
}

void TfrmFrameOutput::btnStartClick() {
  RORoderuz.ClearTasks();
  const int kind = SelectedKind();
  // Always in double quotes; quotes inside the name are escaped so that it stays one argument.
  std::string input = QuoteCommandArg(FInputFile.toStdString());
  if (input.empty() || input[0] != '"')
    input = "\"" + input + "\"";
  // For the RGB kind, input a b.mp4 and an adapter that prints 140234, this gives: -i "a b.mp4" -s
  // 320x240 -f rawrgb -c:v rawvideo -pix_fmt bgr24 140234.
  const std::string cmd = "-i " + input + " -s 320x240" + KindOptions[kind] + " " + FOA.Address();
  // A refused command leaves every control as it was, and the engine's reason is logged.
  if (RORoderuz.AddTask(cmd) < 0) {
    mmoLog->AddLine("");
    mmoLog->AddLine("***Add task error: " + QString::fromStdString(RORoderuz.LastErrMsg()));
    mmoLog->AddLine("");
    return;
  }
  // The tag is set only after the task was accepted. FOAWriteFrame reads the kind from it on the
  // muxing thread, and WantsPreviewBitmap reads it on the GUI thread.
  FOA.SetTag(kind);
  FFramesOut = 0;
  FBytesOut = 0;
  FLastProgress = TProgressInfo();
  FRunClock.start();
  FStatusTimer.start();
  mmoLog->AddLine("");
  mmoLog->AddLine("***Ready to go!");
  mmoLog->AddLine("");
  btnOpen->setEnabled(false);
  btnStart->setEnabled(false);
  btnStop->setEnabled(true);
  btnPause->setEnabled(true);
  btnResume->setEnabled(false);
  btnStop->setFocus();
  // The previous run's picture and title are cleared before the first new frame arrives.
  FPreviewForm->Clear();
  if (chkPreview->isChecked())
    FPreviewForm->Reveal();
  else
    FPreviewForm->hide();
  // This is set before Start so the first frames already follow the preview choice.
  RORoderuz.SetPreviewBitmap(WantsPreviewBitmap());
  RORoderuz.Start(1);
}

void TfrmFrameOutput::btnStopClick() {
  btnStop->setEnabled(false);
  // The other buttons are restored only by the terminate event that ends the run.
  RORoderuz.Stop(true);
}

void TfrmFrameOutput::btnPauseClick() {
  btnPause->setEnabled(false);
  btnResume->setEnabled(true);
  RORoderuz.Pause();
}

void TfrmFrameOutput::btnResumeClick() {
  btnPause->setEnabled(true);
  btnResume->setEnabled(false);
  RORoderuz.Resume();
}

void TfrmFrameOutput::btnWebSiteClick() {
  OpenOrTell(this, FAppTitle, "the web address", WebSiteLink(FWebAddress, QCoreApplication::applicationFilePath()),
             true);
}

void TfrmFrameOutput::cboLogLevelChange() { ROVuvevu.SetLogLevel(TLogLevel(cboLogLevel->currentIndex())); }

void TfrmFrameOutput::chkPreviewClick() {
  // FOAWriteFrame reads FPreviewOn rather than the check box, which belongs to the GUI thread.
  FPreviewOn = chkPreview->isChecked();
  if (!chkPreview->isChecked())
    FPreviewForm->hide();
  RORoderuz.SetPreviewBitmap(WantsPreviewBitmap());
}

void TfrmFrameOutput::RORoderuzPreviewBitmap(const TPreviewInfo &APreviewInfo) {
  TBitmap *bmp = APreviewInfo.Bitmap;
  // Only 32- and 24-bit bitmaps that have pixels are shown; any other bitmap is dropped without a
  // message.
  if (!bmp || !bmp->Bits() || (bmp->BitsPixel() != 32 && bmp->BitsPixel() != 24))
    return;
  const QImage::Format format = bmp->BitsPixel() == 32 ? QImage::Format_RGB32 : QImage::Format_BGR888;
  // A QImage built over external bits does not own them, so copy() gives the image its own pixels
  // and it stays valid after the event returns.
  const QImage image = QImage(bmp->Bits(), bmp->Width(), bmp->Height(), bmp->Stride(), format).copy();
  FPreviewForm->SetClientSize(bmp->Width(), bmp->Height());
  FPreviewForm->setWindowTitle(QString("#%1").arg(APreviewInfo.FrameNumber));
  FPreviewForm->ShowPicture(image);
  if (chkPreview->isChecked())
    FPreviewForm->Reveal();
  else
    FPreviewForm->hide();
}

void TfrmFrameOutput::RORoderuzProgress(const TProgressInfo &AProgressInfo) {
  FLastProgress = AProgressInfo;
  ShowStatus();
}

void TfrmFrameOutput::ShowStatus() {
  // The line shows the larger of the progress frame count and the number of frames the adapter
  // received, so it never shows fewer than either source.
  const int64_t frames = std::max<int64_t>(FLastProgress.FrameNumber, FFramesOut);
  int64_t fps = FLastProgress.FPS;
  // When the engine reports no FPS, the rate comes from the run clock: 150 frames after 6000 ms
  // give 25.
  if (fps <= 0 && FRunClock.isValid() && FRunClock.elapsed() > 0)
    fps = frames * 1000 / FRunClock.elapsed();
  lblStatus->setText(QString::asprintf("Frame number: %" PRId64 "; FPS: %" PRId64 "; Size: %" PRId64
                                       "; Time: %" PRId64,
                                       frames, std::max<int64_t>(fps, 0),
                                       std::max<int64_t>(FLastProgress.CurrentSize, FBytesOut),
                                       FLastProgress.CurrentDuration));
}

void TfrmFrameOutput::RORoderuzTerminate(const TTerminateInfo &ATerminateInfo) {
  // A negative task index is taken as the end of the whole run, and only then do the buttons
  // return to the idle state.
  if (ATerminateInfo.TaskIndex < 0) {
    FStatusTimer.stop();
    ShowStatus();
    btnOpen->setEnabled(true);
    btnStart->setEnabled(true);
    btnStop->setEnabled(false);
    btnPause->setEnabled(false);
    btnResume->setEnabled(false);
  }
  if (ATerminateInfo.Exception)
    ShowMessage(this, QMessageBox::Warning, FAppTitle, QString::fromStdString(ATerminateInfo.ExceptionMsg));
}

void TfrmFrameOutput::FOAWriteHeader() { mmoLog->AddLine("FrameOutput write header"); }

void TfrmFrameOutput::FOAWriteClose() { mmoLog->AddLine("FrameOutput write close"); }

void TfrmFrameOutput::FOAWriteFrame(POutputFrameInfo AFrameInfo) {
  // This runs on the muxing thread. The only widget it touches is the log pane, which takes lines
  // from any thread; the picture itself is handed to the GUI thread.
  const AVPacket *pkt = AFrameInfo->Packet;
  FFramesOut++;
  FBytesOut += pkt->size;
  mmoLog->AddLine(QString::asprintf("FrameOutput write frame #%d, size=%d, key-frame=%d", AFrameInfo->FrameNumber,
                                    pkt->size, (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0));
  const int kind = int(FOA.Tag());
  // Only RGB and JPG packets hold pictures the window can show by itself; YUV and H264 rely on the
  // engine's preview bitmap.
  if ((kind != kRGB && kind != kJPG) || !FPreviewOn)
    return;
  TPendingPicture pic;
  pic.Kind = kind;
  pic.FrameNumber = AFrameInfo->FrameNumber;
  pic.Width = AFrameInfo->Width;
  pic.Height = AFrameInfo->Height;
  if (kind == kRGB) {
    // Tightly packed BGR rows, top row first; a packet too short for them is not shown.
    const int64_t row = int64_t(pic.Width) * 3;
    // A 320x240 frame needs 320*3 = 960 bytes per row and 230400 bytes in all.
    if (pic.Width <= 0 || pic.Height <= 0 || !pkt->data || int64_t(pkt->size) < row * pic.Height) {
      mmoLog->AddLine(QString::asprintf("FrameOutput frame #%d: %d bytes are too few for a %dx%d BGR picture",
                                        pic.FrameNumber, pkt->size, pic.Width, pic.Height));
      return;
    }
    // The copy goes row by row because QImage rows of 24-bit pixels are padded to four bytes,
    // while the packet's rows are not.
    pic.Image = QImage(pic.Width, pic.Height, QImage::Format_BGR888);
    for (int r = 0; r < pic.Height; r++)
      memcpy(pic.Image.scanLine(r), pkt->data + r * row, size_t(row));
  } else
    pic.Jpeg = QByteArray(reinterpret_cast<const char *>(pkt->data), pkt->size);
  {
    std::lock_guard<std::mutex> g(FPictureLock);
    // Only the newest picture is kept; a frame that arrives before the GUI thread has shown the
    // previous one replaces it.
    FPending = std::move(pic);
  }
  // exchange(true) posts one call until ShowPendingPicture clears the flag, so a fast encoder does
  // not flood the event queue.
  if (!FPicturePosted.exchange(true))
    QMetaObject::invokeMethod(this, [this] { ShowPendingPicture(); }, Qt::QueuedConnection);
}

void TfrmFrameOutput::ShowPendingPicture() {
  // The flag is cleared before the picture is taken, so a frame stored after this point posts a
  // new call instead of being lost.
  FPicturePosted = false;
  TPendingPicture pic;
  {
    std::lock_guard<std::mutex> g(FPictureLock);
    pic = std::move(FPending);
    FPending = TPendingPicture();
  }
  // Real pictures carry frame numbers from 1 up, as WritePacket counts them, so FrameNumber 0 here
  // means nothing was pending.
  if (!FPreviewForm || !chkPreview->isChecked() || pic.FrameNumber == 0)
    return;
  // JPG packets are decoded here on the GUI thread; a packet Qt cannot decode gives a null image
  // and is skipped.
  const QImage image = pic.Kind == kRGB ? pic.Image : QImage::fromData(pic.Jpeg, "JPEG");
  if (image.isNull())
    return;
  FPreviewForm->SetClientSize(pic.Width, pic.Height);
  FPreviewForm->setWindowTitle(QString("#%1").arg(pic.FrameNumber));
  FPreviewForm->ShowPicture(image);
  FPreviewForm->Reveal();
}

void TfrmFrameOutput::ROVuvevuLog(const std::string &ALogMsg) {
  QString line = QString::fromStdString(ALogMsg);
  // Trailing CR and LF characters are cut so that each message fills a single pane line.
  while (line.endsWith('\n') || line.endsWith('\r'))
    line.chop(1);
  mmoLog->AddLine(line);
}
