// tamberlyn-route: stands in for /sbin/route with the argument forms this system builds.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/net/RouteCommand.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string output, error;
  const int status = platform::runRouteTool(arguments, output, error);
  std::fputs(output.c_str(), stdout);
  std::fputs(error.c_str(), stderr);
  return status;
}
