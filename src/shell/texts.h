// The program's fixed screen texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace korven {

// "KORVEN v1.01", the beta sign, the title and the credit: one 80-cell row.
extern const std::string_view kBannerLead;
extern const std::string_view kBannerCredit;

void ShowBanner();
void ShowHelp();
// One line: the program's name and its version.
void ShowVersion();

// 1: attribute bit 7 blinks; 0: it selects a bright background. A terminal
// has no such switch, so this only records the choice.
void SetBlink(std::uint8_t value);

}  // namespace korven
