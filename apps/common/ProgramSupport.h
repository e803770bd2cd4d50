// What the pack's Qt programs share: start-up of the process (number format, masked
// floating-point exceptions, the process-wide loader and log worker, the main-thread call
// queue served from Qt's event loop), loading the "LibAV" folder next to the program file
// with the loader's message in a dialog on failure, the maker's web address and opening
// it, the desktop's opener for files, folders and web addresses (with a box that names
// what it could not open), the programs' icons, the About box of a component, message
// boxes that show their text as written, and the input file filter.
//
// Threads: everything here runs on the GUI (main) thread, except the wake-up that
// InstallMainThreadCalls hands to the pack, which any thread may call: it only posts a
// queued call to the application object. Ownership: dialogs are owned by the call that
// shows them; nothing here keeps state beyond the wake-up's flag and the two openers.
#pragma once

#include <QColor>
#include <QImage>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>

class QWidget;
class TFFBaseComponent;
class TCustomEncoder;

// Call once, after the QApplication exists and before the main window is made:
// "." as decimal and "," as thousands separator for the process (C library and Qt),
// floating-point exceptions masked, SIGPIPE ignored (a pipe whose reader went away fails
// its output with EPIPE), the loader and the log worker created, and the
// main-thread calls of worker threads served by Qt's event loop.
void PrepareProcess();

// Posts ProcessMainThreadCalls to the GUI thread whenever a worker queues a call (one
// posted call at a time serves all that are queued).
void InstallMainThreadCalls();

// The folder the programs load the media libraries from: the program's folder + "LibAV".
QString LibAVFolder();

// Loads the engine's libraries through AEncoder unless they are loaded, from AFolder
// (empty: LibAVFolder()). On failure the encoder's message is returned in AErrMsg and,
// with ADialogParent, shown in a warning box titled ATitle. True when the libraries are
// loaded.
bool LoadLibAV(TCustomEncoder &AEncoder, QString *AErrMsg, QWidget *ADialogParent = nullptr,
               const QString &ATitle = QString(), const QString &AFolder = QString());

// The maker's web address: the second one when the user's primary language is Chinese.
QString MakerWebAddress();
// What the web-site button opens: the lower-cased address + "/?from=exe_" + the program
// file's name without extension, "[" and "]" removed and blanks turned into "_".
QString WebSiteLink(const QString &AWebAddress, const QString &AProgramFile);

// Opens a web address with the desktop's opener (QDesktopServices; no shell). False when
// the desktop has no program for it. Tests replace the opener with SetWebOpener (empty:
// the default).
bool OpenWebAddress(const QString &AUrl);
void SetWebOpener(std::function<bool(const QString &)> AOpener);

// Opens a local file or folder with the desktop's opener (QDesktopServices on the path's
// file URL; no shell, no command text made from the path). False when the desktop has no
// program for it. Tests replace the opener with SetLocalPathOpener (empty: the default).
bool OpenLocalPath(const QString &APath);
void SetLocalPathOpener(std::function<bool(const QString &)> AOpener);

// Opens APath (a local file or folder) or, with AWeb, a web address, and when the desktop
// cannot open it says so in a warning box titled ATitle that names AWhat and the path.
void OpenOrTell(QWidget *AParent, const QString &ATitle, const QString &AWhat, const QString &APath,
                bool AWeb = false);

// Shows a modal message box with AIcon, titled ATitle, whose text is shown as written,
// never as rich text: it may carry file names and library messages.
void ShowMessage(QWidget *AParent, QMessageBox::Icon AIcon, const QString &ATitle, const QString &AText);

// A program's icon: a rounded tile of AColor with the white letter ALetter, 32×32.
QImage ProgramIcon(const QString &ALetter, const QColor &AColor);

// Shows the component's About box (texts from TFFBaseComponent::AboutBox) as a modal dialog.
void ShowAbout(const TFFBaseComponent &AComponent, QWidget *AParent);

// The message of a log line as the log pane shows it, for a person reading a cause: without
// the time, thread and level in front, and each reporter "[name @ 0x...] " as "name: ".
QString LogLineMessage(const std::string &ALine);

// Gives a control the object name it has on the form; returns the control.
template <class T> T *Named(T *AControl, const char *AName) {
  AControl->setObjectName(AName);
  return AControl;
}

// The input file filter of the programs' open dialogs, in Qt's form; each pattern is
// offered in lower and upper case, since file names here are case-sensitive.
QString MediaFileFilter();
