#include "vesklib/message_ch.h"

#include "vesklib/utils/topic_match.h"

namespace vesk {

bool FilterAccepts(const VeskFilter& filter, std::string_view topic, const VeskMessage& msg) {
  if (!RouteIncludesTopic(filter.Topic, topic)) return false;
  if (filter.Service != "*" && filter.Service != msg.Service) return false;
  if (filter.Interface != "*" && filter.Interface != msg.Type) return false;
  return true;
}

}  // namespace vesk
