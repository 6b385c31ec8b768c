// A patch archive that cannot be read back (an unknown signature, damaged or cut-short
// compressed data, a module that delivers another size than the patch announces). The run
// deletes a cached patch file that fails so, so that the next run fetches it anew.
#pragma once
#include "platform/exception.h"

namespace kel {

class EDamagedArchive : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace kel
