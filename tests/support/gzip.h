// A gzip writer for tests that need a compressed body: every byte goes out as a literal of the
// fixed Huffman code (RFC 1951), which any inflater reads, and which hides the text's bytes
// from a search of the compressed ones, as real compression does.
#pragma once

#include <string>
#include <string_view>

namespace palvorn::test_support {

// A gzip member (RFC 1952) holding `text`; with `raw_deflate`, the deflate stream alone, as a
// "deflate" Content-Encoding is often sent.
std::string gzip_literals(std::string_view text, bool raw_deflate = false);

}  // namespace palvorn::test_support
