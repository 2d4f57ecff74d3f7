#include "support/fault_runs.h"

#include "pixels/pixels.h"
#include "support/tga_file.h"

namespace fm::fixtures {

std::vector<uint8_t> greyTgaFile(uint16_t width, uint16_t height, uint8_t grey, uint8_t alpha) {
  RgbaImage image(Rect{0, 0, width, height}, AlphaMode::Straight);
  for (size_t p = 0; p < image.samples().size(); p += 4) {
    image.samples()[p] = image.samples()[p + 1] = image.samples()[p + 2] = grey;
    image.samples()[p + 3] = alpha;
  }
  return tgaFileOf(image, false);
}

std::vector<uint8_t> grey24TgaFile(uint16_t width, uint16_t height, uint8_t grey) {
  return bareTgaFile(2, width, height, 24, 0x20,
                     ByteVector(static_cast<size_t>(width) * height * 3, grey));
}

std::vector<FaultRun> faultRuns() {
  std::vector<FaultRun> runs;
  // Outputs at inputs 2 and 4; input 0 is taken by none.
  runs.push_back({"small frames, two outputs", "f*.tga", 2, 1, {}});
  for (int i = 0; i < 5; ++i) {
    runs.back().files.emplace_back("f" + std::to_string(i) + ".tga",
                                   greyTgaFile(3, 2, static_cast<uint8_t>(40 * i)));
  }
  // One folder's frames left out would still give outputs, of other pixels.
  runs.push_back({"a pattern with a directory part", "in/d*/f*.tga", 2, 1, {}});
  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 2; ++i) {
      runs.back().files.emplace_back("in/d" + std::to_string(d) + "/f" + std::to_string(i) + ".tga",
                                     greyTgaFile(2, 2, static_cast<uint8_t>(30 * d + 10 * i)));
    }
  }
  // Each input takes three parts, read on four threads.
  runs.push_back({"large frames read in parts on four threads", "f*.tga", 1, 4, {}});
  for (int i = 0; i < 2; ++i) {
    runs.back().files.emplace_back("f" + std::to_string(i) + ".tga",
                                   greyTgaFile(1100, 600, static_cast<uint8_t>(90 + i)));
  }
  // The same frames with reads at places: each one's header and its bands
  // are read as it is laid on.
  runs.push_back(runs.back());
  runs.back().name = "large frames read as they are laid on, on four threads";
  runs.back().readAtPlaces = true;
  // Outputs at inputs 2 and 4: the first blend is started by a 24-bit frame
  // and widened by the frame with alpha after it, the second stays at three
  // samples a pixel.
  runs.push_back({"24-bit frames among others", "f*.tga", 2, 1, {}});
  for (int i = 0; i < 5; ++i) {
    runs.back().files.emplace_back(
        "f" + std::to_string(i) + ".tga",
        i == 2 ? greyTgaFile(3, 2, 200, 128) : grey24TgaFile(3, 2, static_cast<uint8_t>(50 * i)));
  }
  return runs;
}

}  // namespace fm::fixtures
