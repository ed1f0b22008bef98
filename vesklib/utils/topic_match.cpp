#include "vesklib/utils/topic_match.h"

namespace vesk {

std::vector<std::string_view> SplitTopic(std::string_view topic) {
  std::vector<std::string_view> levels;
  TopicLevels walk(topic);
  std::string_view level;
  while (walk.Next(level)) levels.push_back(level);
  return levels;
}

bool TopicLevels::Next(std::string_view& level) {
  if (done_) return false;
  const std::size_t slash = rest_.find('/');
  if (slash == std::string_view::npos) {
    level = rest_;
    done_ = true;
  } else {
    level = rest_.substr(0, slash);
    rest_.remove_prefix(slash + 1);
  }
  return true;
}

// Walks both texts level by level without building lists: every received message is
// tested against each subscription and each device-event pattern.
bool RouteIncludesTopic(std::string_view route, std::string_view topic) {
  TopicLevels want_levels(route);
  TopicLevels have_levels(topic);
  std::string_view want;
  std::string_view have;
  while (want_levels.Next(want)) {
    if (want == "#") return true;
    if (!have_levels.Next(have)) return false;
    if (want != "+" && want != have) return false;
  }
  return have_levels.Done();
}

}  // namespace vesk
