#pragma once
// LoTW through the TQSL program: where it is, the private folder of the
// upload file, the child run with its time limit, and how its words become
// the run's error.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quorin::services {

// QUORIN_TQSL as given, else the first existing of /usr/bin/tqsl and
// /usr/local/bin/tqsl; never a PATH lookup.
std::optional<std::string> find_tqsl_program();

// "kestrelon-lotw" in $XDG_RUNTIME_DIR, else in the data folder: made 0700
// when missing; refused (core::Error) when it is a link, not a folder, or
// not ours.
std::filesystem::path lotw_upload_dir();

// Writes a new private file (0600, never through a link); a file of that
// name is replaced.
void write_private_file(const std::filesystem::path& p, const std::string& data);

// The library preloaded into TQSL that takes the certificate passphrase
// from a pipe (TQSL itself takes it only on its command line, which every
// user can read): in the resource folder, else beside the program; none
// when its path holds a blank or a colon, which LD_PRELOAD cannot carry.
inline constexpr const char* kPassphraseHelper = "kestrelon-tqsl-passphrase.so";
// What stands after "-p" on TQSL's command line in place of the passphrase.
inline constexpr const char* kPassphrasePlaceholder = "(passphrase-from-pipe)";
std::optional<std::filesystem::path> find_passphrase_helper();

// A secret handed to the child through a pipe on descriptor 3, read before
// its main() by the preloaded `helper`.
struct ChildSecret {
  std::string value;
  std::string helper;
};

struct ChildResult {
  bool timed_out = false;
  int exit_code = 0;  // -1 when ended by a signal
  std::string output;  // standard output, then standard error, each UTF-8 repaired
};

// Runs the program with stdin /dev/null in a process group of its own,
// keeping at most 1 MiB of its output. After `limit`, or when `stop` is
// requested, the whole group is ended. Throws core::Error with the system's
// text when the program cannot be started.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit, std::stop_token stop = {},
                      const ChildSecret* secret = nullptr);

// The run's error text for a TQSL exit code and its output.
std::string tqsl_error(int code, const std::string& output);

}  // namespace quorin::services
