// The imaging library's string table: (resource id, text).
// Ids 65141 to 65147 are the Huffman code builders' messages; 65232 belongs to the class library.
#include "resstrings.h"

#include <algorithm>
#include <iterator>

namespace {
// One table entry: the id that LoadResString and HasResString search for, and its text. The text
// points at a string literal, so it stays valid for the whole run.
struct ResString {
  // The search key. Each new entry must keep the table's ascending order of ids.
  int id;
  // No text in the table is null or empty. So an empty result from LoadResString always means the
  // id has no entry. One text (65246) has a carriage return between its two lines.
  const char* text;
};

// Ids ascend with no id used twice, and both binary searches below depend on that. An entry out of
// order can make an id that is present look absent. The ids have gaps: 65148 to 65151 and 65188
// have no entry, and each looks up as missing.
constexpr ResString kStrings[] = {
    {65136, "Thunderscan"},
    {65137, "Standard"},
    {65138, "Progressive"},
    {65139, "JPEG 2000"},
    {65140, "Deflate (LZ77)"},
    {65141, "Too many Huffman codes are defined"},
    {65142, "An invalid Huffman code was generated"},
    {65143, "Missing Huffman code size"},
    {65144, "Duplicated Huffman value"},
    {65145, "Missing Huffman value"},
    {65146, "Invalid Huffman range"},
    {65147, "Duplicated Huffman code"},
    {65152, "None"},
    {65153, "Run length, 4 bit"},
    {65154, "Run length, 8 bit"},
    {65155, "Run length, 8 & 24 bit"},
    {65156, "Run length, 8, 24 & 32 bit"},
    {65157, "Run length, 1, 4, 8 & 24 bit"},
    {65158, "ASCII"},
    {65159, "Binary"},
    {65160, "Huffman"},
    {65161, "Pack bits"},
    {65162, "Modified Huffman"},
    {65163, "Modified Huffman, word aligned"},
    {65164, "CCITT Group 3, one dimensional"},
    {65165, "CCITT Group 3, two dimensional"},
    {65166, "CCITT Group 4"},
    {65167, "LZW"},
    {65168, "Kodak Photo CD"},
    {65169, "Machintosh PICT"},
    {65170, "Paint Shop Pro"},
    {65171, "Portable Bitmap"},
    {65172, "Portable Greymap"},
    {65173, "Portable Network Graphics"},
    {65174, "Portable Pixelmap"},
    {65175, "Silicon Graphics Image"},
    {65176, "Tag Image File Format"},
    {65177, "Truevision Targa"},
    {65178, "Windows Icon"},
    {65179, "Windows or OS/2 Bitmap"},
    {65180, "Windows or OS/2 DIB"},
    {65181, "Zsoft Paintbrush"},
    {65182, "Unknown"},
    {65183, "All image file formats"},
    {65184, "Target image does not have correct spatial dimensions."},
    {65185, "Source images does not have matching formats (Color, Height or Width)."},
    {65186, "Method parameter is unknown."},
    {65187, "Image color format (bit depth) is not supported."},
    {65189, "User canceled operation"},
    {65190, "Error is unknown (Exception)."},
    {65191, "CompuServe Graphics Interchange"},
    {65192, "Computer Graphics Metafile"},
    {65193, "CRI"},
    {65194, "Digital Imaging and Communications in Medicine"},
    {65195, "Dr. Halo"},
    {65196, "FlashPix"},
    {65197, "GEM Paint"},
    {65198, "JPEG, JFIF compliant"},
    {65199, "Kodak Digital Camera File"},
    {65200, "JFIF, Lossless Huffman coding is not supported."},
    {65201, "JFIF, Differential sequential Huffman coding is not supported."},
    {65202, "JFIF, Differential progressive Huffman coding is not supported."},
    {65203, "JFIF, Differential lossless Huffman coding is not supported."},
    {65204, "JFIF, Incorrect number of components."},
    {65205, "JFIF, Hierarchical progression (DHP marker) is not supported."},
    {65206, "JFIF, Invalid component identifier or identifier is out of order."},
    {65207, "JFIF, Start Of Scan reached before Start Of Field."},
    {65208, "JFIF, One or more tables are missing (AC, DC or Quantification)."},
    {65209, "JFIF, Progressive scan contains both DC and AC data."},
    {65210, "Duplicate component scan."},
    {65211, "Arithmetic coding is covered by patents, and is therefore not supported."},
    {65212, "Additional sub-images are not available."},
    {65213, "Could not append image to file. File format does not support multiple images."},
    {65214, "A source image is not assigned."},
    {65215, "A result image is not assigned or could not be created."},
    {65216, "Decompression error."},
    {65217, "Unexpected end of data."},
    {65218, "Color format is not supported by compression scheme."},
    {65219, "Bit order is not supported."},
    {65220, "Un-supported bit depth."},
    {65221, "Un-supported or Unknown TIFF Tag."},
    {65222, "Invalid image handle."},
    {65223, "CRC did not match, data may be incorrect."},
    {65224, "Huffman codes are not defined."},
    {65225, "Number of huffman codes exceed allowed size."},
    {65226, "JFIF, Horizontal or vertical sample frequency is zero."},
    {65227, "JFIF, Fractional horizontal frequency."},
    {65228, "JFIF, Fractional vertical frequency."},
    {65229, "JFIF, Successive approximation extends range."},
    {65230, "JFIF, Too many huffman tables."},
    {65231, "JPEG, Progressive JPEG is not supported."},
    {65233, "No error."},
    {65234, "A Windows function didn't return an expected value."},
    {65235, "Failed to allocate memory."},
    {65236, "Cannot open image file."},
    {65237, "Cannot create file."},
    {65238, "File was not open for read or write."},
    {65239, "Error reading data from file."},
    {65240, "Error writing data to file."},
    {65241, "Un-supported or incorrect file format."},
    {65242, "Format not supported."},
    {65243, "Unexpected end of file."},
    {65244, "Insufficient disk space."},
    {65245, "Un-supported compression scheme."},
    {65246, "Un-supported decompression scheme,\ror incorrect compressed data."},
    {65247, "Compression error."},
};

}  // namespace

// Binary search over the sorted table. lower_bound gives the first entry whose id is not below the
// one sought, and that is a match only if its id is equal. Tracing 65188: the search stops at the
// 65189 entry, the ids differ, so the result is "". An id above 65247 reaches the end and also
// gives "". Zero and negative ids stop at the first entry, 65136, and give "" too.
const char* LoadResString(int id) {
  // The comparator takes the entry first and the id second, the order lower_bound uses when the
  // sought value is not itself an element.
  auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id, [](const ResString& s, int v) { return s.id < v; });
  // The pointer returned is a string literal (or the literal ""), so callers need neither copy nor
  // free it.
  return it != std::end(kStrings) && it->id == id ? it->text : "";
}

// Uses the same search as LoadResString, so a caller can test whether an id exists without
// comparing the text it gets back.
bool HasResString(int id) {
  auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id, [](const ResString& s, int v) { return s.id < v; });
  return it != std::end(kStrings) && it->id == id;
}
