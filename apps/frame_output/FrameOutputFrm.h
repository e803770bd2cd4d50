// Main window of Pellumo: the user picks one input file and an output kind (RGB, JPG, YUV
// or H264); one task scales the input's video to 320x240, encodes it and hands every
// packet to the window's frame output adapter, which logs its number, size and key-frame
// flag; RGB and JPG packets are shown in the preview window, YUV and H264 through the
// encoder component's preview pictures.
//
// Status line: the progress figures, refreshed by the progress events, by a one-second
// timer while the task runs and once more when it has ended; the size and frame count are
// at least what the adapter was handed (an adapter output writes no file, so the engine's
// own size stays 0), and the FPS falls back to the frames handed over per second of the
// run when the engine has not measured one yet.
//
// Threads: the window and its controls live on the GUI thread. The encoder's progress,
// preview-bitmap and termination events arrive on the GUI thread (the component's
// TriggerEventInMainThread) and update widgets directly. The adapter's events run on the
// task's muxing thread: they add their log lines to the log pane's pending list (any
// thread may) and copy a preview picture out of the packet into FPending (FPictureLock),
// then post one queued call that shows the newest picture; a picture not shown yet is
// replaced by a newer one, so a fast task never floods the GUI. Log lines come from the
// log thread into the log pane the same way. No widget is touched off the GUI thread.
//
// Ownership: the window owns its controls (Qt parents), the preview window, the three
// components and the pending picture. The adapter is declared before the encoder, so the
// encoder (which stops and waits for its task) goes first.
#pragma once

#include "FFEncode.h"
#include "FFLog.h"
#include "FrameOutput.h"
#include "LogPane.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

// The preview window: no owner, always on top, a tool window with a close box only,
// centred on the screen when first shown; its picture control "Image" fills it and
// stretches the picture over a sky-blue background.
class TPreviewForm : public QWidget {
public:
  TPreviewForm();
  // Resizes the window's client area when it differs.
  void SetClientSize(int AWidth, int AHeight);
  void ShowPicture(const QImage &AImage);
  // Background colour only, no caption.
  void Clear();
  // Shows the window (centred the first time).
  void Reveal();
  QLabel *Image;

private:
  bool FPlaced = false;
};

class TfrmFrameOutput : public QWidget {
  Q_OBJECT
public:
  // Output kinds, also the adapter's Tag while a task runs.
  enum TKind { kRGB = 0, kJPG = 1, kYUV = 2, kH264 = 3 };

  explicit TfrmFrameOutput(QWidget *AParent = nullptr);
  ~TfrmFrameOutput() override;

  // What the application is called in titles and message boxes.
  QString AppTitle() const { return FAppTitle; }
  // Start-up: loads the libraries, with a dialog when that fails.
  void LoadAtStart() { LoadLibraries(this); }
  // The input chooser; by default the open dialog. Tests put their own here.
  std::function<QString()> ChooseFile;

  // Controls, named as on the form.
  QLabel *Label1, *Label2, *lblStatus, *txtInput;
  QPushButton *btnOpen, *btnStart, *btnStop, *btnPause, *btnResume, *btnWebSite, *btnAbout;
  QComboBox *cboLogLevel;
  QCheckBox *chkPreview;
  QRadioButton *rdoRGB, *rdoJPG, *rdoYUV, *rdoH264;
  TLogPane *mmoLog;
  TPreviewForm *PreviewForm() const { return FPreviewForm.get(); }

  // Components.
  TROVuvevu ROVuvevu;
  TFrameOutputAdapter FOA;
  TRORoderuz RORoderuz;

  // Handlers (GUI thread unless noted).
  void btnOpenClick();
  void btnStartClick();
  void btnStopClick();
  void btnPauseClick();
  void btnResumeClick();
  void btnWebSiteClick();
  void cboLogLevelChange();
  void chkPreviewClick();

protected:
  void closeEvent(QCloseEvent *AEvent) override;

private:
  // A picture copied out of a packet on the muxing thread, waiting for the GUI.
  struct TPendingPicture {
    int Kind = kRGB;
    int FrameNumber = 0;
    int Width = 0, Height = 0;
    QImage Image;     // RGB: the BGR rows
    QByteArray Jpeg;  // JPG: the whole packet
  };

  void FormCreate();
  // The close query's work: unbinds the events, stops and waits for the task, clears the
  // log handler, frees the preview window. A second call does nothing.
  void FormCloseQuery();
  // Loads the LibAV folder unless loaded (the loader's message to the log, and to a
  // dialog over ADialogParent when given) and registers the frame output formats.
  bool LoadLibraries(QWidget *ADialogParent);
  void RORoderuzPreviewBitmap(const TPreviewInfo &APreviewInfo);
  void RORoderuzProgress(const TProgressInfo &AProgressInfo);
  void RORoderuzTerminate(const TTerminateInfo &ATerminateInfo);
  // Muxing thread.
  void FOAWriteHeader();
  void FOAWriteFrame(POutputFrameInfo AFrameInfo);
  void FOAWriteClose();
  // Log thread.
  void ROVuvevuLog(const std::string &ALogMsg);
  // Shows the newest pending picture.
  void ShowPendingPicture();
  int SelectedKind() const;
  // The status line from the last progress figures and the adapter's counts.
  void ShowStatus();
  bool WantsPreviewBitmap() const;

  QString FAppTitle;
  QString FWebAddress;
  QString FInputFile;
  std::unique_ptr<TPreviewForm> FPreviewForm;
  std::atomic<bool> FPreviewOn{true}; // chkPreview, for the muxing thread
  std::mutex FPictureLock;            // guards FPending
  TPendingPicture FPending;
  std::atomic<bool> FPicturePosted{false};
  bool FClosed = false;
  // The run's packets and bytes handed to the adapter (muxing thread, read by the GUI).
  std::atomic<int64_t> FFramesOut{0}, FBytesOut{0};
  TProgressInfo FLastProgress; // GUI thread
  QElapsedTimer FRunClock;     // GUI thread: since Start
  QTimer FStatusTimer;         // GUI thread: the status while the task runs
};
