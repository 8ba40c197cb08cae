// A file that cannot be opened, read or written.
#pragma once

#include <stdexcept>
#include <string>

// The path, the errno value and a message that says why; what() is
// "path: message".
class FileError : public std::runtime_error {
 public:
  FileError(std::string path, int error_number, const std::string &message)
      : std::runtime_error(path + ": " + message),
        path_(std::move(path)),
        error_number_(error_number),
        message_(message) {}
  const std::string &path() const { return path_; }
  int error_number() const { return error_number_; }
  const std::string &message() const { return message_; }

 private:
  std::string path_;
  int error_number_;
  std::string message_;
};
