/*
 * Turns a byte into the UTF-8 text of its PC screen glyph by one lookup in a constant table. The
 * position in the table is the byte's value, eight entries to a row: 0xDB is the fourth entry of
 * the row that starts at 0xD8, the full block. An entry dropped would shift the glyphs after it
 * and leave 0xFF a null pointer.
 */
#include "platform/cp437.h"

#include <array>

namespace korven::cp437 {
namespace {

// Glyphs of the PC text screen, indexed by byte. The first 32 entries are the
// pictures the screen shows for control bytes; 0x7F is the house and 0xFF the
// non-breaking blank.
const std::array<const char8_t*, 256> kGlyphs = {
    u8" ", u8"☺", u8"☻", u8"♥", u8"♦", u8"♣", u8"♠", u8"•",
    u8"◘", u8"○", u8"◙", u8"♂", u8"♀", u8"♪", u8"♫", u8"☼",
    u8"►", u8"◄", u8"↕", u8"‼", u8"¶", u8"§", u8"▬", u8"↨",
    u8"↑", u8"↓", u8"→", u8"←", u8"∟", u8"↔", u8"▲", u8"▼",
    u8" ", u8"!", u8"\"", u8"#", u8"$", u8"%", u8"&", u8"'",
    u8"(", u8")", u8"*", u8"+", u8",", u8"-", u8".", u8"/",
    u8"0", u8"1", u8"2", u8"3", u8"4", u8"5", u8"6", u8"7",
    u8"8", u8"9", u8":", u8";", u8"<", u8"=", u8">", u8"?",
    u8"@", u8"A", u8"B", u8"C", u8"D", u8"E", u8"F", u8"G",
    u8"H", u8"I", u8"J", u8"K", u8"L", u8"M", u8"N", u8"O",
    u8"P", u8"Q", u8"R", u8"S", u8"T", u8"U", u8"V", u8"W",
    u8"X", u8"Y", u8"Z", u8"[", u8"\\", u8"]", u8"^", u8"_",
    u8"`", u8"a", u8"b", u8"c", u8"d", u8"e", u8"f", u8"g",
    u8"h", u8"i", u8"j", u8"k", u8"l", u8"m", u8"n", u8"o",
    u8"p", u8"q", u8"r", u8"s", u8"t", u8"u", u8"v", u8"w",
    u8"x", u8"y", u8"z", u8"{", u8"|", u8"}", u8"~", u8"⌂",
    u8"Ç", u8"ü", u8"é", u8"â", u8"ä", u8"à", u8"å", u8"ç",
    u8"ê", u8"ë", u8"è", u8"ï", u8"î", u8"ì", u8"Ä", u8"Å",
    u8"É", u8"æ", u8"Æ", u8"ô", u8"ö", u8"ò", u8"û", u8"ù",
    u8"ÿ", u8"Ö", u8"Ü", u8"¢", u8"£", u8"¥", u8"₧", u8"ƒ",
    u8"á", u8"í", u8"ó", u8"ú", u8"ñ", u8"Ñ", u8"ª", u8"º",
    u8"¿", u8"⌐", u8"¬", u8"½", u8"¼", u8"¡", u8"«", u8"»",
    u8"░", u8"▒", u8"▓", u8"│", u8"┤", u8"╡", u8"╢", u8"╖",
    u8"╕", u8"╣", u8"║", u8"╗", u8"╝", u8"╜", u8"╛", u8"┐",
    u8"└", u8"┴", u8"┬", u8"├", u8"─", u8"┼", u8"╞", u8"╟",
    u8"╚", u8"╔", u8"╩", u8"╦", u8"╠", u8"═", u8"╬", u8"╧",
    u8"╨", u8"╤", u8"╥", u8"╙", u8"╘", u8"╒", u8"╓", u8"╫",
    u8"╪", u8"┘", u8"┌", u8"█", u8"▄", u8"▌", u8"▐", u8"▀",
    u8"α", u8"ß", u8"Γ", u8"π", u8"Σ", u8"σ", u8"µ", u8"τ",
    u8"Φ", u8"Θ", u8"Ω", u8"δ", u8"∞", u8"φ", u8"ε", u8"∩",
    u8"≡", u8"±", u8"≥", u8"≤", u8"⌠", u8"⌡", u8"÷", u8"≈",
    u8"°", u8"∙", u8"·", u8"√", u8"ⁿ", u8"²", u8"■", u8" ",
};

}  // namespace

// The index needs no range check, as a uint8_t cannot exceed 255. The view points at a string
// literal, so it stays valid as long as the program runs.
std::string_view Glyph(std::uint8_t byte) {
    // The view's length counts bytes up to the terminating zero, not cells: 'A' gives 1, the heart
    // at 0x03 gives 3.
    return reinterpret_cast<const char*>(kGlyphs[byte]);
}

}  // namespace korven::cp437
