// The version of this build: the project version and the commit it was built from, both
// fixed when the build was configured. Plain constants; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace lumetra {

// "1.0"
std::string_view ProjectVersion();
// The commit's short hash, or "unknown" for a build from sources without their history.
std::string_view BuildCommit();
// "lumetra 1.0 (commit 0123456789ab)": what --version prints and start-up logs.
std::string VersionText();

}  // namespace lumetra
