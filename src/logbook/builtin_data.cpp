#include "logbook/builtin_data.hpp"

#include <brotli/decode.h>

#include <memory>
#include <stdexcept>

namespace quorin::logbook::detail {

std::string inflate(const EmbeddedText& t) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) throw std::runtime_error("built-in data: out of memory");
  std::string out(t.raw_size, '\0');
  size_t avail_out = out.size();
  auto* next_out = reinterpret_cast<uint8_t*>(out.data());
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (size_t i = 0; i < t.count && r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT; ++i) {
    size_t avail_in = t.chunks[i].size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(t.chunks[i].data());
    r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
  }
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_out != 0)
    throw std::runtime_error("built-in data: the compiled-in table does not decode");
  return out;
}

}  // namespace quorin::logbook::detail
