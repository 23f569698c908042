#include "inplace/scream.h"

#include "platform/files.h"
#include "shell/state.h"

namespace korven {

void ProcessScream() { files::Close(state::ModuleFile); }

}  // namespace korven
