// Running tessera-tool as a person would, from a test: a fresh environment with its own card
// and system folders, the program's exit status and both output streams.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tessera::tool_test {

struct Outcome {
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string out;
    std::string err;
};

// A private folder, removed again with the object.
class TempFolder {
  public:
    explicit TempFolder(const std::string& tag);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
bool Exists(const std::string& path);

class Tool {
  public:
    // Card files in <work>/cards, casign.cer in <work>/system, the program started in <work>.
    explicit Tool(const std::string& work_dir);

    // Extra environment for every run ("" removes a variable).
    std::map<std::string, std::string> env;

    using Env = std::map<std::string, std::string>;
    Outcome Run(const std::vector<std::string>& args, const std::string& input = "",
                const Env& extra = {}) const;
    // The same with standard input a pipe (a FIFO) that `input` is written into, rather than a
    // file.
    Outcome RunPiped(const std::vector<std::string>& args, const std::string& input,
                     const Env& extra = {}) const;
    // Starts the program and returns at once; Wait collects it.
    pid_t Start(const std::vector<std::string>& args, const std::string& tag,
                const Env& extra = {}) const;
    Outcome Wait(pid_t pid, const std::string& tag) const;

    const std::string& work() const { return work_; }
    std::string cards() const { return work_ + "/cards"; }
    std::string system() const { return work_ + "/system"; }

  private:
    std::string work_;
    std::vector<std::string> Environment(const Env& extra) const;
};

// Runs a program (openssl) in a folder; true when it exits with 0.
bool RunProgram(const std::vector<std::string>& args, const std::string& dir);

// Where the test finds the tool and the sources (set by CTest).
std::string ToolPath();
std::string SourceDir();

}  // namespace tessera::tool_test
