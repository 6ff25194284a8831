#pragma once
// Download of received confirmations from eQSL and LoTW, matched to the log.
#include <cstdint>
#include <optional>
#include <string>

#include "core/guarded.hpp"
#include "logbook/db.hpp"

namespace quorin::services {

struct QslSyncResult {
  uint64_t records = 0;
  uint64_t confirmed = 0;
  uint64_t unmatched = 0;
  bool operator==(const QslSyncResult&) const = default;
};

// Scheme and host of the LoTW report and of the eQSL site: QUORIN_QSL_BASE
// when set (read at every request).
std::string lotw_base();
std::string eqsl_base();

// The address of the first request; `since` is year-month-day or empty.
std::string qsl_request_url(const std::string& service, const std::string& login, const std::string& password,
                            const std::string& since);

// The eQSL page's download link made absolute against the eQSL root; throws
// core::Error when the page has none or it leads to another site.
std::string eqsl_download_url(const std::string& page);

// Marks the contacts that the downloaded ADIF text confirms.
QslSyncResult apply_qsl_file(core::Guarded<logbook::Db>& db, const std::string& service, std::string adif);

// Fetches and marks; throws core::Error with the text to show.
QslSyncResult qsl_sync(core::Guarded<logbook::Db>& db, const std::string& service, const std::string& login,
                       const std::string& password, const std::optional<std::string>& since);

}  // namespace quorin::services
