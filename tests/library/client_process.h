// A client process that drives the library one command a line, shared by
// the suites that reach the exports from outside.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "vzt.h"

namespace vzlib {

// Field INDEX (from 0) of a space separated answer, or -1.
inline long long Field(const std::string& answer, int index)
{
    std::istringstream in(answer);
    long long v = -1;
    for (int i = 0; i <= index; ++i)
        in >> v;
    return v;
}

// A client program beside the test executable. One left running is told to
// exit, and killed if it does not end well within EXITWAITMS.
class ClientProcess {
public:
    // EXTRAENV: "NAME=value" entries added to the client's environment.
    explicit ClientProcess(const std::string& program, unsigned exitWaitMs = 10000,
                           const std::vector<std::string>& extraEnv = {})
        : child_(vzt::ProgramPath(program), {}, extraEnv), exitWaitMs_(exitWaitMs)
    {
    }
    ~ClientProcess()
    {
        if (!exited_)
            Exit();
    }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    std::string Ask(const std::string& command, unsigned timeoutMs = 20000) { return child_.Ask(command, timeoutMs); }
    // Lines up to "end" after COMMAND.
    std::vector<std::string> List(const std::string& command)
    {
        child_.Send(command);
        std::vector<std::string> lines;
        std::string line;
        while (child_.ReadLine(line) && line != "end")
            lines.push_back(line);
        return lines;
    }
    // The client's exit code after "exit".
    int Exit()
    {
        exited_ = true;
        child_.Send("exit");
        const int code = child_.Wait(exitWaitMs_);
        if (code != 0)
            child_.Kill();
        return code;
    }

private:
    vzt::Child child_;
    unsigned exitWaitMs_;
    bool exited_ = false;
};

// A command and the answer it must get.
struct Step {
    const char* command;
    const char* answer;
};

// Asks each command in turn and checks its answer.
inline void ExpectAnswers(ClientProcess& client, const std::vector<Step>& steps)
{
    for (const Step& s : steps)
        EXPECT_EQ(client.Ask(s.command), s.answer) << s.command;
}

} // namespace vzlib
