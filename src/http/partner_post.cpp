#include "src/http/partner_post.h"

#include <vector>

#include "vesklib/log/logger.h"
#include "vesklib/log/repeated_lines.h"
#include "vesklib/utils/url_password.h"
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
  const std::string url = PartnerUrl(data_ex_url, partner_id);
  auto response = client.Post(url, headers, body);
  if (response && IsPartnerSuccess(response->status_code)) {
    vesk::log::Debug("Cloud endpoint response code = ", response->status);
  } else {
    // The callers' error lines say what failed; this one says where to, without a password
    // the URL may hold. Grouped by cause: another status or error is written at once.
    vesk::log::WarnLimited("partner request", "<http> ", msg_type, " upload to ", vesk::UrlWithoutPassword(url),
                           " failed: ", response ? vesk::StrCat("HTTP ", response->status_code) : response.error().message());
  }
  return response;
}

vesk::Error PartnerAnswerError(const HttpResponse& response) {
  return vesk::Error(vesk::StrCat("error response from service . code =  ", response.status));
}

}  // namespace lumetra
