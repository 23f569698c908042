#include "shell/texts.h"

#include "platform/console.h"

namespace korven {
namespace {

// 0xE1 is the code page 437 sharp s, which the screen shows as a beta sign.
constexpr std::string_view kLead = "KORVEN v1.01\xE1 Unused pattern remover for IT, S3M and XM ";
constexpr std::string_view kCredit = "by the KORVEN developers";
static_assert(kLead.size() + kCredit.size() == 80, "the banner fills one 80-column row");

struct HelpRow {
    std::uint8_t colour;
    std::string_view text;
};

constexpr HelpRow kHelpRows[] = {
    {12, "Back up your files first!!!!! (JUST IN CASE)."},
    {12, "I'm not responsible for any fucked up tunes by using this program."},
    {12, ""},
    {7, "This program can't handle any Music Module Compressed ITs!"},
    {7, ""},
    {7, "When this program is done rearranging, you have to reload the song"},
    {7, "in Impulse Tracker, and then save it back to disk."},
    {7, "All non-used patterns won't be saved."},
    {7, ""},
    {7, "Email: korven@example.org"},
    {7, "HomeP: https://korven.example.org/"},
    {7, ""},
    {7, "Usage: KORVEN <filename.ext>"},
    {7, ""},
};

std::uint8_t blinkSetting = 1;

}  // namespace

const std::string_view kBannerLead = kLead;
const std::string_view kBannerCredit = kCredit;

void ShowBanner() {
    console::SetForeground(11);
    console::Write(kLead);
    console::SetForeground(15);
    console::Write(kCredit);
    console::LineEnd();
    console::SetForeground(7);
}

void ShowHelp() {
    std::uint8_t current = 0xFF;
    for (const HelpRow& row : kHelpRows) {
        if (row.colour != current) {
            console::SetForeground(row.colour);
            current = row.colour;
        }
        console::Write(row.text);
        console::LineEnd();
    }
}

void ShowVersion() {
    console::Write("korven " KORVEN_VERSION);
    console::LineEnd();
}

void SetBlink(std::uint8_t value) { blinkSetting = value; }

}  // namespace korven
