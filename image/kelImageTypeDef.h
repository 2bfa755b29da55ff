// The imaging library's codes: error codes, file formats and compressions, with their display names.
#pragma once

#include <array>
#include <cstdint>
#include <string>

enum TkelErrorCode : uint8_t {
  EC_OK = 0,
  EC_WINDOWS = 1,
  EC_MEMORY = 2,
  EC_OPENFILE = 3,
  EC_CREATEFILE = 4,
  EC_FILENOTOPEN = 5,
  EC_READFROMFILE = 6,
  EC_WRITETOFILE = 7,
  EC_BADFORMAT = 8,
  EC_FORMATNOTSUPPORTED = 9,
  EC_ENDOFFILE = 10,
  EC_DISKSPACE = 11,
  EC_BADCOMPRESSION = 12,
  EC_BADDECOMPRESSION = 13,
  EC_COMPRESSERROR = 14,
  EC_DECOMPRESSERROR = 15,
  EC_ENDOFDATA = 16,
  EC_COMPRESSCOLOR = 17,
  EC_BITORDER = 18,
  EC_BITDEPTH = 19,
  EC_TIFFTAG = 20,
  EC_INVALIDHANDLE = 21,
  EC_CRC = 22,
  EC_HUFFMANCODES = 23,
  EC_HUFFMANSIZE = 24,
  EC_JPEGSAMPLEZERO = 25,
  EC_JPEGHFRACTION = 26,
  EC_JPEGVFRACTION = 27,
  EC_JPEGAPPROX = 28,
  EC_JPEGHUFFTABLES = 29,
  EC_JPEGPROGRESSIVE = 30,
  EC_JPEGLOSSLESS = 31,
  EC_JPEGDIFFSEQ = 32,
  EC_JPEGDIFFPROG = 33,
  EC_JPEGDIFFLOSSLESS = 34,
  EC_JPEGCOMPONENTS = 35,
  EC_JPEGHIERARCHICAL = 36,
  EC_JPEGCOMPONENTID = 37,
  EC_JPEGSOSBEFORESOF = 38,
  EC_JPEGMISSINGTABLES = 39,
  EC_JPEGDCANDAC = 40,
  EC_DUPLICATESCAN = 41,
  EC_ARITHMETIC = 42,
  EC_NOSUBIMAGE = 43,
  EC_NOAPPEND = 44,
  EC_NOSOURCE = 45,
  EC_NORESULT = 46,
  EC_DIMENSIONS = 47,
  EC_MATCHFORMATS = 48,
  EC_UNKNOWNPARAM = 49,
  EC_COLORFORMAT = 50,
  EC_USERCANCEL = 51,
  EC_RESERVED = 52,
  EC_UNKNOWN = 53,
};

enum TkelFileFormat : uint8_t {
  FF_GIF = 0,
  FF_CGM = 1,
  FF_CRI = 2,
  FF_DICOM = 3,
  FF_DRHALO = 4,
  FF_FLASHPIX = 5,
  FF_GEM = 6,
  FF_JPEG = 7,
  FF_KODAKDCF = 8,
  FF_PHOTOCD = 9,
  FF_PICT = 10,
  FF_PSP = 11,
  FF_PBM = 12,
  FF_PGM = 13,
  FF_PNG = 14,
  FF_PPM = 15,
  FF_SGI = 16,
  FF_TIFF = 17,
  FF_TARGA = 18,
  FF_ICO = 19,
  FF_BMP = 20,
  FF_DIB = 21,
  FF_PCX = 22,
  FF_UNKNOWN = 23,
  FF_ALL = 24,
};

enum TkelCompress : uint8_t {
  CP_NONE = 0,
  CP_RLE4 = 1,
  CP_RLE8 = 2,
  CP_TARGARLE = 3,
  CP_PCXRLE = 4,
  CP_SGIRLE = 5,
  CP_PBMASCII = 6,
  CP_PBMBINARY = 7,
  CP_PPMASCII = 8,
  CP_PPMBINARY = 9,
  CP_PGMASCII = 10,
  CP_PGMBINARY = 11,
  CP_HUFFMAN = 12,
  CP_PACKBITS = 13,
  CP_MODHUFFMAN = 14,
  CP_MODHUFFMANWORD = 15,
  CP_CCITTG3 = 16,
  CP_CCITTG3_2D = 17,
  CP_CCITTG4 = 18,
  CP_LZW = 19,
  CP_THUNDERSCAN = 20,
  CP_JPEGSTANDARD = 21,
  CP_JPEGPROGRESSIVE = 22,
  CP_JPEG2000 = 23,
  CP_GIF87A = 24,
  CP_GIF89A = 25,
  CP_DEFLATE = 26,
};

constexpr int kErrorCodeCount = 54;
constexpr int kFileFormatCount = 25;
// A format's bit in a set of formats (TkelImageFileMgr::EnabledFormats).
constexpr uint32_t FormatBit(TkelFileFormat Format) { return uint32_t{1} << Format; }
constexpr int kCompressCount = 27;

// Display names, loaded once from the imaging library's string table and valid until exit.
const std::array<std::string, kErrorCodeCount>& ImageErrorMessages();
const std::array<std::string, kFileFormatCount>& FileFormatNames();
const std::array<std::string, kCompressCount>& CompressionNames();

// Lookups that tolerate any value: an unknown error code gives the text of EC_UNKNOWN, an unknown format
// or compression an empty text.
const std::string& ImageErrorMessage(int code);
// The system's text for a reason (errno) that went with an error code, as strerror gives it; "" for 0.
std::string SystemErrorText(int SystemError);
// ImageErrorMessage(Code), and after it the system's reason when there is one:
// "Error writing data to file. No space left on device."
std::string ImageErrorText(int Code, int SystemError);
const std::string& FileFormatName(int format);
const std::string& CompressionName(int compression);

// Resource ids of the Huffman code builders' messages.
enum TkelHuffmanMessage : int {
  HM_TOOMANYCODES = 65141,
  HM_INVALIDCODE = 65142,
  HM_MISSINGSIZE = 65143,
  HM_DUPLICATEVALUE = 65144,
  HM_MISSINGVALUE = 65145,
  HM_INVALIDRANGE = 65146,
  HM_DUPLICATECODE = 65147,
};
