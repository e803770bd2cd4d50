// The pack's bitmap and the converter between library pictures and bitmaps.
#include "FormatConvert.h"
#include "AVUtilStubs.h"
#include "SwScaleStubs.h"

#include <climits>
#include <cstring>
#include <stdexcept>

namespace {

// Stored bits per pixel of each bitmap format and the library pixel format with the same byte
// layout; GFormats is indexed by the enum value, so its entries must keep the order of
// TBMPPixelFormat.
struct TFormatEntry {
  int Bits;               // bits per pixel in memory
  AVPixelFormat AVFormat; // library format of the same layout
};

// Indexed by TBMPPixelFormat.
constexpr TFormatEntry GFormats[] = {
    {8, AV_PIX_FMT_BGR8},      {16, AV_PIX_FMT_BGR555LE}, {16, AV_PIX_FMT_BGR565LE},
    {24, AV_PIX_FMT_BGR24},    {32, AV_PIX_FMT_BGRA},
};

// Relies on pf8bit … pf32bit being consecutive enum values. It guards every GFormats lookup that
// uses a format supplied by a caller.
bool ValidFormat(TBMPPixelFormat AFormat) { return AFormat >= pf8bit && AFormat <= pf32bit; }

const char *const GBitmapChanged = "The bitmap was resized or reformatted after the conversion";

// The scaler writes packed pixels in groups and may write up to a group past the end of
// the last row: memory it writes into is followed by this many spare bytes.
constexpr size_t SCALER_PADDING = 64;

} // namespace

// Looks the value up in GFormats directly; Layout and SetBMPPixFmt check the format before they
// reach a lookup.
int BMPPixelFormatBits(TBMPPixelFormat AFormat) { return GFormats[AFormat].Bits; }

// ---- Bitmap ----

TBitmap::TBitmap(int AWidth, int AHeight, TBMPPixelFormat AFormat) { Layout(AFormat, AWidth, AHeight); }

// Format, size, stride and memory change only here and always together, so the fields stay
// consistent with each other.
void TBitmap::Layout(TBMPPixelFormat AFormat, int AWidth, int AHeight) {
  // Both checks run before any field changes, so a throw leaves the bitmap exactly as it was.
  if (!ValidFormat(AFormat))
    throw std::invalid_argument(FormatText("Invalid PixelFormat %d", int(AFormat)));
  if (AWidth < 0 || AHeight < 0)
    throw std::invalid_argument(FormatText("Invalid bitmap size %dx%d", AWidth, AHeight));
  // Computed in 64 bits and rounded up to whole 32-bit words. Width 3 at 24 bits gives (72 + 31) /
  // 32 × 4 = 12 bytes: 9 bytes of pixels and 3 of padding.
  const int64_t stride = (int64_t(AWidth) * BMPPixelFormatBits(AFormat) + 31) / 32 * 4;
  if (stride > INT_MAX)
    throw std::invalid_argument(FormatText("Invalid bitmap size %dx%d", AWidth, AHeight));
  // resize keeps the vector's memory when it shrinks.
  const size_t bytes = size_t(stride) * size_t(AHeight);
  // A zero width or height leaves no memory at all, so Bits() returns null. Otherwise
  // SCALER_PADDING spare bytes follow the last row.
  FPixels.resize(bytes ? bytes + SCALER_PADDING : 0);
  FPixelFormat = AFormat;
  FWidth = AWidth;
  FHeight = AHeight;
  FStride = int(stride);
}

// An unchanged format skips Layout, so the memory and the pixels stay as they are.
void TBitmap::SetPixelFormat(TBMPPixelFormat AFormat) {
  if (AFormat != FPixelFormat)
    Layout(AFormat, FWidth, FHeight);
}

// An unchanged size skips Layout, so the memory and the pixels stay as they are.
void TBitmap::SetSize(int AWidth, int AHeight) {
  if (AWidth != FWidth || AHeight != FHeight)
    Layout(FPixelFormat, AWidth, AHeight);
}

// Rows are reached by stride, so the padding bytes at the end of each row are skipped. A row out
// of range, including any row of an empty bitmap, raises std::logic_error.
uint8_t *TBitmap::ScanLine(int ARow) {
  PACK_ASSERT(ARow >= 0 && ARow < FHeight);
  return FPixels.data() + size_t(ARow) * size_t(FStride);
}

const uint8_t *TBitmap::ScanLine(int ARow) const {
  PACK_ASSERT(ARow >= 0 && ARow < FHeight);
  return FPixels.data() + size_t(ARow) * size_t(FStride);
}

// Layout gives this bitmap the same stride as ASource, so a single block copy of Stride × Height
// bytes moves every row; the spare bytes are not copied.
void TBitmap::Assign(TBitmap &ASource) {
  if (&ASource == this)
    return;
  std::lock_guard<TBitmap> g(ASource);
  Layout(ASource.FPixelFormat, ASource.FWidth, ASource.FHeight);
  if (!FPixels.empty())
    memcpy(FPixels.data(), ASource.FPixels.data(), size_t(FStride) * size_t(FHeight));
}

// ---- Format converter ----

void TSwsContextDeleter::operator()(SwsContext *AContext) const { ff::sws_freeContext(AContext); }

TFormatConverter::TFormatConverter() { Reset(); }

// 15 selects pf15bit, whose stored bits are 16, so BitsPixel() then reads back 16.
void TFormatConverter::SetBitsPixel(int ABitsPixel) {
  TBMPPixelFormat format;
  switch (ABitsPixel) {
  case 8: format = pf8bit; break;
  case 15: format = pf15bit; break;
  case 16: format = pf16bit; break;
  case 24: format = pf24bit; break;
  case 32: format = pf32bit; break;
  default: throw std::invalid_argument(FormatText("Invalid BitsPixel %d", ABitsPixel));
  }
  // Compared by format, not by the stored bits: 15 and 16 both store 16.
  SetBMPPixFmt(format);
}

// Validation comes before the equality test. Setting the current format keeps the RGB picture; a
// new format drops it through Reset.
void TFormatConverter::SetBMPPixFmt(TBMPPixelFormat AFormat) {
  if (!ValidFormat(AFormat))
    throw std::invalid_argument(FormatText("Invalid PixelFormat %d", int(AFormat)));
  if (AFormat == FBMPPixFmt)
    return;
  FBMPPixFmt = AFormat;
  Reset();
}

// Clears the description, the plane pointers and the in-bitmap flag, so HasRGBPicture() is false
// afterwards. The RGB buffer and both scaler contexts are kept for reuse.
void TFormatConverter::Reset() {
  FDIB = tagBITMAP{};
  FRGBPicture = TAVPicture{};
  FRGBPictureRef = nullptr;
  FRGBInBitmap = false;
  FBitsPixel = GFormats[FBMPPixFmt].Bits;
  FAVPixFmt = GFormats[FBMPPixFmt].AVFormat;
  std::lock_guard<TBitmap> g(FBitmap);
  FBitmap.SetPixelFormat(FBMPPixFmt);
}

// Nothing clears the message on success, so LastErrMsg holds the latest failure until the next one
// replaces it.
bool TFormatConverter::Fail(const char *AMessage) {
  FLastErrMsg = AMessage;
  return false;
}

bool TFormatConverter::BitmapMatchesRGB() const {
  return FBitmap.Width() == FDIB.bmWidth && FBitmap.Height() == FDIB.bmHeight &&
         FBitmap.PixelFormat() == FBMPPixFmt;
}

// Also requires that the bitmap's memory still begins where the RGB picture's first plane points.
// Bitmap memory that has moved fails this test even at the same size and format.
bool TFormatConverter::BitmapHoldsRGB() const {
  return FRGBInBitmap && BitmapMatchesRGB() && FBitmap.Bits() == FRGBPicture.data[0];
}

bool TFormatConverter::PictureToRGB(const uint8_t *const AData[], const int ALinesize[], AVPixelFormat AFormat,
                                    int AWidth, int AHeight, bool AToBitmap) {
  // The previous RGB picture is dropped first, so every failure below leaves HasRGBPicture()
  // false.
  FRGBPictureRef = nullptr;
  FRGBInBitmap = false;
  // The scaler aborts the process on some formats it cannot read (AV_PIX_FMT_NONE among
  // them) instead of refusing them: they are refused here.
  if (ff::sws_isSupportedInput(AFormat) > 0)
    FtoRGB_convert_ctx.reset(ff::sws_getCachedContext(FtoRGB_convert_ctx.release(), AWidth, AHeight, AFormat, AWidth,
                                                      AHeight, FAVPixFmt, Fsws_flags, nullptr, nullptr, nullptr));
  else
    FtoRGB_convert_ctx.reset();
  // Null here covers both an input format that was refused and a context that could not be
  // created.
  if (!FtoRGB_convert_ctx)
    return Fail("Cannot initialize the toRGB conversion context");

  // Reads all AHeight rows starting at row 0. Success is a positive returned output height.
  auto scale = [&] {
    return ff::sws_scale(FtoRGB_convert_ctx.get(), AData, ALinesize, 0, AHeight, FRGBPicture.data,
                         FRGBPicture.linesize) > 0;
  };
  // Publishes the result: the picture becomes reachable through FRGBPictureRef, and FDIB takes the
  // filled line size as bmWidthBytes.
  auto done = [&] {
    FRGBPictureRef = &FRGBPicture;
    FDIB = tagBITMAP{0, AWidth, AHeight, FRGBPicture.linesize[0], 1, uint16_t(FBitsPixel), FRGBPicture.data[0]};
  };

  // The direct path needs unpadded rows. Width 4 at 24 bits gives a 12-byte stride, equal to 4 ×
  // 3, so it is taken. Width 10 gives a 32-byte stride against 30 bytes of pixels, so it falls
  // through to the separate buffer.
  if (AToBitmap) {
    std::lock_guard<TBitmap> g(FBitmap);
    FBitmap.SetPixelFormat(FBMPPixFmt);
    FBitmap.SetSize(AWidth, AHeight);
    // Rows without padding: the bitmap's memory is the RGB picture's.
    if (FBitmap.Stride() == AWidth * (FBitsPixel / 8)) {
      // Alignment 1 makes the line size AWidth × bytes per pixel, which equals the stride just
      // tested. The bitmap's spare bytes absorb the scaler's wide writes.
      PictureFill(FRGBPicture, FBitmap.Bits(), FAVPixFmt, AWidth, AHeight);
      if (!scale())
        return Fail("Cannot convert the picture to RGB");
      // Marks the picture as living in the bitmap, so RGBToBitmap has nothing to copy and later
      // calls can detect a resize or reformat of the bitmap.
      FRGBInBitmap = true;
      done();
      return true;
    }
  }

  const int size = PictureSize(FAVPixFmt, AWidth, AHeight);
  if (size < 0)
    return Fail("Cannot convert the picture to RGB");
  // The buffer only grows, and a smaller picture reuses it. If allocation fails, the size stays 0,
  // so the next call tries again.
  if (!FRGBBuffer || size > FRGBBufSize) {
    FRGBBuffer.reset();
    FRGBBufSize = 0;
    FRGBBuffer.reset(static_cast<uint8_t *>(ff::av_malloc(size + SCALER_PADDING)));
    if (!FRGBBuffer)
      return Fail("Cannot allocate the RGB picture");
    FRGBBufSize = size;
  }
  PictureFill(FRGBPicture, FRGBBuffer.get(), FAVPixFmt, AWidth, AHeight);
  if (!scale())
    return Fail("Cannot convert the picture to RGB");
  done();
  return !AToBitmap || RGBToBitmap();
}

bool TFormatConverter::RGBToBitmap() {
  PACK_ASSERT(FRGBPictureRef);
  std::lock_guard<TBitmap> g(FBitmap);
  // When the picture lies in the bitmap there is nothing to copy. If the bitmap was changed
  // meanwhile, the picture's memory is gone and the picture is dropped.
  if (FRGBInBitmap) {
    if (BitmapHoldsRGB())
      return true;
    FRGBPictureRef = nullptr;
    return Fail(GBitmapChanged);
  }
  FBitmap.SetPixelFormat(FBMPPixFmt);
  FBitmap.SetSize(FDIB.bmWidth, FDIB.bmHeight);
  const int line = FRGBPicture.linesize[0];
  // Equal strides allow one block copy. Otherwise each row copies the line size into a padded row;
  // width 10 at 24 bits copies 30 bytes into each 32-byte row.
  if (FBitmap.Stride() == line) {
    memcpy(FBitmap.Bits(), FRGBPicture.data[0], size_t(line) * size_t(FDIB.bmHeight));
  } else {
    for (int i = 0; i < FDIB.bmHeight; i++)
      memcpy(FBitmap.ScanLine(i), FRGBPicture.data[0] + size_t(i) * size_t(line), size_t(line));
  }
  return true;
}

bool TFormatConverter::BitmapToRGB() {
  PACK_ASSERT(FRGBPictureRef);
  std::lock_guard<TBitmap> g(FBitmap);
  // A match is required even with separate storage, because the copy uses FDIB's height and line
  // size.
  if (!BitmapMatchesRGB()) {
    FRGBPictureRef = nullptr;
    return Fail(GBitmapChanged);
  }
  if (FRGBInBitmap) {
    // The bitmap may have been given new memory of the same layout: it is the picture now.
    PictureFill(FRGBPicture, FBitmap.Bits(), FAVPixFmt, FDIB.bmWidth, FDIB.bmHeight);
    // Keeps GetDIB() pointing at the bitmap's current memory.
    FDIB.bmBits = FRGBPicture.data[0];
    return true;
  }
  const int line = FRGBPicture.linesize[0];
  if (FBitmap.Stride() == line) {
    memcpy(FRGBPicture.data[0], FBitmap.Bits(), size_t(line) * size_t(FDIB.bmHeight));
  } else {
    for (int i = 0; i < FDIB.bmHeight; i++)
      memcpy(FRGBPicture.data[0] + size_t(i) * size_t(line), FBitmap.ScanLine(i), size_t(line));
  }
  return true;
}

bool TFormatConverter::RGBToPicture(uint8_t *const AData[], const int ALinesize[], AVPixelFormat AFormat,
                                    int AWidth, int AHeight) {
  PACK_ASSERT(FRGBPictureRef);
  // The RGB picture is read with its own size; a destination of another size is scaled to.
  std::unique_lock<TBitmap> g(FBitmap, std::defer_lock);
  // The bitmap's lock is taken only when the picture lies in the bitmap; a picture in separate
  // storage is read without it.
  if (FRGBInBitmap) {
    g.lock();
    if (!BitmapHoldsRGB()) {
      FRGBPictureRef = nullptr;
      return Fail(GBitmapChanged);
    }
  }
  if (ff::sws_isSupportedOutput(AFormat) > 0)
    FfromRGB_convert_ctx.reset(ff::sws_getCachedContext(FfromRGB_convert_ctx.release(), FDIB.bmWidth, FDIB.bmHeight,
                                                        FAVPixFmt, AWidth, AHeight, AFormat, Fsws_flags, nullptr,
                                                        nullptr, nullptr));
  else
    FfromRGB_convert_ctx.reset();
  if (!FfromRGB_convert_ctx)
    return Fail("Cannot initialize the fromRGB conversion context");
  // On failure FRGBPictureRef stays set, so the RGB picture remains available for another attempt.
  if (ff::sws_scale(FfromRGB_convert_ctx.get(), FRGBPicture.data, FRGBPicture.linesize, 0, FDIB.bmHeight, AData,
                    ALinesize) <= 0)
    return Fail("Cannot convert the RGB picture");
  return true;
}
