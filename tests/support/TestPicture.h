// A picture in a buffer of its own for tests of picture conversions: planar YUV pictures
// of 8 to 16 bits per sample and packed RGB pictures, with sample access by plane and
// position. Used from one thread; needs avutil loaded.
#pragma once

#include "AVUtilStubs.h"
#include "FFUtils.h"

#include <cstdint>
#include <cstring>
#include <vector>

class TTestPicture {
public:
  TTestPicture(AVPixelFormat AFormat, int AWidth, int AHeight)
      : Format(AFormat), Width(AWidth), Height(AHeight),
        FBuffer(size_t(PictureSize(AFormat, AWidth, AHeight)) + 64) { // spare bytes for the scaler's wide writes
    PictureFill(Picture, FBuffer.data(), AFormat, AWidth, AHeight);
    const AVPixFmtDescriptor *desc = ff::av_pix_fmt_desc_get(AFormat);
    FWide = desc->comp[0].depth > 8;
    FChromaW = desc->log2_chroma_w;
    FChromaH = desc->log2_chroma_h;
  }

  // Size of plane APlane in samples.
  int PlaneWidth(int APlane) const { return APlane == 0 ? Width : -((-Width) >> FChromaW); }
  int PlaneHeight(int APlane) const { return APlane == 0 ? Height : -((-Height) >> FChromaH); }

  // Sample of a planar picture (a byte of a packed one).
  int Sample(int APlane, int AX, int AY) const {
    const uint8_t *row = Picture.data[APlane] + size_t(AY) * Picture.linesize[APlane];
    if (!FWide)
      return row[AX];
    uint16_t v;
    memcpy(&v, row + 2 * AX, 2);
    return v;
  }
  void SetSample(int APlane, int AX, int AY, int AValue) {
    uint8_t *row = Picture.data[APlane] + size_t(AY) * Picture.linesize[APlane];
    if (!FWide) {
      row[AX] = uint8_t(AValue);
      return;
    }
    uint16_t v = uint16_t(AValue);
    memcpy(row + 2 * AX, &v, 2);
  }

  const AVPixelFormat Format;
  const int Width, Height;
  TAVPicture Picture{};

private:
  std::vector<uint8_t> FBuffer;
  bool FWide = false;
  int FChromaW = 0, FChromaH = 0;
};
