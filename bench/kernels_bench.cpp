// Microbenchmarks of the per-pixel stages, in megapixels per second:
// decoding TGA (32-bit raw and 24-bit run-length), each row blend kernel
// that runs on this processor (over a frame from memory and over a band in
// the cache), a whole window blend, and PNG encoding of a
// merged (premultiplied, translucent) frame and of an opaque one.
//
//   build/bench/bench/kernels_bench [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "input/input.h"
#include "merge/composite.h"
#include "merge/merge.h"
#include "output/output.h"

namespace fm {
namespace {

constexpr int64_t kWidth = 1920;
constexpr int64_t kHeight = 1080;
constexpr size_t kPixels = size_t{kWidth} * kHeight;

void setRate(benchmark::State& state, size_t pixels) {
  state.counters["Mpx/s"] =
      benchmark::Counter(static_cast<double>(pixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

std::vector<uint8_t> tgaHeader(unsigned type, unsigned depth, unsigned descriptor) {
  return {0, 0, static_cast<uint8_t>(type), 0, 0, 0, 0, 0, 0, 0, 0, 0,
          static_cast<uint8_t>(kWidth & 0xff), static_cast<uint8_t>(kWidth >> 8),
          static_cast<uint8_t>(kHeight & 0xff), static_cast<uint8_t>(kHeight >> 8),
          static_cast<uint8_t>(depth), static_cast<uint8_t>(descriptor)};
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

RgbaImage randomImage(AlphaMode mode, unsigned seed) {
  RgbaImage image(Rect{0, 0, kWidth, kHeight}, mode);
  const std::vector<uint8_t> bytes = randomBytes(image.samples().size(), seed);
  std::memcpy(image.samples().data(), bytes.data(), bytes.size());
  return image;
}

void runDecode(benchmark::State& state, const std::vector<uint8_t>& file) {
  for (auto _ : state) {
    Result<RgbaImage> image = decodeTga(file);
    benchmark::DoNotOptimize(image);
  }
  setRate(state, kPixels);
}

void BM_DecodeRaw32(benchmark::State& state) {
  std::vector<uint8_t> file = tgaHeader(2, 32, 0x08);
  const std::vector<uint8_t> pixels = randomBytes(kPixels * 4, 1);
  file.insert(file.end(), pixels.begin(), pixels.end());
  runDecode(state, file);
}
BENCHMARK(BM_DecodeRaw32)->Unit(benchmark::kMillisecond);

// Runs of 1 to 16 equal pixels, raw packets in between.
void BM_DecodeRle24(benchmark::State& state) {
  std::vector<uint8_t> file = tgaHeader(10, 24, 0x20);
  std::mt19937 rng(2);
  for (size_t left = kPixels; left > 0;) {
    const size_t n = std::min<size_t>(left, 1 + rng() % 16);
    if (rng() % 2) {
      file.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
      for (int k = 0; k < 3; ++k) file.push_back(static_cast<uint8_t>(rng()));
    } else {
      file.push_back(static_cast<uint8_t>(n - 1));
      for (size_t k = 0; k < n * 3; ++k) file.push_back(static_cast<uint8_t>(rng()));
    }
    left -= n;
  }
  runDecode(state, file);
}
BENCHMARK(BM_DecodeRle24)->Unit(benchmark::kMillisecond);

// One row kernel, over (or onto zero) through mask alpha 153, across
// `pixels` pixels of random samples: a whole frame comes from main memory, a
// band of 16 Ki pixels (64 KiB of source, 64 KiB of destination) stays in the
// cache across iterations, as the blend's bands do. A source of one alpha
// (255 throughout, as a 24-bit frame decodes, or 0) takes the kernels'
// shorter paths.
constexpr int kRandomAlpha = -1;

void runComposite(benchmark::State& state, const CompositeKernel& kernel, AlphaMode mode,
                  size_t pixels, bool ontoZero, int alpha) {
  std::vector<uint8_t> src = randomBytes(pixels * 4, 3);
  if (alpha != kRandomAlpha) {
    for (size_t p = 0; p < pixels; ++p) src[p * 4 + 3] = static_cast<uint8_t>(alpha);
  }
  std::vector<uint8_t> dst = randomBytes(pixels * 4, 4);
  const CompositeRowFn composite = ontoZero ? kernel.ontoZero : kernel.over;
  for (auto _ : state) {
    composite(dst.data(), src.data(), pixels, 153, mode);
    benchmark::ClobberMemory();
  }
  setRate(state, pixels);
}

constexpr size_t kBandPixels = 16 * 1024;

// Registered at start, one case per kernel that runs on this processor.
void registerCompositeBenchmarks() {
  for (const CompositeKernel& kernel : compositeKernels()) {
    for (AlphaMode mode : {AlphaMode::Premultiplied, AlphaMode::Straight}) {
      const std::string name = std::string("BM_Composite/") + kernel.name +
                               (mode == AlphaMode::Straight ? "/straight" : "/premultiplied");
      benchmark::RegisterBenchmark((name + "/frame").c_str(), runComposite, kernel, mode,
                                   kPixels, false, kRandomAlpha)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((name + "/band").c_str(), runComposite, kernel, mode,
                                   kBandPixels, false, kRandomAlpha)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((name + "/band_onto_zero").c_str(), runComposite, kernel,
                                   mode, kBandPixels, true, kRandomAlpha)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((name + "/band_opaque").c_str(), runComposite, kernel, mode,
                                   kBandPixels, false, 255)
          ->Unit(benchmark::kMicrosecond);
      if (mode == AlphaMode::Straight) {
        benchmark::RegisterBenchmark((name + "/band_clear").c_str(), runComposite, kernel, mode,
                                     kBandPixels, false, 0)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
}

// A window of 5 straight frames into one merged frame, as -m 3 -b 1 does;
// the rate counts the merged frame's pixels.
void BM_BlendWindow5(benchmark::State& state) {
  FrameWindow window = createWindow(3, 1, 5);
  for (int64_t i = 0; i < 5; ++i) {
    window.storeFrame(i, randomImage(AlphaMode::Straight, static_cast<unsigned>(10 + i)));
  }
  for (auto _ : state) {
    RgbaImage merged = blendWindow(window);
    benchmark::DoNotOptimize(merged);
  }
  setRate(state, kPixels);
}
BENCHMARK(BM_BlendWindow5)->Unit(benchmark::kMillisecond)->UseRealTime();

class NullSink final : public ByteSink {
 public:
  Status write(std::span<const uint8_t> bytes) override {
    written += bytes.size();
    return {};
  }
  size_t written = 0;
};

void runEncode(benchmark::State& state, const RgbaImage& image) {
  for (auto _ : state) {
    NullSink sink;
    Status s = encodePng(sink, image);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(sink.written);
  }
  setRate(state, kPixels);
}

void BM_EncodePremultiplied(benchmark::State& state) {
  runEncode(state, randomImage(AlphaMode::Premultiplied, 5));
}
BENCHMARK(BM_EncodePremultiplied)->Unit(benchmark::kMillisecond);

void BM_EncodeOpaque(benchmark::State& state) {
  RgbaImage image = randomImage(AlphaMode::Premultiplied, 6);
  for (size_t p = 0; p < kPixels; ++p) image.samples()[p * 4 + 3] = 255;
  runEncode(state, image);
}
BENCHMARK(BM_EncodeOpaque)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fm

int main(int argc, char** argv) {
  fm::registerCompositeBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
