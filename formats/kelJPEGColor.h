// Sample kernels of the JPEG codec: RGB to YCbCr with exact rounding and rounded-mean downsampling for
// the writer, YCbCr to RGB with its tables for the reader.
//
// The writer's conversion is Y = .2989 R + .5867 G + .1144 B, Cb = -.1687 R - .3312 G + .5 B + 128,
// Cr = .5 R - .4183 G - .0816 B + 128, each rounded to the nearest integer with ties to even. Chroma is
// centred at 128 as every decoder expects, so grey decodes as grey. The weights
// are decimal fractions, so the sums are evaluated exactly (in units of 1/10000) and rounded once: the
// result does not depend on how a machine would have rounded the products.
#pragma once

#include <cstdint>

namespace kel_jpeg {

struct YCbCr {
  uint8_t Y, Cb, Cr;
};

// One pixel, with exact integer arithmetic: the definition the fast kernels are held to.
YCbCr RGBToYCbCr(int R, int G, int B);

// Count pixels of Step bytes each (3: blue, green, red; 4: blue, green, red, unused) into three sample rows.
void ConvertBGRRow(const uint8_t* Source, int Step, int Count, uint8_t* Y, uint8_t* Cb, uint8_t* Cr);
// ConvertBGRRow uses 256-bit vectors where the processor has them; tests turn that off to prove the
// 128-bit loop too.
void AllowAVX2(bool Allow);

// Means rounded to the nearest integer, ties to even (truncating would darken chroma by half a level):
// Out[i] = (In[Ratio i] + ... + In[Ratio i + Ratio - 1]) / Ratio, for Count outputs.
void DownsampleRowH(const uint8_t* In, int Ratio, int Count, uint8_t* Out);
// Out[i] = (Rows[0][i] + ... + Rows[Ratio - 1][i]) / Ratio, rounded the same way.
void DownsampleRowsV(const uint8_t* const* Rows, int Ratio, int Count, uint8_t* Out);
// Both with Ratio 2 on two rows of 2 Count samples: Count outputs, each the rounded mean of the rounded
// means of its two pairs (the same two roundings).
void Downsample2x2(const uint8_t* Row0, const uint8_t* Row1, int Count, uint8_t* Out);

// The reader's YCbCr to RGB tables: Cb and Cr centred at 128, weights 1.771, 0.3456, 1.4022 and 0.7145,
// each product a single rounded to the nearest integer (ties to even).
struct YCbCrTables {
  int16_t CbToB[256], CbToG[256], CrToR[256], CrToG[256];
  YCbCrTables();
};
const YCbCrTables& ReaderTables();

// One row of Count pixels into blue, green, red triples. Component c of pixel x is taken from
// Row_c[Index_c[x]], which is how the samples are upsampled (nearest neighbour).
void ConvertYCbCrRow(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, const int32_t* IndexY, const int32_t* IndexCb,
                     const int32_t* IndexCr, int Count, uint8_t* Dest);
// The same when Cb and Cr have half the columns of Y (the samples of pixel x are Cb[x / 2], Cr[x / 2]).
void ConvertYCbCrRowHalf(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int Count, uint8_t* Dest);
// Two rows that share their chroma rows (chroma of half the height too), as two calls of the above.
void ConvertYCbCrRowsHalf(const uint8_t* Y0, const uint8_t* Y1, const uint8_t* Cb, const uint8_t* Cr, int Count,
                          uint8_t* Dest0, uint8_t* Dest1);
// The same when every component is sampled at full resolution.
void ConvertYCbCrRowFull(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int Count, uint8_t* Dest);
// The two above one pixel at a time through the tables: the definition the vector kernels are held to.
void ConvertYCbCrRowScalar(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, bool HalfChroma, int Count, uint8_t* Dest);

}  // namespace kel_jpeg
