#pragma once
// Bodies in the content codings a server may answer with: gzip and deflate (zlib) and br (Brotli),
// for fakes that compress their answers unasked.
#include <string>
#include <string_view>

namespace fakes {

// `body` in `coding` ("gzip", "deflate" or "br"); an unknown coding fails the test and gives "".
std::string compressed(std::string_view body, std::string_view coding);

}  // namespace fakes
