// An HTTP message as a web archive stores it, read as its receiver would: the header fields parsed,
// then the body with its transfer coding (chunked) removed and its content codings (gzip, deflate,
// br, zstd) undone, last applied first.
//
// Every layer is a byte source that pulls from the one below only as much as it is asked for, so
// memory follows the decoders' windows, never the body, however far the body expands. A body that
// cannot be decoded (a chunk size that is no number or runs past the stored bytes, a corrupt or
// truncated compressed stream, an unknown coding, a body that expands past kMaxExpansion times its
// stored size) surfaces as EInputError from Read, after the bytes decoded before the fault.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BlockReader.h"

struct THttpHead {
  std::string contentType;             // lower case, without parameters
  std::vector<std::string> encodings;  // Content-Encoding, lower case, in the order applied
  bool chunked = false;                // Transfer-Encoding ends with chunked
};

// The most the decoded body may hold per stored byte: above any real page's ratio (gzip cannot
// exceed about 1032:1), below what a bomb is made for.
inline constexpr uint64_t kMaxExpansion = 1024;

// Parses the start line and header fields of an HTTP message, `head` ending with its empty line.
// False when `head` does not start like an HTTP request or response.
bool ParseHttpHead(std::string_view head, THttpHead& parsed);

// The length of the message head at the start of `bytes` (up to and with its empty line), or 0
// when `bytes` holds no complete head.
size_t HttpHeadSize(std::string_view bytes);

// True for content types whose bodies hold no text to harvest: images, audio, video, fonts.
bool IsMediaType(std::string_view contentType);

// The body `stored` holds (`storedSize` bytes), as `head` says it was coded, decoded.
std::unique_ptr<IByteSource> DecodeHttpBody(IByteSource& stored, uint64_t storedSize,
                                            const THttpHead& head);
