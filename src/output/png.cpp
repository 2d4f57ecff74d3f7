#include "output/output.h"

namespace fm {

Status encodePng(ByteSink&, const RgbaImage&) { return Error{"png: not built yet"}; }

}  // namespace fm
