#include "platform/proc/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvex::proc {

void ReturnLargeBlocks() {
#if defined(__GLIBC__)
  // Setting the threshold turns off glibc's raising of it (and of the trim threshold).
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
#endif
}

}  // namespace corvex::proc
