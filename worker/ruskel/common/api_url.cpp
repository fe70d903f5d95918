/*
 * Keeps one process-wide URL behind a mutex; the getter returns a copy, so a later Set cannot
 * change it under a caller.
 */
#include "worker/ruskel/common/api_url.h"

#include <mutex>

namespace corvex::worker::ruskel::common {
namespace {

std::mutex mu;
std::string& Url() {
  static std::string url;
  return url;
}

}  // namespace

std::string WorkerAPIUrl() {
  std::lock_guard lock(mu);
  return Url();
}

void SetWorkerAPIUrl(std::string url) {
  std::lock_guard lock(mu);
  Url() = std::move(url);
}

}  // namespace corvex::worker::ruskel::common
