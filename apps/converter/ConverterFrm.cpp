/*
 * The converter window: each row of lvFiles is one encoder task, added by AddFile through the
 * option dialog and AddTaskToList. The row number and the task index are kept equal, together with
 * FFolderList, FOutFileList, FPlayable and the keys of FFirstErrors. The encoder's progress and
 * terminate events fill the row's cells and the bar that TProgressDelegate draws. The log
 * callback, which is not moved to the main thread, writes to the pane and records each task's
 * first error line under FErrorLock as the cause of a failed row. The video and audio hooks change
 * frames by frame number and time stamp, and FormCloseQuery, run once, saves the settings,
 * detaches the callbacks and stops the encoder.
 */
#include "ConverterFrm.h"

#include "FFEncodeTasks.h"
#include "FFUtils.h"
#include "ProgramSupport.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLocale>
#include <QMimeData>
#include <QSettings>
#include <QKeyEvent>
#include <QTimer>
#include <QUrl>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

namespace {

// The exact size, with thousands separators.
QString ExactSize(int64_t ABytes) { return QLocale(QLocale::English).toString(qlonglong(ABytes)) + " bytes"; }

// A time for people: hh:mm:ss, whole seconds.
QString ClockText(int64_t AMicroseconds) {
  // Negative times count as 0, and only whole seconds are kept: 3,725,400,000 µs is 3725 s,
  // "01:02:05". Hours do not wrap, so 100 hours gives "100:00:00".
  const int64_t s = std::max<int64_t>(0, AMicroseconds) / 1000000;
  return QString::asprintf("%02lld:%02d:%02d", (long long)(s / 3600), int(s / 60 % 60), int(s % 60));
}

// The exact time: seconds to the millisecond.
QString ExactTime(int64_t AMicroseconds) { return QString::asprintf("%.3f s", double(AMicroseconds) / 1e6); }

// The Progress column's cells: a progress bar with the cell's text inside, red when the
// task failed; a cell without a percentage shows its text alone.
class TProgressDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // A cell without ProgressRole, or with a negative one (as for "N/A"), is drawn as plain text.
  // Otherwise the role, clamped to 0..100, is the bar's value with the cell's text inside, and
  // FailedRole turns the fill red. The widget's style is used when there is a widget, so the bar
  // matches the list.
  void paint(QPainter *APainter, const QStyleOptionViewItem &AOption, const QModelIndex &AIndex) const override {
    const QVariant percent = AIndex.data(TfrmConverter::ProgressRole);
    if (!percent.isValid() || percent.toInt() < 0) {
      QStyledItemDelegate::paint(APainter, AOption, AIndex);
      return;
    }
    QStyleOptionProgressBar bar;
    bar.rect = AOption.rect.adjusted(1, 1, -1, -1);
    bar.state = AOption.state | QStyle::State_Horizontal;
    bar.direction = AOption.direction;
    bar.fontMetrics = AOption.fontMetrics;
    bar.palette = AOption.palette;
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = std::clamp(percent.toInt(), 0, 100);
    bar.text = AIndex.data(Qt::DisplayRole).toString();
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    if (AIndex.data(TfrmConverter::FailedRole).toBool())
      bar.palette.setColor(QPalette::Highlight, QColor(200, 30, 30));
    const QWidget *widget = AOption.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &bar, APainter, widget);
  }
};

// A "Tahoma" font of APoints points at 96 dots per inch (the fallback is a sans-serif).
QFont HookFont(int APoints, bool ABold, bool AUnderline) {
  QFont font("Tahoma");
  font.setStyleHint(QFont::SansSerif);
  // Pixels are points × 96 / 72 in integers: 12 points give 16 pixels, 16 give 21 and 36 give 48.
  // A pixel size keeps the text the same size on frames whatever the screen.
  font.setPixelSize(APoints * 96 / 72);
  font.setBold(ABold);
  font.setUnderline(AUnderline);
  return font;
}

// A QImage over the bitmap's memory (no copy); null for a depth QPainter cannot draw on.
QImage WrapBitmap(TBitmap &ABitmap) {
  // The image shares the frame's memory, so drawing on it changes the frame, and it must not be
  // used after the bitmap is gone. The stride is passed, so padded rows are read correctly; 8-bit
  // and other depths, and a bitmap without bits, give a null image.
  QImage::Format format;
  switch (ABitmap.BitsPixel()) {
  case 32: format = QImage::Format_RGB32; break;
  case 24: format = QImage::Format_BGR888; break;
  case 16: format = QImage::Format_RGB16; break;
  case 15: format = QImage::Format_RGB555; break;
  default: return QImage();
  }
  if (!ABitmap.Bits())
    return QImage();
  return QImage(ABitmap.Bits(), ABitmap.Width(), ABitmap.Height(), ABitmap.Stride(), format);
}

void DrawText(QImage &AImage, const QFont &AFont, const QColor &AColor, int AX, int AY, const QString &AText) {
  // A null image draws nothing, so frames of an unsupported depth pass through unchanged. The text
  // box runs from (AX, AY) to the image's lower right corner, and the single line is clipped
  // there.
  if (AImage.isNull())
    return;
  QPainter p(&AImage);
  p.setFont(AFont);
  p.setPen(AColor);
  p.drawText(QRect(AX, AY, std::max(0, AImage.width() - AX), std::max(0, AImage.height() - AY)),
             Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, AText);
}

// 15- and 16-bit pixels both take 2 bytes; any depth not listed throws.
int BytesPerPixel(const TBitmap &ABitmap) {
  switch (ABitmap.BitsPixel()) {
  case 8: return 1;
  case 15:
  case 16: return 2;
  case 24: return 3;
  case 32: return 4;
  default: throw std::runtime_error("unsupported pixel format");
  }
}

void FlipVertically(TBitmap &ABitmap) {
  // Rows are swapped pairwise from the outside in, so the middle row of an odd height stays. Only
  // Width × bytes per pixel are copied, so each row's padding up to the stride is untouched.
  const size_t row = size_t(ABitmap.Width()) * size_t(BytesPerPixel(ABitmap));
  std::vector<uint8_t> tmp(row);
  for (int top = 0, bottom = ABitmap.Height() - 1; top < bottom; top++, bottom--) {
    memcpy(tmp.data(), ABitmap.ScanLine(top), row);
    memcpy(ABitmap.ScanLine(top), ABitmap.ScanLine(bottom), row);
    memcpy(ABitmap.ScanLine(bottom), tmp.data(), row);
  }
}

void MirrorHorizontally(TBitmap &ABitmap) {
  // The pixels of each row are swapped pairwise from the ends inward; tmp's 4 bytes hold the
  // largest pixel BytesPerPixel allows.
  const int bpp = BytesPerPixel(ABitmap);
  uint8_t tmp[4];
  for (int y = 0; y < ABitmap.Height(); y++) {
    uint8_t *line = ABitmap.ScanLine(y);
    for (int l = 0, r = ABitmap.Width() - 1; l < r; l++, r--) {
      uint8_t *left = line + ptrdiff_t(l) * bpp, *right = line + ptrdiff_t(r) * bpp;
      memcpy(tmp, left, size_t(bpp));
      memcpy(left, right, size_t(bpp));
      memcpy(right, tmp, size_t(bpp));
    }
  }
}

} // namespace

// Remove, Clear, Start, Stop, Pause and Resume start disabled: added rows enable the first three,
// and btnStartClick the rest.
TfrmConverter::TfrmConverter(QWidget *AParent) : QWidget(AParent) {
  setObjectName("frmConverter");
  btnAdd = Named(new QPushButton("Add", this), "btnAdd");
  btnRemove = Named(new QPushButton("Remove", this), "btnRemove");
  btnClear = Named(new QPushButton("Clear", this), "btnClear");
  btnStart = Named(new QPushButton("Start", this), "btnStart");
  btnStop = Named(new QPushButton("Stop", this), "btnStop");
  btnPause = Named(new QPushButton("Pause", this), "btnPause");
  btnResume = Named(new QPushButton("Resume", this), "btnResume");
  btnExit = Named(new QPushButton("Exit", this), "btnExit");
  btnWebSite = Named(new QPushButton(this), "btnWebSite");
  for (QPushButton *b : {btnRemove, btnClear, btnStart, btnStop, btnPause, btnResume})
    b->setEnabled(false);

  lvFiles = Named(new QTableWidget(0, 8, this), "lvFiles");
  lvFiles->setHorizontalHeaderLabels(
      {"Input", "Total Time", "File Size", "Output", "Progress", "FPS", "Current Time", "File Size"});
  // The form's widths, for a font whose average character is 5 pixels wide: scaled to
  // this font, and widened where the caption needs more.
  const int widths[] = {100, 65, 70, 150, 60, 40, 80, 70};
  // 5 is the form's average character width. A 7-pixel font gives 1.4, so the 100-pixel Input
  // column becomes 140, and a column whose caption plus 16 pixels is wider gets that width
  // instead; the scale never drops below 1.
  const double scale = std::max(1.0, lvFiles->fontMetrics().averageCharWidth() / 5.0);
  const QFontMetrics header(lvFiles->horizontalHeader()->font());
  for (int c = 0; c < 8; c++)
    lvFiles->setColumnWidth(c, std::max(int(widths[c] * scale),
                                        header.horizontalAdvance(lvFiles->horizontalHeaderItem(c)->text()) + 16));
  lvFiles->horizontalHeader()->setStretchLastSection(true);
  lvFiles->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  lvFiles->verticalHeader()->hide();
  lvFiles->verticalHeader()->setDefaultSectionSize(lvFiles->fontMetrics().height() + 6);
  lvFiles->setShowGrid(true);
  lvFiles->setWordWrap(false);
  lvFiles->setTextElideMode(Qt::ElideMiddle); // file names keep their endings
  lvFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvFiles->setSelectionMode(QAbstractItemView::SingleSelection);
  lvFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvFiles->setContextMenuPolicy(Qt::CustomContextMenu);
  // Only the Progress column draws a bar; the delegate is owned by the list.
  lvFiles->setItemDelegateForColumn(colProgress, new TProgressDelegate(lvFiles));
  // Files dropped onto the list (its viewport) or anywhere on the window are added.
  setAcceptDrops(true);
  // Drag events over the rows go to the viewport, not to the form, so eventFilter hands them to
  // the form's drag handlers.
  lvFiles->viewport()->setAcceptDrops(true);
  lvFiles->viewport()->installEventFilter(this);
  // Delete on the list removes the selected task (the list's key filter), Ctrl+O adds
  // (keyPressEvent), Enter or a double click plays a finished row's output.
  lvFiles->installEventFilter(this);
  // activated covers Enter and a double click; PlayRow does nothing for a row that is not
  // playable.
  connect(lvFiles, &QAbstractItemView::activated, this, [this](const QModelIndex &AIndex) { PlayRow(AIndex.row()); });
  // The selection stays visible when the list loses the focus.
  QPalette pal = lvFiles->palette();
  pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Active, QPalette::Highlight));
  pal.setColor(QPalette::Inactive, QPalette::HighlightedText, pal.color(QPalette::Active, QPalette::HighlightedText));
  lvFiles->setPalette(pal);

  PopupMenu1 = Named(new QMenu(this), "PopupMenu1");
  mnuAdd = PopupMenu1->addAction("Add");
  mnuRemove = PopupMenu1->addAction("Remove");
  mnuClear = PopupMenu1->addAction("Clear");
  PopupMenu1->addSeparator();
  mnuPlay = PopupMenu1->addAction("Play Output");
  mnuOpenFolder = PopupMenu1->addAction("Open Folder");
  mnuAdd->setObjectName("mnuAdd");
  mnuRemove->setObjectName("mnuRemove");
  mnuClear->setObjectName("mnuClear");
  mnuPlay->setObjectName("mnuPlay");
  mnuOpenFolder->setObjectName("mnuOpenFolder");

  mmoLog = Named(new TLogPane(this), "mmoLog");
  mmoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmoLog->setLineWrapMode(QPlainTextEdit::WidgetWidth); // a vertical scroll bar only: long lines wrap

  grpOption = Named(new QGroupBox("Option", this), "grpOption");
  chkThreadMode = Named(new QCheckBox("Thread Mode", grpOption), "chkThreadMode");
  chkThreadMode->setChecked(true);
  Label1 = Named(new QLabel("Tasks Count", grpOption), "Label1");
  edtTasksCount = Named(new QLineEdit("1", grpOption), "edtTasksCount");
  edtTasksCount->setFixedWidth(40);
  chkPreview = Named(new QCheckBox("Preview", grpOption), "chkPreview");
  chkIsolate = Named(new QCheckBox("Run each conversion in its own process", grpOption), "chkIsolate");
  chkIsolate->setToolTip("A codec that crashes then ends that conversion only; for the files added from now on");
  {
    auto *l = new QGridLayout(grpOption);
    l->addWidget(chkThreadMode, 0, 0, 1, 2);
    l->addWidget(Label1, 1, 0);
    l->addWidget(edtTasksCount, 1, 1, Qt::AlignLeft);
    l->addWidget(chkPreview, 2, 0, 1, 2);
    l->addWidget(chkIsolate, 3, 0, 1, 2);
  }
  // The item order is the order of the TLogLevel values: grpLogLevelClick casts the index to
  // TLogLevel, and llInfo selects "Info" here.
  grpLogLevel = Named(new TRadioGroup("Log Level",
                                      {"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug", "Trace"},
                                      3, this),
                      "grpLogLevel");
  grpLogLevel->SetItemIndex(llInfo);

  auto *buttons = new QHBoxLayout;
  for (QPushButton *b : {btnAdd, btnRemove, btnClear})
    buttons->addWidget(b);
  buttons->addSpacing(16);
  for (QPushButton *b : {btnStart, btnStop, btnPause, btnResume})
    buttons->addWidget(b);
  buttons->addStretch(1);
  buttons->addWidget(btnWebSite);
  buttons->addWidget(btnExit);
  auto *side = new QVBoxLayout;
  side->addWidget(grpOption);
  side->addWidget(grpLogLevel);
  side->addStretch(1);
  auto *lower = new QHBoxLayout;
  lower->addWidget(mmoLog, 1);
  lower->addLayout(side);
  auto *layout = new QVBoxLayout(this);
  layout->addLayout(buttons);
  layout->addWidget(lvFiles, 2);
  layout->addLayout(lower, 3);
  resize(980, 620);

  connect(btnAdd, &QPushButton::clicked, this, &TfrmConverter::btnAddClick);
  connect(btnRemove, &QPushButton::clicked, this, &TfrmConverter::btnRemoveClick);
  connect(btnClear, &QPushButton::clicked, this, &TfrmConverter::btnClearClick);
  connect(btnStart, &QPushButton::clicked, this, &TfrmConverter::btnStartClick);
  connect(btnStop, &QPushButton::clicked, this, &TfrmConverter::btnStopClick);
  connect(btnPause, &QPushButton::clicked, this, &TfrmConverter::btnPauseClick);
  connect(btnResume, &QPushButton::clicked, this, &TfrmConverter::btnResumeClick);
  connect(btnExit, &QPushButton::clicked, this, &QWidget::close);
  connect(btnWebSite, &QPushButton::clicked, this, &TfrmConverter::btnWebSiteClick);
  connect(chkPreview, &QCheckBox::clicked, this, &TfrmConverter::chkPreviewClick);
  connect(chkIsolate, &QCheckBox::clicked, this, &TfrmConverter::chkIsolateClick);
  connect(grpLogLevel, &TRadioGroup::Clicked, this, &TfrmConverter::grpLogLevelClick);
  connect(mnuAdd, &QAction::triggered, this, &TfrmConverter::btnAddClick);
  connect(mnuRemove, &QAction::triggered, this, &TfrmConverter::btnRemoveClick);
  connect(mnuClear, &QAction::triggered, this, &TfrmConverter::btnClearClick);
  connect(mnuPlay, &QAction::triggered, this, &TfrmConverter::mnuPlayClick);
  connect(mnuOpenFolder, &QAction::triggered, this, &TfrmConverter::mnuOpenFolderClick);
  // PopupMenu1Popup sets the items' enabled states just before the menu opens at the click, mapped
  // from viewport to screen coordinates.
  connect(lvFiles, &QWidget::customContextMenuRequested, this, [this](const QPoint &APos) {
    PopupMenu1Popup();
    PopupMenu1->exec(lvFiles->viewport()->mapToGlobal(APos));
  });

  // These handlers call the form's methods; FormCloseQuery clears every one of them before the
  // form goes.
  RORoderuz.SetOnProgress([this](TCustomEncoder *, TProgressInfo *AInfo) { RORoderuzProgress(*AInfo); });
  RORoderuz.SetOnTerminate([this](TCustomEncoder *, const TTerminateInfo &AInfo) { RORoderuzTerminate(AInfo); });
  RORoderuz.SetOnVideoInputHook([this](TCustomEncoder *, THookInfo *AInfo) { RORoderuzVideoInputHook(*AInfo); });
  RORoderuz.SetOnVideoOutputHook([this](TCustomEncoder *, THookInfo *AInfo) { RORoderuzVideoOutputHook(*AInfo); });
  RORoderuz.SetOnAudioOutputHook([this](TCustomEncoder *, int32_t ATaskIndex, const int64_t APTS, AVFrame *AFrame,
                                        int32_t ASize, int32_t ASampleRate, int32_t AChannels,
                                        AVSampleFormat ASampleFormat) {
    RORoderuzAudioOutputHook(ATaskIndex, APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
  });
  // The log thread hands its lines straight to the pane, which takes them from any thread.
  ROVuvevu.SetTriggerEventInMainThread(false);
  ROVuvevu.SetLogLevel(llInfo);
  ROVuvevu.SetOnLog([this](TObject *, uint32_t, int32_t ATaskIndex, TLogLevel ALevel, const std::string &AMsg) {
    ROVuvevuLog(ATaskIndex, ALevel, AMsg);
  });
  // FormCreate sets the title and icon first; LoadSettings then replaces the controls' defaults
  // and passes them on.
  FormCreate();
  LoadSettings();
}

// Does nothing when closeEvent already ran FormCloseQuery, which FClosed records.
TfrmConverter::~TfrmConverter() { FormCloseQuery(); }

void TfrmConverter::LoadSettings() {
  QSettings settings("Corvanex", "Jorrin");
  // Each value falls back to the control's current state. setChecked emits no clicked signal, so
  // chkIsolateClick and grpLogLevelClick are called directly to pass the loaded values to the
  // encoder and the logger.
  if (settings.contains("Window/Geometry"))
    restoreGeometry(settings.value("Window/Geometry").toByteArray());
  edtTasksCount->setText(settings.value("Window/TasksCount", edtTasksCount->text()).toString());
  chkThreadMode->setChecked(settings.value("Window/ThreadMode", chkThreadMode->isChecked()).toBool());
  chkIsolate->setChecked(settings.value("Window/Isolate", chkIsolate->isChecked()).toBool());
  chkIsolateClick();
  grpLogLevel->SetItemIndex(settings.value("Window/LogLevel", grpLogLevel->ItemIndex()).toInt());
  grpLogLevelClick();
}

// The option dialog's settings are written only when the dialog was made, that is, after the first
// file was added.
void TfrmConverter::SaveSettings() {
  QSettings settings("Corvanex", "Jorrin");
  settings.setValue("Window/Geometry", saveGeometry());
  settings.setValue("Window/TasksCount", edtTasksCount->text());
  settings.setValue("Window/ThreadMode", chkThreadMode->isChecked());
  settings.setValue("Window/Isolate", chkIsolate->isChecked());
  settings.setValue("Window/LogLevel", grpLogLevel->ItemIndex());
  if (FOptionDialog)
    FOptionDialog->SaveSettings(settings);
}

// Nothing is accepted while Add is disabled, as during a run. Only existing local files count, so
// dropped folders and web links are ignored.
QStringList TfrmConverter::DroppedFiles(const QMimeData *AData) const {
  QStringList files;
  if (!AData || !btnAdd->isEnabled())
    return files;
  for (const QUrl &url : AData->urls())
    if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile())
      files << url.toLocalFile();
  return files;
}

void TfrmConverter::dragEnterEvent(QDragEnterEvent *AEvent) {
  // Without at least one usable file the drag is not accepted, and the cursor shows the drop as
  // refused.
  if (!DroppedFiles(AEvent->mimeData()).isEmpty())
    AEvent->acceptProposedAction();
}

void TfrmConverter::dropEvent(QDropEvent *AEvent) {
  const QStringList files = DroppedFiles(AEvent->mimeData());
  if (files.isEmpty())
    return;
  AEvent->acceptProposedAction();
  // The dialogs show after the drop has ended.
  QTimer::singleShot(0, this, [this, files] { AddFiles(files); });
}

void TfrmConverter::keyPressEvent(QKeyEvent *AEvent) {
  // QKeySequence::Open is the platform's open shortcut, Ctrl+O on common desktops.
  if (AEvent->matches(QKeySequence::Open) && btnAdd->isEnabled()) {
    btnAddClick();
    return;
  }
  QWidget::keyPressEvent(AEvent);
}

bool TfrmConverter::eventFilter(QObject *AWatched, QEvent *AEvent) {
  // Delete is consumed even when Remove is disabled, so the list's own key handling never sees it.
  if (AWatched == lvFiles && AEvent->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent *>(AEvent)->key() == Qt::Key_Delete) {
    if (btnRemove->isEnabled())
      btnRemoveClick();
    return true;
  }
  if (AWatched == lvFiles->viewport()) {
    switch (AEvent->type()) {
    case QEvent::DragEnter:
      dragEnterEvent(static_cast<QDragEnterEvent *>(AEvent));
      return true;
    // The drag has to be accepted on every move as well, or the viewport refuses the drop.
    case QEvent::DragMove: {
      auto *move = static_cast<QDragMoveEvent *>(AEvent);
      if (!DroppedFiles(move->mimeData()).isEmpty())
        move->acceptProposedAction();
      return true;
    }
    case QEvent::Drop:
      dropEvent(static_cast<QDropEvent *>(AEvent));
      return true;
    default:
      break;
    }
  }
  return QWidget::eventFilter(AWatched, AEvent);
}

void TfrmConverter::AddFiles(const QStringList &AFiles) {
  // Add is checked for each file because every AddFile runs the option dialog's own event loop,
  // during which a run may start or the window may close.
  for (const QString &file : AFiles)
    if (btnAdd->isEnabled() && !FClosed)
      AddFile(file);
}

void TfrmConverter::PlayRow(int ARow) {
  // The row is selected first because mnuPlayClick plays ChosenRow, the selected row.
  if (!Playable(ARow))
    return;
  lvFiles->selectRow(ARow);
  mnuPlayClick();
}

void TfrmConverter::FormCreate() {
  const QString version = QString::fromStdString(RORoderuz.Version());
  FAppTitle = QString("Demo of RORoderuz %1").arg(version);
  setWindowTitle(QString("Demo of RORoderuz %1 - Corvanex").arg(version));
  FWebAddress = MakerWebAddress();
  btnWebSite->setText(FWebAddress);
  mmoLog->AddLine("* Thread Mode means creating new threads to run converting tasks, it does not use the main "
                  "thread so you can Stop/Pause/Resume converting without block.\n");
  // FIcon is kept because the output hook draws it onto frames 250 to 349. DisableFPUExceptions
  // here is undone by RestoreFPUExceptions in FormCloseQuery.
  FIcon = ProgramIcon("J", QColor(30, 90, 170));
  setWindowIcon(QIcon(QPixmap::fromImage(FIcon)));
  TFFBaseComponent::DisableFPUExceptions();
}

void TfrmConverter::FormCloseQuery() {
  // FClosed makes the second call, from the destructor after closeEvent, return at once.
  if (FClosed)
    return;
  FClosed = true;
  SaveSettings();
  // The encoder's callbacks are cleared before the stop, so events of the ending tasks do not
  // reach a window that is going away; the log callback is cleared only after it, so the stop's
  // log lines still reach the pane.
  RORoderuz.SetOnProgress(nullptr);
  RORoderuz.SetOnTerminate(nullptr);
  RORoderuz.SetOnVideoInputHook(nullptr);
  RORoderuz.SetOnVideoOutputHook(nullptr);
  RORoderuz.SetOnAudioOutputHook(nullptr);
  // stopped and waited for as Stop does: what was encoded stays, a valid file
  RORoderuz.Stop(true);
  ROVuvevu.SetOnLog(nullptr);
  if (FOptionDialog)
    FOptionDialog->close();
  TFFBaseComponent::RestoreFPUExceptions();
}

void TfrmConverter::closeEvent(QCloseEvent *AEvent) {
  // Closing is always accepted, after FormCloseQuery has stopped the tasks.
  FormCloseQuery();
  AEvent->accept();
}

void TfrmConverter::LogBlock(const QString &AText) {
  // The blank lines set the block apart in the pane.
  mmoLog->AddLine("");
  mmoLog->AddLine(AText);
  mmoLog->AddLine("");
}

void TfrmConverter::SetCell(int ARow, int AColumn, const QString &AText) {
  // Events for rows already removed are ignored; a cell without an item gets a new one.
  if (ARow < 0 || ARow >= lvFiles->rowCount())
    return;
  if (QTableWidgetItem *item = lvFiles->item(ARow, AColumn))
    item->setText(AText);
  else
    lvFiles->setItem(ARow, AColumn, new QTableWidgetItem(AText));
}

void TfrmConverter::btnAddClick() {
  QString err;
  // The libraries are loaded before the file dialog, so a missing library is reported in the log
  // without asking for a file.
  if (!LoadLibAV(RORoderuz, &err, nullptr, QString(), LibAVPath)) {
    mmoLog->AddLine(err);
    return;
  }
  // When ChooseFile is set it is called instead of the file dialog; an empty name adds nothing.
  const QString file = ChooseFile ? ChooseFile()
                                  : QFileDialog::getOpenFileName(this, QString(), QString(), MediaFileFilter());
  if (!file.isEmpty())
    AddFile(file);
}

void TfrmConverter::AddFile(const QString &AFile) {
  // The option dialog is made for the first file and kept, so its choices carry over from file to
  // file; its settings are read only here.
  if (!FOptionDialog) {
    FOptionDialog = std::make_unique<TfrmOption>(this);
    FOptionDialog->AppTitle = FAppTitle;
    QSettings settings("Corvanex", "Jorrin");
    FOptionDialog->LoadSettings(settings);
  }
  QString err;
  if (!LoadLibAV(RORoderuz, &err, nullptr, QString(), LibAVPath)) {
    mmoLog->AddLine(err);
    return;
  }
  if (!RIRovider.LoadFile(AFile.toStdString())) {
    LogBlock("***File load error: " + QString::fromStdString(RIRovider.LastErrMsg()));
    return;
  }
  // The file is closed whatever happens from here on.
  struct TCloseFile {
    TRIRovider &Decoder;
    ~TCloseFile() { Decoder.CloseFile(); }
  } closeFile{RIRovider};
  FOptionDialog->AttachDecoder(&RIRovider);
  if (FOptionDialog->exec() != QDialog::Accepted)
    return;
  {
    QSettings settings("Corvanex", "Jorrin");
    FOptionDialog->SaveSettings(settings);
  }
  // With the watermark option on, a missing picture keeps the task from being queued.
  if (FOptionDialog->chkWaterMark->isChecked() && !QFileInfo(FOptionDialog->WatermarkFile()).isFile()) {
    LogBlock("***Add task error: the watermark picture " + FOptionDialog->WatermarkFile() + " is missing");
    return;
  }
  AddTaskToList(FOptionDialog->BuildCommandLine(), FOptionDialog->ReadEventOptions());
}

void TfrmConverter::AddTaskToList(const std::string &ACmdLine, const TEventOptions &AEventOptions) {
  {
    std::lock_guard lock(FErrorLock);
    // A failed AddTask takes no row, so the next task gets the same index, and lines logged for
    // the failed one must not become its cause.
    FFirstErrors.erase(lvFiles->rowCount()); // the index this task gets
  }
  const int index = RORoderuz.AddTask(ACmdLine, &AEventOptions);
  // The parse's log lines come first, then the summary line.
  FFLogWorker().WaitForDelivery(2000);
  // Waiting also lets FirstError below find the lines the parse logged.
  if (index < 0) {
    const QString message = QString::fromStdString(RORoderuz.LastErrMsg()).split(QRegularExpression("[\\r\\n]+")).first();
    const QString cause = FirstError(lvFiles->rowCount());
    // The log's cause leads and the encoder's message follows in brackets: "x: Invalid argument"
    // with "Failed" gives "x: Invalid argument (Failed)"; an empty or equal cause leaves the
    // message alone.
    LogBlock("***Add task error: " + (cause.isEmpty() || cause == message ? message : cause + " (" + message + ")"));
    return;
  }
  const QString input = QString::fromStdString(RORoderuz.InputFilenames(index, 0));
  const QString output = QString::fromStdString(RORoderuz.OutputFilenames(index, 0));
  // -1, shown as "N/A", when the decoder holds no file.
  const int64_t duration = RIRovider.FileHandle() ? RIRovider.FileStreamInfo().Duration : -1;
  const int row = lvFiles->rowCount();
  lvFiles->insertRow(row);
  SetCell(row, colInput, QFileInfo(input).fileName());
  SetCell(row, colTotalTime, duration > 0 ? ClockText(duration) : QString("N/A"));
  if (duration > 0)
    lvFiles->item(row, colTotalTime)->setToolTip(ExactTime(duration));
  const int64_t size = FileSize(input.toStdString());
  SetCell(row, colFileSize, QString::fromStdString(SizeText(size)));
  lvFiles->item(row, colFileSize)->setToolTip(ExactSize(size));
  SetCell(row, colOutput, QFileInfo(output).fileName());
  for (int c = colProgress; c <= colCurrentSize; c++)
    SetCell(row, c, "");
  lvFiles->item(row, colInput)->setToolTip(input);
  lvFiles->item(row, colOutput)->setToolTip(output);
  LogBlock("***Task has been added to the list.");
  btnRemove->setEnabled(true);
  btnClear->setEnabled(true);
  btnStart->setEnabled(true);
  // These three lists grow in step with the rows, so row n's folder, output and playable flag all
  // sit at index n.
  FFolderList << QFileInfo(output).absolutePath();
  FOutFileList << output;
  FPlayable.push_back(false);
}

void TfrmConverter::SetButtonsForRows() {
  // With no rows left, Remove, Clear and Start go off; Add is not touched.
  const bool rows = lvFiles->rowCount() > 0;
  btnRemove->setEnabled(rows);
  btnClear->setEnabled(rows);
  btnStart->setEnabled(rows);
}

void TfrmConverter::btnRemoveClick() {
  const int row = lvFiles->currentRow();
  // Only the current row counts, and only when it is also selected; otherwise nothing is removed.
  if (row < 0 || !lvFiles->selectionModel()->isRowSelected(row, QModelIndex()))
    return;
  if (row < FFolderList.size()) {
    FFolderList.removeAt(row);
    FOutFileList.removeAt(row);
    FPlayable.erase(FPlayable.begin() + row);
  }
  {
    // the tasks after it move up one place
    std::lock_guard lock(FErrorLock);
    // The removed row's entry is dropped and higher keys go down by one: errors at 0, 2 and 3
    // become 0, 1 and 2 when row 1 is removed.
    std::map<int, QString> moved;
    for (auto &[task, line] : FFirstErrors)
      if (task != row)
        moved[task > row ? task - 1 : task] = std::move(line);
    FFirstErrors = std::move(moved);
  }
  // The task, the row and the list entries are all removed at the same index, which keeps row and
  // task index equal.
  RORoderuz.RemoveTask(row);
  lvFiles->removeRow(row);
  SetButtonsForRows();
}

void TfrmConverter::btnClearClick() {
  // Clear also turns Add back on, which the end of a run leaves off.
  RORoderuz.ClearTasks();
  {
    std::lock_guard lock(FErrorLock);
    FFirstErrors.clear();
  }
  FFolderList.clear();
  FOutFileList.clear();
  FPlayable.clear();
  lvFiles->setRowCount(0);
  btnAdd->setEnabled(true);
  btnRemove->setEnabled(false);
  btnClear->setEnabled(false);
  btnStart->setEnabled(false);
}

void TfrmConverter::btnStartClick() {
  // Stop and Pause are usable only in thread mode; chkPreviewClick passes the preview choice on
  // before the start.
  for (QPushButton *b : {btnAdd, btnRemove, btnClear, btnStart})
    b->setEnabled(false);
  const bool threadMode = chkThreadMode->isChecked();
  btnStop->setEnabled(threadMode);
  btnPause->setEnabled(threadMode);
  btnResume->setEnabled(false);
  chkPreviewClick();
  if (threadMode) {
    // Not a number, or less than 1 (which would run the tasks in this thread while Stop
    // and Pause look usable): 1.
    bool ok = false;
    const int count = edtTasksCount->text().trimmed().toInt(&ok);
    RORoderuz.Start(ok && count > 0 ? count : 1);
  } else
    RORoderuz.Start(0);
}

void TfrmConverter::btnStopClick() {
  // Stop stays off afterwards; the terminate event with a negative index sets the other buttons.
  btnStop->setEnabled(false);
  RORoderuz.Stop(true);
}

void TfrmConverter::btnPauseClick() {
  // Pause and Resume toggle, so only one of them is enabled at a time.
  btnPause->setEnabled(false);
  btnResume->setEnabled(true);
  RORoderuz.Pause();
}

void TfrmConverter::btnResumeClick() {
  btnPause->setEnabled(true);
  btnResume->setEnabled(false);
  RORoderuz.Resume();
}

void TfrmConverter::btnWebSiteClick() {
  // The link carries the program file's name; true opens it as a web address and names it in the
  // warning when that fails.
  OpenOrTell(this, FAppTitle, "the web address", WebSiteLink(FWebAddress, QCoreApplication::applicationFilePath()),
             true);
}

void TfrmConverter::chkPreviewClick() {
  RORoderuz.SetPreviewVideo(chkPreview->isChecked());
  // The preview window needs SDL2: when it cannot be loaded the box goes off again (the
  // loader's message is in the log).
  chkPreview->setChecked(RORoderuz.PreviewVideo());
}

void TfrmConverter::chkIsolateClick() {
  // Isolated tasks run without preview: the preview is switched off, passed to the encoder, and
  // its box stays disabled until isolation is off again.
  const bool isolate = chkIsolate->isChecked();
  RORoderuz.SetIsolateTasks(isolate);
  if (isolate) {
    chkPreview->setChecked(false);
    chkPreviewClick();
  }
  chkPreview->setEnabled(!isolate);
}

void TfrmConverter::grpLogLevelClick() { ROVuvevu.SetLogLevel(TLogLevel(grpLogLevel->ItemIndex())); }

int TfrmConverter::ChosenRow() const {
  // The selected current row when there is one, else the last row; -1 for an empty list.
  // FFolderList's size bounds the row, since the lists grow with the rows.
  const int row = lvFiles->currentRow();
  if (row >= 0 && lvFiles->selectionModel()->isRowSelected(row, QModelIndex()) && row < FFolderList.size())
    return row;
  return int(FFolderList.size()) - 1;
}

// Rows out of range are not playable.
bool TfrmConverter::Playable(int ARow) const { return ARow >= 0 && ARow < int(FPlayable.size()) && FPlayable[size_t(ARow)]; }

void TfrmConverter::PopupMenu1Popup() {
  // The enabled states are taken when the menu opens, from the buttons and the chosen row.
  mnuAdd->setEnabled(btnAdd->isEnabled());
  mnuRemove->setEnabled(btnRemove->isEnabled());
  mnuClear->setEnabled(btnClear->isEnabled());
  mnuOpenFolder->setEnabled(lvFiles->rowCount() > 0);
  mnuPlay->setEnabled(Playable(ChosenRow()));
}

void TfrmConverter::OpenPath(const QString &AWhat, const QString &APath) { OpenOrTell(this, FAppTitle, AWhat, APath); }

void TfrmConverter::mnuPlayClick() {
  const int row = ChosenRow();
  if (!Playable(row))
    return;
  // The output's existence is checked first, so a file moved or deleted since the run gets a plain
  // warning rather than the opener's failure.
  if (QFileInfo(FOutFileList[row]).isFile())
    OpenPath("the output", FOutFileList[row]);
  else
    ShowMessage(this, QMessageBox::Warning, FAppTitle, "The output " + FOutFileList[row] + " is no longer there.");
}

void TfrmConverter::mnuOpenFolderClick() {
  // Works for any row, finished or not; the folder is the one the row's output goes to.
  const int row = ChosenRow();
  if (row < 0)
    return;
  if (QFileInfo(FFolderList[row]).isDir())
    OpenPath("the folder", FFolderList[row]);
  else
    ShowMessage(this, QMessageBox::Warning, FAppTitle, "The folder " + FFolderList[row] + " is no longer there.");
}

void TfrmConverter::SetProgress(int ARow, const QString &AText, int APercent, bool AFailed) {
  // A percent of -1 makes the delegate draw plain text; AFailed turns the bar red.
  SetCell(ARow, colProgress, AText);
  if (QTableWidgetItem *item = lvFiles->item(ARow, colProgress)) {
    item->setData(ProgressRole, APercent);
    item->setData(FailedRole, AFailed);
  }
}

QString TfrmConverter::FirstError(int ATaskIndex) const {
  // An empty QString when the task logged no error line.
  std::lock_guard lock(FErrorLock);
  const auto it = FFirstErrors.find(ATaskIndex);
  return it == FFirstErrors.end() ? QString() : it->second;
}

void TfrmConverter::RORoderuzProgress(const TProgressInfo &AProgressInfo) {
  // The task index is used as the row; SetCell and the range check below ignore rows that are
  // gone.
  const int row = AProgressInfo.TaskIndex;
  if (AProgressInfo.TotalDuration > 0) {
    // The percent text is not clamped: 61 s of 60 s shows "101%" while the bar stays full; a zero
    // total shows "N/A".
    const int64_t percent = AProgressInfo.CurrentDuration * 100 / AProgressInfo.TotalDuration;
    SetProgress(row, QString::number(percent) + "%", int(std::clamp<int64_t>(percent, 0, 100)));
  } else
    SetProgress(row, "N/A", -1);
  if (AProgressInfo.FPS > 0)
    SetCell(row, colFPS, QString::number(AProgressInfo.FPS));
  SetCell(row, colCurrentTime, ClockText(AProgressInfo.CurrentDuration));
  SetCell(row, colCurrentSize, QString::fromStdString(SizeText(AProgressInfo.CurrentSize)));
  // The tooltips need items, which SetCell and SetProgress have just made, so existing rows only.
  if (row >= 0 && row < lvFiles->rowCount()) {
    lvFiles->item(row, colCurrentTime)->setToolTip(ExactTime(AProgressInfo.CurrentDuration));
    lvFiles->item(row, colCurrentSize)->setToolTip(ExactSize(AProgressInfo.CurrentSize));
    lvFiles->item(row, colProgress)->setToolTip(
        AProgressInfo.TotalDuration > 0
            ? QString("%1 of %2").arg(ExactTime(AProgressInfo.CurrentDuration), ExactTime(AProgressInfo.TotalDuration))
            : QString());
  }
  // Without thread mode the tasks run in this thread, so the list is repainted at once rather than
  // when the event loop next gets a turn.
  if (!chkThreadMode->isChecked())
    lvFiles->viewport()->repaint();
}

void TfrmConverter::RORoderuzTerminate(const TTerminateInfo &ATerminateInfo) {
  const int row = ATerminateInfo.TaskIndex;
  // A negative index means the whole list ended: only Clear stays usable, so the list has to be
  // cleared before new files can be added.
  if (row < 0) {
    btnClear->setEnabled(true);
    for (QPushButton *b : {btnAdd, btnRemove, btnStart, btnStop, btnPause, btnResume})
      b->setEnabled(false);
  } else if (ATerminateInfo.Finished) {
    SetProgress(row, "100%", 100);
    if (!chkThreadMode->isChecked())
      lvFiles->viewport()->repaint();
  } else if (ATerminateInfo.Exception && row < lvFiles->rowCount()) {
    // the lines that explain the failure are in the log first
    FFLogWorker().WaitForDelivery(1000);
    // The log's first error line for the row is the cause; when there is none, the first line of
    // the exception message serves.
    QString cause = FirstError(row);
    if (cause.isEmpty())
      cause = QString::fromStdString(ATerminateInfo.ExceptionMsg).split(QRegularExpression("[\\r\\n]+")).first();
    // The bar is full and red, and each cell's tooltip gets the cause on a line of its own.
    SetProgress(row, "Failed", 100, true);
    for (int c = 0; c < lvFiles->columnCount(); c++)
      if (QTableWidgetItem *item = lvFiles->item(row, c)) {
        const QString tip = item->toolTip();
        item->setToolTip((tip.isEmpty() ? QString() : tip + "\n") + "Failed: " + cause);
      }
  }
  if (row >= 0 && row < int(FPlayable.size())) {
    // A row becomes playable after any end without an exception, a stopped one included.
    FPlayable[size_t(row)] = !ATerminateInfo.Exception;
  }
  if (ATerminateInfo.Exception) {
    // Shown from the event loop once this event has returned: the task's run never waits
    // for the user.
    const QString msg = QString::fromStdString(ATerminateInfo.ExceptionMsg);
    QMetaObject::invokeMethod(
        this, [this, msg] { ShowMessage(this, QMessageBox::Warning, FAppTitle, msg); }, Qt::QueuedConnection);
  }
}

void TfrmConverter::ROVuvevuLog(int32_t ATaskIndex, TLogLevel ALogLevel, const std::string &ALogMsg) {
  // Runs on the log thread, since the logger was told not to move its events to the main thread.
  // Trailing CR and LF are cut for the pane; the stored cause is LogLineMessage's form of the
  // line, and emplace keeps each task's first line.
  QString line = QString::fromStdString(ALogMsg);
  while (line.endsWith('\n') || line.endsWith('\r'))
    line.chop(1);
  if (ATaskIndex >= 0 && ALogLevel <= llError && !line.trimmed().isEmpty()) {
    std::lock_guard lock(FErrorLock);
    FFirstErrors.emplace(ATaskIndex, LogLineMessage(ALogMsg));
  }
  mmoLog->AddLine(line);
}

// ---- Hooks (task threads) ----
// The drawing state (font, colour) follows from the frame number alone, so tasks and
// streams that run at once never share any.

void TfrmConverter::RORoderuzVideoInputHook(THookInfo &AHookInfo) {
  // From frame 550 on, the hook asks to be stopped and draws nothing more.
  if (AHookInfo.FrameNumber >= 550) {
    AHookInfo.StopHook = true;
    return;
  }
  // The text is drawn on the frame in place through WrapBitmap; frames of other depths are left
  // alone.
  QImage image = WrapBitmap(*AHookInfo.Bitmap);
  DrawText(image, HookFont(36, true, false), Qt::red, 0, 0, "Video Input Hook");
}

void TfrmConverter::RORoderuzVideoOutputHook(THookInfo &AHookInfo) {
  // By frame number: below 100 the number is drawn; 100 to 149 Update is set to false and nothing
  // is drawn; 150 to 249 the time stamp; 250 to 349 a red title with FIcon 10 pixels from the
  // lower right corner; 350 to 449 the frame flipped upside down; 450 to 549 mirrored; from 550
  // the hook stops.
  const int n = AHookInfo.FrameNumber;
  TBitmap &bmp = *AHookInfo.Bitmap;
  if (n >= 550) {
    AHookInfo.StopHook = true;
    return;
  }
  if (n >= 100 && n < 150) {
    AHookInfo.Update = false;
    return;
  }
  // The pixels are moved before the text is drawn, so the caption itself reads normally.
  if (n >= 350 && n < 450)
    FlipVertically(bmp);
  else if (n >= 450)
    MirrorHorizontally(bmp);
  QImage image = WrapBitmap(bmp);
  if (n < 100)
    DrawText(image, HookFont(12, true, true), Qt::white, 10, 10, QString("RORoderuz - Frame Number: %1").arg(n));
  else if (n < 250)
    DrawText(image, HookFont(12, true, true), Qt::white, 10, 10,
             QString::asprintf("RORoderuz - Time Stamp: %" PRId64, AHookInfo.PTS));
  else if (n < 350) {
    DrawText(image, HookFont(16, true, true), Qt::red, 10, 10, "RORoderuz");
    // A null image, from an unsupported depth, gets no icon.
    if (!image.isNull()) {
      QPainter p(&image);
      p.drawImage(QPoint(image.width() - FIcon.width() - 10, image.height() - FIcon.height() - 10), FIcon);
    }
  } else if (n < 450)
    DrawText(image, HookFont(16, true, true), Qt::white, 10, 10, "Reverse Picture Vertically");
  else
    DrawText(image, HookFont(16, false, false), Qt::white, 10, 10, "Reverse Picture Horizontally");
}

void TfrmConverter::RORoderuzAudioOutputHook(int32_t ATaskIndex, int64_t APTS, AVFrame *AFrame, int32_t ASize,
                                             int32_t, int32_t AChannels, AVSampleFormat ASampleFormat) {
  // Calls StopAudioHook(false) on this task's object, when there is one, and writes the reason to
  // the log.
  auto switchOff = [&](const char *AText) {
    if (TFFmpeg *task = RORoderuz.FFmpegs(ATaskIndex))
      task->StopAudioHook(false);
    mmoLog->AddLine(AText);
  };
  // Mono has no second channel to silence, so the hook is switched off for this task.
  if (AChannels == 1) {
    switchOff("***Ignore mono for current audio hooking.");
    return;
  }
  if (AChannels < 1)
    return;
  // 5-second periods: odd ones silence the odd (right) channels, even ones the even (left).
  const int parity = int((APTS / 5000000) % 2 != 0);
  // Only the two 16-bit formats are changed; any other sample format switches the hook off for the
  // task.
  if (ASampleFormat == AV_SAMPLE_FMT_S16) {
    // Samples of the frame only; the line's padding holds none.
    const int64_t count = std::min<int64_t>(ASize / 2, int64_t(AFrame->nb_samples) * AChannels);
    auto *samples = reinterpret_cast<int16_t *>(AFrame->extended_data[0]);
    for (int64_t i = 0; i < count; i++)
      if (int(i % AChannels) % 2 == parity)
        samples[i] = 0;
  } else if (ASampleFormat == AV_SAMPLE_FMT_S16P) {
    // Planar: each channel has its own plane of nb_samples two-byte samples, capped by ASize, and
    // the planes of the channels matching the parity are cleared.
    const size_t bytes = std::min<size_t>(size_t(ASize), size_t(AFrame->nb_samples) * 2);
    for (int ch = parity; ch < AChannels; ch += 2)
      memset(AFrame->extended_data[ch], 0, bytes);
  } else
    switchOff("***Unsupported sample format for current audio hooking.");
}
