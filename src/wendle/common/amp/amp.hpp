#pragma once
// Reaching the broker through an AMP cache: the request travels in the URL path of a GET
// (the cache forwards no bodies), the cache's URL for a publisher URL follows the AMP cache
// URL format, and the answer comes back inside the <pre> elements of an HTML page.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "pt/pt.hpp"

namespace wendle::common::amp {

// "0", a 9-byte random nonce and "/" and the data, both in unpadded URL-safe base64. The
// nonce keeps the cache from answering from its store.
std::string EncodePath(base::ByteSpan data);

// The URL under which the cache serves pubURL with the given content type ("c" for the
// client's requests).
base::Result<pt::Url> CacheURL(const pt::Url& pubURL, const pt::Url& cacheURL,
                               std::string_view contentType);

// The domain prefix of the cache host for a publisher host: its labels decoded from
// Punycode, "-" doubled, "." made "-", "0-" and "-0" around a result with "--" at its third
// and fourth characters, encoded back; or the base32 SHA-256 of the host when that fails or
// is over 63 characters.
std::string domainPrefix(std::string_view host);

// "unknown armor version indicator %+q"
base::Error ErrUnknownVersion(std::uint8_t indicator);

// The payload of an armor page: the text of its <pre> elements, white space removed,
// references decoded, in standard base64 after a version character.
class ArmorDecoder {
 public:
  using Read = std::function<base::Result<std::size_t>(base::MutByteSpan)>;
  virtual ~ArmorDecoder() = default;
  // Errors of the page (tokenizer, structure, base64) arrive here, after every byte that
  // decoded before them.
  virtual base::Result<std::size_t> read(base::MutByteSpan out) = 0;
};

// Reads the page up to its version character: a failure there (a page without <pre> text
// ends with an eof error) or a version other than "0" is returned at once.
base::Result<std::unique_ptr<ArmorDecoder>> NewArmorDecoder(ArmorDecoder::Read read);
base::Result<std::unique_ptr<ArmorDecoder>> NewArmorDecoder(std::string page);

}  // namespace wendle::common::amp
