#pragma once
// A stand-in for ffmpeg in the program's resource folder, which is looked at
// before PATH. The resource folder is set once per process, so every test
// shares one folder and puts its script there for its own length.
#include <filesystem>
#include <string>

#include "core/env.hpp"
#include "test_util.hpp"

namespace quorin::test {

// The behaviours the script knows, picked by FAKE_FFMPEG in its environment:
//   flood  200 KiB on the error output, then waits for "q", writes "recorded"
//   quit   one x11grab complaint, exit code 1, no file
//   close  writes "old", closes its error output, lives 1 s more, exit code 1
//   early  writes "new" at once, waits for "q", appends "+q"
// Its output file is its last argument without "file:".
inline constexpr const char* kFakeFfmpegScript = R"(#!/bin/sh
for a; do last=$a; done
out=${last#file:}
case "$FAKE_FFMPEG" in
flood)
  head -c 204800 /dev/zero | tr '\0' e >&2
  echo >&2
  echo "flood end" >&2
  read line
  [ "$line" = q ] && printf recorded > "$out"
  exit 0 ;;
quit)
  echo "[x11grab @ 0x1] Cannot open display :99" >&2
  exit 1 ;;
close)
  printf old > "$out"
  exec 2>&-
  sleep 1
  exit 1 ;;
early)
  printf new > "$out"
  read line
  printf +q >> "$out"
  exit 0 ;;
esac
echo "fake ffmpeg: no mode" >&2
exit 2
)";

class FakeFfmpeg {
 public:
  // Empty `path()` when the process already has another resource folder.
  FakeFfmpeg() {
    static TempDir shared;
    core::env::set_resource_dir(shared.path());
    if (core::env::resource_dir() != shared.path()) return;
    path_ = shared.path() / "ffmpeg";
    write_file(path_, kFakeFfmpegScript);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~FakeFfmpeg() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
  }
  FakeFfmpeg(const FakeFfmpeg&) = delete;
  FakeFfmpeg& operator=(const FakeFfmpeg&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorin::test
