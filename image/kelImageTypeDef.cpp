/*
 * Turns the code enumerations into display texts. Three tables of resource ids, in enumeration
 * order, are each loaded into a string array on first use and kept in a function-local static. The
 * lookups check the range before indexing, so any int is accepted, and an error text can be joined
 * with the system's errno text.
 */
#include "image/kelImageTypeDef.h"

#include <string.h>

#include "platform/resstrings.h"

namespace {

// Resource id of each entry, in enumeration order (0: no resource, an empty text).
constexpr int kErrorIds[] = {65233, 65234, 65235, 65236, 65237, 65238, 65239, 65240, 65241, 65242, 65243, 65244, 65245, 65246, 65247, 65216, 65217, 65218, 65219, 65220, 65221, 65222, 65223, 65224, 65225, 65226, 65227, 65228, 65229, 65230, 65231, 65200, 65201, 65202, 65203, 65204, 65205, 65206, 65207, 65208, 65209, 65210, 65211, 65212, 65213, 65214, 65215, 65184, 65185, 65186, 65187, 65189, 0, 65190};
constexpr int kFormatIds[] = {65191, 65192, 65193, 65194, 65195, 65196, 65197, 65198, 65199, 65168, 65169, 65170, 65171, 65172, 65173, 65174, 65175, 65176, 65177, 65178, 65179, 65180, 65181, 65182, 65183};
constexpr int kCompressIds[] = {65152, 65153, 65154, 65155, 65157, 65156, 65158, 65159, 65158, 65159, 65158, 65159, 65160, 65161, 65162, 65163, 65164, 65165, 65166, 65167, 65136, 65137, 65138, 65139, 65167, 65167, 65140};

// Builds one text per id. An id of 0 gives an empty string without calling LoadResString, so the
// array still has exactly N entries, one per enumerator.
template <size_t N>
std::array<std::string, N> Load(const int (&resIds)[N]) {
  std::array<std::string, N> texts;
  for (size_t i = 0; i < N; ++i) texts[i] = resIds[i] ? LoadResString(resIds[i]) : "";
  return texts;
}

// The shared empty result for a format or compression out of range; returning a reference needs an
// object that outlives the call.
const std::string kEmpty;

}  // namespace

const std::array<std::string, kErrorCodeCount>& ImageErrorMessages() {
  // Loaded on the first call only; later calls return the same array, so the references handed out
  // stay valid until exit.
  static const auto texts = Load(kErrorIds);
  return texts;
}

const std::array<std::string, kFileFormatCount>& FileFormatNames() {
  static const auto texts = Load(kFormatIds);
  return texts;
}

const std::array<std::string, kCompressCount>& CompressionNames() {
  static const auto texts = Load(kCompressIds);
  return texts;
}

const std::string& ImageErrorMessage(int code) {
  // Example: a code of -1 or 200 falls back to the text at EC_UNKNOWN (53).
  return code >= 0 && code < kErrorCodeCount ? ImageErrorMessages()[code] : ImageErrorMessages()[EC_UNKNOWN];
}

std::string SystemErrorText(int SystemError) {
  // Zero means there is no system reason, so strerror_r is not called at all.
  if (SystemError == 0) return {};
  char buffer[256];
  return ::strerror_r(SystemError, buffer, sizeof buffer);  // GNU form: the text, in buffer or not
}

std::string ImageErrorText(int Code, int SystemError) {
  std::string text = ImageErrorMessage(Code);
  if (SystemError != 0) text += " " + SystemErrorText(SystemError) + ".";
  return text;
}

const std::string& FileFormatName(int format) {
  return format >= 0 && format < kFileFormatCount ? FileFormatNames()[format] : kEmpty;
}

const std::string& CompressionName(int compression) {
  return compression >= 0 && compression < kCompressCount ? CompressionNames()[compression] : kEmpty;
}
