// Output streams behind a small interface: the real standard output and
// error, or a string for tests.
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

// Collects everything written, for tests.
class stringStream : public stream {
 public:
  status write(std::string_view data) override {
    Text += data;
    return {};
  }
  std::string Text;
};

}  // namespace tw::os
