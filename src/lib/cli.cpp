#include "lib/cli.hpp"
#include <ostream>
namespace astrovane {
ParseOutcome parse_command_line(const std::vector<std::string>&, std::ostream&, std::ostream& err) {
  err << "not implemented\n";
  return 2;
}
}  // namespace astrovane
