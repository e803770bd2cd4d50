// Output command builder of the batch converter: turns the user's output choices for one
// input file into one task command line in the engine's option syntax, with the
// converter's 24 output presets and their fixed settings, the mapping of encoder names,
// the video filter chain, the watermark graph and the output file naming. The batch
// converter's options dialog (OptionFrm) fills a TOutputChoices from its controls after
// the user closed it with OK, and the main window (ConverterFrm) hands the text unchanged
// to the encoder component's AddTask.
//
// Threads: a pure function of its input, callable from any thread; its only outside call
// is a file-system query for the output name. Ownership: plain values only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A radio group's or combo box's state: the chosen item's index and its text.
struct TItemChoice {
  int Index = 0;
  std::string Text;
};

// The choices for one input file. Fields named like the dialog's controls hold that
// control's state; the defaults are the dialog's.
struct TOutputChoices {
  std::string InputFileName;             // full path of the input file
  bool HasVideo = false;                 // the input has a video stream
  int32_t VideoWidth = 0, VideoHeight = 0; // size of the input's first video stream
  bool ClipActive = false;               // a clip is to be cut
  int64_t ClipStart = 0, ClipDuration = 0; // µs
  // "VCD", "DVD", "3GP", "AVI", "FLV", "iPod", "MKV", "MOV", "MP4", "OGG", "PSP", "RM10",
  // "RM20", "SWF", "WMV", "WebM", "M1V", "M2V", "AAC", "AC3", "MP2", "MP3", "WAV", "WMA"
  TItemChoice grpFormats{5, "iPod"};
  TItemChoice grpNorm{0, "Auto"};        // "Auto", "PAL", "NTSC"
  int grpAudioChannels = 0;              // 0 Auto, 1 Mono, 2 Stereo
  TItemChoice grpAudioSampleRate{0, "Auto"}; // "Auto", "8000", "11025", "22050", "44100"
  TItemChoice cboFrameSize{0, "Auto - Original"}; // "128x96 - sqcif", ...
  TItemChoice grpFrameRate{0, "Auto"};   // "Auto", "10", "15", "25", "30"
  TItemChoice grpAspectRatio{0, "Auto"}; // "Auto", "4:3", "16:9", "37:20", "47:20"
  std::string edtAudioBitRate = "64", edtVideoBitRate = "200"; // kilobits per second
  bool chkAudioVolume = false;
  std::string edtAudioVolume = "1.0";
  bool chkCrop = false;
  std::string edtCropTop = "0", edtCropBottom = "0", edtCropLeft = "0", edtCropRight = "0";
  bool chkPad = false;
  std::string edtPadTop = "0", edtPadBottom = "0", edtPadLeft = "0", edtPadRight = "0";
  TItemChoice grpAudioCodec{0, "Auto"};  // "Auto", "AAC", "AC3", "FLAC", "MP3"
  TItemChoice grpVideoCodec{0, "Auto"};  // "Auto", "DivX", "XviD", "X264", "QSV"
  bool chkVertFlip = false, chkHoriFlip = false, chkNegate = false, chkWaterMark = false,
       chkDeinterlace = false;
  bool chkRotate = false;
  std::string edtRotate = "45";          // degrees
  bool chkBrightness = false;
  int trbBrightness = 0;                 // -100..100
  bool chkSaturation = false;
  int trbSaturation = 10;                // -100..100
  bool chkHue = false;
  int trbHue = 0;                        // -100..100
  bool chkAudioHook = false;
  std::string edtOutPath = "<same as input>"; // folder with a trailing "/", or that text
  bool chkOverwrite = false;
  std::string ProgramFolder;             // folder of the program file, trailing "/"
  int ProcessorCount = 1;
};

// The 24 output presets, as the options dialog lists them.
const std::vector<std::string> &OutputPresets();

// The whole command line: options first, the quoted output file name last. Never fails:
// crop, pad and rotate texts that are not numbers count as 0 (rotate: 45); bit-rate and
// volume texts go through unchecked and the engine judges them when the task is added.
// File names are written in double quotes with the engine's escaping, so a name with
// blanks or quotes stays one argument. An output name that exists is not reused unless
// chkOverwrite is set: the first free "_(new_N)" name is taken.
std::string BuildCommandLine(const TOutputChoices &AChoices);
