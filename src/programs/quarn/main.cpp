#include <iostream>

#include "orvanta/version.h"

int main() {
  std::cout << orvanta::version_string() << "\n";
  return 0;
}
