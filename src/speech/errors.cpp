#include "speech/errors.h"

#include <c10/util/Exception.h>

namespace olvadin::speech {

void rethrow_as_compute_error(const std::string& context) {
    try {
        throw;
    } catch (const Error&) {
        throw;
    } catch (const c10::Error& e) {
        throw ComputeError(context + ": " + e.what_without_backtrace());
    } catch (const std::exception& e) {
        throw ComputeError(context + ": " + e.what());
    }
}

}  // namespace olvadin::speech
