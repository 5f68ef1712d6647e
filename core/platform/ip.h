// The host model speaks the core's address values (pkg/ipaddr).
#pragma once

#include "base/ipaddr.h"

namespace platform {

using ipaddr::IpAddr;
using ipaddr::IpPrefix;
using ipaddr::kAfInet;
using ipaddr::kAfInet6;
using ipaddr::MaskLength;
using ipaddr::MaskText;

}  // namespace platform
