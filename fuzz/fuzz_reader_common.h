// What every reader fuzz target does: read arbitrary bytes with a format object that has metadata lent, and
// check that a success comes with a live bitmap. Memory errors, leaks and hangs are the sanitizers' and
// the fuzzing engine's to catch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formats/kelImageFile.h"
#include "image/kelImageInfo.h"
#include "platform/streams.h"

template <class Reader, class... Args>
int FuzzOneReader(const uint8_t* data, size_t size, Args... args) {
  TMemoryStream stream;
  stream.Write(data, static_cast<int64_t>(size));
  stream.SetPosition(0);
  TkelImageInfo info;
  Reader reader(args...);
  reader.SetImageInfo(&info);
  reader.ReadImage(&stream);
  if (reader.Error() == EC_OK && !IsDibSection(reader.DibHandle())) std::abort();  // success without a bitmap
  return 0;  // the object deletes the bitmap it made
}
