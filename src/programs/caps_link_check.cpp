// Links orvanta_caps alone, as wendle-folder does.
#include <iostream>

#include "orvanta/version.h"

int main() {
  std::cout << orvanta::version_string() << "\n";
  return 0;
}
