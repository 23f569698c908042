#pragma once

namespace korven {

void ProcessExtended();

}  // namespace korven
