#pragma once

namespace korven {

void ProcessImpulse();

}  // namespace korven
