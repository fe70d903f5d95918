// The metrics switch. Metrics are off unless the command line asks for them: an argument
// that is exactly "metrics" or "dashboard" after its leading dashes are stripped
// ("metrics", "--dashboard"; not "--metrics=true"). While off, every constructor gives a
// do-nothing variant and no thread starts.
//
// Programs call InitFromArgs first thing in main, before any metric is made; the switch
// is never cleared. Each matching argument logs "Enabling metrics collection" at info
// level on the standard logger.
//
// Thread safety: Enabled may be read from any thread.
#pragma once

namespace corvex::metrics {

bool Enabled();
void InitFromArgs(int argc, const char* const* argv);

}  // namespace corvex::metrics
