// Main window of Jorrin, the batch converter: the user adds input files one at a time
// (each through the options dialog, which yields one task command line), sees them in a
// list with their progress, converts them in the GUI thread or on worker threads several
// at a time, can stop, pause and resume, watches the log, and opens a finished output or
// its folder. The window also shows what the frame hooks can do: it writes text onto the
// video frames, flips them, and switches audio channels on and off.
//
// Desktop services: a file or folder is opened with the desktop's opener (OpenLocalPath:
// QDesktopServices on a file URL, no shell); a task that ends with an exception is
// reported in a warning box that is always shown from the GUI thread's event loop, after
// the termination event has returned, so no task thread and no run in the GUI thread
// waits for the user.
//
// Mended rules: a tasks count that is no number or below 1 counts as 1 (0 would run the
// tasks in the GUI thread while Stop and Pause look usable); the Preview box goes off
// again when the preview cannot be had (SDL2 missing); closing during a run stops the
// tasks and keeps what they encoded, as Stop does, and removing a row touches no file; the
// audio hook silences the frame's samples only, never the padding after them.
//
// Threads: the window, its controls, the row lists and the decoder component live on the
// GUI thread. The encoder's progress and termination events arrive on the GUI thread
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

#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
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
  QCheckBox *chkThreadMode, *chkPreview;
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
  void btnRemoveClick();
  void btnClearClick();
  void btnStartClick();
  void btnStopClick();
  void btnPauseClick();
  void btnResumeClick();
  void btnWebSiteClick();
  void chkPreviewClick();
  void grpLogLevelClick();
  void PopupMenu1Popup();
  void mnuPlayClick();
  void mnuOpenFolderClick();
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

private:
  void FormCreate();
  // The close query's work: unbinds the events, stops the tasks and waits for them,
  // removes the outputs the tasks did not finish, clears the log handler. A second call
  // does nothing.
  void FormCloseQuery();
  void ROVuvevuLog(const std::string &ALogMsg);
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
};
