// The task's callback types and preview tap flags: what the encoder component's public
// face names of the task object, without the engine's internals (the task object itself
// is FFmpeg.h's TCustomFFmpeg; here it is only declared).
// Threads: which thread raises each callback is told with its type below. Ownership: the
// frames, bitmaps and pictures handed to a callback stay the engine's.
#pragma once

#include "FFUtils.h"
#include "FormatConvert.h"

#include <cstdint>
#include <functional>

class TCustomFFmpeg;

// Task callbacks; the sender is always the task.
using TFFProgressEvent =
    std::function<void(TCustomFFmpeg *ASender, int32_t AFileIndex, int32_t AFrameNumber, int32_t AFPS, float AQuality,
                       float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration)>;
using TBeforeFindStreamInfoEvent = std::function<void(TCustomFFmpeg *ASender, AVFormatContext *AFormatContext)>;
using TNotifyEvent = std::function<void(TCustomFFmpeg *ASender)>;

// Frame hooks. Input hooks run on the decoder thread of their stream, output hooks and the
// preview taps on the encoder thread of theirs; a task with several streams calls them
// from several threads at once. The frame handed over is the frame's own writable copy,
// owned by the engine; a handler may change it only during the call.
//  audio hook: APTS is the frame's pts (input: as decoded, in the stream's time base;
//              output: µs); ASize the frame's first line size in bytes.
using TFFAudioHookEvent = std::function<void(TCustomFFmpeg *ASender, int64_t APTS, AVFrame *AFrame, int32_t ASize,
                                             int32_t ASampleRate, int32_t AChannels, AVSampleFormat ASampleFormat)>;
//  video hook: the picture as a bitmap of VideoHookBitsPixel bits; a handler draws on it
//              and leaves AUpdate true to have the drawing replace the picture, sets it
//              false to leave the picture as it was, sets AStopHook to end the calls for
//              this side of the task. Input pts in the frame's time base, output pts in µs.
using TFFVideoHookEvent = std::function<void(TCustomFFmpeg *ASender, TBitmap *ABitmap, int32_t AFrameNumber,
                                             int64_t APTS, bool &AUpdate, bool &AStopHook)>;
//  frame hook: the picture's planes, to change in place.
using TFFFrameHookEvent = std::function<void(TCustomFFmpeg *ASender, TAVPicture *APicture, AVPixelFormat APixFmt,
                                             int32_t AFrameNumber, int32_t AWidth, int32_t AHeight, int64_t APTS)>;
//  preview bitmap: at most one per preview interval; pts in µs.
using TFFPreviewBitmapEvent =
    std::function<void(TCustomFFmpeg *ASender, TBitmap *ABitmap, int32_t AFrameNumber, int64_t APTS)>;

// The preview taps after the output video hooks.
enum TPostHook : uint32_t { phPreview = 1, phBitmap = 2, phHBITMAP = 4 };
using TPostHooks = uint32_t;
