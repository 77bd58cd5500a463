// TEMP STUB (replaced by the records branch)
#pragma once
#include <string>
#include "protocol/json.hpp"
namespace velmora::protocol { struct DeviceStatus { std::string code; }; }
namespace velmora::protocol::json {
template <> struct RecordSchema<DeviceStatus> { static constexpr std::string_view name = "DeviceStatus"; static constexpr auto fields = std::tuple{field<&DeviceStatus::code>("code")}; };
}
