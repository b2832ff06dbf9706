// Broker messages: responses and session descriptions parse to a value or an error, and a
// parsed session description serialises to text that parses to the same description.
#include "fuzz/common/fuzz.hpp"
#include "wendle/common/messages/messages.hpp"
#include "wendle/common/util/util.hpp"

namespace util = wendle::common::util;
namespace messages = wendle::common::messages;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto resp = messages::DecodeClientPollResponse(base::ByteSpan(data, size))) {
    FUZZ_CHECK(!resp->Answer.empty() || !resp->Error.empty());
  } else {
    FUZZ_CHECK(!resp.error().text().empty());
  }
  if (auto desc = util::DeserializeSessionDescription(text)) {
    auto json = util::SerializeSessionDescription(*desc);
    FUZZ_CHECK(json.has_value());
    auto back = util::DeserializeSessionDescription(*json);
    FUZZ_CHECK(back && *back == *desc);
    auto req = messages::EncodePollRequest({*json, "unknown"});
    FUZZ_CHECK(req.has_value());
  } else {
    FUZZ_CHECK(!desc.error().text().empty());
  }
  return 0;
}
