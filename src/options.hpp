#pragma once
// The command line: the options a player may pass and how they are read.
#include <string>
#include <string_view>

namespace quayline {

struct options {
    std::string origin;  // restriction to one website origin; empty: none
    std::string state;   // path of the pairing file; empty: beside the executable
    std::string forget;  // -forget: the website to remove from the pairing file
    bool forgetGiven = false;
    bool list = false;     // -list: show the paired websites instead of serving
    bool signIn = false;   // -signin: sign in to the Minecraft account instead of serving
    bool signOut = false;  // -signout: remove the Minecraft account instead of serving
    bool version = false;  // -version: show the version instead of serving
    std::string link;      // -link: the quayline: link the program was started from
    bool linkGiven = false;
};

// The links that start the bridge: "quayline://start", with or without a
// final "/", in any letter case (browsers and Windows may change either). A
// link carries no options; every other text starts nothing.
bool isStartLink(std::string_view text);

// Parses "-name value", "-name=value", "--name value" and "--name=value";
// parsing stops at the first argument that is not an option, or after "--".
// -list, -signin, -signout and -version take no value. -h or -help prints the
// usage and exits 0; an undeclared option, a missing value, or more than one of
// -list, -forget, -signin and -signout prints the problem and the usage and
// exits 2. The usage names the program by the
// file name it was started under.
//
// -link, as the installed link handler passes it, must be the last option
// with its value the last argument, and goes with -state only: a link that
// smuggles in quotes and options of its own leaves more arguments after it
// and is refused before they are read. Those refusals never repeat the text.
options parseOptions(int argc, char** argv);

}  // namespace quayline
