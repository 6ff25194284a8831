#pragma once
// Uploads of new contacts to the online logbooks (QRZ logbook, Club Log,
// eQSL, and LoTW through TQSL): the services and their settings, the
// one-at-a-time run with its progress states, and the background run after a
// new contact.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "logbook/db.hpp"
#include "logbook/qso.hpp"

namespace quorin::services {

inline constexpr std::array<const char*, 4> kUploadServices = {"qrz", "clublog", "eqsl", "lotw"};

struct UploadStatus {
  std::string service;
  uint64_t pending = 0;
  uint64_t sent = 0;
  uint64_t failed = 0;
  std::string error;
  bool running = false;
  bool operator==(const UploadStatus&) const = default;
};

// What an upload run needs of the application.
struct LogupContext {
  core::Guarded<logbook::Db>* db = nullptr;
  // Each "logup:state".
  std::function<void(const UploadStatus&)> on_state;
  // The longest wait for TQSL before its process group is ended.
  std::chrono::milliseconds tqsl_limit = std::chrono::minutes(15);
  // Ends a TQSL wait early (the program is exiting).
  std::stop_token stop;
};

// Switched on ("1" exactly) and configured; every database error reads false.
bool logup_enabled_services(logbook::Db& db, std::string_view service);
// QUORIN_LOGUP_BASE + "/" + name when set, else the service's own address;
// empty for a service without one.
std::string logup_endpoint(std::string_view service);
// Per service, the contacts still waiting (at most 5000; an error counts 0).
std::vector<std::pair<std::string, uint64_t>> logup_pending_summary(logbook::Db& db);

// The settings a run reads once at its start.
using Snapshot = std::map<std::string, std::string>;

// The run behind the process-wide guard: "an upload is running already"
// while another run of any service goes on. Throws core::Error for the
// errors answered before or instead of a closing status.
UploadStatus start_logup(const LogupContext& ctx, std::string_view service);
// The run itself (no guard).
UploadStatus upload_new_qsos(const LogupContext& ctx, std::string_view service);
// Records the ids as uploaded; a poisoned lock records nothing, an error for
// one id skips only that id.
void mark_qsos_uploaded(const LogupContext& ctx, std::string_view service, const std::vector<int64_t>& ids);

// The LoTW branch (tqsl.cpp): ends normally with the status set, or throws
// core::Error for an early end.
void lotw_branch(const LogupContext& ctx, const Snapshot& snap, const std::vector<logbook::Qso>& qsos,
                 UploadStatus& st);

// How an eQSL upload answer is judged: accepted, or the error to show.
struct EqslVerdict {
  bool accepted = false;
  std::string error;
};
EqslVerdict judge_eqsl_answer(std::string_view answer, size_t batch);

// The background runs after new contacts: each contact is due ten seconds
// after it was logged; one waiter at a time works through the due times and
// uploads to every enabled service. Contacts that fall due while a run goes
// on are covered by that run when it read its list after they were logged.
class AfterAddQueue : public std::enable_shared_from_this<AfterAddQueue> {
 public:
  using Post = std::function<void(std::function<void()>)>;
  static constexpr std::chrono::seconds kDelay{10};
  // Notes a new contact; `post` starts the waiter in the background when none runs.
  void contact_added(LogupContext ctx, const Post& post);

 private:
  void wait_and_run(const LogupContext& ctx);
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::chrono::steady_clock::time_point> due_;
  bool waiter_ = false;
};

// The background run of one due contact: every enabled service in order;
// errors are logged as warnings.
void run_logup_task(const LogupContext& ctx);

}  // namespace quorin::services
