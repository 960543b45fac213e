/*
 * Builds the version text from appname and release at each call.
 */
#include "orvanta/version.h"

namespace orvanta {

std::string version_string() { return std::string(appname) + "/" + release; }

}  // namespace orvanta
