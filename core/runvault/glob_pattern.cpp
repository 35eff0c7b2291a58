/*
 * Builds the glob pattern for files whose names end in a given suffix: a leading "*", then the
 * suffix with its glob characters bracketed so they match literally.
 */
#include "glob_pattern.hpp"

#include <utility>

#include "common/error.hpp"
#include "common/interp.hpp"
#include "common/names.hpp"

namespace tsl::runvault {

Ref glob_pattern_for(const NameSuffix& suffix) {
  Ref escaped = Ref::own(suffix.text);
  // "[" is replaced first because the later replacements add brackets of their own; for example,
  // "_a*.json" becomes "*_a[*].json".
  for (const auto& [from, to] : {std::pair{"[", "[[]"}, std::pair{"*", "[*]"}, std::pair{"?", "[?]"}}) {
    Ref needle = new_str(from);
    Ref replacement = new_str(to);
    escaped = check(PyUnicode_Replace(escaped.get(), needle.get(), replacement.get(), -1));
  }
  return concat({"*"_name, escaped.get()});
}

}  // namespace tsl::runvault
