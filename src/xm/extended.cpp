#include "xm/extended.h"

namespace korven {

void ProcessExtended() {}

}  // namespace korven
