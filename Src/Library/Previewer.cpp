/*
 * Runs every preview window of the process on one background thread. Each TPreviewer creates a
 * TPreviewSlot and registers it with the process-wide TPreviewService, which the first previewer
 * starts and the last one destroys. PaintFrame copies a bitmap into the slot and swaps it into
 * Pending under the slot's lock, then wakes the service. The service's loop moves Pending into
 * Shown, creates or resizes the window and texture, then uploads and renders. The destructor sets
 * DestroyRequested and blocks until the service thread has destroyed the window and set Destroyed.
 */
#include "Previewer.h"

#include "FFLog.h"
#include "FormatConvert.h"
#include "SDL2Stubs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Deleters that free SDL2 objects through the bound entry points; the slot's handles are reset
// only by service methods running on the preview thread.
struct TSDLWindowDeleter {
  void operator()(SDL_Window *AWindow) const { ff::SDL_DestroyWindow(AWindow); }
};
struct TSDLRendererDeleter {
  void operator()(SDL_Renderer *ARenderer) const { ff::SDL_DestroyRenderer(ARenderer); }
};
struct TSDLTextureDeleter {
  void operator()(SDL_Texture *ATexture) const { ff::SDL_DestroyTexture(ATexture); }
};

// A copy of a bitmap in a layout SDL2 can upload.
struct TPreviewPicture {
  std::vector<uint8_t> Pixels;
  // Pitch is bytes per row: Width*4 for widened 3:3:2 pixels, else the bitmap's own stride.
  int Width = 0, Height = 0, Pitch = 0;
  uint32_t Format = 0; // SDL2 pixel format
  std::string Title;
};

// Copies the bitmap (its lock held by the caller). The alpha byte of 32-bit pixels is
// ignored, so the preview is opaque whatever a hook wrote there; 3:3:2 pixels, which
// SDL2 has no format for, are widened to 32 bits.
void CopyBitmap(const TBitmap &ABitmap, TPreviewPicture &APicture) {
  const int w = ABitmap.Width(), h = ABitmap.Height();
  APicture.Width = w;
  APicture.Height = h;
  if (ABitmap.PixelFormat() == pf8bit) {
    APicture.Format = SDL_PIXELFORMAT_RGB888;
    APicture.Pitch = w * 4;
    // Four bytes per pixel, so a 10-pixel row takes 40 bytes.
    APicture.Pixels.resize(size_t(APicture.Pitch) * h);
    for (int y = 0; y < h; y++) {
      const uint8_t *src = ABitmap.ScanLine(y);
      uint8_t *dst = APicture.Pixels.data() + size_t(APicture.Pitch) * y;
      for (int x = 0; x < w; x++, dst += 4) {
        const uint8_t p = src[x];
        // Top two bits are scaled by 255/3, the middle and low three bits by 255/7. For example, p
        // = 0b10011101 gives 2*255/3 = 170, 3*255/7 = 109 and 5*255/7 = 182.
        dst[0] = uint8_t((p >> 6) * 255 / 3);
        dst[1] = uint8_t(((p >> 3) & 7) * 255 / 7);
        dst[2] = uint8_t((p & 7) * 255 / 7);
        dst[3] = 255;
      }
    }
    return;
  }
  // Other formats keep the bitmap's bytes as they are; only the SDL2 format naming their layout is
  // chosen, and any format not listed is taken as 32-bit.
  switch (ABitmap.PixelFormat()) {
  case pf15bit:
    APicture.Format = SDL_PIXELFORMAT_BGR555;
    break;
  case pf16bit:
    APicture.Format = SDL_PIXELFORMAT_BGR565;
    break;
  case pf24bit:
    APicture.Format = SDL_PIXELFORMAT_BGR24;
    break;
  default:
    APicture.Format = SDL_PIXELFORMAT_RGB888;
    break;
  }
  // The stride becomes the pitch, so one memcpy copies Stride*Height bytes. For example, a stride
  // of 5760 and a height of 1080 copy 6220800 bytes.
  APicture.Pitch = ABitmap.Stride();
  const size_t bytes = size_t(APicture.Pitch) * h;
  APicture.Pixels.resize(bytes);
  memcpy(APicture.Pixels.data(), ABitmap.Bits(), bytes);
}

// Reports every point as draggable.
SDL_HitTestResult DragAnywhere(SDL_Window *, const SDL_Point *, void *) { return SDL_HITTEST_DRAGGABLE; }

// Declared here so TPreviewSlot can point to it.
class TPreviewService;

} // namespace

// What a previewer and the preview thread share.
struct TPreviewSlot {
  TPreviewer *Owner = nullptr;          // the reporter of log lines; alive until Destroyed
  TPreviewService *Service = nullptr;   // set once; lives while the previewer does
  std::atomic<bool> Closed{false};      // the user closed the window, or it cannot be shown
  TPreviewPicture Spare;                // the painting thread's alone

  // Guards the fields from Pending to State; DestroyedCond waits on it.
  TMutex Lock;
  TCondition DestroyedCond;
  // Latest picture not yet taken by the preview thread; a newer PaintFrame replaces it, so only
  // the newest is ever shown.
  TPreviewPicture Pending GUARDED_BY(Lock);
  bool HasPending GUARDED_BY(Lock) = false;
  // Set by the destructor; the preview thread answers by destroying the window, removing the slot
  // and then setting Destroyed.
  bool DestroyRequested GUARDED_BY(Lock) = false;
  // Also set by Exit, and by Add when the service has already exited, so the destructor never
  // waits forever.
  bool Destroyed GUARDED_BY(Lock) = false;
  // Written after each presented picture and read by WindowState; DestroyWindow resets WindowID to
  // 0.
  TPreviewWindowState State GUARDED_BY(Lock);

  // The preview thread's alone; destroyed texture first.
  std::unique_ptr<SDL_Window, TSDLWindowDeleter> Window;
  std::unique_ptr<SDL_Renderer, TSDLRendererDeleter> Renderer;
  std::unique_ptr<SDL_Texture, TSDLTextureDeleter> Texture;
  // A picture differing in size or format from these gets a new texture.
  int TextureWidth = 0, TextureHeight = 0;
  uint32_t TextureFormat = 0;
  // Spare, Pending and Shown rotate by swaps: PaintFrame fills Spare and swaps it with Pending,
  // and the thread swaps Pending with Shown, so the vectors keep their capacity across frames.
  TPreviewPicture Shown;
};

namespace {

// The process's preview thread and the previewers it serves.
class TPreviewService : public TObject {
public:
  // The thread starts in the constructor body, after every member is initialised, since Run reads
  // them at once.
  TPreviewService() { FThread = std::thread(&TPreviewService::Run, this); }
  // Sets the stop flag under FLock, wakes the loop so it leaves its 100 ms wait early, then blocks
  // in join until Run has finished.
  ~TPreviewService() override {
    {
      TLock g(FLock);
      FStop = true;
    }
    Wake();
    FThread.join();
  }
  std::string ClassName() const override { return "TPreviewer"; }

  // If Exit has already run, the slot is marked closed and destroyed at once, so PaintFrame
  // returns false and the destructor does not block.
  void Add(const std::shared_ptr<TPreviewSlot> &ASlot) {
    ASlot->Service = this;
    TLock g(FLock);
    if (FExited) {
      ASlot->Closed = true;
      TLock s(ASlot->Lock);
      ASlot->Destroyed = true;
    } else
      FSlots.push_back(ASlot);
  }

  // Coalesces wakes: only the first call after ProcessSlots clears FWakePending pushes an event.
  // While FWakeEvent is still 0, nothing is pushed and the 100 ms wait timeout picks up the work.
  void Wake() {
    if (FWakePending.exchange(true))
      return;
    if (const uint32_t type = FWakeEvent) {
      SDL_Event event{};
      event.type = type;
      ff::SDL_PushEvent(&event);
    }
  }

private:
  void Run();
  bool ProcessSlots();
  void HandleEvent(const SDL_Event &AEvent);
  void Present(TPreviewSlot &ASlot);
  void Render(TPreviewSlot &ASlot);
  void DestroyWindow(TPreviewSlot &ASlot);
  void Exit();

  std::thread FThread;
  TMutex FLock;
  // Copied under FLock so the thread can work through the slots without holding it.
  std::vector<std::shared_ptr<TPreviewSlot>> FSlots GUARDED_BY(FLock);
  bool FStop GUARDED_BY(FLock) = false;
  // Set by Exit; from then on Add refuses new slots.
  bool FExited GUARDED_BY(FLock) = false;
  std::atomic<uint32_t> FWakeEvent{0};                // SDL2 event type, 0 until ready
  // True while a wake is outstanding, so a burst of PaintFrame calls pushes a single event.
  std::atomic<bool> FWakePending{false};
};

// The first constructor creates the service and the destructor that drops the user count to zero
// destroys it, both under GServiceLock.
TMutex GServiceLock;
std::unique_ptr<TPreviewService> GService GUARDED_BY(GServiceLock);
int GServiceUsers GUARDED_BY(GServiceLock) = 0;

// Body of the preview thread. Each SDL2 video call below is made from this thread. On any start
// failure it logs and calls Exit, releasing every waiting destructor.
void TPreviewService::Run() {
  // Lines of this thread never wait for a host that may be waiting for this thread.
  TLogSyncOverride async(false);
  if (!SDLLoader().InitFromEnvironment(this, false)) {
    FFLogWorker().Log(this, llError, "Preview window unavailable: " + SDLLoader().LastErrMsg());
    Exit();
    return;
  }
  // Video is initialised here on this thread, not by InitFromEnvironment.
  if (ff::SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    FFLogWorker().Log(this, llError, std::string("Preview window unavailable: ") + ff::SDL_GetError());
    // Drops this client; if it was the last, SDLLoader shuts SDL2 down.
    SDLLoader().Quit(this);
    Exit();
    return;
  }
  // One user event type for Wake, published only after it is enabled, so Wake pushes only events
  // this loop accepts.
  const uint32_t wake = ff::SDL_RegisterEvents(1);
  ff::SDL_EventState(wake, SDL_ENABLE);
  FWakeEvent = wake;
  // Each round handles the slots, waits up to 100 ms for one event, then drains the queue without
  // waiting. A wake event has no handler; it only ends the wait.
  while (ProcessSlots()) {
    SDL_Event event;
    if (ff::SDL_WaitEventTimeout(&event, 100)) {
      HandleEvent(event);
      while (ff::SDL_WaitEventTimeout(&event, 0))
        HandleEvent(event);
    }
  }
  // Cleared first so Wake stops pushing events while teardown runs.
  FWakeEvent = 0;
  // Windows are destroyed before video is quit.
  Exit();
  ff::SDL_QuitSubSystem(SDL_INIT_VIDEO);
  SDLLoader().Quit(this);
}

// Destroys every window and releases every previewer's destructor.
void TPreviewService::Exit() {
  // Swapping FSlots out under FLock while setting FExited makes Add refuse new slots; the windows
  // are then destroyed without holding FLock.
  std::vector<std::shared_ptr<TPreviewSlot>> slots;
  {
    TLock g(FLock);
    FExited = true;
    slots.swap(FSlots);
  }
  for (auto &slot : slots) {
    // Closed is set first so a concurrent PaintFrame returns false.
    slot->Closed = true;
    DestroyWindow(*slot);
    TLock s(slot->Lock);
    slot->Destroyed = true;
    // Releases any destructor blocked on this slot.
    slot->DestroyedCond.notify_all();
  }
}

// Shows the pictures that arrived and destroys the windows asked for; false once the
// service is to stop.
bool TPreviewService::ProcessSlots() {
  // Cleared before the slots are read, so a Wake arriving during this pass pushes a new event and
  // is seen next round.
  FWakePending = false;
  std::vector<std::shared_ptr<TPreviewSlot>> slots;
  {
    TLock g(FLock);
    if (FStop)
      return false;
    slots = FSlots;
  }
  for (auto &slot : slots) {
    TLock s(slot->Lock);
    // A destroy request wins; any pending picture is dropped.
    if (slot->DestroyRequested) {
      // DestroyWindow takes the slot lock itself, and Add takes FLock before a slot lock, so the
      // slot lock must be released before either.
      s.unlock();
      DestroyWindow(*slot);
      {
        TLock g(FLock);
        FSlots.erase(std::remove(FSlots.begin(), FSlots.end(), slot), FSlots.end());
      }
      s.lock();
      // Set only after the slot has left FSlots, so once the destructor returns, this thread no
      // longer reaches the slot.
      slot->Destroyed = true;
      slot->DestroyedCond.notify_all();
    } else if (slot->HasPending) {
      std::swap(slot->Shown, slot->Pending);
      slot->HasPending = false;
      // Shown belongs to this thread, so Present runs without the lock and takes it itself only to
      // store the state.
      s.unlock();
      Present(*slot);
    }
  }
  return true;
}

// Only window events matter; others, including the wake event, are dropped. The slot is found by
// SDL2 window id under FLock.
void TPreviewService::HandleEvent(const SDL_Event &AEvent) {
  if (AEvent.type != SDL_WINDOWEVENT)
    return;
  std::shared_ptr<TPreviewSlot> slot;
  {
    TLock g(FLock);
    for (auto &s : FSlots)
      if (s->Window && ff::SDL_GetWindowID(s->Window.get()) == AEvent.window.windowID)
        slot = s;
  }
  if (!slot)
    return;
  switch (AEvent.window.event) {
  case SDL_WINDOWEVENT_CLOSE:
    // The slot stays registered until its destructor asks; its next PaintFrame returns false.
    slot->Closed = true;
    DestroyWindow(*slot);
    break;
  // Redraws the existing texture without uploading again.
  case SDL_WINDOWEVENT_EXPOSED:
  case SDL_WINDOWEVENT_SIZE_CHANGED:
  case SDL_WINDOWEVENT_RESTORED:
    Render(*slot);
    break;
  default:
    break;
  }
}

// The window's size for a picture of AWidth × AHeight on display ADisplay: the picture's
// own size, or scaled down with its aspect kept to fit the display's usable area (less
// room for the window's frame); APercent is the scale.
void FitToDisplay(int ADisplay, int AWidth, int AHeight, int &AWindowWidth, int &AWindowHeight, int &APercent) {
  AWindowWidth = AWidth;
  AWindowHeight = AHeight;
  APercent = 100;
  SDL_Rect area{};
  // A negative display index falls back to display 0. If the bounds cannot be read, the picture's
  // own size stands.
  if (ff::SDL_GetDisplayUsableBounds(ADisplay < 0 ? 0 : ADisplay, &area) != 0)
    return;
  const int roomWidth = area.w - 16, roomHeight = area.h - 40;
  // Room under 16 pixels either way, or a picture that fits, keeps the picture's own size.
  if (roomWidth < 16 || roomHeight < 16 || (AWidth <= roomWidth && AHeight <= roomHeight))
    return;
  // The smaller ratio keeps the aspect. For example, a 4000×3000 picture on a 1920×1080 usable
  // area has room 1904×1040. The scale is min(0.476, 0.3467) = 0.3467, giving a width of
  // int(1386.7) = 1386 and 34%.
  const double scale = std::min(double(roomWidth) / AWidth, double(roomHeight) / AHeight);
  AWindowWidth = std::max(1, int(AWidth * scale));
  AWindowHeight = std::max(1, int(AHeight * scale));
  APercent = std::max(1, int(scale * 100));
}

void TPreviewService::Present(TPreviewSlot &ASlot) {
  if (ASlot.Closed)
    return;
  const TPreviewPicture &picture = ASlot.Shown;
  int width, height, percent;
  // Later pictures are fitted to the window's current display; the first window is fitted to
  // display 0.
  FitToDisplay(ASlot.Window ? ff::SDL_GetWindowDisplayIndex(ASlot.Window.get()) : 0, picture.Width, picture.Height,
               width, height, percent);
  // a picture shown smaller than it is says so in the caption
  const std::string title = percent < 100 ? FormatText("%s - %d%%", picture.Title.c_str(), percent) : picture.Title;
  if (!ASlot.Window) {
    ASlot.Window.reset(ff::SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width,
                                            height, SDL_WINDOW_SHOWN | SDL_WINDOW_ALWAYS_ON_TOP | SDL_WINDOW_UTILITY));
    if (ASlot.Window) {
      // A default renderer is tried first, then the software one.
      ASlot.Renderer.reset(ff::SDL_CreateRenderer(ASlot.Window.get(), -1, 0));
      if (!ASlot.Renderer)
        ASlot.Renderer.reset(ff::SDL_CreateRenderer(ASlot.Window.get(), -1, SDL_RENDERER_SOFTWARE));
    }
    // A failure logs, marks the previewer closed and drops whatever was created, so PaintFrame
    // returns false from then on.
    if (!ASlot.Renderer) {
      FFLogWorker().Log(ASlot.Owner, llError, std::string("Could not create the preview window: ") + ff::SDL_GetError());
      ASlot.Closed = true;
      DestroyWindow(ASlot);
      return;
    }
    // A press anywhere moves the window, as on a caption (where the platform offers it).
    ff::SDL_SetWindowHitTest(ASlot.Window.get(), DragAnywhere, nullptr);
  } else {
    int w = 0, h = 0;
    ff::SDL_GetWindowSize(ASlot.Window.get(), &w, &h);
    // Resized only when the fitted size differs.
    if (w != width || h != height)
      ff::SDL_SetWindowSize(ASlot.Window.get(), width, height);
    ff::SDL_SetWindowTitle(ASlot.Window.get(), title.c_str());
  }
  // A texture is created only on the first picture or when the picture's size or format changes.
  if (!ASlot.Texture || ASlot.TextureWidth != picture.Width || ASlot.TextureHeight != picture.Height ||
      ASlot.TextureFormat != picture.Format) {
    ASlot.Texture.reset(ff::SDL_CreateTexture(ASlot.Renderer.get(), picture.Format, SDL_TEXTUREACCESS_STREAMING,
                                              picture.Width, picture.Height));
    ASlot.TextureWidth = picture.Width;
    ASlot.TextureHeight = picture.Height;
    ASlot.TextureFormat = picture.Format;
    if (!ASlot.Texture) {
      FFLogWorker().Log(ASlot.Owner, llError, std::string("Could not create the preview window: ") + ff::SDL_GetError());
      ASlot.Closed = true;
      DestroyWindow(ASlot);
      return;
    }
  }
  // Uploads the whole picture row by row using its pitch.
  ff::SDL_UpdateTexture(ASlot.Texture.get(), nullptr, picture.Pixels.data(), picture.Pitch);
  Render(ASlot);

  // The state is read back from SDL2 after presenting, so WindowState reports what SDL2 has, which
  // may differ from the size asked for.
  TPreviewWindowState state;
  state.WindowID = ff::SDL_GetWindowID(ASlot.Window.get());
  ff::SDL_GetWindowSize(ASlot.Window.get(), &state.Width, &state.Height);
  const char *shownTitle = ff::SDL_GetWindowTitle(ASlot.Window.get());
  state.Title = shownTitle ? shownTitle : "";
  TLock s(ASlot.Lock);
  // FramesShown carries over from the previous state and counts presented pictures.
  state.FramesShown = ASlot.State.FramesShown + 1;
  ASlot.State = state;
}

// Draws the texture stretched over the whole window; nothing is drawn before a texture exists.
void TPreviewService::Render(TPreviewSlot &ASlot) {
  if (!ASlot.Texture)
    return;
  ff::SDL_RenderClear(ASlot.Renderer.get());
  ff::SDL_RenderCopy(ASlot.Renderer.get(), ASlot.Texture.get(), nullptr, nullptr);
  ff::SDL_RenderPresent(ASlot.Renderer.get());
}

void TPreviewService::DestroyWindow(TPreviewSlot &ASlot) {
  // The texture goes first, then the renderer, then the window.
  ASlot.Texture.reset();
  ASlot.Renderer.reset();
  ASlot.Window.reset();
  TLock s(ASlot.Lock);
  // The other state fields keep their last values.
  ASlot.State.WindowID = 0;
}

} // namespace

// The slot exists before the service, so Add can register it. Creating the service under
// GServiceLock means two first previewers cannot start two threads.
TPreviewer::TPreviewer() : FSlot(std::make_shared<TPreviewSlot>()) {
  FSlot->Owner = this;
  TLock g(GServiceLock);
  if (!GService)
    GService = std::make_unique<TPreviewService>();
  GServiceUsers++;
  GService->Add(FSlot);
}

TPreviewer::~TPreviewer() {
  // GServiceLock is held throughout, so no previewer can create or destroy the service meanwhile.
  TLock g(GServiceLock);
  {
    TLock s(FSlot->Lock);
    FSlot->DestroyRequested = true;
  }
  GService->Wake();
  {
    TLock s(FSlot->Lock);
    // Destroyed is set by ProcessSlots, Exit or Add.
    FSlot->DestroyedCond.wait(s, [this]() REQUIRES(FSlot->Lock) { return FSlot->Destroyed; });
  }
  // The last previewer destroys the service, which stops and joins the thread.
  if (--GServiceUsers == 0)
    GService.reset();
}

bool TPreviewer::PaintFrame(TBitmap &ABitmap, int AFrameNumber, int64_t APTS) {
  // The frame number and PTS are not updated once the window is closed.
  if (FSlot->Closed)
    return false;
  FFrameNumber = AFrameNumber;
  FPTS = APTS;
  TPreviewPicture &picture = FSlot->Spare;
  {
    // The copy goes into Spare under the bitmap's lock only, so the preview thread waits just for
    // the swap below.
    std::lock_guard<TBitmap> b(ABitmap);
    // An empty bitmap returns true with no new picture; the window keeps its last one.
    if (ABitmap.Width() <= 0 || ABitmap.Height() <= 0)
      return true;
    CopyBitmap(ABitmap, picture);
  }
  picture.Title = TimeText(APTS);
  {
    TLock s(FSlot->Lock);
    // An untaken earlier picture becomes the next Spare.
    std::swap(FSlot->Pending, picture);
    FSlot->HasPending = true;
  }
  FSlot->Service->Wake();
  // Read again: the thread may have closed the window meanwhile.
  return !FSlot->Closed;
}

bool TPreviewer::Closed() const { return FSlot->Closed; }

// A copy taken under the slot lock, since the preview thread writes State after each picture.
TPreviewWindowState TPreviewer::WindowState() const {
  TLock s(FSlot->Lock);
  return FSlot->State;
}
