#include "inplace/impulse.h"

#include "platform/files.h"
#include "shell/state.h"

namespace korven {

void ProcessImpulse() { files::Close(state::ModuleFile); }

}  // namespace korven
