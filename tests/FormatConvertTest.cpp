// The pack's bitmap (row layout, memory kept on resize, copies) and the format converter:
// the bits-per-pixel settings and their refusals, padded rows without shear, picture →
// bitmap → picture round trips, drawing on the bitmap reaching the picture, the failures
// of the scaler contexts, a bitmap changed between the steps of a conversion, and copies
// of the bitmap taken by another thread while the converter writes it.
#include "FormatConvert.h"
#include "TestPicture.h"
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

class FormatConvertTest : public ::testing::Test {
protected:
  void SetUp() override { EnsureLibAV(); }
};

std::string InvalidArgumentText(const std::function<void()> &ACall) {
  try {
    ACall();
  } catch (const std::invalid_argument &e) {
    return e.what();
  }
  return "(no exception)";
}

// A smooth picture: luma and chroma ramps that survive subsampling and rescaling and
// stay inside the RGB colour range.
void FillGradient(TTestPicture &APicture) {
  const int max = APicture.Format == AV_PIX_FMT_YUV420P ? 255 : 1023;
  for (int p = 0; p < 3; p++) {
    const int w = APicture.PlaneWidth(p), h = APicture.PlaneHeight(p);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const int v8 = p == 0 ? 60 + (x + 2 * y) * 130 / (w + 2 * h) : 112 + (p == 1 ? x * 32 / w : y * 32 / h);
        APicture.SetSample(p, x, y, v8 * max / 255);
      }
  }
}

// Largest difference between two pictures of the same format and size.
int MaxDifference(const TTestPicture &A, const TTestPicture &B) {
  int worst = 0;
  for (int p = 0; p < 3; p++)
    for (int y = 0; y < A.PlaneHeight(p); y++)
      for (int x = 0; x < A.PlaneWidth(p); x++)
        worst = std::max(worst, std::abs(A.Sample(p, x, y) - B.Sample(p, x, y)));
  return worst;
}

TEST(BitmapTest, RowLayoutAndMemory) {
  const struct {
    TBMPPixelFormat format;
    int width, bits, stride;
  } cases[] = {
      {pf8bit, 5, 8, 8},   {pf15bit, 3, 16, 8},  {pf16bit, 2, 16, 4},
      {pf24bit, 1001, 24, 3004}, {pf24bit, 4, 24, 12}, {pf32bit, 3, 32, 12},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.width);
    TBitmap bitmap(c.width, 7, c.format);
    EXPECT_EQ(bitmap.BitsPixel(), c.bits);
    EXPECT_EQ(bitmap.Stride(), c.stride);
    EXPECT_EQ(bitmap.ScanLine(0), bitmap.Bits());
    EXPECT_EQ(bitmap.ScanLine(6) - bitmap.Bits(), 6 * c.stride);
  }

  // The memory stays when the size is unchanged or the bytes needed shrink.
  TBitmap bitmap(64, 64, pf32bit);
  const uint8_t *bits = bitmap.Bits();
  bitmap.SetSize(64, 64);
  bitmap.SetSize(32, 48);
  bitmap.SetPixelFormat(pf24bit);
  EXPECT_EQ(bitmap.Bits(), bits);
  EXPECT_EQ(bitmap.Stride(), 96);

  EXPECT_EQ(InvalidArgumentText([&] { bitmap.SetSize(-1, 4); }), "Invalid bitmap size -1x4");
  EXPECT_THROW(bitmap.ScanLine(48), std::logic_error);
  TBitmap empty;
  EXPECT_EQ(empty.Bits(), nullptr);
  EXPECT_EQ(empty.PixelFormat(), pf32bit);
}

TEST(BitmapTest, AssignCopiesUnderTheSourceLock) {
  TBitmap source(3, 2, pf24bit);
  for (int y = 0; y < 2; y++)
    for (int i = 0; i < 9; i++)
      source.ScanLine(y)[i] = uint8_t(10 * y + i);
  TBitmap copy;
  copy.Assign(source);
  ASSERT_EQ(copy.PixelFormat(), pf24bit);
  ASSERT_EQ(copy.Stride(), 12);
  EXPECT_EQ(copy.ScanLine(1)[8], 18);
  // Assign took and released the source's lock.
  std::lock_guard<TBitmap> g(source);
}

TEST_F(FormatConvertTest, BitsPixelSettings) {
  const struct {
    int set, bits;
    TBMPPixelFormat format;
    AVPixelFormat avFormat;
  } cases[] = {
      {8, 8, pf8bit, AV_PIX_FMT_BGR8},         {15, 16, pf15bit, AV_PIX_FMT_BGR555LE},
      {16, 16, pf16bit, AV_PIX_FMT_BGR565LE},  {24, 24, pf24bit, AV_PIX_FMT_BGR24},
      {32, 32, pf32bit, AV_PIX_FMT_BGRA},      {15, 16, pf15bit, AV_PIX_FMT_BGR555LE},
      // 16 after 15: both store 16 bits, yet the format changes.
      {16, 16, pf16bit, AV_PIX_FMT_BGR565LE},
  };
  TFormatConverter conv;
  EXPECT_EQ(conv.BitsPixel(), 32);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.set);
    conv.SetBitsPixel(c.set);
    EXPECT_EQ(conv.BitsPixel(), c.bits);
    EXPECT_EQ(conv.BMPPixFmt(), c.format);
    EXPECT_EQ(conv.AVPixFmt(), c.avFormat);
    EXPECT_EQ(conv.Bitmap().PixelFormat(), c.format);
  }

  // 15 bits: the RGB picture handed out is 5:5:5 in 16-bit words.
  conv.SetBitsPixel(15);
  TTestPicture src(AV_PIX_FMT_YUV420P, 6, 4);
  FillGradient(src);
  ASSERT_TRUE(conv.PictureToRGB(src.Picture.data, src.Picture.linesize, src.Format, 6, 4, false));
  EXPECT_EQ(conv.GetDIB()->bmBitsPixel, 16);
  EXPECT_EQ(conv.GetDIB()->bmWidthBytes, 12);
  // A change of format drops the RGB picture.
  conv.SetBitsPixel(32);
  EXPECT_FALSE(conv.HasRGBPicture());

  for (int bad : {12, 0, -32, 64})
    EXPECT_EQ(InvalidArgumentText([&] { conv.SetBitsPixel(bad); }), "Invalid BitsPixel " + std::to_string(bad));
  EXPECT_EQ(InvalidArgumentText([&] { conv.SetBMPPixFmt(TBMPPixelFormat(7)); }), "Invalid PixelFormat 7");
  EXPECT_EQ(conv.BitsPixel(), 32);
}

// 24 bits at width 1001: the bitmap's rows are padded to 3004 bytes, the RGB picture's are
// 3003. Every pixel must land in its own row and column, and come back unchanged.
TEST_F(FormatConvertTest, PaddedRowsWithoutShear) {
  const int w = 1001, h = 37;
  TTestPicture src(AV_PIX_FMT_BGR24, w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t *px = src.Picture.data[0] + y * src.Picture.linesize[0] + 3 * x;
      px[0] = uint8_t(x == y ? 255 : 0); // a diagonal in blue
      px[1] = uint8_t(y);
      px[2] = uint8_t(x);
    }
  TFormatConverter conv;
  conv.SetBitsPixel(24);
  ASSERT_TRUE(conv.PictureToRGB(src.Picture.data, src.Picture.linesize, src.Format, w, h, true));
  TBitmap &bmp = conv.Bitmap();
  ASSERT_EQ(bmp.Stride(), 3004);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const uint8_t *px = bmp.ScanLine(y) + 3 * x;
      ASSERT_EQ(px[0], x == y ? 255 : 0) << x << "," << y;
      ASSERT_EQ(px[1], uint8_t(y)) << x << "," << y;
      ASSERT_EQ(px[2], uint8_t(x)) << x << "," << y;
    }

  TTestPicture back(AV_PIX_FMT_BGR24, w, h);
  ASSERT_TRUE(conv.BitmapToRGB());
  ASSERT_TRUE(conv.RGBToPicture(back.Picture.data, back.Picture.linesize, back.Format, w, h));
  for (int y = 0; y < h; y++)
    ASSERT_EQ(memcmp(src.Picture.data[0] + y * src.Picture.linesize[0],
                     back.Picture.data[0] + y * back.Picture.linesize[0], 3 * w), 0) << "row " << y;
}

// Picture → bitmap → picture keeps the picture, whether the RGB picture lies in the bitmap
// (32 bits) or is copied into padded rows (24 bits). Even widths: at an odd width the
// scaler itself blurs the last chroma column.
TEST_F(FormatConvertTest, RoundTripKeepsThePicture) {
  const struct {
    AVPixelFormat format;
    int bits, width, tolerance;
  } cases[] = {
      {AV_PIX_FMT_YUV420P, 32, 160, 3},
      {AV_PIX_FMT_YUV420P, 24, 158, 3}, // rows of 474 bytes, padded to 476 in the bitmap
      {AV_PIX_FMT_YUV420P10LE, 32, 160, 12},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(ff::av_get_pix_fmt_name(c.format)) + " " + std::to_string(c.bits));
    TTestPicture src(c.format, c.width, 90), back(c.format, c.width, 90);
    FillGradient(src);
    TFormatConverter conv;
    conv.SetBitsPixel(c.bits);
    ASSERT_TRUE(conv.PictureToRGB(src.Picture.data, src.Picture.linesize, c.format, c.width, 90, true))
        << conv.LastErrMsg();
    EXPECT_EQ(conv.Bitmap().Width(), c.width);
    EXPECT_EQ(conv.Bitmap().Height(), 90);
    ASSERT_TRUE(conv.BitmapToRGB());
    ASSERT_TRUE(conv.RGBToPicture(back.Picture.data, back.Picture.linesize, c.format, c.width, 90))
        << conv.LastErrMsg();
    EXPECT_LE(MaxDifference(src, back), c.tolerance);
  }
}

// What is drawn on the bitmap reaches the picture after BitmapToRGB, in both layouts.
TEST_F(FormatConvertTest, DrawingOnTheBitmapReachesThePicture) {
  for (int bits : {32, 24}) {
    SCOPED_TRACE(bits);
    const int w = 98, h = 60;
    TTestPicture src(AV_PIX_FMT_YUV420P, w, h), back(AV_PIX_FMT_YUV420P, w, h);
    FillGradient(src);
    TFormatConverter conv;
    conv.SetBitsPixel(bits);
    ASSERT_TRUE(conv.PictureToRGB(src.Picture.data, src.Picture.linesize, src.Format, w, h, true));
    {
      TBitmap &bmp = conv.Bitmap();
      std::lock_guard<TBitmap> g(bmp);
      for (int y = 10; y < 30; y++)
        memset(bmp.ScanLine(y) + 20 * bits / 8, 255, 40 * bits / 8); // white, 40 x 20 at 20,10
    }
    ASSERT_TRUE(conv.BitmapToRGB());
    ASSERT_TRUE(conv.RGBToPicture(back.Picture.data, back.Picture.linesize, back.Format, w, h));
    EXPECT_NEAR(back.Sample(0, 40, 20), 235, 2);                 // inside: white
    EXPECT_NEAR(back.Sample(0, 40, 40), src.Sample(0, 40, 40), 3); // below: as before
  }
}

TEST_F(FormatConvertTest, ContextFailures) {
  TTestPicture src(AV_PIX_FMT_YUV420P, 32, 16);
  FillGradient(src);
  TFormatConverter conv;
  // Used before any conversion: a programming error.
  EXPECT_THROW(conv.RGBToBitmap(), std::logic_error);

  const struct {
    AVPixelFormat format;
    int width, height;
  } bad[] = {{AV_PIX_FMT_YUV420P, 0, 16},
             {AV_PIX_FMT_YUV420P, 32, 0},
             {AV_PIX_FMT_NONE, 32, 16}, // the scaler would abort on it
             {AV_PIX_FMT_NB, 32, 16}, // past the last format
             {AV_PIX_FMT_VAAPI, 32, 16}};
  for (const auto &c : bad) {
    ASSERT_TRUE(conv.PictureToRGB(src.Picture.data, src.Picture.linesize, src.Format, 32, 16, true));
    EXPECT_FALSE(conv.PictureToRGB(src.Picture.data, src.Picture.linesize, c.format, c.width, c.height, true));
    EXPECT_EQ(conv.LastErrMsg(), "Cannot initialize the toRGB conversion context");
    EXPECT_FALSE(conv.HasRGBPicture());
    EXPECT_THROW(conv.BitmapToRGB(), std::logic_error);
  }

  ASSERT_TRUE(conv.PictureToRGB(src.Picture.data, src.Picture.linesize, src.Format, 32, 16, true));
  TTestPicture back(AV_PIX_FMT_YUV420P, 32, 16);
  EXPECT_FALSE(conv.RGBToPicture(back.Picture.data, back.Picture.linesize, AV_PIX_FMT_NONE, 32, 16));
  EXPECT_EQ(conv.LastErrMsg(), "Cannot initialize the fromRGB conversion context");
  EXPECT_FALSE(conv.RGBToPicture(back.Picture.data, back.Picture.linesize, AV_PIX_FMT_VAAPI, 32, 16));
  EXPECT_EQ(conv.LastErrMsg(), "Cannot initialize the fromRGB conversion context");
  EXPECT_FALSE(conv.RGBToPicture(back.Picture.data, back.Picture.linesize, src.Format, 0, 16));
  EXPECT_EQ(conv.LastErrMsg(), "Cannot initialize the fromRGB conversion context");
  // The RGB picture stands: a good destination still works.
  EXPECT_TRUE(conv.RGBToPicture(back.Picture.data, back.Picture.linesize, src.Format, 32, 16));
}

// Application code may resize or reformat the bitmap it was handed. The converter then
// refuses to read it as the picture, instead of reading past its memory.
TEST_F(FormatConvertTest, BitmapChangedAfterTheConversion) {
  const struct {
    int bits;
    std::function<void(TBitmap &)> change;
  } cases[] = {
      {32, [](TBitmap &b) { b.SetSize(b.Width() * 4, b.Height() * 4); }},
      {32, [](TBitmap &b) { b.SetPixelFormat(pf24bit); }},
      {24, [](TBitmap &b) { b.SetSize(b.Width() / 2, b.Height()); }},
      {24, [](TBitmap &b) { b.SetPixelFormat(pf32bit); }},
  };
  TTestPicture src(AV_PIX_FMT_YUV420P, 33, 20);
  FillGradient(src);
  for (const auto &c : cases) {
    TFormatConverter conv;
    conv.SetBitsPixel(c.bits);
    ASSERT_TRUE(conv.PictureToRGB(src.Picture.data, src.Picture.linesize, src.Format, 33, 20, true));
    c.change(conv.Bitmap());
    EXPECT_FALSE(conv.BitmapToRGB());
    EXPECT_EQ(conv.LastErrMsg(), "The bitmap was resized or reformatted after the conversion");
    EXPECT_FALSE(conv.HasRGBPicture());
    // The next conversion lays the bitmap out again.
    EXPECT_TRUE(conv.PictureToRGB(src.Picture.data, src.Picture.linesize, src.Format, 33, 20, true));
    EXPECT_EQ(conv.Bitmap().BitsPixel(), c.bits);
  }

  // An RGB picture that lay in a bitmap since given other memory is lost; one of its
  // own is copied back into the bitmap.
  TFormatConverter conv;
  ASSERT_TRUE(conv.PictureToRGB(src.Picture.data, src.Picture.linesize, src.Format, 33, 20, true));
  conv.Bitmap().SetSize(1000, 1000);
  TTestPicture back(AV_PIX_FMT_YUV420P, 33, 20);
  EXPECT_FALSE(conv.RGBToPicture(back.Picture.data, back.Picture.linesize, back.Format, 33, 20));
  ASSERT_TRUE(conv.PictureToRGB(src.Picture.data, src.Picture.linesize, src.Format, 33, 20, false));
  conv.Bitmap().SetSize(1000, 1000);
  EXPECT_TRUE(conv.RGBToBitmap());
  EXPECT_EQ(conv.Bitmap().Width(), 33);
}

// A thread that copies the bitmap (as a GUI thread does) while the converter writes
// pictures of two sizes into it: every copy is one whole picture, of its own size.
TEST_F(FormatConvertTest, CopiesWhileConvertingAreWhole) {
  TTestPicture small(AV_PIX_FMT_YUV420P, 64, 32), large(AV_PIX_FMT_YUV420P, 96, 48);
  for (TTestPicture *pic : {&small, &large})
    for (int p = 0; p < 3; p++)
      for (int y = 0; y < pic->PlaneHeight(p); y++)
        for (int x = 0; x < pic->PlaneWidth(p); x++)
          pic->SetSample(p, x, y, p ? 128 : (pic == &small ? 50 : 200));
  TFormatConverter conv;
  std::atomic<bool> done{false}, copierEnded{false};
  std::atomic<int> copies{0};
  auto copyLoop = [&] {
    TBitmap copy;
    while (!done) {
      copy.Assign(conv.Bitmap());
      if (copy.Width() == 0)
        continue;
      // Grey: the blue byte tells the picture (50 → dark, 200 → light).
      const bool light = copy.Width() == 96;
      for (int y = 0; y < copy.Height(); y++)
        for (int x = 0; x < copy.Width(); x++)
          ASSERT_EQ(copy.ScanLine(y)[4 * x] > 128, light) << x << "," << y;
      copies++;
    }
  };
  std::thread copier([&] {
    copyLoop(); // returns at its first failure
    copierEnded = true;
  });
  for (int i = 0; i < 400 || (copies < 20 && !copierEnded); i++) {
    TTestPicture &pic = i % 2 ? large : small;
    if (!conv.PictureToRGB(pic.Picture.data, pic.Picture.linesize, pic.Format, pic.Width, pic.Height, true)) {
      ADD_FAILURE() << conv.LastErrMsg();
      break;
    }
  }
  done = true;
  copier.join();
}

} // namespace
