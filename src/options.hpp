#pragma once
// The command line: the options a player may pass and how they are read.
#include <string>

namespace quayline {

struct options {
    std::string origin;    // restriction to one website origin; empty: none
    std::string state;     // path of the pairing file; empty: beside the executable
    bool version = false;  // -version: show the version instead of serving
};

// Parses "-name value", "-name=value", "--name value" and "--name=value";
// parsing stops at the first argument that is not an option, or after "--".
// -version takes no value. -h or -help prints the usage and exits 0; an undeclared option or a missing
// value prints the problem and the usage and exits 2.
options parseOptions(int argc, char** argv);

}  // namespace quayline
