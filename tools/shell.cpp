// `kirvane shell`: one controller for a whole session of commands.
#include "commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

#ifdef KIRVANE_HAVE_EDITLINE
#include <editline/readline.h>
#endif

namespace kirvane_tool {
namespace {

constexpr const char* CommandNames[] = {"info", "get", "move", "point", "speed", "mode",
                                        "wait", "jog",  "scan", "help",  "quit",  nullptr};

#ifdef KIRVANE_HAVE_EDITLINE
char* NextCommandName(const char* text, int state)
{
    static size_t next;
    if (state == 0)
        next = 0;
    while (CommandNames[next] != nullptr) {
        const char* name = CommandNames[next++];
        if (std::strncmp(name, text, std::strlen(text)) == 0)
            return strdup(name);
    }
    return nullptr;
}

// Completes command names at the start of the line only.
char** CompleteCommand(const char* text, int start, int)
{
    rl_attempted_completion_over = 1;
    return start == 0 ? rl_completion_matches(text, NextCommandName) : nullptr;
}
#endif

// One line of input: with a prompt, history and completion on a terminal,
// plainly from a pipe. False at the end of input.
bool ReadCommandLine(bool interactive, std::string& line)
{
#ifdef KIRVANE_HAVE_EDITLINE
    if (interactive) {
        char* read = readline("kirvane> ");
        if (read == nullptr)
            return false;
        line = read;
        if (!line.empty())
            add_history(read);
        std::free(read);
        return true;
    }
#else
    if (interactive) {
        std::fputs("kirvane> ", stdout);
        std::fflush(stdout);
    }
#endif
    return static_cast<bool>(std::getline(std::cin, line));
}

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

int RunShell(Session& session, Output output)
{
    output.shell = true;
    const bool interactive = isatty(STDIN_FILENO) == 1;
    output.interactive = output.interactive && interactive;
#ifdef KIRVANE_HAVE_EDITLINE
    rl_attempted_completion_function = CompleteCommand;
#endif
    std::string line;
    while (ReadCommandLine(interactive, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line == "help")
            line = "--help";
        CLI::App app{"Commands of a kirvane shell session; each answers with one line."};
        app.name("");
        Request request;
        AddCommands(app, request, true);
        try {
            app.parse(line, false);
        } catch (const CLI::CallForHelp&) {
            std::printf("%s", app.help().c_str());
            std::fflush(stdout);
            continue;
        } catch (const CLI::ParseError& error) {
            const std::string name = line.substr(0, line.find(' '));
            bool known = false;
            for (const char* const* command = CommandNames; *command != nullptr; ++command)
                known = known || name == *command;
            AnswerFailure(output, name, known ? std::string(error.what()) + " (see " + name + " --help)"
                                              : "unknown command '" + name + "' (see help)");
            continue;
        }
        if (request.command == "quit")
            break;
        Execute(request, session, output);
        if (session.Lost()) {
            std::fprintf(stderr, "kirvane: session ended: the unit disconnected (%s)\n", session.Device().c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace kirvane_tool
