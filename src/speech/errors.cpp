#include "speech/errors.h"

namespace olvadin::speech {

void rethrow_as_compute_error(const std::string& context) {
    try {
        throw;
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw ComputeError(context + ": " + e.what());
    }
}

}  // namespace olvadin::speech
