#pragma once
// The client's poll request to the broker and the broker's response.

#include <exception>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace wendle::common::messages {

// The protocol version that opens every request body.
inline constexpr std::string_view kClientVersion = "1.0";

struct ClientPollRequest {
  std::string Offer;  // the offer's session description in its JSON form
  std::string NAT;    // "unknown", "restricted" or "unrestricted"
};

struct ClientPollResponse {
  std::string Answer;
  std::string Error;
};

// Broker-side failures; the client never produces them.
base::Error ErrBadRequest();
base::Error ErrInternal();

// "1.0\n" and the request as compact JSON, members "offer" then "nat", both always present.
base::Result<base::Bytes> EncodePollRequest(const ClientPollRequest& req);

// Unknown members are ignored; a body with neither an answer nor an error is the error
// "received empty broker response".
base::Result<ClientPollResponse> DecodeClientPollResponse(base::ByteSpan body);

namespace detail {
// The JSON library's message without its internal id.
std::string jsonErrorText(const std::exception& e);
}  // namespace detail

}  // namespace wendle::common::messages
