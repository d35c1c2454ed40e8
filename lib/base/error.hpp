#pragma once

#include <expected>
#include <string>
#include <utility>

namespace burrow {

// The failure of an operation: a text meant for a person, printed as it stands.
struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

}  // namespace burrow
