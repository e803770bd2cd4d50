// Prints the description of a media file and saves its picture at a time as a PNG, through
// the decoder component of an installed Telvane.
//
//   thumbnail FILE SECONDS OUT.png
//
// The media libraries come from the folder in TELVANE_LIBAV, else from LibAV/ next to this
// program. An existing OUT.png is left alone.
#include <telvane/FFDecode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using TBytes = std::vector<uint8_t>;

static void Put32(TBytes &AOut, uint32_t AValue) {
  for (int shift = 24; shift >= 0; shift -= 8)
    AOut.push_back(uint8_t(AValue >> shift));
}

// One PNG chunk: length, type, data, CRC-32 of type and data.
static void PutChunk(TBytes &AOut, const char *AType, const TBytes &AData) {
  Put32(AOut, uint32_t(AData.size()));
  const size_t start = AOut.size();
  AOut.insert(AOut.end(), AType, AType + 4);
  AOut.insert(AOut.end(), AData.begin(), AData.end());
  uint32_t crc = ~0u;
  for (size_t i = start; i < AOut.size(); i++) {
    crc ^= AOut[i];
    for (int k = 0; k < 8; k++)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  Put32(AOut, ~crc);
}

// A 24-bit bitmap (bytes B, G, R per pixel) as an RGB PNG whose zlib stream holds stored
// (uncompressed) blocks: short enough for an example, valid for every reader.
static TBytes EncodePNG(const TBitmap &ABitmap) {
  TBytes rows;
  for (int y = 0; y < ABitmap.Height(); y++) {
    rows.push_back(0); // filter: none
    const uint8_t *p = ABitmap.ScanLine(y);
    for (int x = 0; x < ABitmap.Width(); x++, p += 3)
      rows.insert(rows.end(), {p[2], p[1], p[0]});
  }
  TBytes z{0x78, 0x01};
  for (size_t pos = 0; pos == 0 || pos < rows.size();) {
    const size_t n = std::min<size_t>(65535, rows.size() - pos);
    z.insert(z.end(), {uint8_t(pos + n == rows.size()), uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
    z.insert(z.end(), rows.begin() + pos, rows.begin() + pos + n);
    pos += n;
  }
  uint32_t a = 1, b = 0;
  for (uint8_t c : rows)
    a = (a + c) % 65521, b = (b + a) % 65521;
  Put32(z, b << 16 | a);
  TBytes header, png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Put32(header, uint32_t(ABitmap.Width()));
  Put32(header, uint32_t(ABitmap.Height()));
  header.insert(header.end(), {8, 2, 0, 0, 0}); // 8 bits per sample, RGB
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", z);
  PutChunk(png, "IEND", {});
  return png;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FILE SECONDS OUT.png\n", argv[0]);
    return 2;
  }
  const char *env = std::getenv("TELVANE_LIBAV");
  TRIRovider decoder;
  TBitmap bitmap;
  decoder.SetBitmapBitsPixel(24);
  if (!decoder.LoadAVLib(env && *env ? env : ProgramFolder() + "LibAV") || !decoder.LoadFile(argv[1])) {
    std::fprintf(stderr, "%s\n", decoder.LastErrMsg().c_str());
    return 1;
  }
  std::printf("%s\n", decoder.FileInfoText().c_str());
  if (!decoder.DecodeAt(int64_t(std::atof(argv[2]) * 1000000)) || !decoder.CopyToBitmap(bitmap)) {
    std::fprintf(stderr, "No picture at %s s: %s\n", argv[2], decoder.LastErrMsg().c_str());
    return 1;
  }
  const TBytes png = EncodePNG(bitmap);
  FILE *out = std::fopen(argv[3], "wbx"); // never replaces a file
  const bool written = out && std::fwrite(png.data(), 1, png.size(), out) == png.size();
  if (!out || std::fclose(out) != 0 || !written) {
    if (out)
      std::remove(argv[3]); // no half-written picture
    std::fprintf(stderr, "Cannot write %s\n", argv[3]);
    return 1;
  }
  std::printf("%dx%d picture written to %s\n", bitmap.Width(), bitmap.Height(), argv[3]);
  return 0;
}
