/*
 * Process setup and shared GUI helpers for the programs. PrepareProcess fixes the numeric locale,
 * FPU and signal behaviour and installs the main-thread wakeup, which posts at most one pending
 * call to ProcessMainThreadCalls into the Qt event loop. The web and local-path openers can be
 * replaced from any thread under one mutex. Each open call copies the current opener out and runs
 * it unlocked; it falls back to QDesktopServices when no opener is set. The remaining helpers load
 * the libraries with error reporting, clean log lines for display, draw a program icon, show
 * plain-text messages and the about box, and build file-dialog filters.
 */
#include "ProgramSupport.h"

#include "FFBaseComponent.h"
#include "FFEncode.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "FFUtils.h"
#include "SDL2Stubs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QRegularExpression>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <atomic>
#include <clocale>
#include <csignal>
#include <mutex>

namespace {

// Set while a call to ProcessMainThreadCalls is posted and has not started.
std::atomic<bool> FCallsPosted{false};

std::mutex FOpenerLock; // guards FOpener and FPathOpener
std::function<bool(const QString &)> FOpener, FPathOpener;

// Returns a copy taken under the lock, so the caller runs the opener with no lock held. An opener
// may therefore call SetWebOpener or SetLocalPathOpener without deadlocking.
std::function<bool(const QString &)> CurrentOpener(const std::function<bool(const QString &)> &ASlot) {
  std::lock_guard<std::mutex> g(FOpenerLock);
  return ASlot;
}

} // namespace

void InstallMainThreadCalls() {
  SetMainThreadWakeup([] {
    QCoreApplication *app = QCoreApplication::instance();
    // Nothing is posted before a Qt application exists. exchange posts only the first wakeup, and
    // later wakeups are skipped until the posted call starts.
    if (!app || FCallsPosted.exchange(true))
      return;
    QMetaObject::invokeMethod(
        app,
        [] {
          // The flag is cleared before the calls are processed. A wakeup arriving during
          // processing therefore posts another call instead of being lost.
          FCallsPosted = false;
          ProcessMainThreadCalls();
        },
        Qt::QueuedConnection);
  });
}

void PrepareProcess() {
  // QApplication takes the user's locale for the C library; numbers keep "." and ",".
  setlocale(LC_NUMERIC, "C"); // NOLINT(concurrency-mt-unsafe): before the pack starts any thread
  // Makes Qt's default number formatting match the C locale set above.
  QLocale::setDefault(QLocale::c());
  TFFBaseComponent::DisableFPUExceptions();
  // An output whose reader goes away (a pipe) fails with EPIPE instead of ending the program.
  signal(SIGPIPE, SIG_IGN);
  // Called here once on the starting thread, in this order, before the main-thread wakeup is
  // installed; the results are discarded.
  FFLoader();
  FFLogWorker();
  SDLLoader();
  InstallMainThreadCalls();
}

// ProgramFolder's result is used as given, so this names a subfolder only when that result ends
// with a separator.
QString LibAVFolder() { return QString::fromStdString(ProgramFolder()) + "LibAV"; }

bool LoadLibAV(TCustomEncoder &AEncoder, QString *AErrMsg, QWidget *ADialogParent, const QString &ATitle,
               const QString &AFolder) {
  // Returns at once when the encoder already has the libraries loaded, without touching AErrMsg or
  // showing a dialog.
  if (AEncoder.AVLibLoaded())
    return true;
  QString msg;
  try {
    // An empty AFolder means the default folder next to the program.
    if (AEncoder.LoadAVLib((AFolder.isEmpty() ? LibAVFolder() : AFolder).toStdString()))
      return true;
    msg = QString::fromStdString(AEncoder.LastErrMsg());
  } catch (const std::exception &e) {
    // the program's folder cannot be found (no /proc, no start path)
    msg = QString::fromStdString(e.what());
  }
  // The same message goes to AErrMsg and to a warning dialog; either one is skipped when its
  // pointer is null.
  if (AErrMsg)
    *AErrMsg = msg;
  if (ADialogParent)
    ShowMessage(ADialogParent, QMessageBox::Warning, ATitle, msg);
  return false;
}

QString MakerWebAddress() {
  // Picks one of two fixed addresses, depending on whether the system locale's language is
  // Chinese.
  return QLocale::system().language() == QLocale::Chinese ? "https://cn.corvanex.example"
                                                          : "https://corvanex.example";
}

// Example: the program file "/x/My [Tool] 2.bin" gives the name "My_Tool_2". The result is the
// address followed by "/?from=exe_my_tool_2", and the whole string, address included, is
// lower-cased.
QString WebSiteLink(const QString &AWebAddress, const QString &AProgramFile) {
  QString name = QFileInfo(AProgramFile).completeBaseName();
  name.remove('[').remove(']').replace(' ', '_');
  return (AWebAddress + "/?from=exe_" + name).toLower();
}

void SetWebOpener(std::function<bool(const QString &)> AOpener) {
  std::lock_guard<std::mutex> g(FOpenerLock);
  FOpener = std::move(AOpener);
}

bool OpenWebAddress(const QString &AUrl) {
  const std::function<bool(const QString &)> opener = CurrentOpener(FOpener);
  // A set opener decides alone; its false result is returned without trying QDesktopServices.
  return opener ? opener(AUrl) : QDesktopServices::openUrl(QUrl(AUrl));
}

void SetLocalPathOpener(std::function<bool(const QString &)> AOpener) {
  std::lock_guard<std::mutex> g(FOpenerLock);
  FPathOpener = std::move(AOpener);
}

bool OpenLocalPath(const QString &APath) {
  const std::function<bool(const QString &)> opener = CurrentOpener(FPathOpener);
  return opener ? opener(APath) : QDesktopServices::openUrl(QUrl::fromLocalFile(APath));
}

void OpenOrTell(QWidget *AParent, const QString &ATitle, const QString &AWhat, const QString &APath, bool AWeb) {
  // The user sees a warning only when the chosen opener reports failure.
  if (AWeb ? OpenWebAddress(APath) : OpenLocalPath(APath))
    return;
  ShowMessage(AParent, QMessageBox::Warning, ATitle,
              QString("Could not open %1 %2: the desktop has no program set to open it.").arg(AWhat, APath));
}

QString LogLineMessage(const std::string &ALine) {
  // Strips a leading "hh:mm:ss.mmm [8 hex digits]" stamp with an optional "*". Then it removes the
  // first level tag and rewrites every "[name @ 0xaddress] " as "name: ". For example,
  // "12:03:04.567 [0000ABCD]* [Warning] [h264 @ 0x55aa] bad frame" becomes "h264: bad frame".
  static const QRegularExpression stamp("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[[0-9A-F]{8}\\]\\*? ");
  static const QRegularExpression level("\\[(Quiet|Panic|Fatal|Error|Warning|Info|Verbose|Debug|Trace)\\] ");
  static const QRegularExpression reporter("\\[([^\\]@]+) @ 0x[0-9a-fA-F]+\\] ");
  // Trimming first lets the ^-anchored stamp pattern match a line that starts with spaces.
  QString line = QString::fromStdString(ALine).trimmed();
  line.remove(stamp);
  const QRegularExpressionMatch m = level.match(line);
  if (m.hasMatch())
    line.remove(m.capturedStart(), m.capturedLength());
  line.replace(reporter, "\\1: ");
  return line.trimmed();
}

QImage ProgramIcon(const QString &ALetter, const QColor &AColor) {
  QImage icon(32, 32, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::transparent);
  QPainter p(&icon);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(AColor);
  p.setPen(QPen(QColor(240, 240, 240), 1.5));
  // The 1.5 inset keeps the 1.5-wide border inside the 32x32 image.
  p.drawRoundedRect(QRectF(1.5, 1.5, 29, 29), 6, 6);
  QFont font("DejaVu Sans");
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(22);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, ALetter);
  return icon;
}

void ShowMessage(QWidget *AParent, QMessageBox::Icon AIcon, const QString &ATitle, const QString &AText) {
  QMessageBox box(AIcon, ATitle, AText, QMessageBox::Ok, AParent);
  // Plain text keeps a message that contains "<" or "&" from being read as rich text.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void ShowAbout(const TFFBaseComponent &AComponent, QWidget *AParent) {
  const TAboutBox box = AComponent.AboutBox();
  QDialog dlg(AParent);
  dlg.setWindowTitle(QString::fromStdString(box.Title));
  auto *layout = new QVBoxLayout(&dlg);
  // Each text gets its own label, trimmed of surrounding whitespace.
  for (const std::string &text : {box.FirstLine, box.LongName, box.Copyright})
    layout->addWidget(new QLabel(QString::fromStdString(text).trimmed(), &dlg));
  // Both the target and the shown text are HTML-escaped, because the label renders this string as
  // rich text.
  auto *link = new QLabel(QString("<a href=\"%1\">%2</a>")
                              .arg(QString::fromStdString(box.LinkTarget).toHtmlEscaped(),
                                   QString::fromStdString(box.WebAddress).toHtmlEscaped()),
                          &dlg);
  link->setObjectName("lblWebAddress");
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  // A clicked link goes through OpenOrTell, so a configured web opener is used and a failure is
  // reported over the dialog. Capturing dlg by reference is valid because dlg outlives exec.
  QObject::connect(link, &QLabel::linkActivated, &dlg,
                   [&dlg](const QString &AUrl) { OpenOrTell(&dlg, dlg.windowTitle(), "the web address", AUrl, true); });
  layout->addWidget(link);
  auto *buttons = new QDialogButtonBox(&dlg);
  // Accept ends exec; all child widgets are parented to dlg and go away with it.
  QPushButton *close = buttons->addButton(QString::fromStdString(box.CloseButton), QDialogButtonBox::AcceptRole);
  QObject::connect(close, &QPushButton::clicked, &dlg, &QDialog::accept);
  layout->addWidget(buttons);
  dlg.exec();
}

QString MediaFileFilter() {
  const char *const video = "3GP ASF AVI AVM AVS DAT FLV MKV MOV MP4 MPEG MPG NSV OGM RM RMVB TP TS VOB WMV";
  const char *const audio = "AAC AC3 APE DTS FLAC M4A MKA MP2 MP3 MPA MPC OFR OGG RA TTA WAV WMA";
  const char *const picture = "BMP GIF JPEG JPG PNG";
  // Gives each extension a lower-case and an as-written pattern, so "MP4" yields "*.mp4 *.MP4" and
  // both spellings match where filters are case-sensitive.
  auto patterns = [](const QString &AExts) {
    QStringList list;
    for (const QString &e : AExts.split(' '))
      list << "*." + e.toLower() << "*." + e;
    return list.join(' ');
  };
  const QString all = QString(video) + " " + audio + " " + picture;
  // The first filter combines all three lists. Filters are joined with ";;", the separator Qt's
  // file dialogs use between filters.
  return QStringList{"Video/Audio/Picture Files (" + patterns(all) + ")", "Video Files (" + patterns(video) + ")",
                     "Audio Files (" + patterns(audio) + ")", "Picture Files (" + patterns(picture) + ")",
                     "All Files (*)"}
      .join(";;");
}
