#pragma once
// Facts about a text already found to be valid UTF-8, read without checking it again: for a long
// answer checked once and then stored, counted and answered.
#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// What util::count_code_points gives for `text`, which must be valid UTF-8 (util::is_valid_utf8):
// every byte but a continuation byte starts a code point.
std::size_t count_code_points_of_valid_utf8(std::string_view text);

// A text that arrives in pieces cut at any byte, copied piece by piece where it is kept and checked
// as UTF-8 (is_valid_utf8's rule) in the same reading, a character cut between two pieces
// included.
class Utf8Copy {
  public:
    // Copies `piece` to `to` (room for its bytes), checked as what follows the pieces before.
    void copy(char* to, std::string_view piece);
    // The pieces so far, read as one text, are valid UTF-8 (no character left unfinished).
    bool valid() const;

  private:
    alignas(32) unsigned char prev_[32] = {};   // the last block checked
    alignas(32) unsigned char error_[32] = {};  // what the checked blocks found wrong
    alignas(32) unsigned char held_[32] = {};   // the bytes after the last whole block
    std::size_t held_size_ = 0;
    std::string open_;  // without the block reader: the unfinished character at the end
    bool bad_ = false;
};

}  // namespace util
