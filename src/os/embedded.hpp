#pragma once
// The front end's build output, compiled into the program.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorin::os {

struct EmbeddedFile {
  const char* path;  // "/index.html"
  const unsigned char* data;
  size_t size;      // compressed
  size_t raw_size;  // after decompression
};

std::span<const EmbeddedFile> embedded_files();
const EmbeddedFile* find_embedded(std::string_view path);
// Decompressed content; nullopt when the data cannot be decoded.
std::optional<std::string> decompress(const EmbeddedFile& f);
std::string_view content_type_for(std::string_view path);

}  // namespace quorin::os
