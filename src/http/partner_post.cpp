#include "src/http/partner_post.h"

#include <vector>

#include "vesklib/log/logger.h"
#include "vesklib/utils/strcat.h"

namespace lumetra {

std::string PartnerUrl(std::string_view data_ex_url, std::string_view partner_id) {
  return vesk::StrCat(data_ex_url, "/", partner_id);
}

vesk::Result<HttpResponse> SendToPartner(HttpClient& client, std::string_view data_ex_url, std::string_view partner_id,
                                         std::string_view token, std::string_view msg_type, std::string_view body) {
  const std::vector<HttpHeader> headers = {
      {"Content-Type", "application/json"},
      {"Content-Encoding", "gzip"},
      {"Authorization", vesk::StrCat("Bearer ", token)},
      {"Msg_type", std::string(msg_type)},
  };
  auto response = client.Post(PartnerUrl(data_ex_url, partner_id), headers, body);
  if (response && IsPartnerSuccess(response->status_code)) {
    vesk::log::Debug("Cloud endpoint response code = ", response->status);
  }
  return response;
}

vesk::Error PartnerAnswerError(const HttpResponse& response) {
  return vesk::Error(vesk::StrCat("error response from service . code =  ", response.status));
}

}  // namespace lumetra
