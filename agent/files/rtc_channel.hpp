// The "file" channel of the project's WebRTC stack as file transfer sends on it.
#pragma once

#include <cstddef>
#include <memory>

#include "agent/files/link.hpp"

namespace velmora::rtc {
class DataChannel;
}

namespace velmora::files {

// `peer_max`: the viewer's a=max-message-size.
std::shared_ptr<FileChannel> rtc_file_channel(std::shared_ptr<rtc::DataChannel> channel,
                                              std::size_t peer_max);

}  // namespace velmora::files
