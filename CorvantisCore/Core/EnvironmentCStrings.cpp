#include "CorvantisCore/Core/EnvironmentCStrings.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace corvantis {

std::vector<char*> environmentCStrings(const std::map<std::string, std::string>& environment) {
  std::vector<char*> strings;
  strings.reserve(environment.size());
  for (const auto& [name, value] : environment) {
    const std::size_t length = name.size() + 1 + value.size();
    char* entry = static_cast<char*>(std::malloc(length + 1));
    if (entry == nullptr) {
      for (char* made : strings) std::free(made);
      throw std::bad_alloc();
    }
    std::memcpy(entry, name.data(), name.size());
    entry[name.size()] = '=';
    std::memcpy(entry + name.size() + 1, value.data(), value.size());
    entry[length] = '\0';
    strings.push_back(entry);
  }
  return strings;
}

}  // namespace corvantis
