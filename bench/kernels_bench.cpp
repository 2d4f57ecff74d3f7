// Microbenchmarks of the per-pixel stages, in megapixels per second:
// decoding TGA (32-bit raw and 24-bit run-length), each row blend kernel
// that runs on this processor (over a frame from memory and over a band in
// the cache), a whole window blend, each version of the row conversions on
// a cache-resident band, and PNG encoding of a merged (premultiplied,
// translucent) frame and of an opaque one.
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
#include "pixels/rows.h"
#include "support/tga_file.h"

namespace fm {
namespace {

constexpr int64_t kWidth = 1920;
constexpr int64_t kHeight = 1080;
constexpr size_t kPixels = size_t{kWidth} * kHeight;

void setRate(benchmark::State& state, size_t pixels) {
  state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(pixels) / 1e6,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

// A frame-sized file of the given type, depth and descriptor around data.
std::vector<uint8_t> tgaFile(unsigned type, unsigned depth, unsigned descriptor,
                             std::vector<uint8_t> data) {
  return fixtures::bareTgaFile(type, kWidth, kHeight, depth, descriptor, std::move(data));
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
    Result<RgbaImage> image = input::decodeTga(file);
    benchmark::DoNotOptimize(image);
  }
  setRate(state, kPixels);
}

void BM_DecodeRaw32(benchmark::State& state) {
  runDecode(state, tgaFile(2, 32, 0x08, randomBytes(kPixels * 4, 1)));
}
BENCHMARK(BM_DecodeRaw32)->Unit(benchmark::kMillisecond);

// Runs of 1 to 16 equal pixels, raw packets in between.
void BM_DecodeRle24(benchmark::State& state) {
  std::vector<uint8_t> data;
  std::mt19937 rng(2);
  for (size_t left = kPixels; left > 0;) {
    const size_t n = std::min<size_t>(left, 1 + rng() % 16);
    if (rng() % 2) {
      data.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
      for (int k = 0; k < 3; ++k) data.push_back(static_cast<uint8_t>(rng()));
    } else {
      data.push_back(static_cast<uint8_t>(n - 1));
      for (size_t k = 0; k < n * 3; ++k) data.push_back(static_cast<uint8_t>(rng()));
    }
    left -= n;
  }
  runDecode(state, tgaFile(10, 24, 0x20, std::move(data)));
}
BENCHMARK(BM_DecodeRle24)->Unit(benchmark::kMillisecond);

// One row kernel, over (or onto zero) through mask alpha 153, across
// `pixels` pixels of random samples: a whole frame comes from main memory, a
// band of 16 Ki pixels (64 KiB of source, 64 KiB of destination) stays in the
// cache across iterations, as the blend's bands do. A source of one alpha
// (255 throughout, as a 24-bit frame decodes, or 0) takes the kernels'
// shorter paths.
constexpr int kRandomAlpha = -1;

// A source of random pixels, of one alpha unless kRandomAlpha.
std::vector<uint8_t> sourcePixels(size_t pixels, int alpha) {
  std::vector<uint8_t> src = randomBytes(pixels * 4, 3);
  if (alpha != kRandomAlpha) {
    for (size_t p = 0; p < pixels; ++p) src[p * 4 + 3] = static_cast<uint8_t>(alpha);
  }
  return src;
}

void runComposite(benchmark::State& state, const merge::CompositeKernel& kernel, AlphaMode mode,
                  size_t pixels, bool ontoZero, int alpha) {
  const std::vector<uint8_t> src = sourcePixels(pixels, alpha);
  std::vector<uint8_t> dst = randomBytes(pixels * 4, 4);
  const merge::CompositeRowFn composite = ontoZero ? kernel.ontoZero : kernel.over;
  for (auto _ : state) {
    composite(dst.data(), src.data(), pixels, 153, mode);
    benchmark::ClobberMemory();
  }
  setRate(state, pixels);
}

constexpr size_t kBandPixels = 16 * 1024;

// One source band laid over five partial blends' bands at once, as a long
// window lays each input (the slot alphas of -m 10 -b 20); the rate counts
// the source's pixels.
void runOverMany(benchmark::State& state, const merge::CompositeKernel& kernel, AlphaMode mode,
                 int alpha) {
  const std::vector<uint8_t> src = sourcePixels(kBandPixels, alpha);
  // The partial blends are whole huge pages, so their bands lie some
  // multiple of 2 MiB apart.
  constexpr size_t apart = size_t{2} << 20;
  std::vector<uint8_t> dst = randomBytes(apart * 5 + kBandPixels * 4, 5);
  std::vector<merge::CompositeTarget> targets;
  for (unsigned k = 0; k < 5; ++k) {
    targets.push_back({dst.data() + k * apart, static_cast<uint8_t>(255 - (10 * k + 3) * 5)});
  }
  for (auto _ : state) {
    kernel.overMany(targets, src.data(), kBandPixels, mode);
    benchmark::ClobberMemory();
  }
  setRate(state, kBandPixels);
}

// Registered at start, one case per kernel that runs on this processor.
void registerCompositeBenchmarks() {
  for (const merge::CompositeKernel& kernel : merge::compositeKernels()) {
    for (AlphaMode mode : {AlphaMode::Premultiplied, AlphaMode::Straight}) {
      const std::string name = std::string("BM_Composite/") + kernel.name +
                               (mode == AlphaMode::Straight ? "/straight" : "/premultiplied");
      benchmark::RegisterBenchmark((name + "/frame").c_str(), runComposite, kernel, mode, kPixels,
                                   false, kRandomAlpha)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((name + "/band").c_str(), runComposite, kernel, mode,
                                   kBandPixels, false, kRandomAlpha)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((name + "/band_onto_zero").c_str(), runComposite, kernel, mode,
                                   kBandPixels, true, kRandomAlpha)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((name + "/band_opaque").c_str(), runComposite, kernel, mode,
                                   kBandPixels, false, 255)
          ->Unit(benchmark::kMicrosecond);
      if (mode == AlphaMode::Straight) {
        benchmark::RegisterBenchmark((name + "/band_clear").c_str(), runComposite, kernel, mode,
                                     kBandPixels, false, 0)
            ->Unit(benchmark::kMicrosecond);
      }
      benchmark::RegisterBenchmark((name + "/band_over_five").c_str(), runOverMany, kernel, mode,
                                   kRandomAlpha)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((name + "/band_opaque_over_five").c_str(), runOverMany, kernel,
                                   mode, 255)
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

// A window of 5 straight frames laid onto its partial blends in one call,
// as -m 3 -b 1 does (inputs 3 and 4 also start the next output's blend),
// on one thread; the rate counts the merged frame's pixels.
void BM_WindowOfFive(benchmark::State& state) {
  std::vector<RgbaImage> frames;
  for (unsigned i = 0; i < 5; ++i) frames.push_back(randomImage(AlphaMode::Straight, 10 + i));
  std::vector<ImageSource> sources(frames.begin(), frames.end());
  std::vector<const FrameSource*> pointers;
  for (const ImageSource& source : sources) pointers.push_back(&source);
  sys::ThreadPool pool(1);
  for (auto _ : state) {
    merge::FrameWindow window = merge::createWindow(3, 1, 8);
    window.storeFrames(0, pointers, pool);
    merge::MergedFrame merged = merge::blendWindow(window);
    benchmark::DoNotOptimize(merged);
  }
  setRate(state, kPixels);
}
BENCHMARK(BM_WindowOfFive)->Unit(benchmark::kMillisecond)->UseRealTime();

// One row conversion of each version over a band of 64 KiB of RGBA pixels
// (16384; 48 KiB of them stored as BGR), which stays in the cache as in the
// decoder and the encoder:
// arguments conversion, version index. Random samples, so the alpha of
// the straight conversion is mostly neither 0 nor 255.
enum Conversion { kFromBgra, kFromBgraMirrored, kFromBgr, kBgrToRgb, kToStraight, kToRgb, kOpaque };

void BM_RowConversion(benchmark::State& state) {
  const auto versions = rowKernels();
  const auto index = static_cast<size_t>(state.range(1));
  if (index >= versions.size()) {
    state.SkipWithError("not supported on this processor");
    return;
  }
  const RowKernels& kernels = versions[index];
  constexpr size_t kBand = kBandBytes / 4;
  std::vector<uint8_t> src = randomBytes(kBand * 4, 7);
  std::vector<uint8_t> dst(kBand * 4);
  const char* names[] = {"from BGRA",  "from BGRA, mirrored", "from BGR",
                         "BGR to RGB", "to straight",         "to RGB",
                         "opaque"};
  const auto conversion = static_cast<Conversion>(state.range(0));
  state.SetLabel(std::string(names[conversion]) + ", " + kernels.name);
  if (conversion == kOpaque) {
    for (size_t p = 0; p < kBand; ++p) src[p * 4 + 3] = 255;  // the whole row is read
  }
  for (auto _ : state) {
    switch (conversion) {
      case kFromBgra:
      case kFromBgraMirrored:
        kernels.fromBgr[0][conversion == kFromBgraMirrored](src.data(), kBand, dst.data());
        break;
      case kFromBgr:
        kernels.fromBgr[2][0](src.data(), kBand, dst.data());
        break;
      case kBgrToRgb:
        kernels.bgrToRgb(src.data(), kBand, dst.data());
        break;
      case kToStraight:
        kernels.toStraight(src.data(), kBand, dst.data());
        break;
      case kToRgb:
        kernels.toRgb(src.data(), kBand, dst.data());
        break;
      case kOpaque:
        benchmark::DoNotOptimize(kernels.opaque(src.data(), kBand));
        break;
    }
    benchmark::ClobberMemory();
  }
  setRate(state, kBand);
}
BENCHMARK(BM_RowConversion)
    ->ArgsProduct({{kFromBgra, kFromBgraMirrored, kFromBgr, kBgrToRgb, kToStraight, kToRgb,
                    kOpaque},
                   {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond);

class NullSink final : public output::ByteSink {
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
    Status s = output::encodePng(sink, image);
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
