// A viewer session's rights and the host displays offered to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/json.hpp"

namespace velmora::protocol {

struct Permissions {
  bool input = false;
  bool clipboard = false;
  bool file = false;
  bool audio = false;
  bool recording = false;
  bool restart = false;
  bool block_input = false;
  bool operator==(const Permissions&) const = default;
};

struct DisplayInfo {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  bool operator==(const DisplayInfo&) const = default;
};

}  // namespace velmora::protocol

namespace velmora::protocol::json {

template <>
struct RecordSchema<Permissions> {
  static constexpr std::string_view name = "Permissions";
  static constexpr auto fields = std::tuple{
      field<&Permissions::input>("input"),
      field<&Permissions::clipboard>("clipboard"),
      field<&Permissions::file>("file"),
      field<&Permissions::audio>("audio"),
      field<&Permissions::recording>("recording"),
      field<&Permissions::restart>("restart"),
      field<&Permissions::block_input>("block_input"),
  };
};

template <>
struct RecordSchema<DisplayInfo> {
  static constexpr std::string_view name = "DisplayInfo";
  static constexpr auto fields = std::tuple{
      field<&DisplayInfo::index>("index"),     field<&DisplayInfo::name>("name"),
      field<&DisplayInfo::width>("width"),     field<&DisplayInfo::height>("height"),
      field<&DisplayInfo::primary>("primary"),
  };
};

}  // namespace velmora::protocol::json

namespace velmora::protocol {

template <class T>
Result<T> read_record(json::Value v) {
  T out{};
  json::ReadCtx ctx;
  if (!json::decode(v, out, ctx)) return std::unexpected(Error(std::move(ctx.error)));
  return out;
}

}  // namespace velmora::protocol
