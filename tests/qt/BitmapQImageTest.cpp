// A bitmap drawn on by Qt: a QImage wraps the bitmap's memory without copying, QPainter
// fills a red rectangle, and the converter carries the drawing into a YUV picture with
// red where it was drawn (so the byte order Qt writes is the bitmap's) and the picture
// unchanged elsewhere. The only test that links Qt; the pack itself never does.
#include "FormatConvert.h"
#include "TestPicture.h"
#include "TestSupport.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>
#include <mutex>

namespace {

TEST(BitmapQImageTest, PainterDrawsIntoTheBitmap) {
  EnsureLibAV();
  const struct {
    int bits;
    QImage::Format format;
    int width; // 24 bits: rows of 186 bytes padded to 188
  } cases[] = {{32, QImage::Format_ARGB32, 64}, {24, QImage::Format_BGR888, 62}};
  const int h = 48;
  const QRect rect(8, 6, 20, 10);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bits);
    TTestPicture src(AV_PIX_FMT_YUV420P, c.width, h), back(AV_PIX_FMT_YUV420P, c.width, h);
    for (int p = 0; p < 3; p++)
      for (int y = 0; y < src.PlaneHeight(p); y++)
        for (int x = 0; x < src.PlaneWidth(p); x++)
          src.SetSample(p, x, y, p == 0 ? 100 : 128); // grey
    TFormatConverter conv;
    conv.SetBitsPixel(c.bits);
    ASSERT_TRUE(conv.PictureToRGB(src.Picture.data, src.Picture.linesize, src.Format, c.width, h, true));
    TBitmap &bmp = conv.Bitmap();
    {
      std::lock_guard<TBitmap> g(bmp);
      QImage image(bmp.Bits(), bmp.Width(), bmp.Height(), bmp.Stride(), c.format);
      ASSERT_EQ(image.constBits(), bmp.Bits());
      QPainter painter(&image);
      painter.fillRect(rect, QColor(255, 0, 0));
      painter.end();
      EXPECT_EQ(image.constBits(), bmp.Bits());
      // Red is the third byte of a pixel in both layouts.
      const uint8_t *px = bmp.ScanLine(rect.top()) + rect.left() * c.bits / 8;
      EXPECT_EQ(px[0], 0);
      EXPECT_EQ(px[2], 255);
    }
    ASSERT_TRUE(conv.BitmapToRGB());
    ASSERT_TRUE(conv.RGBToPicture(back.Picture.data, back.Picture.linesize, back.Format, c.width, h));
    // Red in limited-range BT.601: Y 81, U 90, V 240.
    const int cx = rect.center().x(), cy = rect.center().y();
    EXPECT_NEAR(back.Sample(0, cx, cy), 81, 2);
    EXPECT_NEAR(back.Sample(1, cx / 2, cy / 2), 90, 2);
    EXPECT_NEAR(back.Sample(2, cx / 2, cy / 2), 240, 2);
    EXPECT_NEAR(back.Sample(0, 50, 40), 100, 1);
    EXPECT_NEAR(back.Sample(2, 25, 20), 128, 1);
  }
}

} // namespace

int main(int argc, char **argv) {
  // Headless: the test's environment says offscreen, and so does a bare run (the test
  // list is read by running the program without that environment).
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
