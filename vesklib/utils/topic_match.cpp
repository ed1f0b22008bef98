#include "vesklib/utils/topic_match.h"

#include <span>

namespace vesk {

std::vector<std::string_view> SplitTopic(std::string_view topic) {
  std::vector<std::string_view> levels;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = topic.find('/', start);
    if (slash == std::string_view::npos) {
      levels.push_back(topic.substr(start));
      return levels;
    }
    levels.push_back(topic.substr(start, slash - start));
    start = slash + 1;
  }
}

namespace {

bool Match(std::span<const std::string_view> route, std::span<const std::string_view> topic) {
  while (true) {
    if (route.empty()) return topic.empty();
    if (route.front() == "#") return true;
    if (topic.empty()) return false;
    if (route.front() != "+" && route.front() != topic.front()) return false;
    route = route.subspan(1);
    topic = topic.subspan(1);
  }
}

}  // namespace

bool RouteIncludesTopic(std::string_view route, std::string_view topic) {
  const auto route_levels = SplitTopic(route);
  const auto topic_levels = SplitTopic(topic);
  return Match(route_levels, topic_levels);
}

}  // namespace vesk
