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

// A device or compute type that cannot be used, or a failure inside a computation (oneDNN's
// errors, memory exhausted, malformed arguments).
class ComputeError : public Error {
public:
    using Error::Error;
};

// Called inside a catch block: rethrows our own errors as they are and turns any other
// std::exception (oneDNN's errors, std::bad_alloc) into ComputeError with `context` in front.
[[noreturn]] void rethrow_as_compute_error(const std::string& context);

}  // namespace olvadin::speech
