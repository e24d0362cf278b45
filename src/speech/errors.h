// Error families of the speech engine. Every message names the file or field concerned and
// what was expected versus found, in words a user can act on.
#pragma once

#include <stdexcept>
#include <string>

namespace olvadin::speech {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An audio file cannot be opened or decoded.
class AudioError : public Error {
public:
    using Error::Error;
};

// A model file is missing, truncated, foreign or inconsistent.
class ModelFileError : public Error {
public:
    using Error::Error;
};

// A model file could not be downloaded or failed its check.
class DownloadError : public Error {
public:
    using Error::Error;
};

// A device or compute type that cannot be used, or a failure inside the tensor library.
class ComputeError : public Error {
public:
    using Error::Error;
};

// Called inside a catch block: turns LibTorch's c10::Error (and other std::exception types that escape the
// library) into ComputeError carrying `what` as context. Defined in errors.cpp.
[[noreturn]] void rethrow_as_compute_error(const std::string& context);

}  // namespace olvadin::speech
