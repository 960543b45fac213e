// Links orvanta_caps alone, as wendle-folder does: parses a capability and
// prints it back.
#include <iostream>

#include "orvanta/uri.h"
#include "orvanta/version.h"

int main(int argc, char** argv) {
  std::cout << orvanta::version_string() << "\n";
  std::string_view cap = argc > 1 ? argv[1] : "URI:LIT:nbswy3dpeb3w64tmmq";
  orvanta::URIPtr u = orvanta::from_string(cap);
  std::cout << u->class_name() << " " << orvanta::to_text(u->to_string()) << "\n";
  return u->class_name() == "UnknownURI" ? 1 : 0;
}
