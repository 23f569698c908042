#include "platform/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/fatal.h"
#include "platform/terminal.h"

namespace korven::keyboard {
namespace {

std::deque<std::uint8_t> codes;  // keys taken from the input, not yet read
std::vector<std::uint8_t> raw;   // input bytes not yet turned into keys
bool inputEnded = false;         // end of input seen and delivered as a key

constexpr std::uint8_t kEscape = 0x1B;
constexpr std::uint8_t kEndOfInputKey = 0x0D;
// How long the rest of an escape sequence may take to arrive.
constexpr int kSequenceGapMs = 25;

void CheckBreak() {
    if (terminal::BreakRequested()) fatal::UserBreak();
}

// Waits up to timeoutMs (-1: forever) for input; false on timeout.
bool InputReady(int timeoutMs) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    for (;;) {
        int ready = ::poll(&input, 1, timeoutMs);
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return true;  // let the read report the trouble
        CheckBreak();
    }
}

// Reads what is there; false at end of input.
bool ReadAvailable() {
    std::uint8_t buffer[256];
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got > 0) {
            raw.insert(raw.end(), buffer, buffer + got);
            return true;
        }
        if (got == 0) return false;
        if (errno == EINTR) {
            CheckBreak();
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;  // an input that fails is an input that has ended
    }
}

// Length of the escape sequence at the front of raw, 0 if it is incomplete.
std::size_t SequenceLength() {
    if (raw.size() < 2) return 0;
    if (raw[1] == 'O') return raw.size() >= 3 ? 3 : 0;
    for (std::size_t i = 2; i < raw.size(); ++i) {
        if (raw[i] >= 0x40 && raw[i] <= 0x7E) return i + 1;
    }
    return 0;
}

void TurnRawIntoCodes() {
    while (!raw.empty()) {
        bool introducer = raw[0] == kEscape && raw.size() >= 2 && (raw[1] == '[' || raw[1] == 'O');
        if (raw[0] == kEscape && raw.size() == 1 && terminal::Caps().inputIsTerminal) {
            // A lone ESC may be the start of a sequence still on its way.
            if (InputReady(kSequenceGapMs) && ReadAvailable()) continue;
        }
        if (introducer) {
            std::size_t length = SequenceLength();
            if (length == 0 && InputReady(kSequenceGapMs) && ReadAvailable()) continue;
            if (length == 0) length = raw.size();
            codes.push_back(0);
            codes.push_back(ScanCodeOf(raw.data(), static_cast<int>(length)));
            raw.erase(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length));
            continue;
        }
        codes.push_back(raw[0]);
        raw.erase(raw.begin());
    }
}

// Takes in whatever input is ready: with `wait`, waits until some is;
// without, only what is there now.
void Gather(bool wait) {
    if (!codes.empty() || inputEnded) return;
    if (!InputReady(wait ? -1 : 0)) return;
    if (ReadAvailable()) {
        TurnRawIntoCodes();
    } else {
        TurnRawIntoCodes();
        codes.push_back(kEndOfInputKey);
        inputEnded = true;
    }
}

}  // namespace

bool KeyWaiting() {
    CheckBreak();
    Gather(false);
    return !codes.empty();
}

bool WaitForKey(std::int64_t deadline) {
    constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
    if (KeyWaiting()) return true;
    if (inputEnded) return true;
    timespec left{};
    if (deadline >= 0) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t rest =
            deadline - (static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec);
        if (rest <= 0) return false;
        left = {static_cast<time_t>(rest / kNanosecondsPerSecond), static_cast<long>(rest % kNanosecondsPerSecond)};
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = ::ppoll(&input, 1, deadline >= 0 ? &left : nullptr, nullptr);
    if (ready < 0 && errno == EINTR) {
        CheckBreak();
        return false;
    }
    if (ready == 0) return false;
    return KeyWaiting();  // a failing input counts as one that has ended: a key
}

std::uint8_t ReadKey() {
    CheckBreak();
    while (codes.empty()) {
        if (inputEnded) return kEndOfInputKey;  // nothing more can come
        Gather(true);
    }
    std::uint8_t code = codes.front();
    codes.pop_front();
    return code;
}

void DiscardWaiting() {
    codes.clear();
    raw.clear();
    if (terminal::Caps().inputIsTerminal) ::tcflush(STDIN_FILENO, TCIFLUSH);
}

std::uint8_t ScanCodeOf(const std::uint8_t* sequence, int length) {
    if (length < 3) return 0;
    std::uint8_t final = sequence[length - 1];
    if (sequence[1] == 'O' || length == 3 || (final != '~')) {
        switch (final) {
            case 'A': return 0x48;  // up
            case 'B': return 0x50;  // down
            case 'C': return 0x4D;  // right
            case 'D': return 0x4B;  // left
            case 'H': return 0x47;  // home
            case 'F': return 0x4F;  // end
            case 'P': return 0x3B;  // F1
            case 'Q': return 0x3C;  // F2
            case 'R': return 0x3D;  // F3
            case 'S': return 0x3E;  // F4
            default: return 0;
        }
    }
    // ESC [ n ~ : the number names the key.
    int number = 0;
    for (int i = 2; i < length - 1 && sequence[i] >= '0' && sequence[i] <= '9'; ++i) {
        number = number * 10 + (sequence[i] - '0');
    }
    switch (number) {
        case 1: case 7: return 0x47;   // home
        case 2: return 0x52;           // insert
        case 3: return 0x53;           // delete
        case 4: case 8: return 0x4F;   // end
        case 5: return 0x49;           // page up
        case 6: return 0x51;           // page down
        case 11: return 0x3B;          // F1
        case 12: return 0x3C;
        case 13: return 0x3D;
        case 14: return 0x3E;
        case 15: return 0x3F;          // F5
        case 17: return 0x40;
        case 18: return 0x41;
        case 19: return 0x42;
        case 20: return 0x43;
        case 21: return 0x44;          // F10
        case 23: return 0x85;          // F11
        case 24: return 0x86;          // F12
        default: return 0;
    }
}

}  // namespace korven::keyboard
