#pragma once
// The wire between the sandbox and its runner process `vexalo-sandbox`.
//
// The parent starts the runner with the time limit in whole seconds as its one argument and writes
// the script to its standard input, then closes that direction. The runner answers on its standard
// output with frames: one kind byte, the payload length as four little-endian bytes, the payload.
// Console lines are sent as they are written, so whatever a script printed survives a runner that
// is killed or crashes; the last frame is the outcome. Shared by both sides, header only.
#include <cstdint>
#include <string>
#include <string_view>

namespace sandbox::wire {

inline constexpr char kOutputLine = 'O';  // a line for the output buffer
inline constexpr char kErrorLine = 'E';   // a line for the error buffer
inline constexpr char kOutcome = 'D';     // the run's end: one outcome byte, then its text

// Outcome bytes of the kOutcome frame.
inline constexpr char kCompleted = 'V';      // text: the completion value as text
inline constexpr char kException = 'X';      // the script threw or the engine failed
inline constexpr char kTimedOut = 'T';       // the interrupt stopped the script at its deadline
inline constexpr char kRuntimeFailed = 'R';  // text: the engine's error
inline constexpr char kContextFailed = 'C';  // text: the engine's error
inline constexpr char kPanicked = 'P';       // the runner itself failed (an exception of ours)

inline constexpr std::size_t kHeaderSize = 5;

inline std::string frame_header(char kind, std::uint32_t length) {
    std::string h(kHeaderSize, '\0');
    h[0] = kind;
    for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return h;
}

inline std::uint32_t frame_length(std::string_view header) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
        n |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[1 + i])) << (8 * i);
    return n;
}

}  // namespace sandbox::wire
