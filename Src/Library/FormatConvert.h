// The pack's bitmap (TBitmap) and the converter between library pictures and bitmaps
// (TFormatConverter).
//
// TBitmap is plain memory, no GUI toolkit: a top-down pixel buffer (row 0 is the top row)
// whose rows are padded to a multiple of 4 bytes, the row layout of desktop bitmaps. Its
// pixel formats and their byte layouts (the library's pixel format of the same layout in
// brackets):
//   pf8bit   one byte per pixel, 3:3:2 with red in the low bits    (AV_PIX_FMT_BGR8)
//   pf15bit  16-bit little-endian words, 5:5:5, red in the low bits (AV_PIX_FMT_BGR555LE)
//   pf16bit  16-bit little-endian words, 5:6:5, red in the low bits (AV_PIX_FMT_BGR565LE)
//   pf24bit  bytes B, G, R                                          (AV_PIX_FMT_BGR24)
//   pf32bit  bytes B, G, R, A; the alpha byte is defined (255 for an opaque picture)
//                                                                   (AV_PIX_FMT_BGRA)
// A Qt program shows a bitmap or draws on it without copying by wrapping its memory:
//   QImage image(bitmap.Bits(), bitmap.Width(), bitmap.Height(), bitmap.Stride(), format);
// with format QImage::Format_ARGB32 for 32 bits (a 32-bit word per pixel, which on a
// little-endian machine is the bytes B, G, R, A) and QImage::Format_BGR888 for 24 bits
// (Format_RGB888 is the bytes R, G, B and would swap red and blue). Qt has no format with
// red in the low bits of a 15-, 16- or 8-bit pixel: use 24 or 32 bits for a QImage. The
// wrapping image must not outlive the bitmap's memory (SetSize and SetPixelFormat may move
// it) and is used under the bitmap's lock when another thread may convert into it.
//
// Threads and locks: a TBitmap carries a lock (Lock/Unlock, also lock/unlock so that
// std::lock_guard works). Its owner holds it while the bitmap is handed to application
// code (the encoder component around a video hook call), a thread that copies the bitmap
// (a GUI thread, Assign) holds it while copying, and the converter holds it while it
// resizes or writes the bitmap and while it reads pixels from it. The converter's own
// methods must therefore not be called with the lock held.
//
// TFormatConverter: on this platform the bitmap is plain memory, so scan lines are reached
// directly from the converter's thread; there is no hop to the main thread. A converter
// belongs to one thread at a time and all its work runs on that thread; it has no lock of
// its own. It owns its bitmap, its RGB picture's storage and its two scaler contexts.
// When the bitmap's rows need no padding (32 bits always; 24, 16 and 8 bits for widths
// that give rows of a multiple of 4 bytes), a conversion into the bitmap lets the RGB
// picture lie in the bitmap's memory, so that the copies between the two are skipped; the
// observable results are those of separate storage.
#pragma once

#include "FFUtils.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

// ---- Bitmap -------------------------------------------------------------------------

enum TBMPPixelFormat { pf8bit, pf15bit, pf16bit, pf24bit, pf32bit };

// Bits per pixel of a bitmap format as stored in memory (15 bits take 16).
int BMPPixelFormatBits(TBMPPixelFormat AFormat);

class TBitmap {
public:
  // An empty (0 x 0) 32-bit bitmap.
  TBitmap() = default;
  TBitmap(int AWidth, int AHeight, TBMPPixelFormat AFormat);
  TBitmap(const TBitmap &) = delete;
  TBitmap &operator=(const TBitmap &) = delete;

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  // Bytes from one row to the next: Width × bits per pixel, rounded up to 4 bytes.
  int Stride() const { return FStride; }
  int BitsPixel() const { return BMPPixelFormatBits(FPixelFormat); }
  TBMPPixelFormat PixelFormat() const { return FPixelFormat; }

  // Both keep the memory when the bytes needed do not grow. Pixels that were there keep
  // their bytes only while neither the format nor the width changes; new memory is zero
  // (black). A negative size or a row of more than 2 GiB raises std::invalid_argument.
  void SetPixelFormat(TBMPPixelFormat AFormat);
  void SetSize(int AWidth, int AHeight);

  // Address of row ARow, top first; none for an empty bitmap.
  uint8_t *ScanLine(int ARow);
  const uint8_t *ScanLine(int ARow) const;
  // Address of the top row (the start of the pixel memory); none for an empty bitmap.
  // The Stride() × Height() bytes there are followed by spare bytes that the scaler's
  // wide writes past the last pixel may touch.
  uint8_t *Bits() { return FPixels.empty() ? nullptr : FPixels.data(); }
  const uint8_t *Bits() const { return FPixels.empty() ? nullptr : FPixels.data(); }

  // Takes the format, size and pixels of ASource, holding ASource's lock while reading.
  // This bitmap's own lock is its owner's business.
  void Assign(TBitmap &ASource);

  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }
  void lock() { Lock(); }
  void unlock() { Unlock(); }

private:
  void Layout(TBMPPixelFormat AFormat, int AWidth, int AHeight);

  TBMPPixelFormat FPixelFormat = pf32bit;
  int FWidth = 0, FHeight = 0, FStride = 0;
  std::vector<uint8_t> FPixels;
  std::mutex FLock;
};

// ---- Format converter -----------------------------------------------------------------

// Description of the converter's last RGB picture.
struct tagBITMAP {
  int32_t bmType = 0;
  int32_t bmWidth = 0;
  int32_t bmHeight = 0;
  int32_t bmWidthBytes = 0; // the RGB picture's line size
  uint16_t bmPlanes = 0;
  uint16_t bmBitsPixel = 0;
  void *bmBits = nullptr;
};

struct TSwsContextDeleter {
  void operator()(SwsContext *AContext) const;
};
using TSwsContextPtr = std::unique_ptr<SwsContext, TSwsContextDeleter>;

// Converts a picture of any pixel format into a packed RGB picture of the bitmap's format,
// copies it into the bitmap and back, and converts the RGB picture into a picture of any
// format. Needs avutil and swscale loaded.
class TFormatConverter {
public:
  TFormatConverter();
  TFormatConverter(const TFormatConverter &) = delete;
  TFormatConverter &operator=(const TFormatConverter &) = delete;

  // 8, 15, 16, 24 or 32; anything else raises std::invalid_argument "Invalid BitsPixel %d".
  // Reads back the stored bits per pixel (16 after 15). A change drops the RGB picture.
  void SetBitsPixel(int ABitsPixel);
  int BitsPixel() const { return FBitsPixel; }
  // Scaler flags of the conversions (SWS_BICUBIC by default); taken by the next conversion.
  void SetSwsFlags(int AFlags) { Fsws_flags = AFlags; }
  int SwsFlags() const { return Fsws_flags; }
  // A value outside pf8bit … pf32bit raises std::invalid_argument "Invalid PixelFormat %d".
  void SetBMPPixFmt(TBMPPixelFormat AFormat);
  TBMPPixelFormat BMPPixFmt() const { return FBMPPixFmt; }
  // The library pixel format of the RGB picture and the bitmap.
  AVPixelFormat AVPixFmt() const { return FAVPixFmt; }
  TBitmap &Bitmap() { return FBitmap; }

  // Converts the picture into the RGB picture; with AToBitmap also sizes the bitmap to it
  // and copies it there. False with LastErrMsg on failure (the RGB picture is then gone).
  bool PictureToRGB(const uint8_t *const AData[], const int ALinesize[], AVPixelFormat AFormat, int AWidth,
                    int AHeight, bool AToBitmap);
  // Copies the RGB picture into the bitmap (sized and formatted to it), top row first.
  // False with LastErrMsg when the RGB picture was lost because the bitmap it lay in was
  // resized or reformatted meanwhile.
  bool RGBToBitmap();
  // Copies the bitmap back into the RGB picture. False with LastErrMsg when the bitmap's
  // size or format no longer match the RGB picture's; the RGB picture is then gone.
  bool BitmapToRGB();
  // Converts the RGB picture into the destination picture of the given format and size
  // (normally the RGB picture's; another size is scaled to). False with LastErrMsg on
  // failure, the RGB picture staying.
  bool RGBToPicture(uint8_t *const AData[], const int ALinesize[], AVPixelFormat AFormat, int AWidth, int AHeight);

  // True after a successful PictureToRGB until a failure or a format change drops it.
  // Calling RGBToBitmap, BitmapToRGB or RGBToPicture without it is a programming error.
  bool HasRGBPicture() const { return FRGBPictureRef != nullptr; }
  // The RGB picture (planes and line sizes) and its description; valid until the next
  // conversion or format change.
  const TAVPicture *GetRGBPicture() const { return &FRGBPicture; }
  const tagBITMAP *GetDIB() const { return &FDIB; }
  const std::string &LastErrMsg() const { return FLastErrMsg; }

private:
  void Reset();
  // The RGB picture lies in the bitmap and the bitmap still holds it (lock held).
  bool BitmapHoldsRGB() const;
  // The bitmap's size and format are the RGB picture's (lock held).
  bool BitmapMatchesRGB() const;
  bool Fail(const char *AMessage);

  AVPixelFormat FAVPixFmt = AV_PIX_FMT_BGRA;
  int FBitsPixel = 32;
  TBitmap FBitmap;
  TBMPPixelFormat FBMPPixFmt = pf32bit;
  tagBITMAP FDIB;
  TAVMem<uint8_t> FRGBBuffer;
  int FRGBBufSize = 0;
  TAVPicture FRGBPicture{};
  const TAVPicture *FRGBPictureRef = nullptr;
  bool FRGBInBitmap = false; // FRGBPicture lies in FBitmap's memory
  int Fsws_flags = SWS_BICUBIC;
  TSwsContextPtr FtoRGB_convert_ctx;
  TSwsContextPtr FfromRGB_convert_ctx;
  std::string FLastErrMsg;
};
