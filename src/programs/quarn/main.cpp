#include <iostream>
#include <string>
#include <vector>

#include "orvanta/scripts/runner.h"

int main(int argc, char** argv) {
  return orvanta::scripts::run(std::vector<std::string>(argv, argv + argc), std::cin, std::cout,
                               std::cerr);
}
