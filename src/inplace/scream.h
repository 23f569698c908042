// The Scream Tracker 3 handler: unused patterns dropped from the order
// list's view in place, the header left exactly as it was.
#pragma once

namespace korven {

void ProcessScream();

}  // namespace korven
