// Wildcard matching of MQTT topics against subscription patterns ("+" one level,
// "#" the rest). Stateless; safe from any thread; matching allocates nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The levels of a topic or pattern, one after the other, as views into the text; an
// empty text is one empty level, as for the broker.
class TopicLevels {
 public:
  explicit TopicLevels(std::string_view text) : rest_(text) {}

  // The next level, or false when none is left.
  bool Next(std::string_view& level);
  bool Done() const { return done_; }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Splits on every "/" (an empty text gives one empty level, like the topic itself).
std::vector<std::string_view> SplitTopic(std::string_view topic);

// Whether `topic` matches the subscription pattern `route`. Wildcards count only as
// whole levels; "#" also matches when no level is left.
bool RouteIncludesTopic(std::string_view route, std::string_view topic);

}  // namespace vesk
