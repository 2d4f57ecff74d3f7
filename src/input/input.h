// Input: listing the frames that a pattern names, and decoding TGA frames.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pixels/pixels.h"
#include "system/result.h"
#include "system/system.h"

namespace fm {

// The files that pattern names, in frame order (see input/path.h for the
// matching rules). The only failure is "syntax error in pattern", noticed
// when matching reaches the fault; unreadable directories add nothing.
Result<std::vector<std::string>> listInputFiles(const std::string& pattern, sys::FileSystem& fs,
                                                sys::PathStyle style);

// What the header and footer of a TGA file say, without decoding pixels.
struct TgaInfo {
  int64_t width = 0;
  int64_t height = 0;
  AlphaMode alphaMode = AlphaMode::Straight;
};

// Both take the whole file's bytes. They are pure functions of those bytes.
Result<TgaInfo> readTgaHeader(std::span<const uint8_t> bytes);
Result<RgbaImage> decodeTga(std::span<const uint8_t> bytes);

}  // namespace fm
