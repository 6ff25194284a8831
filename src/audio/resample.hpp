#pragma once
// Linear interpolation, on whole signals and on streams of blocks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorin::audio {

// Linear interpolation over a stream of blocks. Output k is read at input
// position k × step counted from the stream's first sample, and the seam
// between two blocks interpolates from the previous block's last sample, so
// a stream fed block by block gives exactly what one block of it all gives.
class LinearStream {
 public:
  explicit LinearStream(double step) : step_(step) {}
  double step() const { return step_; }
  // Appends this block's share of the output to `out`.
  void run(std::span<const float> in, std::vector<float>& out);
  // The read position in samples of the next block (−1 … 0 once a block
  // went through: the seam lies before its first sample).
  double position() const { return static_cast<double>(produced_) * step_ - static_cast<double>(consumed_); }

 private:
  double step_;
  uint64_t produced_ = 0;
  uint64_t consumed_ = 0;
  float last_ = 0;
};

// One sample per output index in [first, end): sample k at input position
// k × step, clamped to the last input sample.
std::vector<float> resample_linear(std::span<const float> s, double step, size_t first, size_t end);

}  // namespace quorin::audio
