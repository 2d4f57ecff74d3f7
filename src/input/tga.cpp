#include "input/input.h"

namespace fm {

Result<TgaInfo> readTgaHeader(std::span<const uint8_t>) { return Error{"tga: not built yet"}; }
Result<RgbaImage> decodeTga(std::span<const uint8_t>) { return Error{"tga: not built yet"}; }

}  // namespace fm
