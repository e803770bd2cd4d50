/*
 * Builds the output-options dialog, which turns one opened input file into one task command line,
 * and the small widgets it uses: a radio group, a track bar that can show a marked range, and a
 * picture box. AttachDecoder must come first for each file: it takes the decoder, shows its file
 * info, derives the frame count that becomes the bar's range, and shows the first picture. After
 * that, moving the bar decodes and shows pictures through TrackBar1Change, and Set Start and Set
 * End mark the clip. FChanging and FLastPosition stop the bar's own moves from decoding again.
 * BuildCommandLine gathers the controls into a TOutputChoices for the free ::BuildCommandLine, and
 * one key-to-control table serves both settings methods. ReadEventOptions gives the hook switches.
 */
#include "OptionFrm.h"

#include "FFUtils.h"
#include "ProgramSupport.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStyleOptionSlider>
#include <QVBoxLayout>

#include <sys/vfs.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace {

const QColor SkyBlue(166, 202, 240);
const char *const SameAsInput = "<same as input>";

// A named line edit of fixed width for short numbers, 44 pixels unless AWidth says otherwise.
QLineEdit *NumberEdit(QWidget *AParent, const char *AName, const QString &AText, int AWidth = 44) {
  auto *e = Named(new QLineEdit(AText, AParent), AName);
  e->setFixedWidth(AWidth);
  return e;
}

// A filter slider over -100..100 that starts disabled; its check box enables it later in the
// constructor.
QSlider *FilterBar(QWidget *AParent, const char *AName, int AValue) {
  auto *bar = Named(new QSlider(Qt::Horizontal, AParent), AName);
  bar->setRange(-100, 100);
  bar->setValue(AValue);
  bar->setEnabled(false);
  return bar;
}

} // namespace

// ---- Radio group ----

TRadioGroup::TRadioGroup(const QString &ACaption, const QStringList &AItems, int AColumns, QWidget *AParent)
    : QGroupBox(ACaption, AParent), FGroup(new QButtonGroup(this)) {
  auto *grid = new QGridLayout(this);
  grid->setContentsMargins(6, 4, 6, 4);
  grid->setVerticalSpacing(2);
  // Rows needed for AColumns columns, rounded up. For example, 5 items in 2 columns give 3 rows:
  // items 0 to 2 fill column 0 and items 3 and 4 fill column 1.
  const int rows = (int(AItems.size()) + AColumns - 1) / AColumns;
  for (int i = 0; i < AItems.size(); i++) {
    auto *b = new QRadioButton(AItems[i], this);
    // The button's id is its item index, so checkedId in ItemIndex gives the index directly, or -1
    // while no button is checked.
    FGroup->addButton(b, i);
    FButtons.push_back(b);
    grid->addWidget(b, i % rows, i / rows); // filled column by column
  }
  connect(FGroup, &QButtonGroup::idClicked, this, &TRadioGroup::Clicked);
}

int TRadioGroup::ItemIndex() const { return FGroup->checkedId(); }

// An index out of range is ignored and leaves the current choice as it is, so it can't be used to
// uncheck every button.
void TRadioGroup::SetItemIndex(int AIndex) {
  if (AIndex >= 0 && AIndex < Count())
    FButtons[size_t(AIndex)]->setChecked(true);
}

// Empty while nothing is checked, so SaveSettings then stores an empty text.
QString TRadioGroup::ItemText() const {
  const int i = ItemIndex();
  return i < 0 ? QString() : FButtons[size_t(i)]->text();
}

// ---- Track bar ----

TTrackBar::TTrackBar(QWidget *AParent) : QSlider(Qt::Horizontal, AParent) {
  setTickPosition(QSlider::TicksBelow);
  setMinimumHeight(30);
}

void TTrackBar::SetSelStart(int AValue) {
  FSelStart = AValue;
  update();
}

void TTrackBar::SetSelEnd(int AValue) {
  FSelEnd = AValue;
  update();
}

void TTrackBar::SetSliderVisible(bool AValue) {
  FSliderVisible = AValue;
  update();
}

// Draws the groove and the ticks, and the handle only while FSliderVisible is set; SetupTrackBar
// hides the handle while the bar is disabled.
void TTrackBar::paintEvent(QPaintEvent *) {
  QPainter p(this);
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  opt.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderTickmarks;
  if (FSliderVisible)
    opt.subControls |= QStyle::SC_SliderHandle;
  style()->drawComplexControl(QStyle::CC_Slider, &opt, &p, this);
  // Drawn only for a non-empty mark (end past start) and a non-empty range, which also keeps the
  // position mapping away from a zero-width range.
  if (FSelEnd > FSelStart && maximum() > minimum()) {
    // The marked range as a band just above the groove.
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    const int handle = style()->pixelMetric(QStyle::PM_SliderLength, &opt, this);
    const int span = groove.width() - handle;
    // The same mapping the style uses to centre the handle, so the band lines up with handle
    // positions. For example, a 220-pixel groove starting at 0 with a 20-pixel handle gives span
    // 200; on range 0..100, marks 25 and 75 land at x 60 and 160.
    const int x0 = groove.left() + handle / 2 + QStyle::sliderPositionFromValue(minimum(), maximum(), FSelStart, span);
    const int x1 = groove.left() + handle / 2 + QStyle::sliderPositionFromValue(minimum(), maximum(), FSelEnd, span);
    // A 3-pixel-high band, 5 pixels above the groove; the +1 makes it reach pixel x1 itself.
    p.fillRect(QRect(x0, groove.top() - 5, x1 - x0 + 1, 3), QColor(220, 80, 0));
  }
}

// ---- Picture box ----

TPictureBox::TPictureBox(QWidget *AParent) : QWidget(AParent) { setCursor(Qt::PointingHandCursor); }

void TPictureBox::SetPicture(const QImage &AImage) {
  FImage = AImage;
  update();
}

void TPictureBox::Clear() {
  FImage = QImage();
  update();
}

// Fills the whole box with the background colour, then draws the picture scaled to fit while
// keeping its aspect ratio. For example, a 640x480 picture in a 320x300 box becomes 320x240,
// centred with about 30 pixels above and below.
void TPictureBox::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), SkyBlue);
  if (FImage.isNull())
    return;
  QSize size = FImage.size();
  size.scale(this->size(), Qt::KeepAspectRatio);
  QRect target(QPoint(0, 0), size);
  target.moveCenter(rect().center());
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(target, FImage);
}

// Emits only when the left button is released inside the box, so pressing and then dragging out of
// the box cancels the click.
void TPictureBox::mouseReleaseEvent(QMouseEvent *AEvent) {
  if (AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint()))
    emit Clicked();
}

// ---- Helpers ----

QString TimeToText(int64_t ATime) {
  const char *sign = "";
  uint64_t t = uint64_t(ATime);
  if (ATime < 0) {
    sign = "-";
    // Negates in unsigned arithmetic, so the magnitude stays defined even for the most negative
    // value.
    t = 0 - t;
  }
  return QString::asprintf("%s%.2d:%.2d:%.2d.%.3d", sign, int(t / 3600000000u), int(t / 60000000u % 60),
                           int(t / 1000000u % 60), int(t / 1000u % 1000));
}

// True when statfs reports one of the two listed file-system type values for the folder; a folder
// statfs cannot read counts as false.
bool FolderOnCdRom(const QString &AFolder) {
  struct statfs fs{};
  if (statfs(QFile::encodeName(AFolder).constData(), &fs) != 0)
    return false;
  return fs.f_type == 0x9660 || fs.f_type == 0x15013346;
}

// ---- Dialog ----

TfrmOption::TfrmOption(QWidget *AParent) : QDialog(AParent) {
  setObjectName("frmOption");
  setWindowTitle("Output Options");
  // The default check, which the dialog's OK path and folder choice both call; both check it for
  // null first, so an empty check lets every folder through.
  IsCdRomFolder = FolderOnCdRom;
  ProgramFolderPath = ProgramFolder();
  AppTitle = QCoreApplication::applicationName();

  // Source file and preview.
  grpAVFileInfo = Named(new QGroupBox("Source Media File Info", this), "grpAVFileInfo");
  mmoAVFileInfo = Named(new QPlainTextEdit(grpAVFileInfo), "mmoAVFileInfo");
  mmoAVFileInfo->setReadOnly(true);
  mmoAVFileInfo->setLineWrapMode(QPlainTextEdit::NoWrap);
  (new QVBoxLayout(grpAVFileInfo))->addWidget(mmoAVFileInfo);

  grpCutClip = Named(new QGroupBox("Cut a piece clip (seconds)", this), "grpCutClip");
  Image1 = Named(new TPictureBox(grpCutClip), "Image1");
  Image1->setToolTip("Click to view current picture in actual size");
  Image1->setMinimumSize(320, 200);
  TrackBar1 = Named(new TTrackBar(grpCutClip), "TrackBar1");
  lblPTS = Named(new QLabel(grpCutClip), "lblPTS");
  btnStartTime = Named(new QPushButton("Set Start", grpCutClip), "btnStartTime");
  edtStartTime = Named(new QLineEdit(grpCutClip), "edtStartTime");
  btnEndTime = Named(new QPushButton("Set End", grpCutClip), "btnEndTime");
  edtEndTime = Named(new QLineEdit(grpCutClip), "edtEndTime");
  btnNextFrame = Named(new QPushButton("Next Frame", grpCutClip), "btnNextFrame");
  chkCutClip = Named(new QCheckBox("Cut Clip", grpCutClip), "chkCutClip");
  for (QLineEdit *e : {edtStartTime, edtEndTime}) {
    e->setReadOnly(true);
    e->setFixedWidth(100);
  }
  {
    auto *l = new QGridLayout(grpCutClip);
    l->addWidget(Image1, 0, 0, 1, 4);
    l->addWidget(TrackBar1, 1, 0, 1, 4);
    l->addWidget(lblPTS, 2, 0);
    l->addWidget(btnNextFrame, 2, 2);
    l->addWidget(chkCutClip, 2, 3);
    l->addWidget(btnStartTime, 3, 0);
    l->addWidget(edtStartTime, 3, 1);
    l->addWidget(btnEndTime, 3, 2);
    l->addWidget(edtEndTime, 3, 3);
    l->setRowStretch(0, 1);
  }

  // Output preset and audio/video settings.
  QStringList presets;
  for (const std::string &p : OutputPresets())
    presets << QString::fromStdString(p);
  grpFormats = Named(new TRadioGroup("Output Formats", presets, 6, this), "grpFormats");
  // The default preset is item 5; with fewer presets than that, SetItemIndex ignores it and no
  // preset starts checked.
  grpFormats->SetItemIndex(5);
  grpNorm = Named(new TRadioGroup("Norm(VCD/SVCD/DVD)", {"Auto", "PAL", "NTSC"}, 1, this), "grpNorm");
  grpAudioChannels = Named(new TRadioGroup("Audio Channel", {"Auto", "Mono", "Stereo"}, 1, this), "grpAudioChannels");
  grpAudioSampleRate = Named(
      new TRadioGroup("Audio Sample Rate (Hz)", {"Auto", "8000", "11025", "22050", "44100"}, 1, this),
      "grpAudioSampleRate");
  grpFrameRate =
      Named(new TRadioGroup("Video Frame Rate (FPS)", {"Auto", "10", "15", "25", "30"}, 1, this), "grpFrameRate");
  grpAspectRatio =
      Named(new TRadioGroup("Aspect Ratio", {"Auto", "4:3", "16:9", "37:20", "47:20"}, 1, this), "grpAspectRatio");
  grpAudioCodec =
      Named(new TRadioGroup("Audio Encoder", {"Auto", "AAC", "AC3", "FLAC", "MP3"}, 1, this), "grpAudioCodec");
  grpVideoCodec =
      Named(new TRadioGroup("Video Encoder", {"Auto", "DivX", "XviD", "X264", "QSV"}, 1, this), "grpVideoCodec");
  for (TRadioGroup *g : {grpNorm, grpAudioChannels, grpAudioSampleRate, grpFrameRate, grpAspectRatio, grpAudioCodec,
                         grpVideoCodec})
    g->SetItemIndex(0);

  grpFrameSize = Named(new QGroupBox("Video Frame Size", this), "grpFrameSize");
  cboFrameSize = Named(new QComboBox(grpFrameSize), "cboFrameSize");
  cboFrameSize->addItems({"Auto - Original", "128x96 - sqcif", "176x144 - qcif", "352x288 - cif", "704x576 - 4cif",
                          "160x120 - qqvga", "320x240 - qvga", "640x480 - vga", "800x600 - svga", "1024x768 - xga",
                          "1600x1200 - uxga", "2048x1536 - qxga", "1280x1024 - sxga", "2560x2048 - qsxga",
                          "5120x4096 - hsxga", "852x480 - wvga", "1366x768 - wxga", "1600x1024 - wsxga",
                          "1920x1200 - wuxga", "2560x1600 - woxga", "3200x2048 - wqsxga", "3840x2400 - wquxga",
                          "6400x4096 - whsxga", "7680x4800 - whuxga", "320x200 - cga", "640x350 - ega",
                          "852x480 - hd480", "1280x720 - hd720", "1920x1080 - hd1080"});
  cboFrameSize->setCurrentIndex(0);
  chkAudioVolume = Named(new QCheckBox("Adjust Volume", grpFrameSize), "chkAudioVolume");
  edtAudioVolume = NumberEdit(grpFrameSize, "edtAudioVolume", "1.0");
  edtAudioVolume->setToolTip("use volume filter");
  edtAudioVolume->setEnabled(false);
  {
    auto *l = new QHBoxLayout(grpFrameSize);
    l->addWidget(cboFrameSize, 1);
    l->addSpacing(12);
    l->addWidget(chkAudioVolume);
    l->addWidget(edtAudioVolume);
  }

  grpBitRate = Named(new QGroupBox("Bit Rate (Kbps)", this), "grpBitRate");
  edtVideoBitRate = NumberEdit(grpBitRate, "edtVideoBitRate", "200", 56);
  edtAudioBitRate = NumberEdit(grpBitRate, "edtAudioBitRate", "64", 56);
  {
    auto *l = new QHBoxLayout(grpBitRate);
    l->addWidget(new QLabel("Video", grpBitRate));
    l->addWidget(edtVideoBitRate);
    l->addWidget(new QLabel("Audio", grpBitRate));
    l->addWidget(edtAudioBitRate);
  }

  grpCropPad = Named(new QGroupBox("Crop / Pad (pixels)", this), "grpCropPad");
  chkCrop = Named(new QCheckBox("Crop", grpCropPad), "chkCrop");
  chkPad = Named(new QCheckBox("Pad", grpCropPad), "chkPad");
  edtCropTop = NumberEdit(grpCropPad, "edtCropTop", "0");
  edtCropBottom = NumberEdit(grpCropPad, "edtCropBottom", "0");
  edtCropLeft = NumberEdit(grpCropPad, "edtCropLeft", "0");
  edtCropRight = NumberEdit(grpCropPad, "edtCropRight", "0");
  edtPadTop = NumberEdit(grpCropPad, "edtPadTop", "0");
  edtPadBottom = NumberEdit(grpCropPad, "edtPadBottom", "0");
  edtPadLeft = NumberEdit(grpCropPad, "edtPadLeft", "0");
  edtPadRight = NumberEdit(grpCropPad, "edtPadRight", "0");
  {
    auto *l = new QGridLayout(grpCropPad);
    const char *const sides[] = {"Top", "Bottom", "Left", "Right"};
    for (int i = 0; i < 4; i++)
      l->addWidget(new QLabel(sides[i], grpCropPad), 0, i + 1);
    l->addWidget(chkCrop, 1, 0);
    l->addWidget(chkPad, 2, 0);
    int col = 1;
    for (QLineEdit *e : {edtCropTop, edtCropBottom, edtCropLeft, edtCropRight}) {
      e->setEnabled(false);
      l->addWidget(e, 1, col++);
    }
    col = 1;
    for (QLineEdit *e : {edtPadTop, edtPadBottom, edtPadLeft, edtPadRight}) {
      e->setEnabled(false);
      // Every number edit starts disabled to match its unchecked box; the toggled connections
      // below keep the two in step, including when LoadSettings checks a box.
      l->addWidget(e, 2, col++);
    }
    l->setColumnStretch(5, 1);
  }

  // Video filters and hooks.
  grpVideoFilter = Named(new QGroupBox("Video Filter", this), "grpVideoFilter");
  chkVertFlip = Named(new QCheckBox("Vertically Flip", grpVideoFilter), "chkVertFlip");
  chkHoriFlip = Named(new QCheckBox("Horizontally Flip", grpVideoFilter), "chkHoriFlip");
  chkNegate = Named(new QCheckBox("Negate", grpVideoFilter), "chkNegate");
  chkWaterMark = Named(new QCheckBox("WaterMark (image overlay)", grpVideoFilter), "chkWaterMark");
  chkDeinterlace = Named(new QCheckBox("Deinterlace", grpVideoFilter), "chkDeinterlace");
  chkRotate = Named(new QCheckBox("Rotate", grpVideoFilter), "chkRotate");
  edtRotate = NumberEdit(grpVideoFilter, "edtRotate", "45");
  edtRotate->setEnabled(false);
  chkBrightness = Named(new QCheckBox("Brightness", grpVideoFilter), "chkBrightness");
  trbBrightness = FilterBar(grpVideoFilter, "trbBrightness", 0);
  btnBrightness = Named(new QPushButton("Reset", grpVideoFilter), "btnBrightness");
  chkSaturation = Named(new QCheckBox("Saturation", grpVideoFilter), "chkSaturation");
  trbSaturation = FilterBar(grpVideoFilter, "trbSaturation", 10);
  btnSaturation = Named(new QPushButton("Reset", grpVideoFilter), "btnSaturation");
  chkHue = Named(new QCheckBox("Hue", grpVideoFilter), "chkHue");
  trbHue = FilterBar(grpVideoFilter, "trbHue", 0);
  btnHue = Named(new QPushButton("Reset", grpVideoFilter), "btnHue");
  for (QPushButton *b : {btnBrightness, btnSaturation, btnHue})
    b->setEnabled(false);
  {
    auto *l = new QGridLayout(grpVideoFilter);
    l->addWidget(chkVertFlip, 0, 0);
    l->addWidget(chkHoriFlip, 0, 1);
    l->addWidget(chkNegate, 0, 2);
    l->addWidget(chkDeinterlace, 1, 0);
    l->addWidget(chkWaterMark, 1, 1);
    auto *rotate = new QHBoxLayout;
    rotate->addWidget(chkRotate);
    rotate->addWidget(edtRotate);
    rotate->addStretch(1);
    l->addLayout(rotate, 1, 2);
    int row = 2;
    for (auto [chk, bar, btn] : {std::tuple{chkBrightness, trbBrightness, btnBrightness},
                                 std::tuple{chkSaturation, trbSaturation, btnSaturation},
                                 std::tuple{chkHue, trbHue, btnHue}}) {
      l->addWidget(chk, row, 0);
      l->addWidget(bar, row, 1);
      l->addWidget(btn, row, 2, Qt::AlignLeft);
      row++;
    }
  }

  grpHook = Named(new QGroupBox("Hook", this), "grpHook");
  chkVideoInputHook = Named(new QCheckBox("Video Input Hook", grpHook), "chkVideoInputHook");
  chkVideoOutputHook = Named(new QCheckBox("Video Output Hook", grpHook), "chkVideoOutputHook");
  chkAudioHook = Named(new QCheckBox("Audio Hook", grpHook), "chkAudioHook");
  {
    auto *l = new QVBoxLayout(grpHook);
    l->addWidget(chkVideoInputHook);
    l->addWidget(chkVideoOutputHook);
    l->addWidget(chkAudioHook);
    l->addStretch(1);
  }

  // Output place and the buttons.
  chkOverwrite = Named(new QCheckBox("Overwrite Existing File", this), "chkOverwrite");
  lblOutPath = Named(new QLabel("Output Folder", this), "lblOutPath");
  edtOutPath = Named(new QLineEdit(SameAsInput, this), "edtOutPath");
  edtOutPath->setReadOnly(true);
  btnOutPath = Named(new QPushButton("...", this), "btnOutPath");
  btnOutPath->setFixedWidth(32);
  btnOk = Named(new QPushButton("OK", this), "btnOk");
  btnOk->setDefault(true);
  btnCancel = Named(new QPushButton("Cancel", this), "btnCancel");

  // Right side: presets and encoders, audio and video settings, sizes and bit rates,
  // crop and pad with the hooks, the video filters.
  auto *settings = new QVBoxLayout;
  auto *presetRow = new QHBoxLayout;
  presetRow->addWidget(grpFormats, 1);
  presetRow->addWidget(grpAudioCodec);
  presetRow->addWidget(grpVideoCodec);
  settings->addLayout(presetRow);
  auto *optionRow = new QHBoxLayout;
  for (TRadioGroup *g : {grpNorm, grpAudioChannels, grpAudioSampleRate, grpFrameRate, grpAspectRatio})
    optionRow->addWidget(g);
  settings->addLayout(optionRow);
  auto *sizeRow = new QHBoxLayout;
  sizeRow->addWidget(grpFrameSize, 1);
  sizeRow->addWidget(grpBitRate);
  settings->addLayout(sizeRow);
  auto *cropRow = new QHBoxLayout;
  cropRow->addWidget(grpCropPad, 1);
  cropRow->addWidget(grpHook);
  settings->addLayout(cropRow);
  settings->addWidget(grpVideoFilter);

  auto *left = new QVBoxLayout;
  left->addWidget(grpAVFileInfo, 1);
  left->addWidget(grpCutClip, 1);
  auto *top = new QHBoxLayout;
  top->addLayout(left, 1);
  top->addLayout(settings);
  auto *bottom = new QHBoxLayout;
  bottom->addWidget(chkOverwrite);
  bottom->addSpacing(16);
  bottom->addWidget(lblOutPath);
  bottom->addWidget(edtOutPath, 1);
  bottom->addWidget(btnOutPath);
  bottom->addSpacing(16);
  bottom->addWidget(btnOk);
  bottom->addWidget(btnCancel);
  auto *layout = new QVBoxLayout(this);
  layout->addLayout(top, 1);
  layout->addLayout(bottom);

  // Enabling rules.
  connect(chkAudioVolume, &QCheckBox::toggled, edtAudioVolume, &QWidget::setEnabled);
  for (QLineEdit *e : {edtCropTop, edtCropBottom, edtCropLeft, edtCropRight})
    connect(chkCrop, &QCheckBox::toggled, e, &QWidget::setEnabled);
  for (QLineEdit *e : {edtPadTop, edtPadBottom, edtPadLeft, edtPadRight})
    connect(chkPad, &QCheckBox::toggled, e, &QWidget::setEnabled);
  connect(chkRotate, &QCheckBox::toggled, edtRotate, &QWidget::setEnabled);
  const struct {
    QCheckBox *Check;
    QSlider *Bar;
    QPushButton *Reset;
    // Each value matches the start value given to FilterBar, so Reset returns the slider to its
    // starting point.
    int Value; // what Reset sets
  } bars[] = {{chkBrightness, trbBrightness, btnBrightness, 0},
              {chkSaturation, trbSaturation, btnSaturation, 10},
              {chkHue, trbHue, btnHue, 0}};
  for (const auto &b : bars) {
    connect(b.Check, &QCheckBox::toggled, b.Bar, &QWidget::setEnabled);
    connect(b.Check, &QCheckBox::toggled, b.Reset, &QWidget::setEnabled);
    QSlider *bar = b.Bar;
    const int value = b.Value;
    // The slider pointer and value are captured by copy, because the bars array ends with the
    // constructor.
    connect(b.Reset, &QPushButton::clicked, bar, [bar, value] { bar->setValue(value); });
  }
  // Connected to clicked, not toggled: only a user's click warns, not LoadSettings restoring the
  // check. The box stays checked; the warning only says the task will be refused until the picture
  // exists.
  connect(chkWaterMark, &QCheckBox::clicked, this, [this](bool AChecked) {
    if (AChecked && !QFileInfo(WatermarkFile()).isFile())
      ShowInfo("The watermark picture " + WatermarkFile() +
               " is missing: a task with the watermark cannot be added until it is there.");
  });
  // A drag acts once, where the handle is released (keys and clicks act at once).
  TrackBar1->setTracking(false);
  connect(btnOutPath, &QPushButton::clicked, this, &TfrmOption::btnOutPathClick);
  connect(Image1, &TPictureBox::Clicked, this, &TfrmOption::Image1Click);
  connect(TrackBar1, &QSlider::valueChanged, this, &TfrmOption::TrackBar1Change);
  connect(btnStartTime, &QPushButton::clicked, this, &TfrmOption::btnStartTimeClick);
  connect(btnEndTime, &QPushButton::clicked, this, &TfrmOption::btnEndTimeClick);
  connect(btnNextFrame, &QPushButton::clicked, this, &TfrmOption::btnNextFrameClick);
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  // Puts the preview in its empty state, with no picture, a disabled bar, and clip marks that
  // cannot enable Cut Clip.
  ResetPreview(true);
}

TfrmOption::~TfrmOption() = default;

// Focuses the checked preset, or the first one when none is checked, but only if that button is
// enabled.
void TfrmOption::showEvent(QShowEvent *AEvent) {
  QDialog::showEvent(AEvent);
  if (QRadioButton *b = grpFormats->Button(grpFormats->ItemIndex() < 0 ? 0 : grpFormats->ItemIndex()); b->isEnabled())
    b->setFocus();
}

// Plain concatenation, so it relies on ProgramFolderPath ending with a path separator.
QString TfrmOption::WatermarkFile() const { return QString::fromStdString(ProgramFolderPath) + "watermark.png"; }

void TfrmOption::ShowInfo(const QString &AText) { ShowMessage(this, QMessageBox::Information, AppTitle, AText); }

// A folder chosen through btnOutPathClick ends with '/'. The input's folder from absolutePath has
// no trailing slash.
QString TfrmOption::OutputFolder() const {
  if (edtOutPath->text() != SameAsInput)
    return edtOutPath->text();
  const QString input = FDecoder ? QString::fromStdString(FDecoder->FileName()) : QString();
  return QFileInfo(input).absolutePath();
}

// Blocks only accepting: while the output folder passes IsCdRomFolder, the dialog stays open with
// focus on the folder button. Cancel always closes.
void TfrmOption::done(int AResult) {
  if (AResult == QDialog::Accepted && IsCdRomFolder && IsCdRomFolder(OutputFolder())) {
    ShowInfo("Input folder is located in CD-ROM, please select output folder.");
    btnOutPath->setFocus();
    return;
  }
  QDialog::done(AResult);
}

// A partial reset clears only the picture, the current time and the bar's position, keeping the
// duration, frame count, first time and clip marks. A full reset also sets the marks to the
// extremes of the type, so Start < End stays false until both marks are set.
void TfrmOption::ResetPreview(bool AFull) {
  FCurrentPTS = 0;
  lblPTS->setText(TimeToText(0));
  {
    // The bitmap is guarded by its own lock, taken here and again in ShowCurrentFrame and
    // Image1Click.
    std::lock_guard lock(FBitmap);
    FBitmap.SetSize(0, 0);
  }
  Image1->Clear();
  TrackBar1->setEnabled(false);
  TrackBar1->setValue(0);
  if (AFull) {
    FDuration = 0;
    FFrames = 0;
    FFirstPTS = INT64_MAX;
    FStartTime = INT64_MAX;
    FEndTime = AV_NOPTS_VALUE;
    TrackBar1->SetSelStart(0);
    TrackBar1->SetSelEnd(0);
    chkCutClip->setEnabled(false);
    chkCutClip->setChecked(false);
    edtStartTime->setText("N/A");
    edtEndTime->setText("N/A");
  }
  SetupTrackBar();
}

void TfrmOption::AttachDecoder(TRIRovider *ADecoder) {
  const TFileStreamInfo info = ADecoder->FileStreamInfo();
  const std::string name = ADecoder->FileName();
  // The same file counts as reopened when its name, duration and start time all match the previous
  // call. Then only a partial reset runs, so clip marks and the frame count survive adding the
  // same input again.
  const bool same = FShownBefore && name == FLastFileName && info.Duration == FLastDuration &&
                    info.StartTime == FLastStartTime;
  FShownBefore = true;
  FLastFileName = name;
  FLastDuration = info.Duration;
  FLastStartTime = info.StartTime;

  ResetPreview(!same);
  FDecoder = ADecoder;
  mmoAVFileInfo->setPlainText(QString::fromStdString(ADecoder->FileInfoText()));
  FVideoStreamIndex = ADecoder->FirstVideoStreamIndex();
  FAudioStreamIndex = ADecoder->FirstAudioStreamIndex();

  const bool known = info.Duration >= 0; // the component reports an unknown duration as -1
  // The bar stays disabled for an unknown duration and for the "image2" format.
  TrackBar1->setEnabled(known && ADecoder->FormatName() != "image2");
  if (known)
    FDuration = info.Duration;

  const double seconds = double(info.Duration) / 1000000;
  // Derives the bar's range. Without video, or with a frame rate whose denominator is not
  // positive, it uses 10 steps per second, so 24 s gives 240. With video, it uses seconds times
  // frame rate, so 24 s at 25 fps gives 600, preferring the stream's own scaled duration when it
  // is positive.
  if (FVideoStreamIndex < 0 || ADecoder->FirstVideoStreamInfo().FrameRate.den <= 0) {
    if (known)
      FFrames = int32_t(std::lround(seconds * 10));
  } else {
    const TVideoStreamInfo video = ADecoder->FirstVideoStreamInfo();
    const double rate = av_q2d(video.FrameRate);
    if (video.DurationScaled <= 0) {
      if (known)
        FFrames = int32_t(std::lround(seconds * rate));
    } else
      FFrames = int32_t(std::lround(double(video.DurationScaled) / 1000000 * rate));
  }
  // Shows the first picture before SetupTrackBar below rescales the bar to the new frame count.
  if (FVideoStreamIndex >= 0)
    ShowNextFrame();
  SetupTrackBar();
}

// Rescales the bar to FFrames while keeping its relative position. For example, value 50 of 100
// becomes 300 of 600, with ticks every 60 and a page step of 30. Small ranges get finer steps: a
// maximum of 8 gives ticks every 1 and a page step of 2, and a maximum of 50 gives 5 and 5.
void TfrmOption::SetupTrackBar() {
  const bool enabled = TrackBar1->isEnabled();
  // Disabled while it changes, so for a file with video TrackBar1Change ignores the valueChanged
  // these steps cause.
  TrackBar1->setEnabled(false);
  const double relative = TrackBar1->maximum() < 1 ? 0 : double(TrackBar1->value()) / TrackBar1->maximum();
  // FFrames of 0 (unknown) keeps the previous maximum.
  if (FFrames > 0)
    TrackBar1->setMaximum(FFrames);
  const int max = TrackBar1->maximum();
  TrackBar1->setTickInterval(max < 11 ? 1 : max / 10);
  TrackBar1->setPageStep(max <= 9 ? 2 : max <= 99 ? 5 : max / 20);
  TrackBar1->setValue(int(std::lround(max * relative)));
  // The new position becomes the reference for the next one-frame step in TrackBar1Change.
  FLastPosition = TrackBar1->value();
  TrackBar1->setEnabled(enabled);
  TrackBar1->SetSliderVisible(enabled);
}

void TfrmOption::ShowCurrentFrame() {
  const int64_t pts = FDecoder->FrameInfo().PTS;
  // A frame without a time keeps the previous FCurrentPTS.
  if (pts != AV_NOPTS_VALUE)
    FCurrentPTS = pts;
  // FFirstPTS is taken once per full reset; INT64_MAX marks it as not yet known.
  if (FFirstPTS == INT64_MAX)
    FFirstPTS = FCurrentPTS;
  lblPTS->setText(TimeToText(FCurrentPTS));
  MoveBarToCurrent();
  if (FDecoder->CopyToBitmap(FBitmap)) {
    std::lock_guard lock(FBitmap);
    if (FBitmap.Bits() && (FBitmap.BitsPixel() == 32 || FBitmap.BitsPixel() == 24)) {
      const QImage::Format format = FBitmap.BitsPixel() == 32 ? QImage::Format_RGB32 : QImage::Format_BGR888;
      // copy() gives the picture box its own pixels, because the QImage wraps the bitmap's memory
      // only while the lock is held. Bitmaps other than 32 or 24 bits per pixel are not shown.
      Image1->SetPicture(QImage(FBitmap.Bits(), FBitmap.Width(), FBitmap.Height(), FBitmap.Stride(), format).copy());
    }
  }
}

// Shows only when a frame was decoded; without a decoder nothing happens.
void TfrmOption::ShowNextFrame() {
  if (FDecoder && FDecoder->Decode(-1))
    ShowCurrentFrame();
}

// Moves the bar to the shown picture's time. For example, with a maximum of 600 and a 24,000,000
// µs duration, a time of 12,000,000 gives 300; times outside 0..duration are clamped to the ends.
// With an unknown duration the bar is left alone.
void TfrmOption::MoveBarToCurrent() {
  if (FDuration <= 0)
    return;
  // The previous flag is saved and restored, so a call from TrackBar1Change's guard leaves the
  // outer FChanging to be cleared there. Meanwhile setValue's valueChanged is ignored.
  const bool changing = FChanging;
  FChanging = true;
  const int max = TrackBar1->maximum();
  TrackBar1->setValue(int(std::clamp<int64_t>(std::llround(double(max) * FCurrentPTS / FDuration), 0, max)));
  // The bar now stands for this picture: a step from here is a step from this picture.
  FLastPosition = TrackBar1->value();
  FChanging = changing;
}

// True when a picture was shown, either the one at ATarget or, past the end, the last picture in
// the file.
bool TfrmOption::ShowPictureAt(int64_t ATarget) {
  if (FDecoder->DecodeAt(ATarget)) {
    ShowCurrentFrame();
    return true;
  }
  // Past the last picture: the last one, decoded on from the key frame before the time.
  if (!FDecoder->Seek(ATarget, sfBackward))
    return false;
  bool decoded = false;
  // Decodes until the decoder stops, so the frame left is the last one.
  while (FDecoder->Decode(-1))
    decoded = true;
  if (!decoded || !FDecoder->FrameInfo().Ready)
    return false;
  ShowCurrentFrame();
  return true;
}

// Maps a bar position to microseconds. For example, 150 of 600 with a 24 s duration gives
// 6,000,000; an empty range gives 0.
int64_t TfrmOption::PositionTime(int APosition) const {
  const int max = TrackBar1->maximum();
  return max <= 0 ? 0 : std::llround(double(APosition) / max * double(FDuration));
}

void TfrmOption::TrackBar1Change() {
  const int position = TrackBar1->value();
  // Without video, the bar only sets the time that Set Start and Set End take; nothing is decoded.
  if (FVideoStreamIndex < 0) {
    FCurrentPTS = PositionTime(position);
    lblPTS->setText(TimeToText(FCurrentPTS));
    return;
  }
  // Ignores moves made by the code itself (FChanging, or a disabled bar) and a value equal to the
  // last one, which is how MoveBarToCurrent's own setValue comes back.
  if (FChanging || !TrackBar1->isEnabled() || position == FLastPosition || !FDecoder)
    return;
  FChanging = true;
  // Whatever happens, the bar ends where the picture on show is.
  struct TDone {
    TfrmOption *Form;
    ~TDone() {
      Form->MoveBarToCurrent();
      Form->FLastPosition = Form->TrackBar1->value();
      Form->FChanging = false;
    }
  } done{this};
  // One step right or left decodes the next or previous frame. Any larger jump decodes the picture
  // at the position's time.
  if (position == FLastPosition + 1)
    ShowNextFrame();
  else if (position == FLastPosition - 1) {
    if (FDecoder->DecodePreviousFrame(-1))
      ShowCurrentFrame();
  } else
    ShowPictureAt(PositionTime(position));
}

// Marks the band's start at the bar and takes the shown picture's time. Cut Clip becomes usable
// only once an end later than this start is also set.
void TfrmOption::btnStartTimeClick() {
  TrackBar1->SetSelStart(TrackBar1->value());
  edtStartTime->setText(TimeToText(FCurrentPTS));
  FStartTime = FCurrentPTS;
  chkCutClip->setEnabled(FStartTime < FEndTime);
}

// Takes the end time the same way. An end at or before the start leaves Cut Clip disabled.
void TfrmOption::btnEndTimeClick() {
  TrackBar1->SetSelEnd(TrackBar1->value());
  edtEndTime->setText(TimeToText(FCurrentPTS));
  FEndTime = FCurrentPTS;
  chkCutClip->setEnabled(FStartTime < FEndTime);
}

// Opens the shown picture in a fixed window of its own size, titled with its size and time, for
// example "640x480 @ 00:00:12.000". Nothing opens while the bitmap holds no pixels or the box has
// no picture.
void TfrmOption::Image1Click() {
  QImage picture;
  {
    std::lock_guard lock(FBitmap);
    if (!FBitmap.Bits())
      return;
  }
  picture = Image1->Picture();
  if (picture.isNull())
    return;
  QDialog view(this, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::MSWindowsFixedSizeDialogHint);
  view.setObjectName("frmPicture");
  view.setWindowTitle(QString("%1x%2 @ %3").arg(picture.width()).arg(picture.height()).arg(TimeToText(FCurrentPTS)));
  auto *layout = new QVBoxLayout(&view);
  layout->setContentsMargins(0, 0, 0, 0);
  auto *image = new TPictureBox(&view);
  image->setObjectName("Image");
  image->setFixedSize(picture.size());
  image->SetPicture(picture);
  layout->addWidget(image);
  // Clicking the picture closes the window, like the preview box's own click that opened it.
  connect(image, &TPictureBox::Clicked, &view, &QDialog::accept);
  // Enter and Escape close the window: an invisible default button, and QDialog's Escape.
  auto *close = new QPushButton(&view);
  close->setDefault(true);
  close->setFixedSize(0, 0);
  connect(close, &QPushButton::clicked, &view, &QDialog::accept);
  view.setFixedSize(picture.size());
  view.exec();
}

// Starts the chooser at the current output folder. ChooseFolder, when set, replaces the folder
// dialog.
void TfrmOption::btnOutPathClick() {
  const QString start = OutputFolder();
  QString folder = ChooseFolder ? ChooseFolder(start)
                                : QFileDialog::getExistingDirectory(this, "Select Output Folder", start,
                                                                    QFileDialog::ShowDirsOnly);
  // An empty answer, such as a cancelled dialog, keeps the current folder.
  if (folder.isEmpty())
    return;
  // The trailing slash lets the command line join folder and file name directly.
  if (!folder.endsWith('/'))
    folder += '/';
  if (IsCdRomFolder && IsCdRomFolder(folder)) {
    ShowInfo("Output folder cannot be located in CD-ROM.");
    return;
  }
  edtOutPath->setText(folder);
}

std::string TfrmOption::BuildCommandLine() {
  TOutputChoices c;
  c.InputFileName = FDecoder ? FDecoder->FileName() : std::string();
  c.HasVideo = FVideoStreamIndex >= 0;
  if (c.HasVideo && FDecoder) {
    const TVideoStreamInfo video = FDecoder->FirstVideoStreamInfo();
    c.VideoWidth = video.Width;
    c.VideoHeight = video.Height;
  }
  // Cut Clip counts only when it is enabled, checked and the marks are in order; an unchecked but
  // enabled box gives no clip.
  c.ClipActive = chkCutClip->isEnabled() && chkCutClip->isChecked() && FStartTime < FEndTime;
  // Only an active clip has both marks set; unset marks are the extremes of the type.
  if (c.ClipActive) {
    c.ClipStart = FStartTime;
    // A negative first time shifts the start so it counts from the stream's beginning. For
    // example, a first time of -2,000,000 and a start of 5,000,000 give a clip start of 7,000,000.
    // A positive first time is not subtracted.
    if (FFirstPTS != INT64_MAX && FFirstPTS < 0)
      c.ClipStart -= FFirstPTS;
    c.ClipDuration = FEndTime - FStartTime;
  }
  c.grpFormats = grpFormats->Choice();
  c.grpNorm = grpNorm->Choice();
  // The audio channel choice is passed as its item index, while the other groups pass Choice().
  c.grpAudioChannels = grpAudioChannels->ItemIndex();
  c.grpAudioSampleRate = grpAudioSampleRate->Choice();
  c.cboFrameSize = {cboFrameSize->currentIndex(), cboFrameSize->currentText().toStdString()};
  c.grpFrameRate = grpFrameRate->Choice();
  c.grpAspectRatio = grpAspectRatio->Choice();
  c.edtAudioBitRate = edtAudioBitRate->text().toStdString();
  c.edtVideoBitRate = edtVideoBitRate->text().toStdString();
  c.chkAudioVolume = chkAudioVolume->isChecked();
  c.edtAudioVolume = edtAudioVolume->text().toStdString();
  c.chkCrop = chkCrop->isChecked();
  c.edtCropTop = edtCropTop->text().toStdString();
  c.edtCropBottom = edtCropBottom->text().toStdString();
  c.edtCropLeft = edtCropLeft->text().toStdString();
  c.edtCropRight = edtCropRight->text().toStdString();
  c.chkPad = chkPad->isChecked();
  c.edtPadTop = edtPadTop->text().toStdString();
  c.edtPadBottom = edtPadBottom->text().toStdString();
  c.edtPadLeft = edtPadLeft->text().toStdString();
  c.edtPadRight = edtPadRight->text().toStdString();
  c.grpAudioCodec = grpAudioCodec->Choice();
  c.grpVideoCodec = grpVideoCodec->Choice();
  c.chkVertFlip = chkVertFlip->isChecked();
  c.chkHoriFlip = chkHoriFlip->isChecked();
  c.chkNegate = chkNegate->isChecked();
  c.chkWaterMark = chkWaterMark->isChecked();
  c.chkDeinterlace = chkDeinterlace->isChecked();
  c.chkRotate = chkRotate->isChecked();
  c.edtRotate = edtRotate->text().toStdString();
  c.chkBrightness = chkBrightness->isChecked();
  c.trbBrightness = trbBrightness->value();
  c.chkSaturation = chkSaturation->isChecked();
  c.trbSaturation = trbSaturation->value();
  c.chkHue = chkHue->isChecked();
  c.trbHue = trbHue->value();
  c.chkAudioHook = chkAudioHook->isChecked();
  c.edtOutPath = edtOutPath->text().toStdString();
  c.chkOverwrite = chkOverwrite->isChecked();
  c.ProgramFolder = ProgramFolderPath;
  // hardware_concurrency may report 0, so at least 1 is passed.
  c.ProcessorCount = int(std::max(1u, std::thread::hardware_concurrency()));
  return ::BuildCommandLine(c);
}

// One key-to-control table shared by SaveSettings and LoadSettings, so the two always use the same
// keys.
TfrmOption::TSettingControls TfrmOption::SettingControls() const {
  return {{{"Preset", grpFormats}, {"Norm", grpNorm}, {"AudioChannels", grpAudioChannels},
           {"AudioSampleRate", grpAudioSampleRate}, {"FrameRate", grpFrameRate}, {"AspectRatio", grpAspectRatio},
           {"AudioCodec", grpAudioCodec}, {"VideoCodec", grpVideoCodec}},
          {{"AudioVolume", chkAudioVolume}, {"Crop", chkCrop}, {"Pad", chkPad}, {"VideoInputHook", chkVideoInputHook},
           {"VideoOutputHook", chkVideoOutputHook}, {"AudioHook", chkAudioHook}, {"VertFlip", chkVertFlip},
           {"HoriFlip", chkHoriFlip}, {"Negate", chkNegate}, {"WaterMark", chkWaterMark},
           {"Deinterlace", chkDeinterlace}, {"Rotate", chkRotate}, {"Brightness", chkBrightness},
           {"Saturation", chkSaturation}, {"Hue", chkHue}, {"Overwrite", chkOverwrite}},
          {{"AudioVolumeValue", edtAudioVolume}, {"VideoBitRate", edtVideoBitRate}, {"AudioBitRate", edtAudioBitRate},
           {"CropTop", edtCropTop}, {"CropBottom", edtCropBottom}, {"CropLeft", edtCropLeft},
           {"CropRight", edtCropRight}, {"PadTop", edtPadTop}, {"PadBottom", edtPadBottom}, {"PadLeft", edtPadLeft},
           {"PadRight", edtPadRight}, {"RotateValue", edtRotate}, {"OutputFolder", edtOutPath}},
          {{"BrightnessValue", trbBrightness}, {"SaturationValue", trbSaturation}, {"HueValue", trbHue}}};
}

void TfrmOption::SaveSettings(QSettings &ASettings) const {
  const TSettingControls c = SettingControls();
  ASettings.beginGroup("Options");
  // Radio groups and the frame size are stored by their text, not their index, so a stored choice
  // is found again even if the items move.
  for (const auto &[key, group] : c.Groups)
    ASettings.setValue(key, group->ItemText());
  ASettings.setValue("FrameSize", cboFrameSize->currentText());
  for (const auto &[key, check] : c.Checks)
    ASettings.setValue(key, check->isChecked());
  for (const auto &[key, edit] : c.Edits)
    ASettings.setValue(key, edit->text());
  for (const auto &[key, bar] : c.Bars)
    ASettings.setValue(key, bar->value());
  ASettings.endGroup();
}

// Restores what SaveSettings stored. A radio or frame-size text that is not among the items leaves
// that choice as it is. Checks, edits and bars default to their current values when a key is
// missing. Setting a check fires toggled, which enables its edits as a click would.
void TfrmOption::LoadSettings(QSettings &ASettings) {
  const TSettingControls c = SettingControls();
  ASettings.beginGroup("Options");
  for (const auto &[key, group] : c.Groups) {
    const QString text = ASettings.value(key).toString();
    // Every match sets the index, so with equal texts the last matching button wins.
    for (int i = 0; i < group->Count(); i++)
      if (group->Button(i)->text() == text)
        group->SetItemIndex(i);
  }
  if (const int i = cboFrameSize->findText(ASettings.value("FrameSize").toString()); i >= 0)
    cboFrameSize->setCurrentIndex(i);
  for (const auto &[key, check] : c.Checks)
    check->setChecked(ASettings.value(key, check->isChecked()).toBool());
  for (const auto &[key, edit] : c.Edits)
    edit->setText(ASettings.value(key, edit->text()).toString());
  for (const auto &[key, bar] : c.Bars)
    bar->setValue(ASettings.value(key, bar->value()).toInt());
  ASettings.endGroup();
}

// The three hook switches for the task's events; the audio hook's box also goes into the command
// line through chkAudioHook.
TEventOptions TfrmOption::ReadEventOptions() const {
  TEventOptions o;
  o.AudioOutputHook = chkAudioHook->isChecked();
  o.VideoInputHook = chkVideoInputHook->isChecked();
  o.VideoOutputHook = chkVideoOutputHook->isChecked();
  return o;
}
