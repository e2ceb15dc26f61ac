// The build's version and build number; the build gives both (KESTROVA_VERSION, KESTROVA_BUILD)
// to this file alone.
#include "kestrova_app/config/context.hpp"

namespace kestrova_app::config {

const std::string_view kVersion = KESTROVA_VERSION;
const std::string_view kBuild = KESTROVA_BUILD;

}  // namespace kestrova_app::config
