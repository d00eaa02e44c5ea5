// The transport library writes peer text through the framework's helpers.
#pragma once

#include "utils/log_text.h"

namespace qv_transport_sdk {

using qv_framework::BoundedText;
using qv_framework::kLogPeerTextMax;
using qv_framework::PeerText;

}  // namespace qv_transport_sdk
