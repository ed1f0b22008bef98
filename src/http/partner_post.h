// SendToPartner: the single HTTP request of the partner data export. Both the batch sender
// (event batches) and the site upload (site documents) send through it, each from its own
// task; it holds no state of its own and relies on HttpClient for thread safety.
#pragma once

#include <string>
#include <string_view>

#include "src/http/http_client.h"
#include "vesklib/utils/error.h"

namespace lumetra {

// The kinds of upload, sent in the Msg_type header.
inline constexpr std::string_view kMsgTypeEvents = "events";
inline constexpr std::string_view kMsgTypeSiteStructure = "site-structure";

// The partner's endpoint: the configured base URL, one "/" and the partner id, joined as
// they are (an empty id gives a URL ending in "/", a base ending in "/" a doubled slash).
std::string PartnerUrl(std::string_view data_ex_url, std::string_view partner_id);

// POSTs a gzip-compressed JSON body of the given kind to PartnerUrl() with the headers
// Content-Type "application/json", Content-Encoding "gzip", Authorization "Bearer <token>"
// and Msg_type <msg_type>, and nothing else of ours, and returns the partner's answer
// whatever its status (a success is logged at debug level); fails only when the request
// can't be made or sent (a bad URL, connection refused, TLS, time-out), with the HTTP
// client's error. What counts as success is the caller's to ask IsPartnerSuccess.
vesk::Result<HttpResponse> SendToPartner(HttpClient& client, std::string_view data_ex_url, std::string_view partner_id,
                                         std::string_view token, std::string_view msg_type, std::string_view body);

// Whether an answer counts as success: a status code of 300 or less.
inline bool IsPartnerSuccess(long status_code) { return status_code <= 300; }

// The error of an answer that is not a success: "error response from service . code =  <status line>".
vesk::Error PartnerAnswerError(const HttpResponse& response);

}  // namespace lumetra
