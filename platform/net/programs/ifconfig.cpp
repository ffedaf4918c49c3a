// tamberlyn-ifconfig: stands in for /sbin/ifconfig with the argument forms this system runs.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/net/IfconfigCommand.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string output, error;
  const int status = platform::runIfconfigTool(arguments, output, error);
  std::fputs(output.c_str(), stdout);
  std::fputs(error.c_str(), stderr);
  return status;
}
