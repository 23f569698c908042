// The keyboard as the PC delivered it: one code per key, and a key without a
// character (cursor or function key) as two codes, 0 and then its scan code.
// When standard input is not a terminal, whatever input is there counts as
// keys and its end counts as one key press, so nothing ever waits in vain.
#pragma once

#include <cstdint>

namespace korven::keyboard {

// True while a key is waiting; does not take it.
bool KeyWaiting();
// Sleeps until a key is waiting (true) or until `deadline`, in nanoseconds
// of the monotonic clock, has passed (false); a deadline below 0 is none.
// A signal (a resize, a continue) also ends the wait early, with false, so
// that the caller can look at what it changed.
bool WaitForKey(std::int64_t deadline);
// Takes one code, waiting for a key if none is there.
std::uint8_t ReadKey();
// Throws away every waiting key, as a user break does.
void DiscardWaiting();

// Turns the bytes of one terminal key sequence (ESC [ ... or ESC O x) into
// the scan code of the PC key it stands for; 0 for one we do not know.
std::uint8_t ScanCodeOf(const std::uint8_t* sequence, int length);

}  // namespace korven::keyboard
