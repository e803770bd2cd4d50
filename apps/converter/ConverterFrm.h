// Main window of Jorrin, the batch converter: the user adds input files one at a time
// (each through the options dialog, which yields one task command line), sees them in a
// list with their progress, converts them in the GUI thread or on worker threads several
// at a time, can stop, pause and resume, watches the log, and opens a finished output or
// its folder. The window also shows what the frame hooks can do: it writes text onto the
// video frames, flips them, and switches audio channels on and off.
//
// Desktop services: a file or folder is opened with the desktop's opener (OpenLocalPath:
// QDesktopServices on a file URL, no shell); when the desktop has none, or the output is
// gone, a warning box names what could not be opened. A task that ends with an exception
// is reported in a warning box that is always shown from the GUI thread's event loop,
// after the termination event has returned, so no task thread and no run in the GUI
// thread waits for the user.
//
// Failures: the first error line the log gives for a task is kept (per row). A task that
// cannot be added gets its "***Add task error" line after the log lines that explain it,
// and that line carries the first of them (the cause); a watermark picture that is missing
// is named instead. A task that fails while running shows "Failed" in a red progress bar,
// and its row's tooltip gives the first error line.
//
// Mended rules: a tasks count that is no number or below 1 counts as 1 (0 would run the
// tasks in the GUI thread while Stop and Pause look usable); the Preview box goes off
// again when the preview cannot be had (SDL2 missing); closing during a run stops the
// tasks and keeps what they encoded, as Stop does, and removing a row touches no file; the
// audio hook silences the frame's samples only, never the padding after them.
//
// Adding: Add (or Ctrl+O) asks for a file; files dropped onto the window or the list, and
// files named on the command line, are added the same way, one options dialog each in
// order (Cancel skips that file). Delete removes the selected task, Enter on a finished
// row plays its output.
//
// Remembered choices (QSettings, ~/.config/Corvanex/Jorrin.conf): the options dialog's
// preset and options with the output folder, the task count, thread mode and log level,
// and the window's size and place; saved when a dialog is accepted and when the window
// closes. Without a settings file everything starts as the form has it.
//
// The list shows sizes and times for people (5.8 MB, 00:00:24) with the exact figures in
// the cells' tooltips, and a progress bar with the percentage in the Progress column.
//
// Threads: the window, its controls, the row lists and the decoder component live on the
// GUI thread. FFirstErrors is written by the log thread and read by the GUI thread under
// FErrorLock. The encoder's progress and termination events arrive on the GUI thread
// (TriggerEventInMainThread, or a one-after-another run on the GUI thread). The hook
// handlers run on the tasks' decoder and encoder threads, several at once: they touch
// only the frame or bitmap of their call, their task's hook switch and the log pane (which
// any thread may add to); their drawing state is derived from the frame number, and the
// icon they draw is a QImage made once on the GUI thread and only read afterwards. Log
// lines come from the log thread straight into the log pane.
//
// Ownership: the window owns its controls (Qt parents), the options dialog, the three
// components and the two row lists. The encoder is declared last, so it goes first: it
// stops and waits for its tasks before the decoder and the logger go.
#pragma once

#include "FFDecode.h"
#include "FFEncode.h"
#include "FFLog.h"
#include "LogPane.h"
#include "OptionFrm.h"

#include <QImage>
#include <QStringList>
#include <QWidget>

#include <map>
#include <mutex>

#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QDragEnterEvent;
class QDropEvent;
class QKeyEvent;
class QMimeData;
class QPushButton;
class QTableWidget;

class TfrmConverter : public QWidget {
  Q_OBJECT
public:
  // List columns.
  enum TColumn { colInput, colTotalTime, colFileSize, colOutput, colProgress, colFPS, colCurrentTime, colCurrentSize };

  explicit TfrmConverter(QWidget *AParent = nullptr);
  ~TfrmConverter() override;

  // What the application is called in titles and message boxes.
  QString AppTitle() const { return FAppTitle; }
  // The input chooser; by default the open dialog. Tests put their own here.
  std::function<QString()> ChooseFile;
  // The options dialog (made by the first Add).
  TfrmOption *OptionDialog() const { return FOptionDialog.get(); }
  // The folder Add loads the media libraries from; empty: LibAVFolder().
  QString LibAVPath;
  // The program's icon, also drawn by the output hook.
  const QImage &IconImage() const { return FIcon; }

  // Controls, named as on the form.
  QPushButton *btnAdd, *btnRemove, *btnClear, *btnStart, *btnStop, *btnPause, *btnResume, *btnExit, *btnWebSite;
  QTableWidget *lvFiles;
  TLogPane *mmoLog;
  QGroupBox *grpOption;
  QCheckBox *chkThreadMode, *chkPreview, *chkIsolate;
  QLabel *Label1;
  QLineEdit *edtTasksCount;
  TRadioGroup *grpLogLevel;
  QMenu *PopupMenu1;
  QAction *mnuAdd, *mnuRemove, *mnuClear, *mnuPlay, *mnuOpenFolder;

  // Components.
  TROVuvevu ROVuvevu;
  TRIRovider RIRovider;
  TRORoderuz RORoderuz;

  // Handlers (GUI thread).
  void btnAddClick();
  // Adds each file through the options dialog, in order (Cancel skips a file); nothing
  // while the list runs.
  void AddFiles(const QStringList &AFiles);
  void btnRemoveClick();
  void btnClearClick();
  void btnStartClick();
  void btnStopClick();
  void btnPauseClick();
  void btnResumeClick();
  void btnWebSiteClick();
  void chkPreviewClick();
  // Each conversion in a process of its own (the encoder component's IsolateTasks): a
  // codec that crashes ends that conversion only. The preview cannot reach such a
  // process: it is off while this is on.
  void chkIsolateClick();
  void grpLogLevelClick();
  void PopupMenu1Popup();
  void mnuPlayClick();
  void mnuOpenFolderClick();
  // The log's first error line for task ATaskIndex (empty: none).
  QString FirstError(int ATaskIndex) const;
  // Data roles of the Progress cell: the bar's percentage (-1: no bar) and the failure.
  static constexpr int ProgressRole = Qt::UserRole, FailedRole = Qt::UserRole + 1;
  // The encoder's events (GUI thread).
  void RORoderuzProgress(const TProgressInfo &AProgressInfo);
  void RORoderuzTerminate(const TTerminateInfo &ATerminateInfo);
  // Adds the task to the encoder and, when it was accepted, a row to the list.
  void AddTaskToList(const std::string &ACmdLine, const TEventOptions &AEventOptions);

  // Hook handlers (task threads).
  void RORoderuzVideoInputHook(THookInfo &AHookInfo);
  void RORoderuzVideoOutputHook(THookInfo &AHookInfo);
  void RORoderuzAudioOutputHook(int32_t ATaskIndex, int64_t APTS, AVFrame *AFrame, int32_t ASize,
                                int32_t ASampleRate, int32_t AChannels, AVSampleFormat ASampleFormat);

protected:
  void closeEvent(QCloseEvent *AEvent) override;
  void keyPressEvent(QKeyEvent *AEvent) override;
  void dragEnterEvent(QDragEnterEvent *AEvent) override;
  void dropEvent(QDropEvent *AEvent) override;
  // Drops onto the list's viewport go to the window's handlers; Delete on the list.
  bool eventFilter(QObject *AWatched, QEvent *AEvent) override;

private:
  void FormCreate();
  // Opens AFile, shows the options dialog and adds the task when it is accepted.
  void AddFile(const QString &AFile);
  // The local files a drag carries (none while files cannot be added).
  QStringList DroppedFiles(const QMimeData *AData) const;
  void LoadSettings();
  void SaveSettings();
  // Enter on a row: plays its output when it can be played.
  void PlayRow(int ARow);
  // The close query's work: unbinds the events, stops the tasks and waits for them,
  // removes the outputs the tasks did not finish, clears the log handler. A second call
  // does nothing.
  void FormCloseQuery();
  void ROVuvevuLog(int32_t ATaskIndex, TLogLevel ALogLevel, const std::string &ALogMsg);
  // The Progress cell of ARow: its text, the bar's percentage and whether the task failed.
  void SetProgress(int ARow, const QString &AText, int APercent, bool AFailed = false);
  // Opens APath, or says in a warning box that AWhat cannot be opened.
  void OpenPath(const QString &AWhat, const QString &APath);
  // The row the menu items act on: the selected one when it has an entry, else the last;
  // -1 when there is none.
  int ChosenRow() const;
  bool Playable(int ARow) const;
  void SetCell(int ARow, int AColumn, const QString &AText);
  // Three lines: empty, AText, empty.
  void LogBlock(const QString &AText);
  void SetButtonsForRows();

  QString FAppTitle;
  QString FWebAddress;
  QImage FIcon;
  std::unique_ptr<TfrmOption> FOptionDialog;
  // At the close: removes the output of task ARow when the close stopped it (it ran and
  // had not ended), a cut-off run. A task that never ran made no file (the engine makes
  // it when the task starts), so a file of that name is left alone; so is a file another
  // row also names (the same input added twice with overwrite): that task may write it.

  // Per task, in task order: its output folder, its output file, whether it ended without
  // an exception (its output can be played), whether its termination notice came, and
  // whether it finished.
  QStringList FFolderList;
  QStringList FOutFileList;
  std::vector<bool> FPlayable;
  bool FClosed = false;
  mutable std::mutex FErrorLock; // guards FFirstErrors
  std::map<int, QString> FFirstErrors; // task index → the first error line logged for it
};
