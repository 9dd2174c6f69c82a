// Test support shared by every suite, on both builds: a private machine root
// per test, and child processes driven line by line over their standard
// input and output.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vzt {

// The folder of the running test executable (children live beside it).
std::string ExeDir();
// Path of a program beside the test executable ("name" gets ".exe" on Windows).
std::string ProgramPath(const std::string& name);

// A fresh machine root for one test: a new folder set as VYRZIDI_ROOT for
// this process and the children it starts, removed afterwards. On Windows,
// machine-wide objects are the system's; Unique() still gives each test its
// own names so that tests do not see each other's objects.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::string& Path() const { return path_; }
    // "base" made unique to this test run, for named objects.
    std::string Unique(const std::string& base) const;
    // Message boxes of services in this root reach no terminal or desktop of
    // the machine (Linux); tests answer them themselves.
    void KeepOperatorMessagesInside() const;

private:
    std::string path_;
    std::string previous_;
    bool hadPrevious_ = false;
    std::string tag_;
};

// A child process with pipes on its standard input and output.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& extraEnv = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const;
    // Sends one line (a newline is added).
    bool Send(const std::string& line);
    // Next line of output, without its line end; false at the end of output
    // or after timeoutMs.
    bool ReadLine(std::string& line, unsigned timeoutMs = 20000);
    // Sends COMMAND and returns the next line of output ("" on failure).
    std::string Ask(const std::string& command, unsigned timeoutMs = 20000);
    // Closes the child's input and waits for it to end; its exit code, or -1.
    int Wait(unsigned timeoutMs = 20000);
    void Kill();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What a program run to its end gave: its exit code (-1 when it did not
// start or end) and every line it wrote.
struct Outcome {
    int status = -1;
    std::vector<std::string> lines;
};

// Runs the program NAME beside the test executable with ARGS, its input
// closed, and collects its output.
Outcome RunProgram(const std::string& name, const std::vector<std::string>& args);

} // namespace vzt
