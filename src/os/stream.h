// Output streams behind a small interface: the real standard output and
// error, or another stream a caller supplies.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "text/error.h"

namespace tw::os {

class stream {
 public:
  virtual ~stream() = default;
  // Writes all of data, or returns the system's description of the failure.
  virtual status write(std::string_view data) = 0;
};

// One of the process's standard streams, written unbuffered in binary mode
// (no carriage returns added on Windows).
class stdStream : public stream {
 public:
  stdStream(std::FILE* file, std::string name) : file_(file), name_(std::move(name)) {}
  status write(std::string_view data) override;

 private:
  std::FILE* file_;
  std::string name_;
};

}  // namespace tw::os
