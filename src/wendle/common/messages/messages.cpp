/*
 * Turns a poll request into the bytes sent to the broker and the broker's JSON answer back into a
 * struct. Exceptions of the JSON library are caught in both directions and handed on as error
 * results, their text shortened by jsonErrorText.
 */
#include "wendle/common/messages/messages.hpp"

#include <nlohmann/json.hpp>

namespace wendle::common::messages {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

namespace detail {
// nlohmann's messages open with a bracketed id that means nothing to a reader of our log.
std::string jsonErrorText(const std::exception& e) {
  // "[json.exception.type_error.316] invalid" becomes "invalid"; text without that opening or
  // without "] " is kept whole.
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    std::size_t close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}
}  // namespace detail

base::Error ErrBadRequest() { return base::Error("bad request"); }
base::Error ErrInternal() { return base::Error("internal error"); }

base::Result<base::Bytes> EncodePollRequest(const ClientPollRequest& req) {
  std::string body;
  try {
    // The ordered JSON type keeps insertion order; the default one would sort "nat" before
    // "offer".
    Json j = Json::object();
    j["offer"] = req.Offer;
    j["nat"] = req.NAT;
    // Throws when a string is not valid UTF-8, which is why encoding can fail.
    body = j.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::fail(detail::jsonErrorText(e));
  }
  base::Bytes out;
  out.reserve(kClientVersion.size() + 1 + body.size());
  base::ByteWriter w(out);
  w.text(kClientVersion).u8('\n').text(body);
  return out;
}

base::Result<ClientPollResponse> DecodeClientPollResponse(base::ByteSpan body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    return base::fail(detail::jsonErrorText(e));
  }
  ClientPollResponse resp;
  // null stands for "nothing here", at the top and for a member.
  if (!j.is_null()) {
    if (!j.is_object()) {
      return base::fail("json: cannot unmarshal " + std::string(j.type_name()) +
                        " into a client poll response");
    }
    // Pairs each member name with the field it fills; a missing or null member leaves its field
    // empty.
    for (auto [key, field] : {std::pair{"answer", &resp.Answer}, std::pair{"error", &resp.Error}}) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) {
        return base::fail("json: cannot unmarshal " + std::string(it->type_name()) +
                          " into the string member \"" + key + "\"");
      }
      *field = it->get<std::string>();
    }
  }
  // A null body, {} and {"answer":""} all end here, while a response with both members set is
  // returned with both.
  if (resp.Answer.empty() && resp.Error.empty()) {
    return base::fail("received empty broker response");
  }
  return resp;
}

}  // namespace wendle::common::messages
