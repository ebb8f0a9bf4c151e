// The ownership of a child and its pipes, the same on every system.
#include <utility>

#include "sys/child_process.hpp"

namespace moltravine::sys {

PipeReader::PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Child::Child(Child&& other) noexcept
    : process_(std::exchange(other.process_, -1)),
      group_(std::exchange(other.group_, -1)),
      finished_(std::exchange(other.finished_, true)),
      output(std::move(other.output)),
      error(std::move(other.error)) {}

Child::~Child() { finish(); }

}  // namespace moltravine::sys
