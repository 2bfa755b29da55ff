// The inflate decoder of the PNG reader: a zlib stream (RFC 1950) of stored, fixed and dynamic deflate
// blocks (RFC 1951), read from pieces of compressed data and delivered as exactly the bytes the caller
// asks for.
//
// Its codes decode as TkelHuffmanPNG.DecodeSymbol does, through lookup tables. History starts as 32768
// zero bytes, so a distance reaching before the first byte reads zeros. Errors are the imaging codes:
// EC_BADDECOMPRESSION for a bad header, block, code, length or distance (and for data needed after the
// final block), the source's code when data is needed after the source has ended, and at the end of the
// stream EC_ENDOFDATA or EC_BADFORMAT when the data goes on and EC_CRC for a wrong Adler-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "formats/kelHuffman.h"

class TkelInflater {
 public:
  // Gives the next piece of compressed data (Count > 0) and EC_OK, or the error that stands for "no more
  // data": it is reported only when the stream needs bits beyond what has been given.
  using TSource = std::function<TkelErrorCode(const uint8_t*& Data, size_t& Count)>;

  explicit TkelInflater(TSource Source);
  ~TkelInflater();
  TkelInflater(const TkelInflater&) = delete;
  TkelInflater& operator=(const TkelInflater&) = delete;

  // Checks the zlib header (method 8, check bits, no preset dictionary, window of at most 32768 bytes)
  // and reads the first block header.
  TkelErrorCode Start();
  // Delivers the next Count bytes of the stream.
  TkelErrorCode Read(uint8_t* Dest, size_t Count);
  // After the last wanted byte: the current block and any blocks after it must end without more data,
  // then the Adler-32 must match.
  TkelErrorCode Finish();

  // The failure's text when decoding raised one ("PNG, Bad code", "PNG, Bad CRC"); empty otherwise.
  const std::string& Message() const { return Message_; }

 private:
  struct State;
  std::unique_ptr<State> S_;
  std::string Message_;
};
