// MD5 digests of whole buffers, as the configuration archive check uses them.
#pragma once

#include <string>

#include "base/bytes.h"

namespace solvane::platform {

// The digest as 32 upper-case hexadecimal digits; empty if the digest
// could not be computed.
std::string Md5HexUpper(ByteView bytes);

}  // namespace solvane::platform
