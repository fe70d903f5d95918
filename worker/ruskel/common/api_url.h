// WorkerAPIUrl: the base URL of the render-job service, without a trailing "/". Empty
// until the node's Start copies url.workerAPIUrl into it, before anything that sends a
// request starts; every request path of the render worker is appended to it.
//
// Thread safety: set once before the worker's threads start, read from any thread after;
// the lock makes a late Set from a test safe too.
#pragma once

#include <string>

namespace corvex::worker::ruskel::common {

std::string WorkerAPIUrl();
void SetWorkerAPIUrl(std::string url);

}  // namespace corvex::worker::ruskel::common
