#include "test_child.h"

#include <spawn.h>

extern char** environ;

bool start_grandchild(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid;
    return ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

int main(int argc, char** argv) { return run_test_child(std::vector<std::string>(argv, argv + argc)); }
