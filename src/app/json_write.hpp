#pragma once
// JSON values written compactly at the end of a string, byte for byte as the library's dump()
// writes them and without a string between: strings that are valid UTF-8 (a long reply, a turn's
// conversation) go through util::append_json_string, several times faster than the library's
// byte-by-byte escaper; other text, numbers and the rest go to the library.
#include <string>

#include "app/json.hpp"

namespace app {

// What the library does with text that is not UTF-8: throw (its default), or write U+FFFD.
enum class BadUtf8 { Throw, Replace };

void write_json_into(const Json& value, std::string& out, BadUtf8 bad = BadUtf8::Throw);
void write_json_into(const OrderedJson& value, std::string& out, BadUtf8 bad = BadUtf8::Throw);

// One string (a key or a value) as the library writes it.
void write_json_string_into(const std::string& text, std::string& out, BadUtf8 bad = BadUtf8::Throw);

}  // namespace app
