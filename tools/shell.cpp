// SPDX-License-Identifier: MIT
// `kirvane shell`: one controller for a whole session of commands.
#include "shell.hpp"

#include "local_commands.hpp"
#include "json_shapes.hpp"
#include "stop_signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#ifdef KIRVANE_HAVE_EDITLINE
#include <editline/readline.h>
#endif

namespace kirvane_tool {
namespace {

// Interrupted is kept apart from End so that RunShell can look at which signal came instead of
// taking it for the end of input.
enum class Read { Line, End, Interrupted };

// Lines from standard input, read with read(2) so that a stop signal cuts a
// wait for input short (stdio would take it for the end).
class InputLines {
public:
    // Serves what is buffered before reading again, so one read that brings several lines gives
    // them out one per call. Input "a\nb" followed by end of input yields Line "a", Line "b", then
    // End.
    Read Next(std::string& line)
    {
        for (;;) {
            const size_t end = buffered_.find('\n');
            if (end != std::string::npos) {
                line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return Read::Line;
            }
            if (ended_) {
                if (buffered_.empty())
                    return Read::End;
                // The swap leaves the caller's previous line in the buffer; without the clear it
                // would come back as one more line.
                line.swap(buffered_);
                buffered_.clear();
                return Read::Line;
            }
            char chunk[4096];
            const ssize_t length = read(STDIN_FILENO, chunk, sizeof chunk);
            // errno means something only when read returned a negative length. End of input and
            // any error but EINTR set `ended_`, and the next pass hands out what is left. EINTR
            // without a pending stop signal just reads again.
            if (length > 0)
                buffered_.append(chunk, static_cast<size_t>(length));
            else if (length == 0 || errno != EINTR)
                ended_ = true;
            else if (stop_signals::Pending() != 0)
                return Read::Interrupted;
        }
    }

private:
    std::string buffered_;
    bool ended_ = false;
};

#ifdef KIRVANE_HAVE_EDITLINE
// Generator for rl_completion_matches, which calls it with state 0 first and nonzero after that
// until it returns nullptr. The static index carries the position between calls, and each match is
// a strdup copy because the library frees it.
char* NextCommandName(const char* text, int state)
{
    static size_t next;
    if (state == 0)
        next = 0;
    const std::vector<std::string>& names = ShellCommands();
    while (next < names.size()) {
        // Advances before the comparison, so the next call resumes after a match instead of
        // returning it again.
        const std::string& name = names[next++];
        if (name.compare(0, std::strlen(text), text) == 0)
            return strdup(name.c_str());
    }
    return nullptr;
}

// Completes command names at the start of the line only.
char** CompleteCommand(const char* text, int start, int)
{
    // Keeps the library from falling back to file names when no command matches or the cursor is
    // past the first word.
    rl_attempted_completion_over = 1;
    return start == 0 ? rl_completion_matches(text, NextCommandName) : nullptr;
}

// The prompt's own reads: a stop signal ends the line being typed.
int ReadKey(FILE*)
{
    for (;;) {
        // Unsigned, so that byte 0xFF returns 255 and cannot be mistaken for a negative EOF.
        unsigned char key = 0;
        const ssize_t length = read(STDIN_FILENO, &key, 1);
        if (length == 1)
            return key;
        if (length == 0 || errno != EINTR || stop_signals::Pending() != 0)
            return EOF;
    }
}
#endif

// One line of input: with a prompt, history and completion on a terminal,
// plainly from a pipe.
Read ReadShellLine(bool interactive, InputLines& input, std::string& line)
{
#ifdef KIRVANE_HAVE_EDITLINE
    if (interactive) {
        char* read = readline("kirvane> ");
        // Tested before the null check: ReadKey answers a stop signal with EOF, which could
        // otherwise pass for the end of input.
        if (stop_signals::Pending() != 0) {
            std::free(read);
            return Read::Interrupted;
        }
        if (read == nullptr)
            return Read::End;
        line = read;
        if (!line.empty())
            add_history(read);
        std::free(read);
        return Read::Line;
    }
#else
    if (interactive) {
        std::fputs("kirvane> ", stdout);
        // The prompt has no newline, so it needs a flush to show before the read blocks.
        std::fflush(stdout);
    }
#endif
    return input.Next(line);
}

std::string Trim(const std::string& text)
{
    // "\r" is trimmed too, so lines ending in CRLF work. For "  quit \r" the first kept index is 2
    // and the last 5, giving 5 - 2 + 1 = 4 characters.
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool IsShellCommand(const std::string& name)
{
    for (const std::string& command : ShellCommands())
        if (command == name)
            return true;
    return false;
}

std::string UnknownCommand(const std::string& name)
{
    const std::string closest = ClosestName(name, ShellCommands());
    return "unknown command '" + name + "' (" + (closest.empty() ? "" : "did you mean '" + closest + "'? ") +
           "see help)";
}

void AnswerHelp(const Output& output, const std::string& text, const std::vector<std::string>& commands)
{
    std::string shown = text;
    while (!shown.empty() && shown.back() == '\n')
        shown.pop_back();
    Answer(output, shapes::Help(shown, commands), shown);
}

// The grammar of a shell line, with its commands.
void DefineShellGrammar(CLI::App& app, CommandLine& commandLine)
{
    app.description("Commands of a kirvane shell session; each answers with one line (with --json, one JSON "
                    "object). Blank lines and lines starting with # get no answer.");
    app.name("");
    AddCommands(app, commandLine, true);
}

// The list of commands, as `help` shows it.
std::string ShellHelp()
{
    // Nothing is parsed here; the CommandLine only gives the grammar something to be defined on.
    CLI::App app;
    CommandLine unused;
    DefineShellGrammar(app, unused);
    return app.help();
}

// The tool's own unit, one session for every command.
class LocalRunner : public CommandRunner {
public:
    explicit LocalRunner(Session& session) : session_(session) { session_.EchoLines(false); }
    int Execute(const CommandLine& commandLine, const Output& output) override
    {
        return kirvane_tool::Execute(commandLine, session_, output);
    }
    std::string Lost() const override
    {
        return session_.Lost() ? "the unit disconnected (" + session_.Device() + ")" : "";
    }

private:
    Session& session_;
};

}  // namespace

int RunShell(Session& session, Output output)
{
    LocalRunner runner(session);
    return RunShell(runner, output);
}

int RunShell(CommandRunner& runner, Output output)
{
    output.shell = true;
    const bool interactive = isatty(STDIN_FILENO) == 1;
    // Stays on only if the caller asked for it and standard input is a terminal; piped commands
    // turn it off.
    output.interactive = output.interactive && interactive;
#ifdef KIRVANE_HAVE_EDITLINE
    rl_attempted_completion_function = CompleteCommand;
    // Keeps the library from putting its own signal handlers in place of the tool's while a line
    // is being typed.
    rl_catch_signals = 0;
    rl_getc_function = ReadKey;
#endif
    InputLines input;
    std::string line;
    for (;;) {
        const int signal = stop_signals::Pending();
        // Only these two end the session, SIGTERM (15) with status 143 for instance; a SIGINT
        // falls through and is forgotten.
        if (signal == SIGTERM || signal == SIGHUP)
            return 128 + signal;
        // Without this, a SIGINT that cancelled the last command would still be pending and
        // interrupt the next prompt too.
        stop_signals::Clear();
        const Read read = ReadShellLine(interactive, input, line);
        if (read == Read::End)
            break;
        if (read == Read::Interrupted) {
            if (interactive)
                std::fputs("\n", stdout);
            // Back to the top, where the pending signal either ends the session or is cleared.
            continue;
        }
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        // Built anew for each line, so that no option or value from an earlier command carries
        // over.
        CLI::App app;
        CommandLine commandLine;
        DefineShellGrammar(app, commandLine);
        // Taken from the raw text because the handlers below need a name even when parsing failed.
        const std::string name = line.substr(0, line.find_first_of(" \t"));
        try {
            // `false` tells CLI11 that the line does not start with a program name.
            app.parse(line, false);
        } catch (const CLI::CallForHelp&) {
            // CallForHelp derives from ParseError, so its handler has to come first. The name is
            // checked beforehand because get_subcommand throws on an unknown one.
            CLI::App* command = IsShellCommand(name) ? app.get_subcommand(name) : nullptr;
            if (command != nullptr && name != "help")
                AnswerHelp(output, command->help(), {name});
            else
                AnswerHelp(output, ShellHelp(), ShellCommands());
            continue;
        } catch (const CLI::ParseError& error) {
            AnswerFailure(output, name,
                          {"bad_request", IsShellCommand(name)
                                              ? std::string(error.what()) + " (see " + name + " --help)"
                                              : UnknownCommand(name)});
            continue;
        }
        if (commandLine.command == "quit")
            break;
        if (commandLine.command == "help") {
            AnswerHelp(output, ShellHelp(), ShellCommands());
            continue;
        }
        // The status is dropped on purpose: a failed command does not end the session, only a lost
        // runner does.
        runner.Execute(commandLine, output);
        const std::string lost = runner.Lost();
        if (!lost.empty()) {
            std::fprintf(stderr, "kirvane: session ended: %s\n", lost.c_str());
            return 1;
        }
    }
    // Reached after end of input or "quit"; a SIGTERM or SIGHUP that came meanwhile still decides
    // the status, while a SIGINT leaves it 0.
    const int signal = stop_signals::Pending();
    return signal == SIGTERM || signal == SIGHUP ? 128 + signal : 0;
}

}  // namespace kirvane_tool
