#include "options.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quayline {
namespace {

struct declared {
    std::string_view name;
    std::string_view usage;
    std::string options::*field;
};

// In the order the usage listing shows them.
constexpr declared declaredOptions[] = {
    {"origin", "Optional restriction to one website origin", &options::origin},
    {"state", "Optional path for saved browser pairings", &options::state},
};

[[noreturn]] void usage(const char* program, int status) {
    std::string text = std::string("Usage of ") + program + ":\n";
    for (const auto& option : declaredOptions) {
        text.append("  -").append(option.name).append(" string\n    \t").append(option.usage).append("\n");
    }
    std::fputs(text.c_str(), stderr);
    std::exit(status);
}

[[noreturn]] void badCommandLine(const char* program, const std::string& problem) {
    std::fputs((problem + "\n").c_str(), stderr);
    usage(program, 2);
}

}  // namespace

options parseOptions(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "quayline";
    options parsed;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            badCommandLine(program, "bad flag syntax: " + std::string(arg));

        std::string_view value;
        bool hasValue = false;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }

        const declared* option = nullptr;
        for (const auto& candidate : declaredOptions) {
            if (candidate.name == name) option = &candidate;
        }
        if (!option) {
            if (name == "h" || name == "help") usage(program, 0);
            badCommandLine(program, "flag provided but not defined: -" + std::string(name));
        }
        if (!hasValue) {
            if (i + 1 >= argc) badCommandLine(program, "flag needs an argument: -" + std::string(name));
            value = argv[++i];
        }
        parsed.*(option->field) = std::string(value);
    }
    return parsed;
}

}  // namespace quayline
