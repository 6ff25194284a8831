#include "os/embedded.hpp"

#include <brotli/decode.h>

namespace quorin::os {

const EmbeddedFile* find_embedded(std::string_view path) {
  for (const auto& f : embedded_files())
    if (f.path && path == f.path) return &f;
  return nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& f) {
  std::string out(f.raw_size, '\0');
  size_t n = out.size();
  if (BrotliDecoderDecompress(f.size, f.data, &n, reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return std::nullopt;
  out.resize(n);
  return out;
}

std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  struct T {
    std::string_view ext, type;
  };
  static constexpr T kTypes[] = {
      {"html", "text/html; charset=utf-8"},  {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},           {"svg", "image/svg+xml"},
      {"png", "image/png"},                   {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                 {"gif", "image/gif"},
      {"webp", "image/webp"},                 {"ico", "image/x-icon"},
      {"woff", "font/woff"},                  {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},                    {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},           {"map", "application/json"},
      {"pbf", "application/x-protobuf"},      {"geojson", "application/geo+json"},
      {"tsv", "text/tab-separated-values; charset=utf-8"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
  };
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.type;
  return "application/octet-stream";
}

}  // namespace quorin::os
