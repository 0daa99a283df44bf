// Common.SystemInfo.h - facts about the machine: the hardware addresses of its network interfaces.
#pragma once

#include <string>
#include <vector>

#include "Common.Export.h"

namespace kestrova {

//! The addresses of the interfaces eth0 to eth3, in that order, from "/sys/class/net/eth%d/address";
//! interfaces with other names are not listed (the list may be empty).
KS_COMMON_API std::vector<std::string> GetMACAddresses();
//! The same, read from another directory in place of "/sys/class/net/" (ends with "/").
KS_COMMON_API std::vector<std::string> GetMACAddresses(const std::string& netDir);

}  // namespace kestrova
