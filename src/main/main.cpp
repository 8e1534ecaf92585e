/*
 * Passes the converted arguments to run_program and exits with its status.
 */
#include "main/run.hpp"
#include "platform/startup.hpp"

int main(int argc, char** argv) {
  // Constructed first and destroyed last, so it spans the whole run.
  astrovane::StandardStreams streams;
  return astrovane::run_program(astrovane::program_arguments(argc, argv));
}
