// Wildcard matching of MQTT topics against subscription patterns ("+" one level,
// "#" the rest). Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Splits on every "/" (an empty text gives one empty level, like the topic itself).
std::vector<std::string_view> SplitTopic(std::string_view topic);

// Whether `topic` matches the subscription pattern `route`. Wildcards count only as
// whole levels; "#" also matches when no level is left.
bool RouteIncludesTopic(std::string_view route, std::string_view topic);

}  // namespace vesk
