// The comment list of a run: the comment option's text as one UTF-8 byte
// string, or no element without a comment. The plugin-signature operations
// hash its elements in order after the endorsed certificate.
#pragma once

#include <string>
#include <vector>

namespace tmrk {

using CommentList = std::vector<std::string>;

}  // namespace tmrk
