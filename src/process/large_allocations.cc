#include "process/large_allocations.h"

#include <malloc.h>

namespace morwick::process {

void ReturnLargeAllocations() {
  // Setting the threshold also turns off its growth with every large block freed.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeAllocationBytes));
}

}  // namespace morwick::process
