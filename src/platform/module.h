// A shared library of our own loaded at run time (the Word writer, the command line's work).
#pragma once

#include <filesystem>
#include <string>

namespace olvadin::platform {

class Module {
public:
    // Loads `file`; throws OsError with the loader's reason when it cannot. The module stays
    // loaded for the rest of the process: what it gave out may outlive this object.
    explicit Module(const std::filesystem::path& file);
    // The address of an exported symbol, nullptr when there is none.
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};

}  // namespace olvadin::platform
