#pragma once

namespace korven {

void ProcessScream();

}  // namespace korven
