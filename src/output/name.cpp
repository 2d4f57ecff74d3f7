#include "output/output.h"

namespace fm {

std::string formatOutputName(std::string_view mask, int64_t) { return std::string(mask); }

}  // namespace fm
