#include "installer/records.h"

namespace kel {

void ChangeHeights(TStream& patch) { (void)patch; }

}  // namespace kel
