#include "relay/common/global.h"

namespace corvex::relay::common {

GlobalRecord& G() {
  static GlobalRecord* g = new GlobalRecord();  // never destroyed: tasks read it to the end
  return *g;
}

}  // namespace corvex::relay::common
