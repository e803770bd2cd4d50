// Output options dialog of the batch converter ("Output Options"): shows the information
// text of the file the user picked and a seekable preview of it, with which the user marks
// a clip; lets the user choose an output preset and its options; turns the choices into
// one task command line (OutputCommand's BuildCommandLine) and the hook choices
// (TEventOptions) for the main window.
//
// Desktop services:
// - the folder browser is QFileDialog::getExistingDirectory titled "Select Output Folder";
//   a chosen folder ends with "/";
// - a folder lies on a CD-ROM when statfs() reports the ISO 9660 or UDF file-system type
//   (FolderOnCdRom); the dialog refuses such a folder as output, both when it is chosen
//   and when OK is pressed with the input's own folder as output.
//
// Mended rules: a picture without a time keeps the time shown before. The bar, the time
// label, the clip marks and the picture always show the same time: a jump of the bar shows
// the first picture at or after the bar's time (decoded from the key frame before it, not
// the next key frame), a jump past the last picture shows the last one, and after every
// picture shown (or a jump that found none) the bar moves to the time of the picture on
// show, which also becomes the bar's last acted-on position (the next step steps from this
// picture). A drag acts once, where the handle is released. Ticking the watermark box
// while the watermark picture is missing says which file is missing.
//
// Threads: GUI thread only. The decoder component handed in by AttachDecoder is the main
// window's; the dialog only uses it while it is shown (the main window closes the file
// afterwards).
// Ownership: the dialog owns its controls (Qt parents) and the preview bitmap FBitmap;
// the decoder is borrowed.
#pragma once

#include "FFDecode.h"
#include "FFEncode.h"
#include "OutputCommand.h"

#include <QDialog>
#include <QGroupBox>
#include <QImage>
#include <QSlider>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSettings;

// A group box of radio buttons laid out in AColumns columns, one of which is chosen.
class TRadioGroup : public QGroupBox {
  Q_OBJECT
public:
  TRadioGroup(const QString &ACaption, const QStringList &AItems, int AColumns, QWidget *AParent);
  int ItemIndex() const;
  void SetItemIndex(int AIndex);
  QString ItemText() const;
  // The index and text of the chosen item, as the command builder takes them.
  TItemChoice Choice() const { return {ItemIndex(), ItemText().toStdString()}; }
  QRadioButton *Button(int AIndex) const { return FButtons[size_t(AIndex)]; }
  int Count() const { return int(FButtons.size()); }

signals:
  // The user chose an item.
  void Clicked(int AIndex);

private:
  QButtonGroup *FGroup;
  std::vector<QRadioButton *> FButtons;
};

// A horizontal track bar with a marked selection range (drawn under the groove) and a
// slider that can be hidden.
class TTrackBar : public QSlider {
public:
  explicit TTrackBar(QWidget *AParent);
  int SelStart() const { return FSelStart; }
  int SelEnd() const { return FSelEnd; }
  void SetSelStart(int AValue);
  void SetSelEnd(int AValue);
  void SetSliderVisible(bool AValue);
  bool SliderVisible() const { return FSliderVisible; }

protected:
  void paintEvent(QPaintEvent *AEvent) override;

private:
  int FSelStart = 0, FSelEnd = 0;
  bool FSliderVisible = true;
};

// The preview picture: sky blue, with the picture scaled to fit (aspect kept), centred.
class TPictureBox : public QWidget {
  Q_OBJECT
public:
  explicit TPictureBox(QWidget *AParent);
  void SetPicture(const QImage &AImage);
  void Clear();
  const QImage &Picture() const { return FImage; }

signals:
  void Clicked();

protected:
  void paintEvent(QPaintEvent *AEvent) override;
  void mouseReleaseEvent(QMouseEvent *AEvent) override;

private:
  QImage FImage;
};

// "%.2d:%.2d:%.2d.%.3d" of hours, minutes, seconds and milliseconds of a time in µs, each
// by truncating division (a negative time gets a leading "-").
QString TimeToText(int64_t ATime);

// Whether AFolder lies on a CD-ROM: statfs() reports ISO 9660 (0x9660) or UDF (0x15013346).
bool FolderOnCdRom(const QString &AFolder);

class TfrmOption : public QDialog {
  Q_OBJECT
public:
  explicit TfrmOption(QWidget *AParent = nullptr);
  ~TfrmOption() override;

  // Before the dialog is shown: the decoder with the input file open. Keeps the clip
  // marks when the file is the one shown last (same name, duration and start time).
  void AttachDecoder(TRIRovider *ADecoder);
  // After the dialog closed with OK: the task command line for the current choices.
  std::string BuildCommandLine();
  // The hook choices.
  TEventOptions ReadEventOptions() const;
  // The preset and every option with the output folder, under "Options/" (remembered
  // between runs); a value missing from ASettings leaves its control as it is.
  void SaveSettings(QSettings &ASettings) const;
  void LoadSettings(QSettings &ASettings);

  // Title of message boxes (the application title).
  QString AppTitle;
  // The folder chooser; by default the folder browser. Tests put their own here.
  std::function<QString(const QString &AStartFolder)> ChooseFolder;
  // The CD-ROM test of the output folder; FolderOnCdRom by default.
  std::function<bool(const QString &AFolder)> IsCdRomFolder;
  // The folder the watermark picture is read from (with a trailing "/"): the program's.
  std::string ProgramFolderPath;
  // The watermark picture the command line names.
  QString WatermarkFile() const;

  // Controls, named as on the form.
  QGroupBox *grpAVFileInfo, *grpCutClip, *grpHook, *grpVideoFilter, *grpFrameSize, *grpBitRate, *grpCropPad;
  QPlainTextEdit *mmoAVFileInfo;
  TRadioGroup *grpFormats, *grpNorm, *grpAudioChannels, *grpAudioSampleRate, *grpFrameRate, *grpAspectRatio,
      *grpAudioCodec, *grpVideoCodec;
  QCheckBox *chkAudioVolume, *chkCrop, *chkPad, *chkCutClip, *chkVideoInputHook, *chkVideoOutputHook, *chkAudioHook,
      *chkVertFlip, *chkHoriFlip, *chkNegate, *chkWaterMark, *chkDeinterlace, *chkRotate, *chkBrightness,
      *chkSaturation, *chkHue, *chkOverwrite;
  QLineEdit *edtAudioVolume, *edtVideoBitRate, *edtAudioBitRate, *edtCropTop, *edtCropBottom, *edtCropLeft,
      *edtCropRight, *edtPadTop, *edtPadBottom, *edtPadLeft, *edtPadRight, *edtStartTime, *edtEndTime, *edtRotate,
      *edtOutPath;
  QComboBox *cboFrameSize;
  TPictureBox *Image1;
  TTrackBar *TrackBar1;
  QSlider *trbBrightness, *trbSaturation, *trbHue;
  QLabel *lblPTS, *lblOutPath;
  QPushButton *btnStartTime, *btnEndTime, *btnNextFrame, *btnBrightness, *btnSaturation, *btnHue, *btnOutPath,
      *btnOk, *btnCancel;

  // Preview state, for the program's checks.
  int64_t CurrentPTS() const { return FCurrentPTS; }
  int64_t StartTime() const { return FStartTime; }
  int64_t EndTime() const { return FEndTime; }
  const TBitmap &Bitmap() const { return FBitmap; }

  // Handlers (names from the form).
  void btnOutPathClick();
  void Image1Click();
  void TrackBar1Change();
  void btnStartTimeClick();
  void btnEndTimeClick();
  void btnNextFrameClick() { ShowNextFrame(); }

protected:
  void showEvent(QShowEvent *AEvent) override;
  // The close query: OK is refused while the output location lies on a CD-ROM.
  void done(int AResult) override;

private:
  // The controls whose state is remembered, each with the key it is kept under.
  template <class TControl> using TKeyed = std::vector<std::pair<const char *, TControl *>>;
  struct TSettingControls {
    TKeyed<TRadioGroup> Groups;
    TKeyed<QCheckBox> Checks;
    TKeyed<QLineEdit> Edits;
    TKeyed<QSlider> Bars;
  };
  TSettingControls SettingControls() const;
  void ResetPreview(bool AFull);
  void SetupTrackBar();
  void ShowCurrentFrame();
  void ShowNextFrame();
  // Shows the picture at or after the bar's time ATarget, or the last one when ATarget lies
  // past it; false when no picture could be decoded.
  bool ShowPictureAt(int64_t ATarget);
  // round(position / max × FDuration), 0 when max is 0.
  int64_t PositionTime(int APosition) const;
  // Moves the bar to the position of FCurrentPTS (the picture on show) without acting on
  // the move.
  void MoveBarToCurrent();
  // The output folder: edtOutPath's, or the input file's for "<same as input>".
  QString OutputFolder() const;
  void ShowInfo(const QString &AText);

  TRIRovider *FDecoder = nullptr;
  TBitmap FBitmap;
  int64_t FDuration = 0;
  int32_t FFrames = 0;
  bool FChanging = false;
  int64_t FCurrentPTS = 0;
  int32_t FLastPosition = 0;
  int64_t FFirstPTS = INT64_MAX;
  int64_t FStartTime = INT64_MAX;
  int64_t FEndTime = AV_NOPTS_VALUE;
  int32_t FVideoStreamIndex = -1;
  int32_t FAudioStreamIndex = -1;
  // The file shown last, for AttachDecoder's reset test.
  bool FShownBefore = false;
  std::string FLastFileName;
  int64_t FLastDuration = 0, FLastStartTime = 0;
};
