// The video preview window of a task: shows the bitmaps handed to PaintFrame in a small
// floating window of its own (always on top, a tool window, centred on the screen, the
// picture's size, the picture's time as caption) that the user may drag with the left
// mouse button and close. A picture larger than the display's usable area is shown scaled
// down to fit it, aspect kept, and the caption adds the scale (" - 52%").
//
// Design: SDL2 wants every video call on the thread that initialised its video, and a
// console program has no event loop that could serve calls from a task's threads while
// the task runs. So all preview windows of the process live on one preview thread owned
// by the pack: a process-wide preview service that the first TPreviewer starts and the
// last one stops. The service registers with SDLLoader (which keeps the environment's
// SDL_AUDIODRIVER and SDL_VIDEODRIVER in force), initialises SDL2's video on its own
// thread and runs SDL2's event loop there (SDL_WaitEventTimeout), so the preview works in
// a Qt program and a console program alike, without the host's loop. SDL2 must be loaded
// (FFLoader().Load(SDL2)) before a previewer paints and stay loaded until the last
// previewer is gone.
//
// Threads: PaintFrame is called by one thread at a time (the task's encoder thread under
// the task's paint lock); it copies the bitmap's pixels under the bitmap's lock into the
// previewer's pending picture, wakes the preview thread and returns at once. The preview
// thread creates the window on the first picture, uploads each picture to a texture and
// presents it; the window's close button marks the previewer closed (an atomic) and
// destroys the window. The destructor has the preview thread destroy the window and waits
// for that. The previewer and the preview thread share a record held by both (the
// pending picture under its lock); SDL2's window, renderer and texture belong to the
// preview thread alone.
#pragma once

#include "FFUtils.h"

#include <cstdint>
#include <memory>
#include <string>

class TBitmap;
struct TPreviewSlot;

// What the window shows, read back from SDL2 after the last presented picture.
struct TPreviewWindowState {
  uint32_t WindowID = 0; // SDL2's window id, 0 while there is no window
  int Width = 0, Height = 0;
  std::string Title;
  int64_t FramesShown = 0;
};

class TPreviewer : public TObject {
public:
  TPreviewer();
  // Destroys the window on the preview thread and waits for that.
  ~TPreviewer() override;
  TPreviewer(const TPreviewer &) = delete;
  TPreviewer &operator=(const TPreviewer &) = delete;

  std::string ClassName() const override { return "TPreviewer"; }

  // Hands a picture to the window: false once the user has closed the window (or when
  // the window cannot be shown: SDL2 not loaded, no display; logged), else true. An empty
  // bitmap paints nothing.
  bool PaintFrame(TBitmap &ABitmap, int AFrameNumber, int64_t APTS);
  bool Closed() const;
  TPreviewWindowState WindowState() const;
  int FrameNumber() const { return FFrameNumber; }
  int64_t PTS() const { return FPTS; }

private:
  std::shared_ptr<TPreviewSlot> FSlot;
  int FFrameNumber = 0;
  int64_t FPTS = AV_NOPTS_VALUE;
};
