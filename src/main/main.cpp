#include <string>
#include <vector>

#include "main/run.hpp"

int main(int argc, char** argv) {
  return astrovane::run_program(std::vector<std::string>(argv + 1, argv + argc));
}
