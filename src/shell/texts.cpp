/*
 * Writes the banner, the help and the version line to the console from constant text. The help
 * goes out in three parts: the fixed coloured rows, a line built from each row of the option
 * table, then the closing lines. Banner and help both leave light grey as the current colour,
 * while the version line sets none.
 */
#include "shell/texts.h"

#include <algorithm>
#include <string>

#include "platform/console.h"
#include "shell/options.h"

namespace korven {
namespace {

// 0xE1 is the code page 437 sharp s, which the screen shows as a beta sign.
constexpr std::string_view kLead = "KORVEN v1.01\xE1 Unused pattern remover for IT, S3M and XM ";
constexpr std::string_view kCredit = "by the KORVEN developers";
// Counts bytes, which equal screen cells only while each character is a single byte, as 0xE1 is.
static_assert(kLead.size() + kCredit.size() == 80, "the banner fills one 80-column row");

struct HelpRow {
    std::uint8_t colour;
    std::string_view text;
};

using console::kLightGrey;
using console::kLightRed;

constexpr HelpRow kHelpRows[] = {
    {kLightRed, "Back up your files first!!!!! (JUST IN CASE)."},
    {kLightRed, "I'm not responsible for any fucked up tunes by using this program."},
    {kLightRed, ""},
    {kLightGrey, "This program can't handle any Music Module Compressed ITs!"},
    {kLightGrey, ""},
    {kLightGrey, "When this program is done rearranging, you have to reload the song"},
    {kLightGrey, "in Impulse Tracker, and then save it back to disk."},
    {kLightGrey, "All non-used patterns won't be saved."},
    {kLightGrey, ""},
    {kLightGrey, "Email: korven@example.org"},
    {kLightGrey, "HomeP: https://korven.example.org/"},
    {kLightGrey, ""},
    {kLightGrey, "Usage: korven [OPTION]... MODULE..."},
    {kLightGrey, ""},
};

// After the options; "--" and the statuses are not options of the table.
constexpr std::string_view kHelpEnd[] = {
    "      --              every argument after it is a module",
    "",
    "Exit status: 0 every module handled, 1 a file problem, 2 a wrong command",
    "line, 3 a module left as it was (\"Can't handle this module\"), 100 a module",
    "cut short, 101 a short write, other: the system's error number. With",
    "several modules, the status of the first that did not end with 0.",
    "Ctrl-C ends korven by the signal.",
    "",
};

// "  -n, --dry-run     what it does": the names padded to one column.
std::string OptionLine(const OptionRow& row) {
    // Six characters either way, "  -n, " or six spaces, so the long names line up.
    std::string line = row.shortName != '\0' ? std::string("  -") + row.shortName + ", " : std::string(6, ' ');
    line += "--";
    line += row.longName;
    // The help text starts at offset 22, as in the "--" line of kHelpEnd. "  -n, --dry-run" is 15
    // long and is padded to 22; a long name over 12 letters pushes its text right but keeps two
    // spaces before it.
    line.resize(std::max<std::size_t>(line.size() + 2, 22), ' ');
    line += row.help;
    return line;
}

std::uint8_t blinkSetting = 1;

}  // namespace

const std::string_view kBannerLead = kLead;
const std::string_view kBannerCredit = kCredit;

void ShowBanner() {
    console::SetForeground(console::kLightCyan);
    console::Write(kLead);
    console::SetForeground(console::kWhite);
    console::Write(kCredit);
    console::LineEnd();
    console::SetForeground(console::kLightGrey);
}

void ShowHelp() {
    // Stands for no colour set yet, so the first row sets its own; after that only a change of
    // colour reaches the console.
    std::uint8_t current = 0xFF;
    for (const HelpRow& row : kHelpRows) {
        if (row.colour != current) {
            console::SetForeground(row.colour);
            current = row.colour;
        }
        console::Write(row.text);
        console::LineEnd();
    }
    // Keeps the option lines grey whatever colour the last fixed row has.
    console::SetForeground(kLightGrey);
    for (const OptionRow& row : OptionRows()) {
        console::Write(OptionLine(row));
        console::LineEnd();
    }
    for (std::string_view line : kHelpEnd) {
        console::Write(line);
        console::LineEnd();
    }
}

void ShowVersion() {
    // KORVEN_VERSION must expand to a string literal, since the two are joined at compile time.
    console::Write("korven " KORVEN_VERSION);
    console::LineEnd();
}

void SetBlink(std::uint8_t value) { blinkSetting = value; }

}  // namespace korven
