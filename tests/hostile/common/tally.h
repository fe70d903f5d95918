// Tally: the report of an attack whose callers run on threads of their own. Each caller
// adds what it saw under the one lock; Get gives a copy of the report so far.
//
//   hostile::Tally<AttackReport> tally;
//   tally.Add([](AttackReport& r) { r.closed++; });
#pragma once

#include <mutex>

namespace corvex::hostile {

template <class Report>
class Tally {
 public:
  template <class F>
  void Add(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    f(r_);
  }
  Report Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return r_;
  }

 private:
  std::mutex mu_;
  Report r_;
};

}  // namespace corvex::hostile
