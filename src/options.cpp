#include "options.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quayline {
namespace {

struct declared {
    std::string_view name;
    std::string_view usage;
    std::string options::*value;  // nullptr: a switch, which takes no value
    bool options::*given;
};

// In the order the usage listing shows them: by name.
constexpr declared declaredOptions[] = {
    {"forget", "Remove one website from the saved pairings and the account's websites (with Quayline stopped)",
     &options::forget, &options::forgetGiven},
    {"link", "Start from a quayline://start link (as the installed link handler does)", &options::link,
     &options::linkGiven},
    {"list", "Show the paired websites, the Minecraft account and where they are saved", nullptr, &options::list},
    {"origin", "Optional restriction to one website origin", &options::origin, nullptr},
    {"signin", "Sign in to your Minecraft account with Microsoft (with Quayline stopped)", nullptr, &options::signIn},
    {"signout", "Sign out of your Minecraft account: its saved file is removed (with Quayline stopped)", nullptr,
     &options::signOut},
    {"state", "Optional path for saved browser pairings", &options::state, nullptr},
    {"version", "Show the version and exit", nullptr, &options::version},
};

// The program's own file name: the folder it was started from (a package's
// library folder, say) says nothing to the player.
std::string programName(const char* argv0) {
    std::string_view path = argv0;
    if (auto slash = path.find_last_of("/\\"); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return path.empty() ? std::string("quayline") : std::string(path);
}

[[noreturn]] void usage(const std::string& program, int status) {
    std::string text = "Usage of " + program + ":\n";
    for (const auto& option : declaredOptions) {
        text.append("  -").append(option.name).append(option.value ? " string" : "");
        text.append("\n    \t").append(option.usage).append("\n");
    }
    std::fputs(text.c_str(), stderr);
    std::exit(status);
}

[[noreturn]] void badCommandLine(const std::string& program, const std::string& problem) {
    std::fputs((problem + "\n").c_str(), stderr);
    usage(program, 2);
}

}  // namespace

options parseOptions(int argc, char** argv) {
    const std::string program = programName(argc > 0 ? argv[0] : "");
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
        if (option->given) parsed.*(option->given) = true;
        if (!option->value) {
            if (hasValue) badCommandLine(program, "flag takes no value: -" + std::string(name));
            continue;
        }
        if (option->value == &options::link && i + (hasValue ? 0 : 1) != argc - 1)
            badCommandLine(program, "-link takes the link as the last argument");
        if (!hasValue) {
            if (i + 1 >= argc) badCommandLine(program, "flag needs an argument: -" + std::string(name));
            value = argv[++i];
        }
        parsed.*(option->value) = std::string(value);
    }
    if (int{parsed.list} + int{parsed.forgetGiven} + int{parsed.signIn} + int{parsed.signOut} > 1)
        badCommandLine(program, "-list, -forget, -signin and -signout cannot be combined");
    if (parsed.linkGiven && (parsed.list || parsed.forgetGiven || parsed.signIn || parsed.signOut || parsed.version ||
                             !parsed.origin.empty()))
        badCommandLine(program, "-link goes with -state only");
    return parsed;
}

bool isStartLink(std::string_view text) {
    constexpr std::string_view form = "quayline://start";
    if (text.ends_with('/')) text.remove_suffix(1);
    if (text.size() != form.size()) return false;
    // ASCII letters only: no other letter folds onto these (the long s of "ſtart" would in Unicode).
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(text, form, {}, lower);
}

}  // namespace quayline
