// Common.SystemInfo.cpp - hardware addresses of the network interfaces.
#include "Common.SystemInfo.h"

#include <fstream>

namespace kestrova {

// Reads one address file per interface name, looking in the system's network directory unless
// another is given.
std::vector<std::string> GetMACAddresses() { return GetMACAddresses("/sys/class/net/"); }

std::vector<std::string> GetMACAddresses(const std::string& netDir) {
  std::vector<std::string> result;
  for (int n = 0; n < 4; ++n) {
    std::ifstream in(netDir + "eth" + std::to_string(n) + "/address");
    // An interface without a readable file is skipped, so positions in the result need not match
    // eth numbers.
    if (!in) continue;
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    result.push_back(line);
  }
  return result;
}

}  // namespace kestrova
