// What the program may assume about its terminal, decided once at start-up,
// and the one pair of routines that enter and leave the keyboard mode.
#pragma once

namespace korven::terminal {

struct Capabilities {
    bool outputIsTerminal = false;  // escape sequences may be written to standard output
    bool colours = false;           // colour sequences are wanted (NO_COLOR unset)
    bool inputIsTerminal = false;   // standard input is a terminal in keyboard mode
    // Standard error is the very terminal standard output is: what goes
    // there lands on the screen, among the report.
    bool errorsOnScreen = false;
};

// Decides the capabilities, puts a terminal on standard input into no-echo,
// character-at-a-time mode and installs the signal handlers. Call once.
void Start();

const Capabilities& Caps();

// Screen size in cells, as the terminal reports it (80 x 25 when it cannot,
// and without asking when standard output is not a terminal).
struct Size {
    int columns = 80;
    int rows = 25;
};
Size QuerySize();
bool SizeChanged();  // true once after each SIGWINCH
// True once after each continue (SIGCONT): while the program was stopped,
// others may have written to the terminal and moved its cursor.
bool Continued();

// Puts everything back as it was found: attributes reset, cursor visible,
// keyboard mode undone. Safe to call more than once and from a signal handler.
void Restore();

// After Restore, enters keyboard mode again where Start had entered it.
void Resume();

// Ends the process by SIGINT, as a Ctrl-C that nothing caught would: the
// default action restored, the signal raised. Call once everything is put
// back; a shell then stops the loop it ran the program in.
[[noreturn]] void EndByInterrupt();

// Tells the restore path whether the cursor is hidden now, so that a stop and
// continue (Ctrl-Z, fg) can hide it again.
void NoteCursorHidden(bool hidden);

// While set, the row the cursor is on holds nothing worth keeping while the
// program is stopped (the closing prompt): a stop blanks it before the
// shell writes there.
void EraseRowOnStop(bool erase);

// True once Ctrl-C has been pressed; cleared by ClearBreak.
bool BreakRequested();
void ClearBreak();

// A file, `name` in the open folder `folder`, that signal handlers remove
// before the process dies, as long as the name is still the file of that
// device and inode; nullptr for none.
void SetAbandonedPath(int folder, const char* name, unsigned long long device = 0, unsigned long long inode = 0);

// Holds SIGTERM, SIGHUP and SIGQUIT back while a module is being written in
// place, so that they end the program before the write or after it, never
// in the middle; AllowTermination delivers what came meanwhile.
void DeferTermination();
void AllowTermination();

}  // namespace korven::terminal
